CREATE TABLE IF NOT EXISTS mcp_server (
    id TEXT NOT NULL PRIMARY KEY,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    binding_type TEXT NOT NULL,
    customer_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    account_id TEXT,
    project_id TEXT,
    display_name TEXT NOT NULL,
    auth_type TEXT NOT NULL,
    oidc_issuer_url TEXT,
    oidc_client_id TEXT,
    oidc_client_secret TEXT,
    default_scope TEXT,
    supabase_url TEXT,
    supabase_anonkey TEXT
);

CREATE TRIGGER IF NOT EXISTS trig_mcp_server_updated_at
AFTER UPDATE ON mcp_server
FOR EACH ROW
BEGIN
    UPDATE mcp_server SET updated_at = CURRENT_TIMESTAMP WHERE id = OLD.id;
END;
