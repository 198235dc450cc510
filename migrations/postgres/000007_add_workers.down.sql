DROP TABLE IF EXISTS http_worker_configs;
DROP TABLE IF EXISTS worker;
