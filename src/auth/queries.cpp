/*
 * Stores and reads auth providers, users, provider connections, authorization requests and OAuth2
 * tokens in SQLite or PostgreSQL. An AuthQueries method looks up its kStatements row by name,
 * packs its parameters with queries::Args and hands both to the shared runner run_, adding a row
 * reader where rows come back. Arguments are positional, so their order must follow the
 * placeholders in both SQL texts, while columns are read by name. The runner call has to agree
 * with the row's kind: One, Many, Exec or ExecRows. Changing a statement therefore tends to touch
 * both texts, the Args list and the reader together.
 */
#include "auth/queries.h"

#include <utility>

namespace kestro::auth {

namespace {

using queries::StatementKind;

// The auth statements, one row each: name, kind, SQLite text, PostgreSQL text.
constexpr queries::Statement kStatements[] = {
    {"CreateAuthProvider", StatementKind::kOne,
     R"(-- name: CreateAuthProvider :one
INSERT INTO auth_provider (ksuid, tenant_id, project_id, account_id, `name`,
                           `description`, provider_id, `status`, `type`, config,
                           config_version, secrets, secrets_version)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING ksuid, created_at, updated_at, tenant_id, project_id, account_id, `name`,
          `description`, provider_id, `status`, `type`, config, config_version, secrets,
          secrets_version)",
     R"(-- name: CreateAuthProvider :one
INSERT INTO auth_provider ("ksuid", "tenant_id", "project_id", "account_id", "name",
                           "description", "provider_id", "status", "type", "config",
                           "config_version", "secrets", "secrets_version")
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)
RETURNING "ksuid", "created_at", "updated_at", "tenant_id", "project_id", "account_id", "name",
          "description", "provider_id", "status", "type", "config", "config_version", "secrets",
          "secrets_version")"},

    {"UpdateAuthProvider", StatementKind::kOne,
     R"(-- name: UpdateAuthProvider :one
UPDATE auth_provider
SET tenant_id = ?, project_id = ?, account_id = ?, `name` = ?, `description` = ?,
    provider_id = ?, `status` = ?, `type` = ?, config = ?, config_version = ?,
    secrets = ?, secrets_version = ?
WHERE ksuid = ? AND tenant_id = ?
RETURNING ksuid, created_at, updated_at, tenant_id, project_id, account_id, `name`,
          `description`, provider_id, `status`, `type`, config, config_version, secrets,
          secrets_version)",
     R"(-- name: UpdateAuthProvider :one
UPDATE auth_provider
SET "tenant_id" = $1, "project_id" = $2, "account_id" = $3, "name" = $4, "description" = $5,
    "provider_id" = $6, "status" = $7, "type" = $8, "config" = $9, "config_version" = $10,
    "secrets" = $11, "secrets_version" = $12
WHERE "ksuid" = $13 AND "tenant_id" = $14
RETURNING "ksuid", "created_at", "updated_at", "tenant_id", "project_id", "account_id", "name",
          "description", "provider_id", "status", "type", "config", "config_version", "secrets",
          "secrets_version")"},

    {"DeleteAuthProvider", StatementKind::kExecRows,
     R"(-- name: DeleteAuthProvider :execrows
DELETE FROM auth_provider WHERE tenant_id = ? AND `name` = ?)",
     R"(-- name: DeleteAuthProvider :execrows
DELETE FROM auth_provider WHERE "tenant_id" = $1 AND "name" = $2)"},

    {"GetAuthProvider", StatementKind::kOne,
     R"(-- name: GetAuthProvider :one
SELECT ksuid, created_at, updated_at, tenant_id, project_id, account_id, `name`,
       `description`, provider_id, `status`, `type`, config, config_version, secrets,
       secrets_version
FROM auth_provider
WHERE tenant_id = ? AND `name` = ?)",
     R"(-- name: GetAuthProvider :one
SELECT "ksuid", "created_at", "updated_at", "tenant_id", "project_id", "account_id", "name",
       "description", "provider_id", "status", "type", "config", "config_version", "secrets",
       "secrets_version"
FROM auth_provider
WHERE "tenant_id" = $1 AND "name" = $2)"},

    {"GetAuthProviders", StatementKind::kMany,
     R"(-- name: GetAuthProviders :many
SELECT ksuid, created_at, updated_at, tenant_id, project_id, account_id, `name`,
       `description`, provider_id, `status`, `type`, config, config_version, secrets,
       secrets_version
FROM auth_provider
WHERE tenant_id = ?
ORDER BY `name`)",
     R"(-- name: GetAuthProviders :many
SELECT "ksuid", "created_at", "updated_at", "tenant_id", "project_id", "account_id", "name",
       "description", "provider_id", "status", "type", "config", "config_version", "secrets",
       "secrets_version"
FROM auth_provider
WHERE "tenant_id" = $1
ORDER BY "name")"},

    {"GetAuthProviderByProviderID", StatementKind::kMany,
     R"(-- name: GetAuthProviderByProviderID :many
SELECT ksuid, created_at, updated_at, tenant_id, project_id, account_id, `name`,
       `description`, provider_id, `status`, `type`, config, config_version, secrets,
       secrets_version
FROM auth_provider
WHERE tenant_id = ? AND provider_id = ?
ORDER BY `name`)",
     R"(-- name: GetAuthProviderByProviderID :many
SELECT "ksuid", "created_at", "updated_at", "tenant_id", "project_id", "account_id", "name",
       "description", "provider_id", "status", "type", "config", "config_version", "secrets",
       "secrets_version"
FROM auth_provider
WHERE "tenant_id" = $1 AND "provider_id" = $2
ORDER BY "name")"},

    {"GetAuthProvidersByIDs", StatementKind::kMany,
     R"(-- name: GetAuthProvidersByIDs :many
SELECT ksuid, created_at, updated_at, tenant_id, project_id, account_id, `name`,
       `description`, provider_id, `status`, `type`, config, config_version, secrets,
       secrets_version
FROM auth_provider
WHERE tenant_id = ? AND ksuid IN (/*SLICE:ksuids*/?)
ORDER BY `name`)",
     R"(-- name: GetAuthProvidersByIDs :many
SELECT "ksuid", "created_at", "updated_at", "tenant_id", "project_id", "account_id", "name",
       "description", "provider_id", "status", "type", "config", "config_version", "secrets",
       "secrets_version"
