CREATE TABLE IF NOT EXISTS secret (
    ksuid CHAR(27) NOT NULL PRIMARY KEY,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_accessed_at TIMESTAMPTZ,
    is_system BOOLEAN NOT NULL,
    binding_type TEXT NOT NULL,
    tenant_id TEXT,
    project_id TEXT,
    account_id TEXT,
    user_id TEXT,
    key TEXT NOT NULL,
    encrypted_value TEXT NOT NULL,
    encryption_key_id TEXT NOT NULL,
    hint TEXT,
    description TEXT,
    CONSTRAINT secret_key_check CHECK (CHAR_LENGTH(key) <= 64)
);

CREATE UNIQUE INDEX IF NOT EXISTS idx_secret_tenant_id_binding_type_key
    ON secret (tenant_id, binding_type, key);
CREATE UNIQUE INDEX IF NOT EXISTS idx_secret_tenant_id_project_id_binding_type_key
    ON secret (tenant_id, project_id, binding_type, key);
CREATE UNIQUE INDEX IF NOT EXISTS idx_secret_tenant_id_project_id_account_id_binding_type_key
    ON secret (tenant_id, project_id, account_id, binding_type, key);
CREATE UNIQUE INDEX IF NOT EXISTS idx_secret_tenant_id_project_id_account_id_user_id_binding_type_key
    ON secret (tenant_id, project_id, account_id, user_id, binding_type, key);

CREATE TRIGGER trig_secret_updated_at
BEFORE UPDATE ON secret
FOR EACH ROW
EXECUTE FUNCTION update_updated_at_column();
