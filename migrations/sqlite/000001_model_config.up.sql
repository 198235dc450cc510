CREATE TABLE IF NOT EXISTS model_config (
    id CHAR(27) NOT NULL PRIMARY KEY,
    created_at DATETIME NOT NULL,
    updated_at DATETIME,
    tenant_id TEXT NOT NULL,
    project_id TEXT,
    account_id TEXT,
    model_id TEXT NOT NULL,
    model_type TEXT NOT NULL,
    api_key TEXT,
    base_url TEXT,
    chat_endpoint TEXT,
    model_name TEXT,
    extra_settings JSONB,
    default_params JSONB
);
