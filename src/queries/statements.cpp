/*
 * Looks up a catalogue statement's name and SQL text by its enum value, and reads the kind back
 * out of such a text. The enum value is the index into the name table and both dialect tables, so
 * all three must keep the enum's order. Lookups return views into those tables without copying or
 * parsing; the kind is parsed from the header on each call.
 */
#include "queries/statements.h"

#include <cassert>

namespace kestro::queries {

namespace {

// Entry i names the enumerator with value i, so a new statement goes at the same position here and
// in the enum. Too many entries do not compile, but too few leave empty names at the end, and
// swapped entries go unnoticed.
constexpr std::array<std::string_view, kStatementCount> kNames = {
    "CreateTenantLMConfig",
    "UpdateTenantLMConfig",
    "DeleteTenantLMConfig",
    "GetTenantLMConfigByModelID",
    "GetTenantLMConfigs",
    "GetTenantLMConfigsByType",
    "CreateToolExecution",
    "FetchNextScheduledToolExecution",
    "UpdateToolExecutionFinished",
    "UpdateToolExecutionRetry",
    "GetTenantScheduledToolExecutionsPage",
    "GetTenantScheduledToolExecutionsCount",
    "GetTenantScheduledToolExecutionDetailsByID",
    "CreateToolExecutionAttempt",
    "UpdateToolExecutionAttempt",
    "CreateToolExecutionAttemptOutputError",
    "CreateToolExecutionAttemptOutputRequiresAuthz",
    "GetTenantScheduledToolExecutionAttemptsByID",
    "CreateAuthProvider",
    "UpdateAuthProvider",
    "DeleteAuthProvider",
    "GetAuthProvider",
    "GetAuthProviders",
    "GetAuthProviderByProviderID",
    "GetAuthProvidersByIDs",
    "GetNamedAuthProviders",
    "CreateUser",
    "GetUserByUserID",
    "CreateUserAuthProviderConnection",
    "UpdateUserAuthProviderConnection",
    "DeleteUserAuthProviderConnection",
    "GetUserAuthProviderConnectionByID",
    "GetUserAuthProviderConnections",
    "CreateAuthorizationRequest",
    "UpdateAuthorizationRequest",
    "GetAuthorizationRequestByID",
    "GetAuthorizationRequestByState",
    "GetPendingAuthorizationRequests",
    "GetPendingAuthorizationRequestsForConnection",
    "UpsertOAuth2TokenForUser",
    "GetOAuth2TokenByID",
    "GetOAuth2TokensForUserConnection",
    "GetActiveOAuth2TokensForUser",
    "GetActiveOAuth2TokensForUserProvider",
    "GetActiveOAuth2TokensPage",
    "UpsertWorker",
    "CreateHTTPWorkerConfig",
    "CreateMCPWorkerConfig",
    "CreateJTPWorkerConfig",
    "DeleteWorker",
    "WorkerCount",
    "GetWorkerByID",
    "GetWorkersByTenantID",
    "UpsertSecret",
    "GetSecretByKey",
    "ListSecrets",
    "DeleteSecretByID",
    "UpdateSecretLastAccessed",
    "GetMCPServerByID",
};

}  // namespace

std::string_view StatementName(Statement s) {
  auto i = static_cast<std::size_t>(s);
  // Precondition: `s` is a declared enumerator. The assert checks this only in builds without
  // NDEBUG.
  assert(i < kStatementCount);
  return kNames[i];
}

std::string_view StatementText(storage::Dialect dialect, Statement s) {
  auto i = static_cast<std::size_t>(s);
  assert(i < kStatementCount);
  // Any dialect other than kPostgres gets the SQLite text.
  return dialect == storage::Dialect::kPostgres ? kPostgresStatements[i] : kSQLiteStatements[i];
}

std::optional<StatementKind> ParseStatementKind(std::string_view text) {
  constexpr std::string_view kPrefix = "-- name: ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view header = text.substr(0, text.find('\n'));
  // The kind follows the last blank: "-- name: GetWorkerByID :one" yields ":one". With no kind,
  // the last word is "GetWorkerByID", which matches nothing below and gives nullopt.
  auto blank = header.rfind(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  std::string_view kind = header.substr(blank + 1);
  if (kind == ":one") return StatementKind::kOne;
  if (kind == ":many") return StatementKind::kMany;
  if (kind == ":exec") return StatementKind::kExec;
  if (kind == ":execrows") return StatementKind::kExecRows;
  return std::nullopt;
}

}  // namespace kestro::queries
