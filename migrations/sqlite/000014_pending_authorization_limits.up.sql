-- Pending authorizations are counted per tenant, and a repeated start looks up the pending
-- request of the user's connection: both read only the rows they count or find.

-- The tenant of the request's user, kept on the request so that counting a tenant's pending
-- requests reads neither connections nor users.
ALTER TABLE user_auth_provider_authorization_request ADD COLUMN tenant_id TEXT;

UPDATE user_auth_provider_authorization_request
SET tenant_id = (SELECT u.tenant_id
                 FROM user_auth_provider_connection c JOIN users u ON u.ksuid = c.user_ksuid
                 WHERE c.ksuid = user_auth_provider_authorization_request.user_auth_provider_connection_ksuid);

-- Every writer of a request gets its tenant filled in.
CREATE TRIGGER IF NOT EXISTS trig_uapr_tenant_id
AFTER INSERT ON user_auth_provider_authorization_request
FOR EACH ROW WHEN NEW.tenant_id IS NULL
BEGIN
    UPDATE user_auth_provider_authorization_request
    SET tenant_id = (SELECT u.tenant_id
                     FROM user_auth_provider_connection c JOIN users u ON u.ksuid = c.user_ksuid
                     WHERE c.ksuid = NEW.user_auth_provider_connection_ksuid)
    WHERE ksuid = NEW.ksuid;
END;

CREATE INDEX IF NOT EXISTS idx_uapr_tenant_id_status_created_at
    ON user_auth_provider_authorization_request (tenant_id, status, created_at);

CREATE INDEX IF NOT EXISTS idx_uapr_connection_status_created_at
    ON user_auth_provider_authorization_request (user_auth_provider_connection_ksuid, status,
                                                 created_at);
