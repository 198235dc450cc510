CREATE OR REPLACE FUNCTION update_updated_at_column()
RETURNS TRIGGER AS $$
BEGIN
    NEW.updated_at = now();
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

CREATE TABLE IF NOT EXISTS auth_provider (
    "ksuid" CHAR(27) NOT NULL PRIMARY KEY,
    "created_at" TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "updated_at" TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    "tenant_id" TEXT NOT NULL,
    "project_id" TEXT,
    "account_id" TEXT,
    "name" TEXT NOT NULL,
    "description" TEXT,
    "provider_id" TEXT,
    "status" TEXT NOT NULL,
    "type" TEXT NOT NULL,
    "config" JSONB,
    "config_version" INTEGER NOT NULL DEFAULT 0,
    "secrets" TEXT,
    "secrets_version" INTEGER NOT NULL DEFAULT 0,
    CONSTRAINT idx_auth_provider_tenant_id_name UNIQUE ("tenant_id", "name")
);

CREATE TRIGGER update_auth_provider_updated_at
BEFORE UPDATE ON auth_provider
FOR EACH ROW
EXECUTE FUNCTION update_updated_at_column();
