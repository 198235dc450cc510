-- SQLite cannot add a NOT NULL column without a default, so users and tool_execution are rebuilt
-- with the new column, and the tables that reference them are parked in backups meanwhile.
PRAGMA foreign_keys = OFF;

-- users and the tables that reference it.
CREATE TABLE user_auth_provider_connection_backup AS SELECT * FROM user_auth_provider_connection;
CREATE TABLE user_auth_provider_authorization_request_backup AS
    SELECT * FROM user_auth_provider_authorization_request;
CREATE TABLE user_oauth2_credential_backup AS SELECT * FROM user_oauth2_credential;

DROP TABLE user_auth_provider_authorization_request;
DROP TABLE user_oauth2_credential;
DROP TABLE user_auth_provider_connection;

CREATE TABLE users_new (
    ksuid CHAR(27) NOT NULL PRIMARY KEY,
    created_at DATETIME NOT NULL,
    updated_at DATETIME,
    customer_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    project_id TEXT,
    account_id TEXT,
    user_id TEXT NOT NULL,
    UNIQUE (tenant_id, project_id, account_id, user_id)
);

INSERT INTO users_new (ksuid, created_at, updated_at, customer_id, tenant_id, project_id,
                       account_id, user_id)
SELECT ksuid, created_at, updated_at, 'missing', tenant_id, project_id, account_id, user_id
FROM users;

DROP TABLE users;
ALTER TABLE users_new RENAME TO users;

CREATE INDEX IF NOT EXISTS idx_user_tenant_project_account_id_user_id
    ON users (tenant_id, project_id, account_id, user_id);

CREATE TABLE user_auth_provider_connection (
    ksuid CHAR(27) NOT NULL PRIMARY KEY,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    connection_status TEXT NOT NULL,
    user_ksuid CHAR(27) NOT NULL REFERENCES users (ksuid) ON DELETE CASCADE,
    static_provider_id TEXT,
    dynamic_provider_ksuid CHAR(27) REFERENCES auth_provider (ksuid) ON DELETE CASCADE
);

