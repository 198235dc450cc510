#include "queries/statements.h"

namespace kestro::queries {

// SQLite texts: positional parameters, lists written as a slice marker that is expanded before
// the statement runs.
const std::array<std::string_view, kStatementCount> kSQLiteStatements = {
    // ---- model_config
    R"(-- name: CreateTenantLMConfig :one
INSERT INTO model_config (id, tenant_id, created_at, model_id, model_type, api_key, base_url,
                          chat_endpoint, model_name, extra_settings, default_params)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING id)",

    R"(-- name: UpdateTenantLMConfig :exec
UPDATE model_config
SET updated_at = ?, api_key = ?, base_url = ?, chat_endpoint = ?, model_name = ?,
    extra_settings = ?, default_params = ?
WHERE tenant_id = ? AND model_id = ?)",

    R"(-- name: DeleteTenantLMConfig :exec
DELETE FROM model_config WHERE tenant_id = ? AND model_id = ?)",

    R"(-- name: GetTenantLMConfigByModelID :one
SELECT id, created_at, updated_at, tenant_id, project_id, account_id, model_id, model_type,
       api_key, base_url, chat_endpoint, model_name, extra_settings, default_params
FROM model_config
WHERE tenant_id = ? AND model_id = ?)",

    R"(-- name: GetTenantLMConfigs :many
SELECT id, created_at, updated_at, tenant_id, project_id, account_id, model_id, model_type,
       api_key, base_url, chat_endpoint, model_name, extra_settings, default_params
FROM model_config
WHERE tenant_id = ?
ORDER BY created_at, id)",

    R"(-- name: GetTenantLMConfigsByType :many
SELECT id, created_at, updated_at, tenant_id, project_id, account_id, model_id, model_type,
       api_key, base_url, chat_endpoint, model_name, extra_settings, default_params
FROM model_config
WHERE tenant_id = ? AND model_type = ?
ORDER BY created_at, id)",

    // ---- tool_execution
    R"(-- name: CreateToolExecution :one
INSERT INTO tool_execution (id, customer_id, tenant_id, project_id, account_id, tool_call_id,
                            execution_type, execution_status, tool_name, toolkit_name,
                            toolkit_version, user_id, inputs, run_at, started_at, created_at,
                            updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP,
        CURRENT_TIMESTAMP)
RETURNING id, tool_call_id)",

    R"(-- name: FetchNextScheduledToolExecution :one
UPDATE tool_execution
SET execution_status = 1, updated_at = CURRENT_TIMESTAMP, started_at = CURRENT_TIMESTAMP
WHERE id = (
    SELECT id FROM tool_execution
    WHERE (execution_status = 0 AND julianday(run_at) <= julianday('now'))
       OR (execution_status = 2 AND julianday(retry_at) <= julianday('now'))
    ORDER BY run_at
    LIMIT 1)
RETURNING id, customer_id, tenant_id, project_id, account_id, created_at, updated_at,
          tool_call_id, execution_type, execution_status, tool_name, toolkit_name,
          toolkit_version, user_id, inputs, run_at, started_at, retry_at, retry_count,
          finished_at)",

    R"(-- name: UpdateToolExecutionFinished :execrows
UPDATE tool_execution
SET updated_at = CURRENT_TIMESTAMP, execution_status = ?, started_at = ?, finished_at = ?
WHERE id = ? AND tenant_id = ?)",

    R"(-- name: UpdateToolExecutionRetry :execrows
UPDATE tool_execution
SET updated_at = CURRENT_TIMESTAMP, execution_status = 2, retry_at = ?,
    retry_count = retry_count + 1
WHERE id = ? AND tenant_id = ?)",

    R"(-- name: GetTenantScheduledToolExecutionsPage :many
SELECT id, customer_id, tenant_id, project_id, account_id, created_at, updated_at,
       tool_call_id, execution_type, execution_status, tool_name, toolkit_name, toolkit_version,
       user_id, inputs, run_at, started_at, retry_at, retry_count, finished_at
