CREATE TABLE IF NOT EXISTS auth_provider (
    ksuid CHAR(27) NOT NULL PRIMARY KEY,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    tenant_id TEXT NOT NULL,
    project_id TEXT,
    account_id TEXT,
    `name` TEXT NOT NULL,
    `description` TEXT,
    provider_id TEXT,
    `status` TEXT NOT NULL,
    `type` TEXT NOT NULL,
    config JSONB,
    config_version INTEGER NOT NULL DEFAULT 0,
    secrets TEXT,
    secrets_version INTEGER NOT NULL DEFAULT 0,
    UNIQUE (tenant_id, `name`)
);

CREATE TRIGGER IF NOT EXISTS trig_auth_provider_updated_at
AFTER UPDATE ON auth_provider
FOR EACH ROW
BEGIN
    UPDATE auth_provider SET updated_at = CURRENT_TIMESTAMP WHERE ksuid = OLD.ksuid;
END;