CREATE TABLE user_auth_provider_authorization_request (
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

CREATE TABLE user_oauth2_credential (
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

INSERT INTO user_auth_provider_connection SELECT * FROM user_auth_provider_connection_backup;
INSERT INTO user_auth_provider_authorization_request
    SELECT * FROM user_auth_provider_authorization_request_backup;
INSERT INTO user_oauth2_credential SELECT * FROM user_oauth2_credential_backup;

CREATE INDEX IF NOT EXISTS idx_uapc_user_ksuid ON user_auth_provider_connection (user_ksuid);
CREATE INDEX IF NOT EXISTS idx_uapr_state ON user_auth_provider_authorization_request (state);
CREATE INDEX IF NOT EXISTS idx_uoc_upc_ksuid_expires_in
    ON user_oauth2_credential (user_auth_provider_connection_ksuid);

DROP TABLE user_auth_provider_connection_backup;
DROP TABLE user_auth_provider_authorization_request_backup;
DROP TABLE user_oauth2_credential_backup;

-- tool_execution and the tables that reference it.
CREATE TABLE tool_execution_attempt_output_error_backup AS
    SELECT * FROM tool_execution_attempt_output_error;
CREATE TABLE tool_execution_attempt_output_requires_authz_backup AS
    SELECT * FROM tool_execution_attempt_output_requires_authz;
CREATE TABLE tool_execution_attempt_backup AS SELECT * FROM tool_execution_attempt;

DROP TABLE tool_execution_attempt_output_error;
DROP TABLE tool_execution_attempt_output_requires_authz;
DROP TABLE tool_execution_attempt;

CREATE TABLE tool_execution_new (
    id CHAR(27) NOT NULL PRIMARY KEY,
    customer_id TEXT NOT NULL,
    tenant_id TEXT NOT NULL,
    project_id TEXT,
    account_id TEXT,
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL,
    tool_call_id TEXT NOT NULL,
    execution_type INT NOT NULL DEFAULT 0,
    execution_status INT NOT NULL DEFAULT 0,
    tool_name TEXT NOT NULL,
    toolkit_name TEXT NOT NULL,
    toolkit_version TEXT,
    user_id TEXT,
    inputs JSONB,
    run_at DATETIME NOT NULL,
    started_at DATETIME,
    retry_at DATETIME,
    retry_count INTEGER NOT NULL DEFAULT 0,
    finished_at DATETIME
);

INSERT INTO tool_execution_new (id, customer_id, tenant_id, project_id, account_id, created_at,
                                updated_at, tool_call_id, execution_type, execution_status,
                                tool_name, toolkit_name, toolkit_version, user_id, inputs, run_at,
                                started_at, retry_at, retry_count, finished_at)
SELECT id, 'missing', tenant_id, project_id, account_id, created_at, updated_at, tool_call_id,
       execution_type, execution_status, tool_name, toolkit_name, toolkit_version, user_id, inputs,
       run_at, started_at, retry_at, retry_count, finished_at
FROM tool_execution;

DROP TABLE tool_execution;
ALTER TABLE tool_execution_new RENAME TO tool_execution;

CREATE INDEX IF NOT EXISTS idx_tool_execution_run_at ON tool_execution (run_at);

CREATE TABLE tool_execution_attempt (
    id CHAR(27) NOT NULL PRIMARY KEY,
    tool_execution_id CHAR(27) NOT NULL REFERENCES tool_execution (id),
    created_at DATETIME NOT NULL,
    updated_at DATETIME NOT NULL,
    started_at DATETIME,
    finished_at DATETIME,
    worker_duration_ms INTEGER,
    success BOOLEAN NOT NULL,
    output_value JSONB,
    system_error_message TEXT
);

CREATE TABLE tool_execution_attempt_output_error (
    id CHAR(27) NOT NULL PRIMARY KEY,
    tool_execution_attempt_id CHAR(27) NOT NULL REFERENCES tool_execution_attempt (id),
    message TEXT NOT NULL,
    developer_message TEXT,
    can_retry BOOLEAN NOT NULL,
    retry_after_ms INTEGER,
    additional_prompt_content TEXT
);

CREATE TABLE tool_execution_attempt_output_requires_authz (
    id CHAR(27) NOT NULL PRIMARY KEY,
    tool_execution_attempt_id CHAR(27) NOT NULL REFERENCES tool_execution_attempt (id),
    status TEXT NOT NULL,
    authorization_url TEXT,
    authorization_id TEXT,
    user_id TEXT,
    provider_id TEXT,
    scopes TEXT
);

INSERT INTO tool_execution_attempt SELECT * FROM tool_execution_attempt_backup;
INSERT INTO tool_execution_attempt_output_error
    SELECT * FROM tool_execution_attempt_output_error_backup;
INSERT INTO tool_execution_attempt_output_requires_authz
    SELECT * FROM tool_execution_attempt_output_requires_authz_backup;

CREATE INDEX IF NOT EXISTS idx_tool_execution_attempt_tool_execution_id
    ON tool_execution_attempt (tool_execution_id);
CREATE INDEX IF NOT EXISTS idx_tool_execution_attempt_output_error_tool_execution_attempt_id
    ON tool_execution_attempt_output_error (tool_execution_attempt_id);
CREATE INDEX IF NOT EXISTS idx_tool_execution_attempt_output_requires_authz_tool_execution_attempt_id
    ON tool_execution_attempt_output_requires_authz (tool_execution_attempt_id);

DROP TABLE tool_execution_attempt_backup;
DROP TABLE tool_execution_attempt_output_error_backup;
DROP TABLE tool_execution_attempt_output_requires_authz_backup;

PRAGMA foreign_keys = ON;
