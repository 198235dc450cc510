DROP TABLE IF EXISTS model_config;