FROM auth_provider
WHERE "tenant_id" = $1 AND "ksuid" = ANY($2::char(27) [])
ORDER BY "name")"},

    {"GetNamedAuthProviders", StatementKind::kMany,
     R"(-- name: GetNamedAuthProviders :many
SELECT ksuid, created_at, updated_at, tenant_id, project_id, account_id, `name`,
       `description`, provider_id, `status`, `type`, config, config_version, secrets,
       secrets_version
FROM auth_provider
WHERE tenant_id = ? AND `name` IN (/*SLICE:names*/?)
ORDER BY `name`)",
     R"(-- name: GetNamedAuthProviders :many
SELECT "ksuid", "created_at", "updated_at", "tenant_id", "project_id", "account_id", "name",
       "description", "provider_id", "status", "type", "config", "config_version", "secrets",
       "secrets_version"
FROM auth_provider
WHERE "tenant_id" = $1 AND "name" = ANY($2::text [])
ORDER BY "name")"},

    {"CreateUser", StatementKind::kOne,
     R"(-- name: CreateUser :one
INSERT INTO users (ksuid, customer_id, tenant_id, project_id, account_id, user_id, created_at)
VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)
RETURNING ksuid)",
     R"(-- name: CreateUser :one
INSERT INTO users (ksuid, customer_id, tenant_id, project_id, account_id, user_id)
VALUES ($1, $2, $3, $4, $5, $6)
RETURNING ksuid)"},

    {"GetUserByUserID", StatementKind::kOne,
     R"(-- name: GetUserByUserID :one
SELECT ksuid, created_at, updated_at, customer_id, tenant_id, project_id, account_id, user_id
FROM users
WHERE tenant_id = ? AND project_id = ? AND account_id = ? AND user_id = ?)",
     R"(-- name: GetUserByUserID :one
SELECT ksuid, created_at, updated_at, tenant_id, project_id, account_id, user_id, customer_id
FROM users
WHERE tenant_id = $1 AND project_id = $2 AND account_id = $3 AND user_id = $4)"},

    {"CreateUserAuthProviderConnection", StatementKind::kOne,
     R"(-- name: CreateUserAuthProviderConnection :one
INSERT INTO user_auth_provider_connection (ksuid, user_ksuid, static_provider_id,
                                           dynamic_provider_ksuid, connection_status)
VALUES (?, ?, ?, ?, ?)
RETURNING ksuid)",
     R"(-- name: CreateUserAuthProviderConnection :one
INSERT INTO user_auth_provider_connection (ksuid, user_ksuid, static_provider_id,
                                           dynamic_provider_ksuid, connection_status)
VALUES ($1, $2, $3, $4, $5)
RETURNING ksuid)"},

    {"UpdateUserAuthProviderConnection", StatementKind::kExec,
     R"(-- name: UpdateUserAuthProviderConnection :exec
UPDATE user_auth_provider_connection
SET connection_status = ?, updated_at = CURRENT_TIMESTAMP
WHERE ksuid = ?)",
     R"(-- name: UpdateUserAuthProviderConnection :exec
UPDATE user_auth_provider_connection
SET connection_status = $1, updated_at = CURRENT_TIMESTAMP
WHERE ksuid = $2)"},

    {"DeleteUserAuthProviderConnection", StatementKind::kExec,
     R"(-- name: DeleteUserAuthProviderConnection :exec
DELETE FROM user_auth_provider_connection WHERE ksuid = ?)",
     R"(-- name: DeleteUserAuthProviderConnection :exec
DELETE FROM user_auth_provider_connection WHERE ksuid = $1)"},

    {"GetUserAuthProviderConnectionByID", StatementKind::kOne,
     R"(-- name: GetUserAuthProviderConnectionByID :one
SELECT c.ksuid, c.created_at, c.updated_at, c.connection_status, c.user_ksuid,
       c.static_provider_id, c.dynamic_provider_ksuid,
       u.tenant_id, u.project_id, u.account_id, u.user_id
FROM user_auth_provider_connection c
JOIN users u ON u.ksuid = c.user_ksuid
WHERE c.ksuid = ?)",
     R"(-- name: GetUserAuthProviderConnectionByID :one
SELECT c.ksuid, c.created_at, c.updated_at, c.connection_status, c.user_ksuid,
       c.static_provider_id, c.dynamic_provider_ksuid,
       u.tenant_id, u.project_id, u.account_id, u.user_id
FROM user_auth_provider_connection c
JOIN users u ON u.ksuid = c.user_ksuid
WHERE c.ksuid = $1)"},

    {"GetUserAuthProviderConnections", StatementKind::kMany,
     R"(-- name: GetUserAuthProviderConnections :many
SELECT c.ksuid, c.created_at, c.updated_at, c.connection_status, c.user_ksuid,
       c.static_provider_id, c.dynamic_provider_ksuid
FROM user_auth_provider_connection c
JOIN users u ON u.ksuid = c.user_ksuid
WHERE u.tenant_id = ? AND u.project_id = ? AND u.account_id = ? AND u.user_id = ?
  AND (c.static_provider_id = ? OR c.dynamic_provider_ksuid = ?)
ORDER BY c.created_at, c.ksuid)",
     R"(-- name: GetUserAuthProviderConnections :many
SELECT c.ksuid, c.created_at, c.updated_at, c.connection_status, c.user_ksuid,
       c.static_provider_id, c.dynamic_provider_ksuid
FROM user_auth_provider_connection c
JOIN users u ON u.ksuid = c.user_ksuid
WHERE u.tenant_id = $1 AND u.project_id = $2 AND u.account_id = $3 AND u.user_id = $4
  AND (c.static_provider_id = $5 OR c.dynamic_provider_ksuid = $6)
ORDER BY c.created_at, c.ksuid)"},

    {"CreateAuthorizationRequest", StatementKind::kOne,
     R"(-- name: CreateAuthorizationRequest :one
INSERT INTO user_auth_provider_authorization_request (ksuid, user_auth_provider_connection_ksuid,
                                                      state, status, redirect_uri,
                                                      pkce_code_exchanger, url, requested_scopes)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
RETURNING ksuid, created_at, updated_at, user_auth_provider_connection_ksuid, status,
          completed_at, state, redirect_uri, pkce_code_exchanger, url, requested_scopes,
          requested_scopes_version)",
     R"(-- name: CreateAuthorizationRequest :one
INSERT INTO user_auth_provider_authorization_request (ksuid, user_auth_provider_connection_ksuid,
                                                      state, status, redirect_uri,
                                                      pkce_code_exchanger, url, requested_scopes)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