FROM tool_execution
WHERE tenant_id = ? AND execution_type = 1
ORDER BY run_at DESC, id DESC
LIMIT ? OFFSET ?)",

    R"(-- name: GetTenantScheduledToolExecutionsCount :one
SELECT COUNT(*) AS count FROM tool_execution WHERE tenant_id = ? AND execution_type = 1)",

    R"(-- name: GetTenantScheduledToolExecutionDetailsByID :one
SELECT id, customer_id, tenant_id, project_id, account_id, created_at, updated_at,
       tool_call_id, execution_type, execution_status, tool_name, toolkit_name, toolkit_version,
       user_id, inputs, run_at, started_at, retry_at, retry_count, finished_at
FROM tool_execution
WHERE tenant_id = ? AND id = ?)",

    // ---- tool_execution_attempt and its outputs
    R"(-- name: CreateToolExecutionAttempt :one
INSERT INTO tool_execution_attempt (id, tool_execution_id, started_at, finished_at, success,
                                    worker_duration_ms, output_value, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
RETURNING id, updated_at)",

    R"(-- name: UpdateToolExecutionAttempt :execrows
UPDATE tool_execution_attempt
SET updated_at = CURRENT_TIMESTAMP, finished_at = ?, success = ?, worker_duration_ms = ?,
    output_value = ?, system_error_message = ?
WHERE id = ?)",

    R"(-- name: CreateToolExecutionAttemptOutputError :one
INSERT INTO tool_execution_attempt_output_error (id, tool_execution_attempt_id, message,
                                                 developer_message, can_retry, retry_after_ms,
                                                 additional_prompt_content)
VALUES (?, ?, ?, ?, ?, ?, ?)
RETURNING id)",

    R"(-- name: CreateToolExecutionAttemptOutputRequiresAuthz :one
INSERT INTO tool_execution_attempt_output_requires_authz (id, tool_execution_attempt_id, status,
                                                          authorization_url, authorization_id,
                                                          user_id, provider_id, scopes)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
RETURNING id)",

    R"(-- name: GetTenantScheduledToolExecutionAttemptsByID :many
SELECT te.id AS tool_execution_id,
       tea.id AS tool_execution_attempt_id,
       tea.started_at,
       tea.finished_at,
       tea.success,
       tea.output_value,
       teoe.id AS output_error_id,
       teoe.message AS output_error_message,
       teoe.developer_message AS output_error_developer_message,
       teoe.additional_prompt_content AS output_error_additional_prompt_content,
       teoe.can_retry AS output_error_can_retry,
       teoe.retry_after_ms AS output_error_retry_after_ms,
       tear.id AS output_requires_authz_id,
       tear.status AS output_requires_authz_status,
       tear.authorization_url AS output_requires_authz_authorization_url,
       tear.authorization_id AS output_requires_authz_authorization_id,
       tear.user_id AS output_requires_authz_user_id,
       tear.provider_id AS output_requires_authz_provider_id,
       tear.scopes AS output_requires_authz_scopes
FROM tool_execution te
LEFT JOIN tool_execution_attempt tea ON tea.tool_execution_id = te.id
LEFT JOIN tool_execution_attempt_output_error teoe ON teoe.tool_execution_attempt_id = tea.id
LEFT JOIN tool_execution_attempt_output_requires_authz tear
       ON tear.tool_execution_attempt_id = tea.id
WHERE te.tenant_id = ? AND te.id = ?
ORDER BY tea.created_at ASC, tea.rowid ASC)",

    // ---- auth_provider
    R"(-- name: CreateAuthProvider :one
INSERT INTO auth_provider (ksuid, tenant_id, project_id, account_id, `name`,
                           `description`, provider_id, `status`, `type`, config,
                           config_version, secrets, secrets_version)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING ksuid, created_at, updated_at, tenant_id, project_id, account_id, `name`,
          `description`, provider_id, `status`, `type`, config, config_version, secrets,
          secrets_version)",

    // The tenant is part of the match so that an identifier from elsewhere cannot reach
    // another tenant's provider.
    R"(-- name: UpdateAuthProvider :one
