DROP INDEX IF EXISTS idx_uapr_connection_status_created_at;
DROP INDEX IF EXISTS idx_uapr_tenant_id_status_created_at;
DROP TRIGGER IF EXISTS trig_uapr_tenant_id;
ALTER TABLE user_auth_provider_authorization_request DROP COLUMN tenant_id;
