CREATE TABLE IF NOT EXISTS mcp_server (
    id CHAR(27) NOT NULL PRIMARY KEY,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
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

CREATE TRIGGER trig_mcp_server_updated_at
BEFORE UPDATE ON mcp_server
FOR EACH ROW
EXECUTE FUNCTION update_updated_at_column();