UPDATE auth_provider
SET tenant_id = ?, project_id = ?, account_id = ?, `name` = ?, `description` = ?,
    provider_id = ?, `status` = ?, `type` = ?, config = ?, config_version = ?,
    secrets = ?, secrets_version = ?
WHERE ksuid = ? AND tenant_id = ?
RETURNING ksuid, created_at, updated_at, tenant_id, project_id, account_id, `name`,
          `description`, provider_id, `status`, `type`, config, config_version, secrets,
          secrets_version)",

    R"(-- name: DeleteAuthProvider :execrows
DELETE FROM auth_provider WHERE tenant_id = ? AND `name` = ?)",

    R"(-- name: GetAuthProvider :one
SELECT ksuid, created_at, updated_at, tenant_id, project_id, account_id, `name`,
       `description`, provider_id, `status`, `type`, config, config_version, secrets,
       secrets_version
FROM auth_provider
WHERE tenant_id = ? AND `name` = ?)",

    R"(-- name: GetAuthProviders :many
SELECT ksuid, created_at, updated_at, tenant_id, project_id, account_id, `name`,
       `description`, provider_id, `status`, `type`, config, config_version, secrets,
       secrets_version
FROM auth_provider
WHERE tenant_id = ?
ORDER BY `name`)",

    R"(-- name: GetAuthProviderByProviderID :many
SELECT ksuid, created_at, updated_at, tenant_id, project_id, account_id, `name`,
       `description`, provider_id, `status`, `type`, config, config_version, secrets,
       secrets_version
FROM auth_provider
WHERE tenant_id = ? AND provider_id = ?
ORDER BY `name`)",

    R"(-- name: GetAuthProvidersByIDs :many
SELECT ksuid, created_at, updated_at, tenant_id, project_id, account_id, `name`,
       `description`, provider_id, `status`, `type`, config, config_version, secrets,
       secrets_version
FROM auth_provider
WHERE tenant_id = ? AND ksuid IN (/*SLICE:ksuids*/?)
ORDER BY `name`)",

    R"(-- name: GetNamedAuthProviders :many
SELECT ksuid, created_at, updated_at, tenant_id, project_id, account_id, `name`,
       `description`, provider_id, `status`, `type`, config, config_version, secrets,
       secrets_version
FROM auth_provider
WHERE tenant_id = ? AND `name` IN (/*SLICE:names*/?)
ORDER BY `name`)",

    // ---- users
    R"(-- name: CreateUser :one
INSERT INTO users (ksuid, customer_id, tenant_id, project_id, account_id, user_id, created_at)
VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)
RETURNING ksuid)",

    R"(-- name: GetUserByUserID :one
SELECT ksuid, created_at, updated_at, customer_id, tenant_id, project_id, account_id, user_id
FROM users
WHERE tenant_id = ? AND project_id = ? AND account_id = ? AND user_id = ?)",

    // ---- user_auth_provider_connection
    R"(-- name: CreateUserAuthProviderConnection :one
INSERT INTO user_auth_provider_connection (ksuid, user_ksuid, static_provider_id,
                                           dynamic_provider_ksuid, connection_status)
VALUES (?, ?, ?, ?, ?)
RETURNING ksuid)",

    R"(-- name: UpdateUserAuthProviderConnection :exec
UPDATE user_auth_provider_connection
SET connection_status = ?, updated_at = CURRENT_TIMESTAMP
WHERE ksuid = ?)",

    R"(-- name: DeleteUserAuthProviderConnection :exec
DELETE FROM user_auth_provider_connection WHERE ksuid = ?)",

    R"(-- name: GetUserAuthProviderConnectionByID :one
SELECT c.ksuid, c.created_at, c.updated_at, c.connection_status, c.user_ksuid,
       c.static_provider_id, c.dynamic_provider_ksuid,
       u.tenant_id, u.project_id, u.account_id, u.user_id
FROM user_auth_provider_connection c
JOIN users u ON u.ksuid = c.user_ksuid
WHERE c.ksuid = ?)",

    R"(-- name: GetUserAuthProviderConnections :many
