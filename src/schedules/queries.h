#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/ids.h"
#include "core/result.h"
#include "queries/runner.h"
#include "queries/statement.h"
#include "storage/db.h"

// The statements of scheduled tool executions, their attempts and the attempts' outputs
// (tool_execution, tool_execution_attempt and its output tables): their parameter and row records
// and the typed methods that run them.
namespace kestro::schedules {

// ---- tool_execution

// One `tool_execution` row.
struct ToolExecution {
  core::KSUID ID;
  std::string CustomerID;
  std::string TenantID;
  queries::OptText ProjectID;
  queries::OptText AccountID;
  storage::TimePoint CreatedAt;
  storage::TimePoint UpdatedAt;
  std::string ToolCallID;
  std::int64_t ExecutionType = 0;
  std::int64_t ExecutionStatus = 0;
  std::string ToolName;
  std::string ToolkitName;
  queries::OptText ToolkitVersion;
  queries::OptText UserID;
  queries::OptText Inputs;
  storage::TimePoint RunAt;
  queries::OptTime StartedAt;
  queries::OptTime RetryAt;
  std::int64_t RetryCount = 0;
  queries::OptTime FinishedAt;
};

// Parameters of CreateToolExecution.
struct CreateToolExecutionParams {
  core::KSUID ID;
  std::string CustomerID;
  std::string TenantID;
  queries::OptText ProjectID;
  queries::OptText AccountID;
  std::string ToolCallID;
  std::int64_t ExecutionType = 0;
  std::int64_t ExecutionStatus = 0;
  std::string ToolName;
  std::string ToolkitName;
  queries::OptText ToolkitVersion;
  queries::OptText UserID;
  queries::OptText Inputs;
  storage::TimePoint RunAt;
  queries::OptTime StartedAt;
};

// Result of CreateToolExecution.
struct CreateToolExecutionRow {
  core::KSUID ID;
  std::string ToolCallID;
};

// Parameters of UpdateToolExecutionFinished.
struct UpdateToolExecutionFinishedParams {
  std::int64_t ExecutionStatus = 0;
  queries::OptTime StartedAt;
  queries::OptTime FinishedAt;
  core::KSUID ID;
  std::string TenantID;
};

// Parameters of UpdateToolExecutionRetry.
struct UpdateToolExecutionRetryParams {
  queries::OptTime RetryAt;
  core::KSUID ID;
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
  core::KSUID ID;
  core::KSUID ToolExecutionID;
  queries::OptTime StartedAt;
  queries::OptTime FinishedAt;
  bool Success = false;
  queries::OptInt WorkerDurationMs;
  queries::OptText OutputValue;
};

// Result of CreateToolExecutionAttempt.
struct CreateToolExecutionAttemptRow {
  core::KSUID ID;
  storage::TimePoint UpdatedAt;
};

// Parameters of UpdateToolExecutionAttempt.
struct UpdateToolExecutionAttemptParams {
  queries::OptTime FinishedAt;
  bool Success = false;
  queries::OptInt WorkerDurationMs;
  queries::OptText OutputValue;
  queries::OptText SystemErrorMessage;
  core::KSUID ID;
};

// Parameters of CreateToolExecutionAttemptOutputError.
struct CreateToolExecutionAttemptOutputErrorParams {
  core::KSUID ID;
  core::KSUID ToolExecutionAttemptID;
  std::string Message;
  queries::OptText DeveloperMessage;
  bool CanRetry = false;
  queries::OptInt RetryAfterMs;
  queries::OptText AdditionalPromptContent;
};

// Parameters of CreateToolExecutionAttemptOutputRequiresAuthz.
struct CreateToolExecutionAttemptOutputRequiresAuthzParams {
  core::KSUID ID;
  core::KSUID ToolExecutionAttemptID;
  std::string Status;
  queries::OptText AuthorizationURL;
  queries::OptText AuthorizationID;
  queries::OptText UserID;
  queries::OptText ProviderID;
  queries::OptText Scopes;
};

// One row of GetTenantScheduledToolExecutionAttemptsByID: an attempt with its outputs. Every
// field but the execution's ID is absent for an execution without attempts.
struct GetTenantScheduledToolExecutionAttemptsByIDRow {
  core::KSUID ToolExecutionID;
  queries::OptKSUID ToolExecutionAttemptID;
  queries::OptTime StartedAt;
  queries::OptTime FinishedAt;
  std::optional<bool> Success;
  queries::OptText OutputValue;
  queries::OptKSUID OutputErrorID;
  queries::OptText OutputErrorMessage;
  queries::OptText OutputErrorDeveloperMessage;
  queries::OptText OutputErrorAdditionalPromptContent;
  std::optional<bool> OutputErrorCanRetry;
  queries::OptInt OutputErrorRetryAfterMs;
  queries::OptKSUID OutputRequiresAuthzID;
  queries::OptText OutputRequiresAuthzStatus;
  queries::OptText OutputRequiresAuthzAuthorizationURL;
  queries::OptText OutputRequiresAuthzAuthorizationID;
  queries::OptText OutputRequiresAuthzUserID;
  queries::OptText OutputRequiresAuthzProviderID;
  queries::OptText OutputRequiresAuthzScopes;
  // The engine's own failure of the attempt (the tool never answered), when there was one.
  queries::OptText SystemErrorMessage;
};

// The typed statements over one handle (a database or a transaction); the handle's dialect picks
// the text. A `:one` statement without a row gives storage::kErrKeyNotFound; other errors come
// from the handle unchanged. Holds no state besides the handle.
class ScheduleQueries {
 public:
  explicit ScheduleQueries(storage::Handle& db) : run_(db) {}