RETURNING ksuid, created_at, updated_at, user_auth_provider_connection_ksuid, status,
          completed_at, state, redirect_uri, pkce_code_exchanger, url, requested_scopes,
          requested_scopes_version)"},

    {"UpdateAuthorizationRequest", StatementKind::kExec,
     R"(-- name: UpdateAuthorizationRequest :exec
UPDATE user_auth_provider_authorization_request
SET updated_at = CURRENT_TIMESTAMP, status = ?, completed_at = ?
WHERE ksuid = ?)",
     R"(-- name: UpdateAuthorizationRequest :exec
UPDATE user_auth_provider_authorization_request
SET updated_at = CURRENT_TIMESTAMP, status = $1, completed_at = $2
WHERE ksuid = $3)"},

    {"GetAuthorizationRequestByID", StatementKind::kOne,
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
     R"(-- name: GetAuthorizationRequestByID :one
SELECT r.ksuid, r.created_at, r.updated_at, r.user_auth_provider_connection_ksuid, r.status,
       r.completed_at, r.state, r.redirect_uri, r.pkce_code_exchanger, r.url,
       r.requested_scopes, r.requested_scopes_version,
       c.static_provider_id, c.dynamic_provider_ksuid,
       u.customer_id, u.tenant_id, u.project_id, u.account_id, u.user_id
FROM user_auth_provider_authorization_request r
JOIN user_auth_provider_connection c ON c.ksuid = r.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE r.ksuid = $1)"},

    {"GetAuthorizationRequestByState", StatementKind::kOne,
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
     R"(-- name: GetAuthorizationRequestByState :one
SELECT r.ksuid, r.created_at, r.updated_at, r.user_auth_provider_connection_ksuid, r.status,
       r.completed_at, r.state, r.redirect_uri, r.pkce_code_exchanger, r.url,
       r.requested_scopes, r.requested_scopes_version,
       c.static_provider_id, c.dynamic_provider_ksuid,
       u.customer_id, u.tenant_id, u.project_id, u.account_id, u.user_id
FROM user_auth_provider_authorization_request r
JOIN user_auth_provider_connection c ON c.ksuid = r.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE r.state = $1)"},

    {"GetPendingAuthorizationRequests", StatementKind::kMany,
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
     R"(-- name: GetPendingAuthorizationRequests :many
SELECT r.ksuid, r.created_at, r.updated_at, r.user_auth_provider_connection_ksuid, r.status,
       r.completed_at, r.state, r.redirect_uri, r.pkce_code_exchanger, r.url,
       r.requested_scopes, r.requested_scopes_version,
       c.static_provider_id, c.dynamic_provider_ksuid,
       u.customer_id, u.tenant_id, u.project_id, u.account_id, u.user_id
FROM user_auth_provider_authorization_request r
JOIN user_auth_provider_connection c ON c.ksuid = r.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE r.status = 'pending' AND r.created_at > $1
ORDER BY r.created_at, r.ksuid)"},

    {"GetPendingAuthorizationRequestsForConnection", StatementKind::kMany,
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
     R"(-- name: GetPendingAuthorizationRequestsForConnection :many
SELECT r.ksuid, r.created_at, r.updated_at, r.user_auth_provider_connection_ksuid, r.status,
       r.completed_at, r.state, r.redirect_uri, r.pkce_code_exchanger, r.url,
       r.requested_scopes, r.requested_scopes_version,
       c.static_provider_id, c.dynamic_provider_ksuid,
       u.customer_id, u.tenant_id, u.project_id, u.account_id, u.user_id
FROM user_auth_provider_authorization_request r
JOIN user_auth_provider_connection c ON c.ksuid = r.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE r.status = 'pending' AND r.created_at > $1 AND r.user_auth_provider_connection_ksuid = $2
ORDER BY r.created_at, r.ksuid)"},

    {"UpsertOAuth2TokenForUser", StatementKind::kExec,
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
     R"(-- name: UpsertOAuth2TokenForUser :exec
INSERT INTO user_oauth2_credential (ksuid, user_auth_provider_connection_ksuid, token_type,
                                    encrypted_access_token, encrypted_refresh_token, expires_at,
                                    scopes, provider_user_info)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
ON CONFLICT (ksuid) DO UPDATE
SET user_auth_provider_connection_ksuid = EXCLUDED.user_auth_provider_connection_ksuid,
    token_type = EXCLUDED.token_type,
    encrypted_access_token = EXCLUDED.encrypted_access_token,
    encrypted_refresh_token = EXCLUDED.encrypted_refresh_token,
    expires_at = EXCLUDED.expires_at,
    scopes = EXCLUDED.scopes,
    provider_user_info = EXCLUDED.provider_user_info,
    updated_at = CURRENT_TIMESTAMP)"},

    {"GetOAuth2TokenByID", StatementKind::kOne,
     R"(-- name: GetOAuth2TokenByID :one
SELECT t.ksuid, t.created_at, t.updated_at, t.user_auth_provider_connection_ksuid,
       t.encrypted_access_token, t.encrypted_refresh_token, t.token_type, t.expires_at,
       t.scopes, t.scopes_version, t.provider_user_info, t.provider_user_info_version,
       c.static_provider_id, c.dynamic_provider_ksuid, c.connection_status, u.user_id
FROM user_oauth2_credential t
JOIN user_auth_provider_connection c ON c.ksuid = t.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE t.ksuid = ?)",
     R"(-- name: GetOAuth2TokenByID :one
SELECT t.ksuid, t.created_at, t.updated_at, t.user_auth_provider_connection_ksuid,
       t.encrypted_access_token, t.encrypted_refresh_token, t.token_type, t.expires_at,
       t.scopes, t.scopes_version, t.provider_user_info, t.provider_user_info_version,
       c.static_provider_id, c.dynamic_provider_ksuid, c.connection_status, u.user_id
FROM user_oauth2_credential t
JOIN user_auth_provider_connection c ON c.ksuid = t.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE t.ksuid = $1)"},

    {"GetOAuth2TokensForUserConnection", StatementKind::kMany,
     R"(-- name: GetOAuth2TokensForUserConnection :many
SELECT ksuid, created_at, updated_at, user_auth_provider_connection_ksuid,
       encrypted_access_token, encrypted_refresh_token, token_type, expires_at, scopes,
       scopes_version, provider_user_info, provider_user_info_version
FROM user_oauth2_credential
WHERE user_auth_provider_connection_ksuid = ?
ORDER BY created_at, ksuid)",
     R"(-- name: GetOAuth2TokensForUserConnection :many
