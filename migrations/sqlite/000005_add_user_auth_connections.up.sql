CREATE TABLE IF NOT EXISTS users (
    ksuid CHAR(27) NOT NULL PRIMARY KEY,
    created_at DATETIME NOT NULL,
    updated_at DATETIME,
    tenant_id TEXT NOT NULL,
    project_id TEXT,
    account_id TEXT,
    user_id TEXT NOT NULL,
    UNIQUE (tenant_id, project_id, account_id, user_id)
);

CREATE INDEX IF NOT EXISTS idx_user_tenant_project_account_id_user_id
    ON users (tenant_id, project_id, account_id, user_id);

CREATE TABLE IF NOT EXISTS user_auth_provider_connection (
    ksuid CHAR(27) NOT NULL PRIMARY KEY,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    connection_status TEXT NOT NULL,
    user_ksuid CHAR(27) NOT NULL REFERENCES users (ksuid) ON DELETE CASCADE,
    static_provider_id TEXT,
    dynamic_provider_ksuid CHAR(27) REFERENCES auth_provider (ksuid) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_uapc_user_ksuid ON user_auth_provider_connection (user_ksuid);

CREATE TABLE IF NOT EXISTS user_auth_provider_authorization_request (
    ksuid CHAR(27) NOT NULL PRIMARY KEY,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    user_auth_provider_connection_ksuid CHAR(27) NOT NULL
        REFERENCES user_auth_provider_connection (ksuid) ON DELETE CASCADE,
    status TEXT NOT NULL,
    completed_at DATETIME,
    state TEXT NOT NULL UNIQUE,
    redirect_uri TEXT NOT NULL,
    pkce_code_exchanger TEXT,
    url TEXT,
    requested_scopes JSONB NOT NULL,
    requested_scopes_version INT NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_uapr_state ON user_auth_provider_authorization_request (state);

CREATE TABLE IF NOT EXISTS user_oauth2_credential (
    ksuid CHAR(27) NOT NULL PRIMARY KEY,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    user_auth_provider_connection_ksuid CHAR(27) NOT NULL
        REFERENCES user_auth_provider_connection (ksuid) ON DELETE CASCADE,
    encrypted_access_token TEXT,
    encrypted_refresh_token TEXT,
    token_type TEXT,
    expires_at DATETIME,
    scopes JSONB NOT NULL,
    scopes_version INT NOT NULL DEFAULT 0,
    provider_user_info JSONB,
    provider_user_info_version INT NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_uoc_upc_ksuid_expires_in
    ON user_oauth2_credential (user_auth_provider_connection_ksuid);
