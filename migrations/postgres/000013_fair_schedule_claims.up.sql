-- Scheduled executions are claimed tenant by tenant: each claim takes the oldest due execution of
-- the tenant served least recently, so one tenant's backlog never holds up the others.

-- Finds a tenant's oldest pending execution without reading its other rows.
CREATE INDEX IF NOT EXISTS idx_tool_execution_tenant_id_execution_status_run_at
    ON tool_execution (tenant_id, execution_status, run_at);

-- One row per tenant that ever scheduled an execution. served_turn grows with every claim: the
-- tenant with the lowest turn and something due is served next (0: never served).
CREATE TABLE IF NOT EXISTS schedule_tenant (
    tenant_id TEXT NOT NULL PRIMARY KEY,
    served_turn BIGINT NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_schedule_tenant_served_turn
    ON schedule_tenant (served_turn, tenant_id);

INSERT INTO schedule_tenant (tenant_id)
    SELECT DISTINCT tenant_id FROM tool_execution WHERE execution_status IN (0, 2)
    ON CONFLICT (tenant_id) DO NOTHING;

-- Every writer of tool_execution keeps the list of tenants complete.
CREATE OR REPLACE FUNCTION schedule_tenant_on_tool_execution()
RETURNS TRIGGER AS $$
BEGIN
    INSERT INTO schedule_tenant (tenant_id) VALUES (NEW.tenant_id)
        ON CONFLICT (tenant_id) DO NOTHING;
    RETURN NEW;
END;
$$ LANGUAGE plpgsql;

CREATE TRIGGER trig_tool_execution_schedule_tenant
AFTER INSERT ON tool_execution
FOR EACH ROW
EXECUTE FUNCTION schedule_tenant_on_tool_execution();
