/*
 * Gives each database operation a typed method: parameters go in as plain values or a params
 * struct, and rows come back as records. The return type tells how to read the outcome. A Status
 * only says whether the call worked, a single record turns a missing row into an error, a vector
 * reports no match as an empty list, and an int64 is a number of rows. The private Query and Exec
 * helpers are the two ways to the handle, for statements with and without rows. To group calls in
 * one transaction, take a second set from WithTx and use it until commit or rollback.
 */
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "queries/records.h"
#include "queries/statements.h"
#include "storage/db.h"

namespace kestro::queries {

// The typed catalogue of statements over one handle (a database or a transaction). The same
// operations serve both dialects: the handle's dialect picks the SQL text, the parameter style
// and the list expansion. A `:one` statement without a row gives storage::kErrKeyNotFound; other
// errors come from the handle unchanged. Holds no state besides the handle, so one set serves
// concurrent callers as far as the handle does.
class Queries {
 public:
  // Stores only the address of `db`, so the handle must outlive this set and any copy of it.
  explicit Queries(storage::Handle& db) : db_(&db) {}

  // A query set on `tx`, for the task that owns the transaction.
  Queries WithTx(storage::Tx& tx) const { return Queries(tx); }

  // Asks the handle on each call, so a set made by WithTx reports the dialect of its transaction.
  storage::Dialect dialect() const { return db_->dialect(); }

  // ---- model_config
  core::Result<KSUID> CreateTenantLMConfig(const core::Context& ctx,
                                           const CreateTenantLMConfigParams& p);
  // Writes the optional columns even when they are unset: an update that leaves APIKey empty
  // clears the stored key. Read the row first and copy over what should stay.
  core::Status UpdateTenantLMConfig(const core::Context& ctx, const UpdateTenantLMConfigParams& p);
  // Both parts select the row, so another tenant's configuration with the same model id stays.
  core::Status DeleteTenantLMConfig(const core::Context& ctx, std::string_view tenant_id,
                                    std::string_view model_id);
  // `model_id` is the tenant's own text name for the model, unique within the tenant, and not the
  // ID of the record.
  core::Result<ModelConfig> GetTenantLMConfigByModelID(const core::Context& ctx,
                                                       std::string_view tenant_id,
                                                       std::string_view model_id);
  core::Result<std::vector<ModelConfig>> GetTenantLMConfigs(const core::Context& ctx,
                                                            std::string_view tenant_id);
  // A type the tenant does not use gives an empty vector, not kErrKeyNotFound.
  core::Result<std::vector<ModelConfig>> GetTenantLMConfigsByType(const core::Context& ctx,
                                                                  std::string_view tenant_id,
                                                                  std::string_view model_type);

  // ---- tool_execution
  core::Result<CreateToolExecutionRow> CreateToolExecution(const core::Context& ctx,
                                                           const CreateToolExecutionParams& p);
  // Claims the first due execution; kErrKeyNotFound when none is due.
  core::Result<ToolExecution> FetchNextScheduledToolExecution(const core::Context& ctx);
  // Overwrites the start time set by the claim with the one in `p`, so pass the real start, not a
  // blank.
  core::Result<std::int64_t> UpdateToolExecutionFinished(
      const core::Context& ctx, const UpdateToolExecutionFinishedParams& p);
  // Raises the retry count by one and makes the execution claimable again once its retry time has
  // come. A wrong tenant changes nothing and gives 0 with an ok result, so check the count.
  core::Result<std::int64_t> UpdateToolExecutionRetry(const core::Context& ctx,
                                                      const UpdateToolExecutionRetryParams& p);
  // Sorted by run time, latest first, before limit and offset apply.
  core::Result<std::vector<ToolExecution>> GetTenantScheduledToolExecutionsPage(
      const core::Context& ctx, const GetTenantScheduledToolExecutionsPageParams& p);
  // Counts the rows that the page method walks through, without limit or offset, so it serves as
  // the total for paging.
  core::Result<std::int64_t> GetTenantScheduledToolExecutionsCount(const core::Context& ctx,
                                                                   std::string_view tenant_id);
  // The tenant is part of the match: an existing id under another tenant gives kErrKeyNotFound.
  core::Result<ToolExecution> GetTenantScheduledToolExecutionDetailsByID(const core::Context& ctx,
                                                                         std::string_view tenant_id,
                                                                         const KSUID& id);