SELECT ksuid, created_at, updated_at, user_auth_provider_connection_ksuid,
       encrypted_access_token, encrypted_refresh_token, token_type, expires_at, scopes,
       scopes_version, provider_user_info, provider_user_info_version
FROM user_oauth2_credential
WHERE user_auth_provider_connection_ksuid = $1
ORDER BY created_at, ksuid)"},

    {"GetActiveOAuth2TokensForUser", StatementKind::kMany,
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
     R"(-- name: GetActiveOAuth2TokensForUser :many
SELECT t.ksuid, t.created_at, t.updated_at, t.user_auth_provider_connection_ksuid,
       t.encrypted_access_token, t.encrypted_refresh_token, t.token_type, t.expires_at,
       t.scopes, t.scopes_version, t.provider_user_info, t.provider_user_info_version,
       c.static_provider_id, c.dynamic_provider_ksuid, c.connection_status, u.user_id
FROM user_oauth2_credential t
JOIN user_auth_provider_connection c ON c.ksuid = t.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE c.connection_status = 'active'
  AND u.tenant_id = $1 AND u.project_id = $2 AND u.account_id = $3 AND u.user_id = $4
ORDER BY t.created_at, t.ksuid)"},

    {"GetActiveOAuth2TokensForUserProvider", StatementKind::kMany,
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
     R"(-- name: GetActiveOAuth2TokensForUserProvider :many
SELECT t.ksuid, t.created_at, t.updated_at, t.user_auth_provider_connection_ksuid,
       t.encrypted_access_token, t.encrypted_refresh_token, t.token_type, t.expires_at,
       t.scopes, t.scopes_version, t.provider_user_info, t.provider_user_info_version,
       c.static_provider_id, c.dynamic_provider_ksuid, c.connection_status, u.user_id
FROM user_oauth2_credential t
JOIN user_auth_provider_connection c ON c.ksuid = t.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE c.connection_status = 'active'
  AND u.tenant_id = $1 AND u.project_id = $2 AND u.account_id = $3 AND u.user_id = $4
  AND (c.static_provider_id = $5 OR c.dynamic_provider_ksuid = $6)
ORDER BY t.created_at, t.ksuid)"},

    {"GetActiveOAuth2TokensPage", StatementKind::kMany,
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
     R"(-- name: GetActiveOAuth2TokensPage :many
SELECT t.ksuid, t.created_at, t.updated_at, t.user_auth_provider_connection_ksuid,
       t.encrypted_access_token, t.encrypted_refresh_token, t.token_type, t.expires_at,
       t.scopes, t.scopes_version, t.provider_user_info, t.provider_user_info_version,
       c.static_provider_id, c.dynamic_provider_ksuid, c.connection_status, u.user_id
FROM user_oauth2_credential t
JOIN user_auth_provider_connection c ON c.ksuid = t.user_auth_provider_connection_ksuid
JOIN users u ON u.ksuid = c.user_ksuid
WHERE c.connection_status = 'active'
  AND u.tenant_id = $1 AND u.project_id = $2 AND u.account_id = $3
  AND ($4::boolean = FALSE OR u.user_id = $5)
  AND ($6::boolean = FALSE OR c.static_provider_id = $7 OR c.dynamic_provider_ksuid::text = $8)
ORDER BY t.created_at DESC, t.ksuid DESC
LIMIT $9 OFFSET $10)"},
};

// Builds the record for the seven provider methods that return rows, including the two writes,
// whose RETURNING clauses list the same fifteen columns as the selects. A column added here must
// be added to all seven statements in both dialects, because the reader asks for every field
// whichever statement ran.
AuthProvider ReadAuthProvider(queries::RowReader& r) {
  AuthProvider p;
  p.ksuid = r.Ksuid("ksuid");
  p.created_at = r.Time("created_at");
  p.updated_at = r.Time("updated_at");
  p.tenant_id = r.Text("tenant_id");
  // The Opt readers mark the columns that may be NULL. Here that covers the project, account,
  // description, provider id, config and secrets; tenant, name, status and type are required.
  p.project_id = r.OptText("project_id");
  p.account_id = r.OptText("account_id");
  p.name = r.Text("name");
  p.description = r.OptText("description");
  p.provider_id = r.OptText("provider_id");
  p.status = r.Text("status");
  p.type = r.Text("type");
  // Config and secrets are passed on as the stored text, without parsing. Each has its own version
  // number beside it, read as a plain integer, so the two can change format independently.
  p.config = r.OptText("config");
  p.config_version = r.Int("config_version");
  p.secrets = r.OptText("secrets");
  p.secrets_version = r.Int("secrets_version");
  return p;
}

// Reads by column name, which matters here because the two texts of GetUserByUserID order their
// columns differently: customer_id is fourth in the SQLite select and eighth in the PostgreSQL
// one. Reading by position would mix up the customer, tenant and project fields on one of the
// databases.
User ReadUser(queries::RowReader& r) {
  User u;
  u.ksuid = r.Ksuid("ksuid");
  u.created_at = r.Time("created_at");
  // Optional here, while the other records in this file require updated_at. CreateUser does not
  // supply a value for it and no statement in the table updates a user.
  u.updated_at = r.OptTime("updated_at");
  u.customer_id = r.Text("customer_id");
  u.tenant_id = r.Text("tenant_id");
  u.project_id = r.OptText("project_id");
  u.account_id = r.OptText("account_id");
  u.user_id = r.Text("user_id");
  return u;
}

// Reads the bare connection record for GetUserAuthProviderConnections. That statement joins users
// only to filter, so no user columns are selected and the owner is known just by user_ksuid.
UserAuthProviderConnection ReadConnection(queries::RowReader& r) {
  UserAuthProviderConnection c;
  c.ksuid = r.Ksuid("ksuid");
  c.created_at = r.Time("created_at");
  c.updated_at = r.Time("updated_at");
  c.connection_status = r.Text("connection_status");
  c.user_ksuid = r.Ksuid("user_ksuid");
  // The provider is identified through either of these two fields. Both are optional, so code that
  // uses the record has to cope with one of them being absent.
  c.static_provider_id = r.OptText("static_provider_id");
  c.dynamic_provider_ksuid = r.OptKsuid("dynamic_provider_ksuid");
  return c;
}

