DROP INDEX IF EXISTS idx_model_config_tenant_id_model_id;
