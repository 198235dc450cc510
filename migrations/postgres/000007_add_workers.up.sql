CREATE TABLE IF NOT EXISTS worker (
    ksuid CHAR(27) NOT NULL PRIMARY KEY,
    created_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP,
    tenant_id TEXT NOT NULL,
    project_id TEXT,
    account_id TEXT,
    director_id TEXT NOT NULL,
    worker_id TEXT NOT NULL,
    enabled BOOLEAN NOT NULL DEFAULT TRUE,
    config_type TEXT NOT NULL,
    UNIQUE (tenant_id, project_id, account_id, worker_id)
);

CREATE TRIGGER update_worker_updated_at
BEFORE UPDATE ON worker
FOR EACH ROW
EXECUTE FUNCTION update_updated_at_column();

CREATE TABLE IF NOT EXISTS http_worker_configs (
    ksuid CHAR(27) NOT NULL PRIMARY KEY,
    worker_ksuid CHAR(27) NOT NULL UNIQUE REFERENCES worker (ksuid) ON DELETE CASCADE,
    uri TEXT NOT NULL,
    timeout INT NOT NULL,
    retry INT NOT NULL,
    secret TEXT NOT NULL
);