SELECT c.ksuid, c.created_at, c.updated_at, c.connection_status, c.user_ksuid,
       c.static_provider_id, c.dynamic_provider_ksuid
FROM user_auth_provider_connection c
JOIN users u ON u.ksuid = c.user_ksuid
WHERE u.tenant_id = ? AND u.project_id = ? AND u.account_id = ? AND u.user_id = ?
  AND (c.static_provider_id = ? OR c.dynamic_provider_ksuid = ?)
ORDER BY c.created_at, c.ksuid)",

    // ---- user_auth_provider_authorization_request
    R"(-- name: CreateAuthorizationRequest :one
INSERT INTO user_auth_provider_authorization_request (ksuid, user_auth_provider_connection_ksuid,
                                                      state, status, redirect_uri,
                                                      pkce_code_exchanger, url, requested_scopes)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
RETURNING ksuid, created_at, updated_at, user_auth_provider_connection_ksuid, status,
          completed_at, state, redirect_uri, pkce_code_exchanger, url, requested_scopes,
          requested_scopes_version)",

    R"(-- name: UpdateAuthorizationRequest :exec
UPDATE user_auth_provider_authorization_request
SET updated_at = CURRENT_TIMESTAMP, status = ?, completed_at = ?
WHERE ksuid = ?)",

    R"(-- name: GetAuthorizationRequestByID :one
SELECT r.ksuid, r.created_at, r.updated_at, r.user_auth_provider_connection_ksuid, r.status,
       r.completed_at, r.state, r.redirect_uri, r.pkce_code_exchanger, r.url,
       r.requested_scopes, r.requested_scopes_version,
       c.static_provider_id, c.dynamic_provider_ksuid,
       u.customer_id, u.tenant_id, u.project_id, u.account_id, u.user_id
FROM user_auth_provider_authorization_request r
JOIN user_auth_provider_connection c ON c.ksuid = r.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE r.ksuid = ?)",

    R"(-- name: GetAuthorizationRequestByState :one
SELECT r.ksuid, r.created_at, r.updated_at, r.user_auth_provider_connection_ksuid, r.status,
       r.completed_at, r.state, r.redirect_uri, r.pkce_code_exchanger, r.url,
       r.requested_scopes, r.requested_scopes_version,
       c.static_provider_id, c.dynamic_provider_ksuid,
       u.customer_id, u.tenant_id, u.project_id, u.account_id, u.user_id
FROM user_auth_provider_authorization_request r
JOIN user_auth_provider_connection c ON c.ksuid = r.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE r.state = ?)",

    R"(-- name: GetPendingAuthorizationRequests :many
SELECT r.ksuid, r.created_at, r.updated_at, r.user_auth_provider_connection_ksuid, r.status,
       r.completed_at, r.state, r.redirect_uri, r.pkce_code_exchanger, r.url,
       r.requested_scopes, r.requested_scopes_version,
       c.static_provider_id, c.dynamic_provider_ksuid,
       u.customer_id, u.tenant_id, u.project_id, u.account_id, u.user_id
FROM user_auth_provider_authorization_request r
JOIN user_auth_provider_connection c ON c.ksuid = r.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE r.status = 'pending' AND julianday(r.created_at) > julianday(?)
ORDER BY r.created_at, r.ksuid)",

    R"(-- name: GetPendingAuthorizationRequestsForConnection :many
SELECT r.ksuid, r.created_at, r.updated_at, r.user_auth_provider_connection_ksuid, r.status,
       r.completed_at, r.state, r.redirect_uri, r.pkce_code_exchanger, r.url,
       r.requested_scopes, r.requested_scopes_version,
       c.static_provider_id, c.dynamic_provider_ksuid,
       u.customer_id, u.tenant_id, u.project_id, u.account_id, u.user_id
FROM user_auth_provider_authorization_request r
JOIN user_auth_provider_connection c ON c.ksuid = r.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE r.status = 'pending' AND julianday(r.created_at) > julianday(?) AND r.user_auth_provider_connection_ksuid = ?
ORDER BY r.created_at, r.ksuid)",

    // ---- user_oauth2_credential
    R"(-- name: UpsertOAuth2TokenForUser :exec