// Repeats the fields of ReadConnection and adds the owner's tenant, project, account and user id
// from the joined users row. The two readers are separate copies, so a new connection column has
// to be added to both as well as to their statements.
GetUserAuthProviderConnectionByIDRow ReadConnectionByIDRow(queries::RowReader& r) {
  GetUserAuthProviderConnectionByIDRow c;
  c.ksuid = r.Ksuid("ksuid");
  c.created_at = r.Time("created_at");
  c.updated_at = r.Time("updated_at");
  c.connection_status = r.Text("connection_status");
  c.user_ksuid = r.Ksuid("user_ksuid");
  c.static_provider_id = r.OptText("static_provider_id");
  c.dynamic_provider_ksuid = r.OptKsuid("dynamic_provider_ksuid");
  // From here on the values come from users. The names carry no table prefix, so a joined select
  // must not return two columns with the same name; selecting u.ksuid next to c.ksuid, for
  // example, would make "ksuid" ambiguous.
  c.tenant_id = r.Text("tenant_id");
  c.project_id = r.OptText("project_id");
  c.account_id = r.OptText("account_id");
  c.user_id = r.Text("user_id");
  return c;
}

// Reads the request's own twelve columns. It is used directly for the RETURNING row of
// CreateAuthorizationRequest and as the first half of ReadAuthorizationRequestDetails, so it may
// ask only for columns that exist on the request table itself.
UserAuthProviderAuthorizationRequest ReadAuthorizationRequest(queries::RowReader& r) {
  UserAuthProviderAuthorizationRequest a;
  a.ksuid = r.Ksuid("ksuid");
  a.created_at = r.Time("created_at");
  a.updated_at = r.Time("updated_at");
  a.user_auth_provider_connection_ksuid = r.Ksuid("user_auth_provider_connection_ksuid");
  a.status = r.Text("status");
  // Absent until UpdateAuthorizationRequest stores a time, since the insert does not set this
  // column.
  a.completed_at = r.OptTime("completed_at");
  a.state = r.Text("state");
  a.redirect_uri = r.Text("redirect_uri");
  a.pkce_code_exchanger = r.OptText("pkce_code_exchanger");
  a.url = r.OptText("url");
  a.requested_scopes = r.Text("requested_scopes");
  // The insert leaves this column out as well, yet it is read as a required integer, so the table
  // has to supply a default for it.
  a.requested_scopes_version = r.Int("requested_scopes_version");
  return a;
}

// Serves the four request lookups, by id, by state and the two pending lists, whose selects share
// one column list with connection and user data joined in. The row type derives from the plain
// request, which lets the common part be filled by the reader above instead of being copied.
AuthorizationRequestDetailsRow ReadAuthorizationRequestDetails(queries::RowReader& r) {
  AuthorizationRequestDetailsRow a;
  // The cast picks out the base part of the row, so this assignment fills the twelve request
  // fields and leaves the derived ones for the lines below. A field added to
  // ReadAuthorizationRequest is therefore picked up here too, provided the four joined selects
  // also return it.
  static_cast<UserAuthProviderAuthorizationRequest&>(a) = ReadAuthorizationRequest(r);
  a.static_provider_id = r.OptText("static_provider_id");
  a.dynamic_provider_ksuid = r.OptKsuid("dynamic_provider_ksuid");
  a.customer_id = r.Text("customer_id");
  a.tenant_id = r.Text("tenant_id");
  a.project_id = r.OptText("project_id");
  a.account_id = r.OptText("account_id");
  a.user_id = r.Text("user_id");
  return a;
}

// Reads a credential without any connection or user data, for GetOAuth2TokensForUserConnection,
// whose caller already knows the connection.
UserOAuth2Credential ReadCredential(queries::RowReader& r) {
  UserOAuth2Credential t;
  t.ksuid = r.Ksuid("ksuid");
  t.created_at = r.Time("created_at");
  t.updated_at = r.Time("updated_at");
  t.user_auth_provider_connection_ksuid = r.Ksuid("user_auth_provider_connection_ksuid");
  // Both tokens are returned as the stored text; nothing in this file encrypts or decrypts them.
  // Either may be NULL, as may the token type and the expiry, so a credential with no refresh
  // token is a normal record.
  t.encrypted_access_token = r.OptText("encrypted_access_token");
  t.encrypted_refresh_token = r.OptText("encrypted_refresh_token");
  t.token_type = r.OptText("token_type");
  t.expires_at = r.OptTime("expires_at");
  t.scopes = r.Text("scopes");
  t.scopes_version = r.Int("scopes_version");
  t.provider_user_info = r.OptText("provider_user_info");
  t.provider_user_info_version = r.Int("provider_user_info_version");
  return t;
}

// Reads a credential together with its connection's provider and status and the owner's user id,
// for the lookup by id and the three active-token lists. The first twelve fields duplicate
// ReadCredential line for line, so a change to the credential columns belongs in both readers.
OAuth2TokenDetailsRow ReadTokenDetails(queries::RowReader& r) {
  OAuth2TokenDetailsRow t;
  t.ksuid = r.Ksuid("ksuid");
  t.created_at = r.Time("created_at");
  t.updated_at = r.Time("updated_at");
  t.user_auth_provider_connection_ksuid = r.Ksuid("user_auth_provider_connection_ksuid");
  t.encrypted_access_token = r.OptText("encrypted_access_token");
  t.encrypted_refresh_token = r.OptText("encrypted_refresh_token");
  t.token_type = r.OptText("token_type");
  t.expires_at = r.OptTime("expires_at");
  t.scopes = r.Text("scopes");
  t.scopes_version = r.Int("scopes_version");
  t.provider_user_info = r.OptText("provider_user_info");
  t.provider_user_info_version = r.Int("provider_user_info_version");
  t.static_provider_id = r.OptText("static_provider_id");
  t.dynamic_provider_ksuid = r.OptKsuid("dynamic_provider_ksuid");
  // The three active lists can only yield "active" here because they filter on it.
  // GetOAuth2TokenByID does not filter, so for that method this field is how the caller learns the
  // state of the connection.
  t.connection_status = r.Text("connection_status");
  t.user_id = r.Text("user_id");
  return t;
}

}  // namespace

// Exposes the whole table, so code outside this file can walk every statement without running it.
// The span refers to a constant array with static storage and stays valid for the life of the
// program.
std::span<const queries::Statement> AuthQueries::Statements() { return kStatements; }

