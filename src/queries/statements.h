#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "storage/db.h"

namespace kestro::queries {

// Every named statement of the catalogue. The order is the order of the text tables.
enum class Statement : std::size_t {
  // model_config
  kCreateTenantLMConfig,
  kUpdateTenantLMConfig,
  kDeleteTenantLMConfig,
  kGetTenantLMConfigByModelID,
  kGetTenantLMConfigs,
  kGetTenantLMConfigsByType,
  // tool_execution
  kCreateToolExecution,
  kFetchNextScheduledToolExecution,
  kUpdateToolExecutionFinished,
  kUpdateToolExecutionRetry,
  kGetTenantScheduledToolExecutionsPage,
  kGetTenantScheduledToolExecutionsCount,
  kGetTenantScheduledToolExecutionDetailsByID,
  // tool_execution_attempt and its outputs
  kCreateToolExecutionAttempt,
  kUpdateToolExecutionAttempt,
  kCreateToolExecutionAttemptOutputError,
  kCreateToolExecutionAttemptOutputRequiresAuthz,
  kGetTenantScheduledToolExecutionAttemptsByID,
  // auth_provider
  kCreateAuthProvider,
  kUpdateAuthProvider,
  kDeleteAuthProvider,
  kGetAuthProvider,
  kGetAuthProviders,
  kGetAuthProviderByProviderID,
  kGetAuthProvidersByIDs,
  kGetNamedAuthProviders,
  // users
  kCreateUser,
  kGetUserByUserID,
  // user_auth_provider_connection
  kCreateUserAuthProviderConnection,
  kUpdateUserAuthProviderConnection,
  kDeleteUserAuthProviderConnection,
  kGetUserAuthProviderConnectionByID,
  kGetUserAuthProviderConnections,
  // user_auth_provider_authorization_request
  kCreateAuthorizationRequest,
  kUpdateAuthorizationRequest,
  kGetAuthorizationRequestByID,
  kGetAuthorizationRequestByState,
  kGetPendingAuthorizationRequests,
  kGetPendingAuthorizationRequestsForConnection,
  // user_oauth2_credential
  kUpsertOAuth2TokenForUser,
  kGetOAuth2TokenByID,
  kGetOAuth2TokensForUserConnection,
  kGetActiveOAuth2TokensForUser,
  kGetActiveOAuth2TokensForUserProvider,
  kGetActiveOAuth2TokensPage,
  // worker and its configurations
  kUpsertWorker,
  kCreateHTTPWorkerConfig,
  kCreateMCPWorkerConfig,
  kCreateJTPWorkerConfig,
  kDeleteWorker,
  kWorkerCount,
  kGetWorkerByID,
  kGetWorkersByTenantID,
  // secret
  kUpsertSecret,
  kGetSecretByKey,
  kListSecrets,
  kDeleteSecretByID,
  kUpdateSecretLastAccessed,
  // mcp_server
  kGetMCPServerByID,
};

inline constexpr std::size_t kStatementCount =
    static_cast<std::size_t>(Statement::kGetMCPServerByID) + 1;

// What a statement gives back.
enum class StatementKind {
  kOne,       // exactly one row; none is kErrKeyNotFound
  kMany,      // a list of rows
  kExec,      // nothing
  kExecRows,  // the number of affected rows
};

// The statement's name as written in its "-- name:" header.
std::string_view StatementName(Statement s);

// The full SQL text of `s` in `dialect`, starting with "-- name: <Name> :<kind>".
std::string_view StatementText(storage::Dialect dialect, Statement s);

// The kind declared in the text's header line; an unknown or missing header gives nullopt.
std::optional<StatementKind> ParseStatementKind(std::string_view text);

// The two text tables, indexed by Statement.
extern const std::array<std::string_view, kStatementCount> kSQLiteStatements;
extern const std::array<std::string_view, kStatementCount> kPostgresStatements;

}  // namespace kestro::queries
