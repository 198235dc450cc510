DROP TRIGGER IF EXISTS trig_mcp_server_updated_at ON mcp_server;
DROP TABLE IF EXISTS mcp_server;
