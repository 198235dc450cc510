#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.h"
#include "storage/db.h"

// Parameter and row records of the catalogue statements. Fields follow the statement's columns;
// nullable columns are optional, identifier columns are KSUIDs, JSON columns are text.
namespace kestro::queries {

using core::KSUID;
using storage::TimePoint;
using OptText = std::optional<std::string>;
using OptTime = std::optional<TimePoint>;
using OptInt = std::optional<std::int64_t>;
using OptKSUID = std::optional<KSUID>;

// ---- model_config

// One `model_config` row.
struct ModelConfig {
  KSUID ID;
  TimePoint CreatedAt;
  OptTime UpdatedAt;
  std::string TenantID;
  OptText ProjectID;
  OptText AccountID;
  std::string ModelID;
  std::string ModelType;
  OptText APIKey;
  OptText BaseURL;
  OptText ChatEndpoint;
  OptText ModelName;
  OptText ExtraSettings;
  OptText DefaultParams;
};

// Parameters of CreateTenantLMConfig.
struct CreateTenantLMConfigParams {
  KSUID ID;
  std::string TenantID;
  TimePoint CreatedAt;
  std::string ModelID;
  std::string ModelType;
  OptText APIKey;
  OptText BaseURL;
  OptText ChatEndpoint;
  OptText ModelName;
  OptText ExtraSettings;
  OptText DefaultParams;
};

// Parameters of UpdateTenantLMConfig.
struct UpdateTenantLMConfigParams {
  OptTime UpdatedAt;
  OptText APIKey;
  OptText BaseURL;
  OptText ChatEndpoint;
  OptText ModelName;
  OptText ExtraSettings;
  OptText DefaultParams;
  std::string TenantID;
  std::string ModelID;
};

// ---- tool_execution

// One `tool_execution` row.
struct ToolExecution {
  KSUID ID;
  std::string CustomerID;
  std::string TenantID;
  OptText ProjectID;
  OptText AccountID;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  std::string ToolCallID;
  std::int64_t ExecutionType = 0;
  std::int64_t ExecutionStatus = 0;
  std::string ToolName;
  std::string ToolkitName;
  OptText ToolkitVersion;
  OptText UserID;
  OptText Inputs;
  TimePoint RunAt;
  OptTime StartedAt;
  OptTime RetryAt;
  std::int64_t RetryCount = 0;
  OptTime FinishedAt;
};

// Parameters of CreateToolExecution.
struct CreateToolExecutionParams {
  KSUID ID;
  std::string CustomerID;
  std::string TenantID;
  OptText ProjectID;
  OptText AccountID;
  std::string ToolCallID;
  std::int64_t ExecutionType = 0;
  std::int64_t ExecutionStatus = 0;
  std::string ToolName;
  std::string ToolkitName;
  OptText ToolkitVersion;
  OptText UserID;
  OptText Inputs;
  TimePoint RunAt;
  OptTime StartedAt;
};

// Result of CreateToolExecution.
struct CreateToolExecutionRow {
  KSUID ID;
  std::string ToolCallID;
};

// Parameters of UpdateToolExecutionFinished.
struct UpdateToolExecutionFinishedParams {
  std::int64_t ExecutionStatus = 0;
  OptTime StartedAt;
  OptTime FinishedAt;
  KSUID ID;
  std::string TenantID;
};

// Parameters of UpdateToolExecutionRetry.
struct UpdateToolExecutionRetryParams {
  OptTime RetryAt;
  KSUID ID;
  std::string TenantID;
};

// Parameters of GetTenantScheduledToolExecutionsPage.
struct GetTenantScheduledToolExecutionsPageParams {
  std::string TenantID;
  std::int64_t Limit = 25;
  std::int64_t Offset = 0;
};

// ---- tool_execution_attempt and its outputs

// Parameters of CreateToolExecutionAttempt.
struct CreateToolExecutionAttemptParams {
  KSUID ID;
  KSUID ToolExecutionID;
  OptTime StartedAt;
  OptTime FinishedAt;
  bool Success = false;
  OptInt WorkerDurationMs;
  OptText OutputValue;
};

// Result of CreateToolExecutionAttempt.
struct CreateToolExecutionAttemptRow {
  KSUID ID;
  TimePoint UpdatedAt;
};

// Parameters of UpdateToolExecutionAttempt.
struct UpdateToolExecutionAttemptParams {
  OptTime FinishedAt;
  bool Success = false;
  OptInt WorkerDurationMs;
  OptText OutputValue;
  OptText SystemErrorMessage;
  KSUID ID;
};

// Parameters of CreateToolExecutionAttemptOutputError.
struct CreateToolExecutionAttemptOutputErrorParams {
  KSUID ID;
  KSUID ToolExecutionAttemptID;
  std::string Message;
  OptText DeveloperMessage;
  bool CanRetry = false;
  OptInt RetryAfterMs;
  OptText AdditionalPromptContent;
};

// Parameters of CreateToolExecutionAttemptOutputRequiresAuthz.
struct CreateToolExecutionAttemptOutputRequiresAuthzParams {
  KSUID ID;
  KSUID ToolExecutionAttemptID;
  std::string Status;
  OptText AuthorizationURL;
  OptText AuthorizationID;
  OptText UserID;
  OptText ProviderID;
  OptText Scopes;
};

// One row of GetTenantScheduledToolExecutionAttemptsByID: an attempt with its outputs. Every
// field but the execution's ID is absent for an execution without attempts.
struct GetTenantScheduledToolExecutionAttemptsByIDRow {
  KSUID ToolExecutionID;
  OptKSUID ToolExecutionAttemptID;
  OptTime StartedAt;
  OptTime FinishedAt;
  std::optional<bool> Success;
  OptText OutputValue;
  OptKSUID OutputErrorID;
  OptText OutputErrorMessage;
  OptText OutputErrorDeveloperMessage;
  OptText OutputErrorAdditionalPromptContent;
  std::optional<bool> OutputErrorCanRetry;
  OptInt OutputErrorRetryAfterMs;
  OptKSUID OutputRequiresAuthzID;
  OptText OutputRequiresAuthzStatus;
  OptText OutputRequiresAuthzAuthorizationURL;
  OptText OutputRequiresAuthzAuthorizationID;
  OptText OutputRequiresAuthzUserID;
  OptText OutputRequiresAuthzProviderID;
  OptText OutputRequiresAuthzScopes;
};

// ---- auth_provider

// One `auth_provider` row; Config and Secrets are versioned JSON pairs.
struct AuthProvider {
  KSUID Ksuid;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  std::string TenantID;
  OptText ProjectID;
  OptText AccountID;
  std::string Name;
  OptText Description;
  OptText ProviderID;
  std::string Status;
  std::string Type;
  OptText Config;
  std::int64_t ConfigVersion = 0;
  OptText Secrets;
  std::int64_t SecretsVersion = 0;
};

// Parameters of CreateAuthProvider.
struct CreateAuthProviderParams {
  KSUID Ksuid;
  std::string TenantID;
  OptText ProjectID;
  OptText AccountID;
  std::string Name;
  OptText Description;
  OptText ProviderID;
  std::string Status;
  std::string Type;
  OptText Config;
  std::int64_t ConfigVersion = 0;
  OptText Secrets;
  std::int64_t SecretsVersion = 0;
};

// Parameters of UpdateAuthProvider: the row to change (by Ksuid, within TenantID) and its new
// columns.
struct UpdateAuthProviderParams {
  KSUID Ksuid;
  std::string TenantID;
  OptText ProjectID;
  OptText AccountID;
  std::string Name;
  OptText Description;
  OptText ProviderID;
  std::string Status;
  std::string Type;
  OptText Config;
  std::int64_t ConfigVersion = 0;
  OptText Secrets;
  std::int64_t SecretsVersion = 0;
};

// ---- users

// One `users` row.
struct User {
  KSUID Ksuid;
  TimePoint CreatedAt;
  OptTime UpdatedAt;
  std::string CustomerID;
  std::string TenantID;
  OptText ProjectID;
  OptText AccountID;
  std::string UserID;
};

// Parameters of CreateUser.
struct CreateUserParams {
  KSUID Ksuid;
  std::string CustomerID;
  std::string TenantID;
  OptText ProjectID;
  OptText AccountID;
  std::string UserID;
};

// Parameters of GetUserByUserID.
struct GetUserByUserIDParams {
  std::string TenantID;
  std::string ProjectID;
  std::string AccountID;
  std::string UserID;
};

// ---- user_auth_provider_connection

// One `user_auth_provider_connection` row.
struct UserAuthProviderConnection {
  KSUID Ksuid;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  std::string ConnectionStatus;
  KSUID UserKsuid;
  OptText StaticProviderID;
  OptKSUID DynamicProviderKsuid;
};

// Parameters of CreateUserAuthProviderConnection.
struct CreateUserAuthProviderConnectionParams {
  KSUID Ksuid;
  KSUID UserKsuid;
  OptText StaticProviderID;
  OptKSUID DynamicProviderKsuid;
  std::string ConnectionStatus;
};

// A connection with its user's identity (GetUserAuthProviderConnectionByID).
struct GetUserAuthProviderConnectionByIDRow {
  KSUID Ksuid;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  std::string ConnectionStatus;
  KSUID UserKsuid;
  OptText StaticProviderID;
  OptKSUID DynamicProviderKsuid;
  std::string TenantID;
  OptText ProjectID;
  OptText AccountID;
  std::string UserID;
};

// Parameters of GetUserAuthProviderConnections.
struct GetUserAuthProviderConnectionsParams {
  std::string TenantID;
  std::string ProjectID;
  std::string AccountID;
  std::string UserID;
  OptText StaticProviderID;
  OptKSUID DynamicProviderKsuid;
};

// ---- user_auth_provider_authorization_request

// One `user_auth_provider_authorization_request` row.
struct UserAuthProviderAuthorizationRequest {
  KSUID Ksuid;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  KSUID UserAuthProviderConnectionKsuid;
  std::string Status;
  OptTime CompletedAt;
  std::string State;
  std::string RedirectURI;
  OptText PkceCodeExchanger;
  OptText URL;
  std::string RequestedScopes;
  std::int64_t RequestedScopesVersion = 0;
};

// Parameters of CreateAuthorizationRequest.
struct CreateAuthorizationRequestParams {
  KSUID Ksuid;
  KSUID UserAuthProviderConnectionKsuid;
  std::string State;
  std::string Status;
  std::string RedirectURI;
  OptText PkceCodeExchanger;
  OptText URL;
  std::string RequestedScopes;
};

// Parameters of UpdateAuthorizationRequest.
struct UpdateAuthorizationRequestParams {
  std::string Status;
  OptTime CompletedAt;
  KSUID Ksuid;
};

// An authorization request with its connection's provider and its user's identity.
struct AuthorizationRequestDetailsRow {
  KSUID Ksuid;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  KSUID UserAuthProviderConnectionKsuid;
  std::string Status;
  OptTime CompletedAt;
  std::string State;
  std::string RedirectURI;
  OptText PkceCodeExchanger;
  OptText URL;
  std::string RequestedScopes;
  std::int64_t RequestedScopesVersion = 0;
  OptText StaticProviderID;
  OptKSUID DynamicProviderKsuid;
  std::string CustomerID;
  std::string TenantID;
  OptText ProjectID;
  OptText AccountID;
  std::string UserID;
};
using GetAuthorizationRequestByIDRow = AuthorizationRequestDetailsRow;
using GetAuthorizationRequestByStateRow = AuthorizationRequestDetailsRow;
using GetPendingAuthorizationRequestsRow = AuthorizationRequestDetailsRow;
using GetPendingAuthorizationRequestsForConnectionRow = AuthorizationRequestDetailsRow;

// ---- user_oauth2_credential

// One `user_oauth2_credential` row; Scopes and ProviderUserInfo are versioned JSON pairs.
struct UserOAuth2Credential {
  KSUID Ksuid;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  KSUID UserAuthProviderConnectionKsuid;
  OptText EncryptedAccessToken;
  OptText EncryptedRefreshToken;
  OptText TokenType;
  OptTime ExpiresAt;
  std::string Scopes;
  std::int64_t ScopesVersion = 0;
  OptText ProviderUserInfo;
  std::int64_t ProviderUserInfoVersion = 0;
};

// Parameters of UpsertOAuth2TokenForUser.
struct UpsertOAuth2TokenForUserParams {
  KSUID Ksuid;
  KSUID UserAuthProviderConnectionKsuid;
  OptText TokenType;
  OptText EncryptedAccessToken;
  OptText EncryptedRefreshToken;
  OptTime ExpiresAt;
  std::string Scopes;
  OptText ProviderUserInfo;
};

// A credential with its connection's provider and status and its user's identifier.
struct OAuth2TokenDetailsRow {
  KSUID Ksuid;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  KSUID UserAuthProviderConnectionKsuid;
  OptText EncryptedAccessToken;
  OptText EncryptedRefreshToken;
  OptText TokenType;
  OptTime ExpiresAt;
  std::string Scopes;
  std::int64_t ScopesVersion = 0;
  OptText ProviderUserInfo;
  std::int64_t ProviderUserInfoVersion = 0;
  OptText StaticProviderID;
  OptKSUID DynamicProviderKsuid;
  std::string ConnectionStatus;
  std::string UserID;
};
using GetOAuth2TokenByIDRow = OAuth2TokenDetailsRow;
using GetActiveOAuth2TokensForUserRow = OAuth2TokenDetailsRow;
using GetActiveOAuth2TokensForUserProviderRow = OAuth2TokenDetailsRow;
using GetActiveOAuth2TokensPageRow = OAuth2TokenDetailsRow;

// Parameters of GetActiveOAuth2TokensForUser.
struct GetActiveOAuth2TokensForUserParams {
  std::string TenantID;
  std::string ProjectID;
  std::string AccountID;
  std::string UserID;
};

// Parameters of GetActiveOAuth2TokensForUserProvider.
struct GetActiveOAuth2TokensForUserProviderParams {
  std::string TenantID;
  std::string ProjectID;
  std::string AccountID;
  std::string UserID;
  OptText StaticProviderID;
  OptKSUID DynamicProviderKsuid;
};

// Parameters of GetActiveOAuth2TokensPage. The user and provider filters apply only when their
// flags are set; ProviderID matches a static provider id or a stored provider's KSUID.
struct GetActiveOAuth2TokensPageParams {
  std::string TenantID;
  std::string ProjectID;
  std::string AccountID;
  bool FilterUser = false;
  std::string UserID;
  bool FilterProvider = false;
  std::string ProviderID;
  std::int64_t Limit = 25;
  std::int64_t Offset = 0;
};

// ---- worker and its configurations

// Parameters of UpsertWorker.
struct UpsertWorkerParams {
  KSUID Ksuid;
  std::string TenantID;
  OptText ProjectID;
  OptText AccountID;
  std::string DirectorID;
  std::string WorkerID;
  bool Enabled = true;
  std::string ConfigType;
};

// Parameters of the three Create*WorkerConfig statements.
struct WorkerConfigParams {
  KSUID Ksuid;
  KSUID WorkerKsuid;
  std::string URI;
  std::int64_t Timeout = 0;
  std::int64_t Retry = 0;
  OptText Secret;
};
using CreateHTTPWorkerConfigParams = WorkerConfigParams;
using CreateMCPWorkerConfigParams = WorkerConfigParams;
using CreateJTPWorkerConfigParams = WorkerConfigParams;

// Identifies one worker of a tenant, project and account.
struct WorkerKeyParams {
  std::string TenantID;
  std::string ProjectID;
  std::string AccountID;
  std::string WorkerID;
};
using DeleteWorkerParams = WorkerKeyParams;
using GetWorkerByIDParams = WorkerKeyParams;

// Result of DeleteWorker.
struct DeleteWorkerRow {
  KSUID Ksuid;
  std::string ConfigType;
};

// Parameters of WorkerCount.
struct WorkerCountParams {
  std::string TenantID;
  std::string ProjectID;
  std::string AccountID;
};

// A worker with the settings of the configuration table its ConfigType names.
struct WorkerDetailsRow {
  KSUID Ksuid;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  std::string TenantID;
  OptText ProjectID;
  OptText AccountID;
  std::string DirectorID;
  std::string WorkerID;
  bool Enabled = true;
  std::string ConfigType;
  OptText URI;
  OptInt Timeout;
  OptInt Retry;
  OptText Secret;
};
using GetWorkerByIDRow = WorkerDetailsRow;
using GetWorkersByTenantIDRow = WorkerDetailsRow;

// ---- secret

// One `secret` row.
struct Secret {
  KSUID Ksuid;
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  OptTime LastAccessedAt;
  bool IsSystem = false;
  std::string BindingType;
  OptText TenantID;
  OptText ProjectID;
  OptText AccountID;
  OptText UserID;
  std::string Key;
  std::string EncryptedValue;
  std::string EncryptionKeyID;
  OptText Hint;
  OptText Description;
};

// Parameters of UpsertSecret.
struct UpsertSecretParams {
  KSUID Ksuid;
  std::string Key;
  std::string EncryptedValue;
  std::string EncryptionKeyID;
  OptText Hint;
  OptText Description;
  bool IsSystem = false;
  std::string BindingType;
  OptText TenantID;
  OptText ProjectID;
  OptText AccountID;
  OptText UserID;
};

// The optional owner filters of the secret statements: each column is compared only when its
// flag is set.
struct SecretFilters {
  bool FilterTenant = false;
  OptText TenantID;
  bool FilterProject = false;
  OptText ProjectID;
  bool FilterAccount = false;
  OptText AccountID;
  bool FilterUser = false;
  OptText UserID;
};

// Parameters of GetSecretByKey.
struct GetSecretByKeyParams {
  std::string Key;
  std::string BindingType;
  SecretFilters Filters;
};

// Parameters of ListSecrets.
struct ListSecretsParams {
  std::string BindingType;
  SecretFilters Filters;
};

// Parameters of DeleteSecretByID.
struct DeleteSecretByIDParams {
  KSUID Ksuid;
  std::string BindingType;
  SecretFilters Filters;
};

// ---- mcp_server

// One `mcp_server` row.
struct McpServer {
  KSUID ID;
  OptTime CreatedAt;
  OptTime UpdatedAt;
  std::string BindingType;
  std::string CustomerID;
  std::string TenantID;
  OptText AccountID;
  OptText ProjectID;
  std::string DisplayName;
  std::string AuthType;
  OptText OidcIssuerURL;
  OptText OidcClientID;
  OptText OidcClientSecret;
  OptText DefaultScope;
  OptText SupabaseURL;
  OptText SupabaseAnonkey;
};

}  // namespace kestro::queries
