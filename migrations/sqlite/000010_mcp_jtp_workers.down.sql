DROP TABLE IF EXISTS jtp_worker_configs;
DROP TABLE IF EXISTS mcp_worker_configs;