INSERT INTO user_oauth2_credential (ksuid, user_auth_provider_connection_ksuid, token_type,
                                    encrypted_access_token, encrypted_refresh_token, expires_at,
                                    scopes, provider_user_info)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (ksuid) DO UPDATE
SET user_auth_provider_connection_ksuid = EXCLUDED.user_auth_provider_connection_ksuid,
    token_type = EXCLUDED.token_type,
    encrypted_access_token = EXCLUDED.encrypted_access_token,
    encrypted_refresh_token = EXCLUDED.encrypted_refresh_token,
    expires_at = EXCLUDED.expires_at,
    scopes = EXCLUDED.scopes,
    provider_user_info = EXCLUDED.provider_user_info,
    updated_at = CURRENT_TIMESTAMP)",

    R"(-- name: GetOAuth2TokenByID :one
SELECT t.ksuid, t.created_at, t.updated_at, t.user_auth_provider_connection_ksuid,
       t.encrypted_access_token, t.encrypted_refresh_token, t.token_type, t.expires_at,
       t.scopes, t.scopes_version, t.provider_user_info, t.provider_user_info_version,
       c.static_provider_id, c.dynamic_provider_ksuid, c.connection_status, u.user_id
FROM user_oauth2_credential t
JOIN user_auth_provider_connection c ON c.ksuid = t.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE t.ksuid = ?)",

    R"(-- name: GetOAuth2TokensForUserConnection :many
SELECT ksuid, created_at, updated_at, user_auth_provider_connection_ksuid,
       encrypted_access_token, encrypted_refresh_token, token_type, expires_at, scopes,
       scopes_version, provider_user_info, provider_user_info_version
FROM user_oauth2_credential
WHERE user_auth_provider_connection_ksuid = ?
ORDER BY created_at, ksuid)",

    R"(-- name: GetActiveOAuth2TokensForUser :many
SELECT t.ksuid, t.created_at, t.updated_at, t.user_auth_provider_connection_ksuid,
       t.encrypted_access_token, t.encrypted_refresh_token, t.token_type, t.expires_at,
       t.scopes, t.scopes_version, t.provider_user_info, t.provider_user_info_version,
       c.static_provider_id, c.dynamic_provider_ksuid, c.connection_status, u.user_id
FROM user_oauth2_credential t
JOIN user_auth_provider_connection c ON c.ksuid = t.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE c.connection_status = 'active'
  AND u.tenant_id = ? AND u.project_id = ? AND u.account_id = ? AND u.user_id = ?
ORDER BY t.created_at, t.ksuid)",

    R"(-- name: GetActiveOAuth2TokensForUserProvider :many
SELECT t.ksuid, t.created_at, t.updated_at, t.user_auth_provider_connection_ksuid,
       t.encrypted_access_token, t.encrypted_refresh_token, t.token_type, t.expires_at,
       t.scopes, t.scopes_version, t.provider_user_info, t.provider_user_info_version,
       c.static_provider_id, c.dynamic_provider_ksuid, c.connection_status, u.user_id
FROM user_oauth2_credential t
JOIN user_auth_provider_connection c ON c.ksuid = t.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE c.connection_status = 'active'
  AND u.tenant_id = ? AND u.project_id = ? AND u.account_id = ? AND u.user_id = ?
  AND (c.static_provider_id = ? OR c.dynamic_provider_ksuid = ?)
ORDER BY t.created_at, t.ksuid)",

    R"(-- name: GetActiveOAuth2TokensPage :many
SELECT t.ksuid, t.created_at, t.updated_at, t.user_auth_provider_connection_ksuid,
       t.encrypted_access_token, t.encrypted_refresh_token, t.token_type, t.expires_at,
       t.scopes, t.scopes_version, t.provider_user_info, t.provider_user_info_version,
       c.static_provider_id, c.dynamic_provider_ksuid, c.connection_status, u.user_id