  // ---- tool_execution_attempt and its outputs
  core::Result<CreateToolExecutionAttemptRow> CreateToolExecutionAttempt(
      const core::Context& ctx, const CreateToolExecutionAttemptParams& p);
  // Finds the attempt by its own ID alone; no tenant is checked here.
  core::Result<std::int64_t> UpdateToolExecutionAttempt(const core::Context& ctx,
                                                        const UpdateToolExecutionAttemptParams& p);
  core::Result<KSUID> CreateToolExecutionAttemptOutputError(
      const core::Context& ctx, const CreateToolExecutionAttemptOutputErrorParams& p);
  core::Result<KSUID> CreateToolExecutionAttemptOutputRequiresAuthz(
      const core::Context& ctx, const CreateToolExecutionAttemptOutputRequiresAuthzParams& p);
  // An execution without attempts still gives one row, with the attempt and output fields empty,
  // while an unknown execution or a foreign tenant gives no rows. Check ToolExecutionAttemptID
  // before counting a row as an attempt.
  core::Result<std::vector<GetTenantScheduledToolExecutionAttemptsByIDRow>>
  GetTenantScheduledToolExecutionAttemptsByID(const core::Context& ctx, std::string_view tenant_id,
                                              const KSUID& id);

  // ---- auth_provider
  core::Result<AuthProvider> CreateAuthProvider(const core::Context& ctx,
                                                const CreateAuthProviderParams& p);
  // Replaces the stored columns, so an unset Secrets clears the old value. It returns the updated
  // row, which is why a wrong tenant shows up as kErrKeyNotFound and not as a count of 0.
  core::Result<AuthProvider> UpdateAuthProvider(const core::Context& ctx,
                                                const UpdateAuthProviderParams& p);
  // Also removes the user connections that point to the provider. The result is 0 when the tenant
  // has no provider of that name.
  core::Result<std::int64_t> DeleteAuthProvider(const core::Context& ctx,
                                                std::string_view tenant_id, std::string_view name);
  core::Result<AuthProvider> GetAuthProvider(const core::Context& ctx, std::string_view tenant_id,
                                             std::string_view name);
  core::Result<std::vector<AuthProvider>> GetAuthProviders(const core::Context& ctx,
                                                           std::string_view tenant_id);
  // A vector, because one tenant may hold several providers with the same provider id under
  // different names.
  core::Result<std::vector<AuthProvider>> GetAuthProviderByProviderID(const core::Context& ctx,
                                                                      std::string_view tenant_id,
                                                                      std::string_view provider_id);
  // Unknown ids and ids of other tenants are left out without an error, so the result can be
  // shorter than `ksuids`. Match rows by Ksuid, not by position. An empty span gives an empty
  // vector.
  core::Result<std::vector<AuthProvider>> GetAuthProvidersByIDs(const core::Context& ctx,
                                                                std::string_view tenant_id,
                                                                std::span<const KSUID> ksuids);
  // Follows the same rules as GetAuthProvidersByIDs, with names as the keys.
  core::Result<std::vector<AuthProvider>> GetNamedAuthProviders(const core::Context& ctx,
                                                                std::string_view tenant_id,
                                                                std::span<const std::string> names);

  // ---- users
  core::Result<KSUID> CreateUser(const core::Context& ctx, const CreateUserParams& p);
  core::Result<User> GetUserByUserID(const core::Context& ctx, const GetUserByUserIDParams& p);

  // ---- user_auth_provider_connection
  core::Result<KSUID> CreateUserAuthProviderConnection(
      const core::Context& ctx, const CreateUserAuthProviderConnectionParams& p);
  // The new status comes before the key.
  core::Status UpdateUserAuthProviderConnection(const core::Context& ctx,
                                                std::string_view connection_status,
                                                const KSUID& ksuid);
  // Credentials stored for the connection are deleted with it.
  core::Status DeleteUserAuthProviderConnection(const core::Context& ctx, const KSUID& ksuid);
  core::Result<GetUserAuthProviderConnectionByIDRow> GetUserAuthProviderConnectionByID(
      const core::Context& ctx, const KSUID& ksuid);
  // Set either the static or the dynamic provider in `p` and leave the other empty.
  core::Result<std::vector<UserAuthProviderConnection>> GetUserAuthProviderConnections(
      const core::Context& ctx, const GetUserAuthProviderConnectionsParams& p);

  // ---- user_auth_provider_authorization_request
  core::Result<UserAuthProviderAuthorizationRequest> CreateAuthorizationRequest(
      const core::Context& ctx, const CreateAuthorizationRequestParams& p);
  core::Status UpdateAuthorizationRequest(const core::Context& ctx,
                                          const UpdateAuthorizationRequestParams& p);
  core::Result<GetAuthorizationRequestByIDRow> GetAuthorizationRequestByID(const core::Context& ctx,
                                                                           const KSUID& ksuid);
  // The state is unique across requests, so at most one row can match.
  core::Result<GetAuthorizationRequestByStateRow> GetAuthorizationRequestByState(
      const core::Context& ctx, std::string_view state);
  // `created_after` is a lower bound on the creation time; requests that have left the pending
  // status are not returned.
  core::Result<std::vector<GetPendingAuthorizationRequestsRow>> GetPendingAuthorizationRequests(
      const core::Context& ctx, TimePoint created_after);
  core::Result<std::vector<GetPendingAuthorizationRequestsForConnectionRow>>
  GetPendingAuthorizationRequestsForConnection(const core::Context& ctx, TimePoint created_after,
                                               const KSUID& connection_ksuid);