// Inserts a provider and returns the stored row in the same round trip through RETURNING. The
// caller supplies the ksuid, while created_at and updated_at are not among the inserted columns
// and so reach the result from the database.
core::Result<AuthProvider> AuthQueries::CreateAuthProvider(const core::Context& ctx,
                                                           const CreateAuthProviderParams& p) {
  // Thirteen arguments for thirteen placeholders, in the order of the INSERT column list. Two text
  // fields swapped here, such as status and type, would still be valid SQL and would be stored in
  // the wrong columns.
  return run_.One(ctx, queries::Find(kStatements, "CreateAuthProvider"),
                  queries::Args(p.ksuid, p.tenant_id, p.project_id, p.account_id, p.name,
                                p.description, p.provider_id, p.status, p.type, p.config,
                                p.config_version, p.secrets, p.secrets_version),
                  ReadAuthProvider);
}

// Overwrites every editable column of one provider and returns the new row, so the parameters must
// hold the full record: a field left empty replaces the stored value instead of keeping it. The
// row is found by ksuid and tenant together, so a ksuid that belongs to another tenant matches
// nothing and leaves that row unchanged.
core::Result<AuthProvider> AuthQueries::UpdateAuthProvider(const core::Context& ctx,
                                                           const UpdateAuthProviderParams& p) {
  // The order differs from the insert, because the key comes last. The twelve SET values fill
  // slots 1 to 12, ksuid is 13, and tenant_id is bound a second time as 14. Since slots 1 and 14
  // hold the same value, the update cannot move a provider to another tenant.
  return run_.One(ctx, queries::Find(kStatements, "UpdateAuthProvider"),
                  queries::Args(p.tenant_id, p.project_id, p.account_id, p.name, p.description,
                                p.provider_id, p.status, p.type, p.config, p.config_version,
                                p.secrets, p.secrets_version, p.ksuid, p.tenant_id),
                  ReadAuthProvider);
}

// Deletes by tenant and name instead of by ksuid. This is the one method here that uses ExecRows,
// so the caller gets the number of rows removed and can tell a real deletion from a name that
// matched nothing, which gives 0.
core::Result<std::int64_t> AuthQueries::DeleteAuthProvider(const core::Context& ctx,
                                                           std::string_view tenant_id,
                                                           std::string_view name) {
  return run_.ExecRows(ctx, queries::Find(kStatements, "DeleteAuthProvider"),
                       queries::Args(tenant_id, name));
}

// Fetches one provider by its name within a tenant. The statement has neither LIMIT nor ORDER BY,
// so the method relies on a name being unique inside its tenant; the same name under another
// tenant does not match.
core::Result<AuthProvider> AuthQueries::GetAuthProvider(const core::Context& ctx,
                                                        std::string_view tenant_id,
                                                        std::string_view name) {
  return run_.One(ctx, queries::Find(kStatements, "GetAuthProvider"),
                  queries::Args(tenant_id, name), ReadAuthProvider);
}

// Lists all of a tenant's providers sorted by name. There is no paging and no filter on status, so
// the whole set is loaded into the vector and callers choose by status themselves.
core::Result<std::vector<AuthProvider>> AuthQueries::GetAuthProviders(const core::Context& ctx,
                                                                      std::string_view tenant_id) {
  return run_.Many(ctx, queries::Find(kStatements, "GetAuthProviders"), queries::Args(tenant_id),
                   ReadAuthProvider);
}

// Returns a list because several providers of one tenant may share a provider_id, differing by
// name. Providers whose provider_id is NULL are never found this way, since an SQL equality test
// with NULL is not true.
core::Result<std::vector<AuthProvider>> AuthQueries::GetAuthProviderByProviderID(
    const core::Context& ctx, std::string_view tenant_id, std::string_view provider_id) {
  return run_.Many(ctx, queries::Find(kStatements, "GetAuthProviderByProviderID"),
                   queries::Args(tenant_id, provider_id), ReadAuthProvider);
}

// Fetches the providers whose ksuid is in the list, limited to the tenant. Unknown ids and ids of
// other tenants are simply missing from the result, a repeated id still gives one row, and the
// order is by name, not by the order of the list. A caller must therefore match results by ksuid
// and never by index.
core::Result<std::vector<AuthProvider>> AuthQueries::GetAuthProvidersByIDs(
    const core::Context& ctx, std::string_view tenant_id, std::span<const core::KSUID> ksuids) {
  // The list is a single argument for both dialects. PostgreSQL compares against it as an array
  // with ANY, while the SQLite text marks the spot with a SLICE comment, because IN needs one
  // placeholder per element: three ids call for IN (?, ?, ?). The marker has to stay directly in
  // front of its question mark.
  return run_.Many(ctx, queries::Find(kStatements, "GetAuthProvidersByIDs"),
                   queries::Args(tenant_id, ksuids), ReadAuthProvider);
}

// Works like GetAuthProvidersByIDs but selects by name. The result can be shorter than the list,
// so a caller that needs every name present has to compare the returned names with those it asked
// for.
core::Result<std::vector<AuthProvider>> AuthQueries::GetNamedAuthProviders(
    const core::Context& ctx, std::string_view tenant_id, std::span<const std::string> names) {
  return run_.Many(ctx, queries::Find(kStatements, "GetNamedAuthProviders"),
                   queries::Args(tenant_id, names), ReadAuthProvider);
}

// Inserts a user and reads back only its ksuid, so callers that need the timestamps must fetch the
// user afterwards. It is a plain insert with no conflict clause: a row that breaks a unique
// constraint is an error, not an update.
core::Result<core::KSUID> AuthQueries::CreateUser(const core::Context& ctx,
                                                  const CreateUserParams& p) {
  // Both dialects take the same six arguments although the SQLite insert names seven columns. Its
  // created_at is filled by CURRENT_TIMESTAMP inside the SQL text, while the PostgreSQL insert
  // leaves that column to the table's default. Adding a created_at argument would put the two
  // texts out of step.
  return run_.One(
      ctx, queries::Find(kStatements, "CreateUser"),
      queries::Args(p.ksuid, p.customer_id, p.tenant_id, p.project_id, p.account_id, p.user_id),
      queries::KsuidColumn("ksuid"));
}

