#include "tokens/queries.h"

#include <string>

namespace kestro::tokens {

namespace {

using queries::StatementKind;

constexpr queries::Statement kStatements[] = {
    // Serialises the writers of one user's connections and credentials: two first
    // authorizations could otherwise each create a connection, and two first completions each a
    // credential.
    {"LockUserAuthorization", StatementKind::kOne,
     R"(-- name: LockUserAuthorization :one
SELECT 1 AS locked WHERE ? IS NOT NULL)",
     R"(-- name: LockUserAuthorization :one
SELECT 1 AS locked FROM pg_advisory_xact_lock(hashtextextended($1, 0)))"},
    // One refresher of a credential at a time across engine instances: a provider that rotates
    // refresh tokens refuses (or revokes the grant on) a refresh token used twice.
    {"LockCredentialRefresh", StatementKind::kOne,
     R"(-- name: LockCredentialRefresh :one
SELECT 1 AS locked WHERE ? IS NOT NULL)",
     R"(-- name: LockCredentialRefresh :one
SELECT 1 AS locked FROM pg_advisory_xact_lock(hashtextextended('credential-refresh/' || $1, 0)))"},
    // A refresh's result goes only over the credential it refreshed: a re-consent or another
    // refresh that wrote meanwhile wins, and a deleted credential stays deleted.
    {"ReplaceOAuth2Token", StatementKind::kExecRows,
     R"(-- name: ReplaceOAuth2Token :execrows
UPDATE user_oauth2_credential
SET token_type = ?, encrypted_access_token = ?, encrypted_refresh_token = ?, expires_at = ?,
    scopes = ?, provider_user_info = ?, updated_at = CURRENT_TIMESTAMP
WHERE ksuid = ? AND encrypted_access_token IS ? AND encrypted_refresh_token IS ?)",
     R"(-- name: ReplaceOAuth2Token :execrows
UPDATE user_oauth2_credential
SET token_type = $1, encrypted_access_token = $2, encrypted_refresh_token = $3, expires_at = $4,
    scopes = $5, provider_user_info = $6, updated_at = CURRENT_TIMESTAMP
WHERE ksuid = $7 AND encrypted_access_token IS NOT DISTINCT FROM $8
  AND encrypted_refresh_token IS NOT DISTINCT FROM $9)"},
    // A tenant's pending requests that are still waited for (created after the bound), read
    // from the tenant's own index entries only.
    {"CountAlivePendingRequests", StatementKind::kOne,
     R"(-- name: CountAlivePendingRequests :one
SELECT COUNT(*) AS pending FROM user_auth_provider_authorization_request
WHERE tenant_id = ? AND status = 'pending' AND created_at > ?)",
     R"(-- name: CountAlivePendingRequests :one
SELECT COUNT(*) AS pending FROM user_auth_provider_authorization_request
WHERE tenant_id = $1 AND status = 'pending' AND created_at > $2)"},
    // Nobody will complete the request any more; a completed one stays completed.
    {"FailPendingRequest", StatementKind::kExecRows,
     R"(-- name: FailPendingRequest :execrows
UPDATE user_auth_provider_authorization_request
SET status = 'failed', updated_at = CURRENT_TIMESTAMP
WHERE state = ? AND status = 'pending')",
     R"(-- name: FailPendingRequest :execrows
UPDATE user_auth_provider_authorization_request
SET status = 'failed', updated_at = CURRENT_TIMESTAMP
WHERE state = $1 AND status = 'pending')"},
    // Every pending request created at or before the bound is past its wait.
    {"FailExpiredRequests", StatementKind::kExecRows,
     R"(-- name: FailExpiredRequests :execrows
UPDATE user_auth_provider_authorization_request
SET status = 'failed', updated_at = CURRENT_TIMESTAMP
WHERE status = 'pending' AND created_at <= ?)",
     R"(-- name: FailExpiredRequests :execrows
UPDATE user_auth_provider_authorization_request
SET status = 'failed', updated_at = CURRENT_TIMESTAMP
WHERE status = 'pending' AND created_at <= $1)"},
};

}  // namespace

std::span<const queries::Statement> TokenQueries::Statements() { return kStatements; }

core::Status TokenQueries::LockUserAuthorization(const core::Context& ctx, std::string_view name) {
  auto locked = run_.One(ctx, queries::Find(kStatements, "LockUserAuthorization"),
                         queries::Args(std::string(name)),
                         [](queries::RowReader& r) { return r.Int("locked"); });
  if (!locked.ok()) return std::move(locked).error();
  return core::Ok();
}

core::Status TokenQueries::LockCredentialRefresh(const core::Context& ctx, const core::KSUID& id) {
  auto locked = run_.One(ctx, queries::Find(kStatements, "LockCredentialRefresh"),
                         queries::Args(id), [](queries::RowReader& r) { return r.Int("locked"); });
  if (!locked.ok()) return std::move(locked).error();
  return core::Ok();
}

core::Result<std::int64_t> TokenQueries::ReplaceOAuth2Token(const core::Context& ctx,
                                                            const ReplaceOAuth2TokenParams& p) {
  return run_.ExecRows(
      ctx, queries::Find(kStatements, "ReplaceOAuth2Token"),
      queries::Args(p.token_type, p.encrypted_access_token, p.encrypted_refresh_token, p.expires_at,
                    p.scopes, p.provider_user_info, p.ksuid, p.read_access_token,
                    p.read_refresh_token));
}

core::Result<std::int64_t> TokenQueries::CountAlivePendingRequests(
    const core::Context& ctx, std::string_view tenant_id, storage::TimePoint created_after) {
  return run_.One(ctx, queries::Find(kStatements, "CountAlivePendingRequests"),
                  queries::Args(std::string(tenant_id), created_after),
                  [](queries::RowReader& r) { return r.Int("pending"); });
}

core::Result<std::int64_t> TokenQueries::FailPendingRequest(const core::Context& ctx,
                                                            std::string_view state) {
  return run_.ExecRows(ctx, queries::Find(kStatements, "FailPendingRequest"),
                       queries::Args(std::string(state)));
}

core::Result<std::int64_t> TokenQueries::FailExpiredRequests(const core::Context& ctx,
                                                             storage::TimePoint created_until) {
  return run_.ExecRows(ctx, queries::Find(kStatements, "FailExpiredRequests"),
                       queries::Args(created_until));
}

}  // namespace kestro::tokens