  // ---- user_oauth2_credential
  core::Status UpsertOAuth2TokenForUser(const core::Context& ctx,
                                        const UpsertOAuth2TokenForUserParams& p);
  core::Result<GetOAuth2TokenByIDRow> GetOAuth2TokenByID(const core::Context& ctx,
                                                         const KSUID& ksuid);
  core::Result<std::vector<UserOAuth2Credential>> GetOAuth2TokensForUserConnection(
      const core::Context& ctx, const KSUID& connection_ksuid);
  // Tokens count as active by the status of their connection: one on a revoked connection is left
  // out.
  core::Result<std::vector<GetActiveOAuth2TokensForUserRow>> GetActiveOAuth2TokensForUser(
      const core::Context& ctx, const GetActiveOAuth2TokensForUserParams& p);
  core::Result<std::vector<GetActiveOAuth2TokensForUserProviderRow>>
  GetActiveOAuth2TokensForUserProvider(const core::Context& ctx,
                                       const GetActiveOAuth2TokensForUserProviderParams& p);
  // The provider filter is one text value that matches a static provider id or the text form of a
  // stored provider's KSUID. Each filter applies only when its flag is set.
  core::Result<std::vector<GetActiveOAuth2TokensPageRow>> GetActiveOAuth2TokensPage(
      const core::Context& ctx, const GetActiveOAuth2TokensPageParams& p);

  // ---- worker and its configurations
  core::Result<KSUID> UpsertWorker(const core::Context& ctx, const UpsertWorkerParams& p);
  core::Status CreateHTTPWorkerConfig(const core::Context& ctx,
                                      const CreateHTTPWorkerConfigParams& p);
  core::Status CreateMCPWorkerConfig(const core::Context& ctx,
                                     const CreateMCPWorkerConfigParams& p);
  core::Status CreateJTPWorkerConfig(const core::Context& ctx,
                                     const CreateJTPWorkerConfigParams& p);
  // Returns the key and config type of the deleted worker; deleting it a second time gives
  // kErrKeyNotFound.
  core::Result<DeleteWorkerRow> DeleteWorker(const core::Context& ctx, const DeleteWorkerParams& p);
  core::Result<std::int64_t> WorkerCount(const core::Context& ctx, const WorkerCountParams& p);
  // The worker's config type decides which configuration table supplies URI, timeout, retry and
  // secret.
  core::Result<GetWorkerByIDRow> GetWorkerByID(const core::Context& ctx,
                                               const GetWorkerByIDParams& p);
  core::Result<std::vector<GetWorkersByTenantIDRow>> GetWorkersByTenantID(
      const core::Context& ctx, std::string_view tenant_id);

  // ---- secret
  core::Result<Secret> UpsertSecret(const core::Context& ctx, const UpsertSecretParams& p);
  // The key matches without regard to case, but the stored spelling is returned.
  core::Result<Secret> GetSecretByKey(const core::Context& ctx, const GetSecretByKeyParams& p);
  core::Result<std::vector<Secret>> ListSecrets(const core::Context& ctx,
                                                const ListSecretsParams& p);
  // The ksuid alone is not enough: binding type and owner filters must match too, otherwise the
  // result is 0.
  core::Result<std::int64_t> DeleteSecretByID(const core::Context& ctx,
                                              const DeleteSecretByIDParams& p);
  core::Result<std::int64_t> UpdateSecretLastAccessed(const core::Context& ctx,
                                                      OptTime last_accessed_at, const KSUID& ksuid);

  // ---- mcp_server
  core::Result<McpServer> GetMCPServerByID(const core::Context& ctx, const KSUID& id);

 private:
  // Runs a statement that returns rows / one that does not, in the handle's dialect.
  core::Result<storage::ResultSet> Query(const core::Context& ctx, Statement s,
                                         std::vector<storage::Value> params);
  core::Result<std::int64_t> Exec(const core::Context& ctx, Statement s,
                                  std::vector<storage::Value> params);

  // Borrowed, not owned. The constructor takes a reference, so it is set from the start, and a
  // pointer keeps the class assignable.
  storage::Handle* db_;
};

}  // namespace kestro::queries
