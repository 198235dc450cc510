DROP TRIGGER IF EXISTS trig_tool_execution_schedule_tenant ON tool_execution;
DROP FUNCTION IF EXISTS schedule_tenant_on_tool_execution();
DROP INDEX IF EXISTS idx_schedule_tenant_served_turn;
DROP TABLE IF EXISTS schedule_tenant;
DROP INDEX IF EXISTS idx_tool_execution_tenant_id_execution_status_run_at;
