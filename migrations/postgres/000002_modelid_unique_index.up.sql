CREATE UNIQUE INDEX IF NOT EXISTS idx_model_config_tenant_id_model_id ON model_config (tenant_id, model_id);