// Finds a user by the caller's own user_id, which counts only in combination with tenant, project
// and account. The same user_id may exist under another project as a separate user with its own
// ksuid, so all four parts are needed to reach the right one.
core::Result<User> AuthQueries::GetUserByUserID(const core::Context& ctx,
                                                const GetUserByUserIDParams& p) {
  return run_.One(ctx, queries::Find(kStatements, "GetUserByUserID"),
                  queries::Args(p.tenant_id, p.project_id, p.account_id, p.user_id), ReadUser);
}

// Links a user to a provider and returns the ksuid of the new link. The owner is given as
// user_ksuid, the key of the users row, not as the user_id text that the lookup methods take, so
// the user has to be created or fetched first.
core::Result<core::KSUID> AuthQueries::CreateUserAuthProviderConnection(
    const core::Context& ctx, const CreateUserAuthProviderConnectionParams& p) {
  // The static provider id is bound before the dynamic ksuid, as in both INSERT texts. The
  // connection lookups later compare each with its own column, so a value stored in the wrong one
  // would not be found.
  return run_.One(ctx, queries::Find(kStatements, "CreateUserAuthProviderConnection"),
                  queries::Args(p.ksuid, p.user_ksuid, p.static_provider_id,
                                p.dynamic_provider_ksuid, p.connection_status),
                  queries::KsuidColumn("ksuid"));
}

// Changes the status of one connection and stamps updated_at with the database clock. The three
// active-token lists compare the status with the lowercase literal 'active', so the text passed
// here decides whether the connection's tokens appear in them. Any other value hides the tokens
// without deleting them.
core::Status AuthQueries::UpdateUserAuthProviderConnection(const core::Context& ctx,
                                                           std::string_view connection_status,
                                                           const core::KSUID& ksuid) {
  // The parameters follow the SET and WHERE order of the SQL, with the new status first and the
  // key last.
  return run_.Exec(ctx, queries::Find(kStatements, "UpdateUserAuthProviderConnection"),
                   queries::Args(connection_status, ksuid));
}

// Removes only the connection row; the statement itself does not touch credentials or
// authorization requests that refer to it. Any such rows that remain drop out of the joined reads,
// because those use inner joins, but GetOAuth2TokensForUserConnection reads the credential table
// alone and would still return them.
core::Status AuthQueries::DeleteUserAuthProviderConnection(const core::Context& ctx,
                                                           const core::KSUID& ksuid) {
  return run_.Exec(ctx, queries::Find(kStatements, "DeleteUserAuthProviderConnection"),
                   queries::Args(ksuid));
}

// Looks up a connection by its ksuid alone, in whatever status it is. The joined users row adds
// the tenant, project, account and user id, which tells the caller who owns the connection without
// a second query. The join is an inner one, so a connection with no users row gives no result.
core::Result<GetUserAuthProviderConnectionByIDRow> AuthQueries::GetUserAuthProviderConnectionByID(
    const core::Context& ctx, const core::KSUID& ksuid) {
  return run_.One(ctx, queries::Find(kStatements, "GetUserAuthProviderConnectionByID"),
                  queries::Args(ksuid), ReadConnectionByIDRow);
}

// Lists one user's connections to one provider, oldest first, with ksuid deciding between equal
// creation times. The status is not filtered, so inactive connections are included. A row
// qualifies when either its static provider id or its dynamic provider ksuid matches.
core::Result<std::vector<UserAuthProviderConnection>> AuthQueries::GetUserAuthProviderConnections(
    const core::Context& ctx, const GetUserAuthProviderConnectionsParams& p) {
  // Both provider values are always bound. If one is NULL its comparison is not true and the other
  // decides alone: with static id "abc" and no dynamic ksuid, only connections stored with "abc"
  // match.
  return run_.Many(ctx, queries::Find(kStatements, "GetUserAuthProviderConnections"),
                   queries::Args(p.tenant_id, p.project_id, p.account_id, p.user_id,
                                 p.static_provider_id, p.dynamic_provider_ksuid),
                   ReadConnection);
}

// Starts an authorization request for an existing connection and returns the full stored row. The
// caller sets eight of the columns, including the first status; the timestamps, completed_at and
// the scopes version are read back from the database. Unless the status is exactly 'pending', the
// request will not show up in the pending lists.
core::Result<UserAuthProviderAuthorizationRequest> AuthQueries::CreateAuthorizationRequest(
    const core::Context& ctx, const CreateAuthorizationRequestParams& p) {
  return run_.One(ctx, queries::Find(kStatements, "CreateAuthorizationRequest"),
                  queries::Args(p.ksuid, p.user_auth_provider_connection_ksuid, p.state, p.status,
                                p.redirect_uri, p.pkce_code_exchanger, p.url, p.requested_scopes),
                  ReadAuthorizationRequest);
}

// Moves a request to a new status and stamps updated_at. Once the status is no longer 'pending'
// the request leaves both pending lists, but it can still be fetched by id or by state.
core::Status AuthQueries::UpdateAuthorizationRequest(const core::Context& ctx,
                                                     const UpdateAuthorizationRequestParams& p) {
  // Both columns are written on each call, so completed_at takes whatever is passed and the
  // earlier value is not kept. A caller changing only the status has to pass the time it wants to
  // remain.
  return run_.Exec(ctx, queries::Find(kStatements, "UpdateAuthorizationRequest"),
                   queries::Args(p.status, p.completed_at, p.ksuid));
}

// Fetches a request with its connection's provider ids and the owner's identity, by way of two
// inner joins. If either the connection or the user is gone the request is not returned, even
// though its own row may still exist. Completed requests are returned too, so callers must look at
// status.
core::Result<GetAuthorizationRequestByIDRow> AuthQueries::GetAuthorizationRequestByID(
    const core::Context& ctx, const core::KSUID& ksuid) {
  return run_.One(ctx, queries::Find(kStatements, "GetAuthorizationRequestByID"),
                  queries::Args(ksuid), ReadAuthorizationRequestDetails);
}

// Finds the request that a state value belongs to, with the same joined columns as the lookup by
// id. There is no ORDER BY or LIMIT, so state has to identify one request. Neither status nor age
// is checked: a request that has already been completed is still found, and the caller has to
// examine it.
core::Result<GetAuthorizationRequestByStateRow> AuthQueries::GetAuthorizationRequestByState(
    const core::Context& ctx, std::string_view state) {
  return run_.One(ctx, queries::Find(kStatements, "GetAuthorizationRequestByState"),
                  queries::Args(state), ReadAuthorizationRequestDetails);
}

