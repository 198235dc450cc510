CREATE TABLE IF NOT EXISTS tool_execution (
    id CHAR(27) NOT NULL PRIMARY KEY,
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

CREATE INDEX IF NOT EXISTS idx_tool_execution_run_at ON tool_execution (run_at);

CREATE TABLE IF NOT EXISTS tool_execution_attempt (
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

CREATE INDEX IF NOT EXISTS idx_tool_execution_attempt_tool_execution_id
    ON tool_execution_attempt (tool_execution_id);

CREATE TABLE IF NOT EXISTS tool_execution_attempt_output_error (
    id CHAR(27) NOT NULL PRIMARY KEY,
    tool_execution_attempt_id CHAR(27) NOT NULL REFERENCES tool_execution_attempt (id),
    message TEXT NOT NULL,
    developer_message TEXT,
    can_retry BOOLEAN NOT NULL,
    retry_after_ms INTEGER,
    additional_prompt_content TEXT
);

CREATE INDEX IF NOT EXISTS idx_tool_execution_attempt_output_error_tool_execution_attempt_id
    ON tool_execution_attempt_output_error (tool_execution_attempt_id);

CREATE TABLE IF NOT EXISTS tool_execution_attempt_output_requires_authz (
    id CHAR(27) NOT NULL PRIMARY KEY,
    tool_execution_attempt_id CHAR(27) NOT NULL REFERENCES tool_execution_attempt (id),
    status TEXT NOT NULL,
    authorization_url TEXT,
    authorization_id TEXT,
    user_id TEXT,
    provider_id TEXT,
    scopes TEXT
);

CREATE INDEX IF NOT EXISTS idx_tool_execution_attempt_output_requires_authz_tool_execution_attempt_id
    ON tool_execution_attempt_output_requires_authz (tool_execution_attempt_id);
