CREATE TABLE IF NOT EXISTS mcp_worker_configs (
    ksuid CHAR(27) NOT NULL PRIMARY KEY,
    worker_ksuid CHAR(27) NOT NULL UNIQUE REFERENCES worker (ksuid) ON DELETE CASCADE,
    uri TEXT NOT NULL,
    timeout INT NOT NULL,
    retry INT NOT NULL,
    secret TEXT
);

CREATE TABLE IF NOT EXISTS jtp_worker_configs (
    ksuid CHAR(27) NOT NULL PRIMARY KEY,
    worker_ksuid CHAR(27) NOT NULL UNIQUE REFERENCES worker (ksuid) ON DELETE CASCADE,
    uri TEXT NOT NULL,
    timeout INT NOT NULL,
    retry INT NOT NULL,
    secret TEXT NOT NULL
);