// Lists pending requests of all tenants created after a cut-off, oldest first. The comparison is
// strict: with a cut-off of 12:00:00, a request created at 12:00:00 is left out and one from
// 12:00:01 is included. Older requests are skipped, not changed, and keep their pending status.
core::Result<std::vector<GetPendingAuthorizationRequestsRow>>
AuthQueries::GetPendingAuthorizationRequests(const core::Context& ctx,
                                             storage::TimePoint created_after) {
  // PostgreSQL compares the timestamps directly. The SQLite text passes both sides through
  // julianday, because times held as text compare by character there: a space and a T between date
  // and time would sort differently for the same moment. Dropping julianday from one side would
  // compare a number with text.
  return run_.Many(ctx, queries::Find(kStatements, "GetPendingAuthorizationRequests"),
                   queries::Args(created_after), ReadAuthorizationRequestDetails);
}

// Narrows the pending list to one connection, with the same strict cut-off and ordering. Several
// rows can come back, since nothing in the insert stops a connection from having more than one
// open request; the newest is the last element.
core::Result<std::vector<GetPendingAuthorizationRequestsForConnectionRow>>
AuthQueries::GetPendingAuthorizationRequestsForConnection(const core::Context& ctx,
                                                          storage::TimePoint created_after,
                                                          const core::KSUID& connection_ksuid) {
  // The cut-off comes first and the connection second, following the WHERE clause, as in the
  // parameter list of the method.
  return run_.Many(ctx, queries::Find(kStatements, "GetPendingAuthorizationRequestsForConnection"),
                   queries::Args(created_after, connection_ksuid), ReadAuthorizationRequestDetails);
}

// Stores a credential, inserting it or overwriting the row with the same ksuid. Writing one ksuid
// twice leaves one row with the second set of values, the original created_at and a fresh
// updated_at. The conflict is judged on ksuid only, so refreshing a token must reuse the
// credential's ksuid; a new one is treated as another credential for the connection.
core::Status AuthQueries::UpsertOAuth2TokenForUser(const core::Context& ctx,
                                                   const UpsertOAuth2TokenForUserParams& p) {
  // On a conflict all the passed columns replace the stored ones, including NULLs, so a caller
  // that wants to keep the existing refresh token has to pass it again. The two version columns
  // are not part of the statement: they take their defaults on insert and stay as they are on
  // update.
  return run_.Exec(ctx, queries::Find(kStatements, "UpsertOAuth2TokenForUser"),
                   queries::Args(p.ksuid, p.user_auth_provider_connection_ksuid, p.token_type,
                                 p.encrypted_access_token, p.encrypted_refresh_token, p.expires_at,
                                 p.scopes, p.provider_user_info));
}

// Fetches one credential with its connection and owner. Unlike the active lists it accepts any
// connection status, so the caller must check connection_status, and expires_at where it matters,
// before using the token.
core::Result<GetOAuth2TokenByIDRow> AuthQueries::GetOAuth2TokenByID(const core::Context& ctx,
                                                                    const core::KSUID& ksuid) {
  return run_.One(ctx, queries::Find(kStatements, "GetOAuth2TokenByID"), queries::Args(ksuid),
                  ReadTokenDetails);
}

// Lists a connection's credentials from oldest to newest, with ksuid breaking ties, so the most
// recent one is at the end. It uses no join and therefore ignores the status of the connection.
core::Result<std::vector<UserOAuth2Credential>> AuthQueries::GetOAuth2TokensForUserConnection(
    const core::Context& ctx, const core::KSUID& connection_ksuid) {
  return run_.Many(ctx, queries::Find(kStatements, "GetOAuth2TokensForUserConnection"),
                   queries::Args(connection_ksuid), ReadCredential);
}

// Lists the credentials of one user across all providers. Active describes the connection, not the
// token: expires_at is not tested, so expired tokens are included and can still be picked up for a
// refresh. A user with two active connections holding one credential each gets two rows, oldest
// first.
core::Result<std::vector<GetActiveOAuth2TokensForUserRow>>
AuthQueries::GetActiveOAuth2TokensForUser(const core::Context& ctx,
                                          const GetActiveOAuth2TokensForUserParams& p) {
  return run_.Many(ctx, queries::Find(kStatements, "GetActiveOAuth2TokensForUser"),
                   queries::Args(p.tenant_id, p.project_id, p.account_id, p.user_id),
                   ReadTokenDetails);
}

// Adds a provider condition to GetActiveOAuth2TokensForUser. In the SQL the parentheses around the
// two provider comparisons are essential: AND binds tighter than OR, so without them a matching
// dynamic provider would be enough by itself and rows of other users would come back.
core::Result<std::vector<GetActiveOAuth2TokensForUserProviderRow>>
AuthQueries::GetActiveOAuth2TokensForUserProvider(
    const core::Context& ctx, const GetActiveOAuth2TokensForUserProviderParams& p) {
  return run_.Many(ctx, queries::Find(kStatements, "GetActiveOAuth2TokensForUserProvider"),
                   queries::Args(p.tenant_id, p.project_id, p.account_id, p.user_id,
                                 p.static_provider_id, p.dynamic_provider_ksuid),
                   ReadTokenDetails);
}

// Returns one page of active credentials for an account, newest first, the reverse of the other
// token lists. User and provider are optional filters, each switched by its own flag. The ksuid
// tie-break gives rows with equal times a fixed order, without which they could repeat or vanish
// between pages. Credentials added between two calls still shift later pages, since paging is by
// offset.
core::Result<std::vector<GetActiveOAuth2TokensPageRow>> AuthQueries::GetActiveOAuth2TokensPage(
    const core::Context& ctx, const GetActiveOAuth2TokensPageParams& p) {
  // Ten arguments, with each flag just before the value it controls. A false flag makes its group
  // true for every row, so the value after it is ignored but must still be bound. provider_id
  // appears twice because one text is compared with both the static id and the dynamic ksuid,
  // which PostgreSQL casts to text for this. Limit 20 with offset 40 skips two pages and returns
  // rows 41 to 60.
  return run_.Many(
      ctx, queries::Find(kStatements, "GetActiveOAuth2TokensPage"),
      queries::Args(p.tenant_id, p.project_id, p.account_id, p.filter_user, p.user_id,
                    p.filter_provider, p.provider_id, p.provider_id, p.limit, p.offset),
      ReadTokenDetails);
}

}  // namespace kestro::auth