FROM user_oauth2_credential t
JOIN user_auth_provider_connection c ON c.ksuid = t.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE c.connection_status = 'active'
  AND u.tenant_id = ? AND u.project_id = ? AND u.account_id = ?
  AND (? = 0 OR u.user_id = ?)
  AND (? = 0 OR c.static_provider_id = ? OR c.dynamic_provider_ksuid = ?)
ORDER BY t.created_at DESC, t.ksuid DESC
LIMIT ? OFFSET ?)",

    // ---- worker and its configurations
    R"(-- name: UpsertWorker :one
INSERT INTO worker (ksuid, tenant_id, project_id, account_id, director_id, worker_id, enabled,
                    config_type)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (tenant_id, project_id, account_id, worker_id) DO UPDATE
SET enabled = EXCLUDED.enabled, config_type = EXCLUDED.config_type,
    updated_at = CURRENT_TIMESTAMP
RETURNING ksuid)",

    R"(-- name: CreateHTTPWorkerConfig :exec
INSERT INTO http_worker_configs (ksuid, worker_ksuid, uri, timeout, retry, secret)
VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT (worker_ksuid) DO UPDATE
SET uri = EXCLUDED.uri, timeout = EXCLUDED.timeout, retry = EXCLUDED.retry,
    secret = EXCLUDED.secret)",

    R"(-- name: CreateMCPWorkerConfig :exec
INSERT INTO mcp_worker_configs (ksuid, worker_ksuid, uri, timeout, retry, secret)
VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT (worker_ksuid) DO UPDATE
SET uri = EXCLUDED.uri, timeout = EXCLUDED.timeout, retry = EXCLUDED.retry,
    secret = EXCLUDED.secret)",

    R"(-- name: CreateJTPWorkerConfig :exec
INSERT INTO jtp_worker_configs (ksuid, worker_ksuid, uri, timeout, retry, secret)
VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT (worker_ksuid) DO UPDATE
SET uri = EXCLUDED.uri, timeout = EXCLUDED.timeout, retry = EXCLUDED.retry,
    secret = EXCLUDED.secret)",

    R"(-- name: DeleteWorker :one
DELETE FROM worker
WHERE tenant_id = ? AND project_id = ? AND account_id = ? AND worker_id = ?
RETURNING ksuid, config_type)",

    R"(-- name: WorkerCount :one
SELECT COUNT(*) AS count FROM worker
WHERE tenant_id = ? AND project_id = ? AND account_id = ?)",

    R"(-- name: GetWorkerByID :one
SELECT w.ksuid, w.created_at, w.updated_at, w.tenant_id, w.project_id, w.account_id,
       w.director_id, w.worker_id, w.enabled, w.config_type,
       CASE w.config_type WHEN 'http' THEN h.uri WHEN 'mcp' THEN m.uri WHEN 'jtp' THEN j.uri END
           AS uri,
       CASE w.config_type WHEN 'http' THEN h.timeout WHEN 'mcp' THEN m.timeout
           WHEN 'jtp' THEN j.timeout END AS timeout,
       CASE w.config_type WHEN 'http' THEN h.retry WHEN 'mcp' THEN m.retry
           WHEN 'jtp' THEN j.retry END AS retry,
       CASE w.config_type WHEN 'http' THEN h.secret WHEN 'mcp' THEN m.secret
           WHEN 'jtp' THEN j.secret END AS secret
FROM worker w
LEFT JOIN http_worker_configs h ON h.worker_ksuid = w.ksuid AND w.config_type = 'http'
LEFT JOIN mcp_worker_configs m ON m.worker_ksuid = w.ksuid AND w.config_type = 'mcp'
LEFT JOIN jtp_worker_configs j ON j.worker_ksuid = w.ksuid AND w.config_type = 'jtp'
WHERE w.tenant_id = ? AND w.project_id = ? AND w.account_id = ? AND w.worker_id = ?)",

    R"(-- name: GetWorkersByTenantID :many
