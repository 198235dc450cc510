CREATE INDEX IF NOT EXISTS idx_auth_provider_tenant_id_provider_id ON auth_provider (tenant_id, provider_id);