  // A query set on `tx`, for the task that owns the transaction.
  ScheduleQueries WithTx(storage::Tx& tx) const { return ScheduleQueries(tx); }

  storage::Dialect dialect() const { return run_.dialect(); }

  // The statements run here, one row each.
  static std::span<const queries::Statement> Statements();

  // ---- tool_execution
  core::Result<CreateToolExecutionRow> CreateToolExecution(const core::Context& ctx,
                                                           const CreateToolExecutionParams& p);
  // Claims the oldest due execution of the tenant served least recently; kErrKeyNotFound when
  // none is due. Run it in a transaction with MarkScheduleTenantServed of the claimed tenant.
  core::Result<ToolExecution> FetchNextScheduledToolExecution(const core::Context& ctx);
  // Makes `tenant_id` the tenant served most recently.
  core::Status MarkScheduleTenantServed(const core::Context& ctx, std::string_view tenant_id);
  core::Result<std::int64_t> UpdateToolExecutionFinished(
      const core::Context& ctx, const UpdateToolExecutionFinishedParams& p);
  core::Result<std::int64_t> UpdateToolExecutionRetry(const core::Context& ctx,
                                                      const UpdateToolExecutionRetryParams& p);
  core::Result<std::vector<ToolExecution>> GetTenantScheduledToolExecutionsPage(
      const core::Context& ctx, const GetTenantScheduledToolExecutionsPageParams& p);
  // Executions "in_progress" whose claim is at least `older_than_seconds` old, oldest first.
  core::Result<std::vector<ToolExecution>> GetStaleToolExecutions(const core::Context& ctx,
                                                                  std::int64_t older_than_seconds,
                                                                  std::int64_t limit);
  // Sets an "in_progress" execution to failed, finished now; 0 rows when it is no longer in
  // progress.
  core::Result<std::int64_t> FailAbandonedToolExecution(const core::Context& ctx,
                                                        const core::KSUID& id);
  core::Result<std::int64_t> GetTenantScheduledToolExecutionsCount(const core::Context& ctx,
                                                                   std::string_view tenant_id);
  core::Result<ToolExecution> GetTenantScheduledToolExecutionDetailsByID(const core::Context& ctx,
                                                                         std::string_view tenant_id,
                                                                         const core::KSUID& id);

  // ---- tool_execution_attempt and its outputs
  core::Result<CreateToolExecutionAttemptRow> CreateToolExecutionAttempt(
      const core::Context& ctx, const CreateToolExecutionAttemptParams& p);
  core::Result<std::int64_t> UpdateToolExecutionAttempt(const core::Context& ctx,
                                                        const UpdateToolExecutionAttemptParams& p);
  core::Result<core::KSUID> CreateToolExecutionAttemptOutputError(
      const core::Context& ctx, const CreateToolExecutionAttemptOutputErrorParams& p);
  core::Result<core::KSUID> CreateToolExecutionAttemptOutputRequiresAuthz(
      const core::Context& ctx, const CreateToolExecutionAttemptOutputRequiresAuthzParams& p);
  core::Result<std::vector<GetTenantScheduledToolExecutionAttemptsByIDRow>>
  GetTenantScheduledToolExecutionAttemptsByID(const core::Context& ctx, std::string_view tenant_id,
                                              const core::KSUID& id);

 private:
  queries::Runner run_;
};

}  // namespace kestro::schedules
