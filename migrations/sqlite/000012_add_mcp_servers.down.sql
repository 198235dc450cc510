DROP TRIGGER IF EXISTS trig_mcp_server_updated_at;
DROP TABLE IF EXISTS mcp_server;