SELECT w.ksuid, w.created_at, w.updated_at, w.tenant_id, w.project_id, w.account_id,
       w.director_id, w.worker_id, w.enabled, w.config_type,
       CASE w.config_type WHEN 'http' THEN h.uri WHEN 'mcp' THEN m.uri WHEN 'jtp' THEN j.uri END
           AS uri,
       CASE w.config_type WHEN 'http' THEN h.timeout WHEN 'mcp' THEN m.timeout
           WHEN 'jtp' THEN j.timeout END AS timeout,
       CASE w.config_type WHEN 'http' THEN h.retry WHEN 'mcp' THEN m.retry
           WHEN 'jtp' THEN j.retry END AS retry,
       CASE w.config_type WHEN 'http' THEN h.secret WHEN 'mcp' THEN m.secret
           WHEN 'jtp' THEN j.secret END AS secret
FROM worker w
LEFT JOIN http_worker_configs h ON h.worker_ksuid = w.ksuid AND w.config_type = 'http'
LEFT JOIN mcp_worker_configs m ON m.worker_ksuid = w.ksuid AND w.config_type = 'mcp'
LEFT JOIN jtp_worker_configs j ON j.worker_ksuid = w.ksuid AND w.config_type = 'jtp'
WHERE w.tenant_id = ?
ORDER BY w.created_at, w.ksuid)",

    // ---- secret
    R"(-- name: UpsertSecret :one
INSERT INTO secret (ksuid, key, encrypted_value, encryption_key_id, hint, description, is_system,
                    binding_type, tenant_id, project_id, account_id, user_id)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (ksuid) DO UPDATE
SET encrypted_value = EXCLUDED.encrypted_value, hint = EXCLUDED.hint,
    description = EXCLUDED.description, updated_at = CURRENT_TIMESTAMP
RETURNING ksuid, created_at, updated_at, last_accessed_at, is_system, binding_type, tenant_id,
          project_id, account_id, user_id, "key", encrypted_value, encryption_key_id, hint,
          description)",

    R"(-- name: GetSecretByKey :one
SELECT ksuid, created_at, updated_at, last_accessed_at, is_system, binding_type, tenant_id,
       project_id, account_id, user_id, "key", encrypted_value, encryption_key_id, hint,
       description
FROM secret
WHERE key = ? AND binding_type = ?
  AND (COALESCE(?, 0) = 0 OR tenant_id = ?)
  AND (COALESCE(?, 0) = 0 OR project_id = ?)
  AND (COALESCE(?, 0) = 0 OR account_id = ?)
  AND (COALESCE(?, 0) = 0 OR user_id = ?)
LIMIT 1)",

    R"(-- name: ListSecrets :many
SELECT ksuid, created_at, updated_at, last_accessed_at, is_system, binding_type, tenant_id,
       project_id, account_id, user_id, "key", encrypted_value, encryption_key_id, hint,
       description
FROM secret
WHERE binding_type = ?
  AND (COALESCE(?, 0) = 0 OR tenant_id = ?)
  AND (COALESCE(?, 0) = 0 OR project_id = ?)
  AND (COALESCE(?, 0) = 0 OR account_id = ?)
  AND (COALESCE(?, 0) = 0 OR user_id = ?)
ORDER BY created_at ASC, rowid ASC)",

    R"(-- name: DeleteSecretByID :execrows
DELETE FROM secret
WHERE ksuid = ? AND binding_type = ?
  AND (COALESCE(?, 0) = 0 OR tenant_id = ?)
  AND (COALESCE(?, 0) = 0 OR project_id = ?)
  AND (COALESCE(?, 0) = 0 OR account_id = ?)
  AND (COALESCE(?, 0) = 0 OR user_id = ?))",

    R"(-- name: UpdateSecretLastAccessed :execrows
UPDATE secret SET last_accessed_at = ? WHERE ksuid = ?)",

    // ---- mcp_server
    R"(-- name: GetMCPServerByID :one
SELECT id, created_at, updated_at, binding_type, customer_id, tenant_id, account_id, project_id,
       display_name, auth_type, oidc_issuer_url, oidc_client_id, oidc_client_secret,
       default_scope, supabase_url, supabase_anonkey
FROM mcp_server
WHERE id = ?)",
};

}  // namespace kestro::queries
