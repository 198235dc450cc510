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
  core::KSUID id;
  std::string customer_id;
  std::string tenant_id;
  queries::OptText project_id;
  queries::OptText account_id;
  storage::TimePoint created_at;
  storage::TimePoint updated_at;
  std::string tool_call_id;
  std::int64_t execution_type = 0;
  std::int64_t execution_status = 0;
  std::string tool_name;
  std::string toolkit_name;
  queries::OptText toolkit_version;
  queries::OptText user_id;
  queries::OptText inputs;
  storage::TimePoint run_at;
  queries::OptTime started_at;
  queries::OptTime retry_at;
  std::int64_t retry_count = 0;
  queries::OptTime finished_at;
};

// Parameters of CreateToolExecution.
struct CreateToolExecutionParams {
  core::KSUID id;
  std::string customer_id;
  std::string tenant_id;
  queries::OptText project_id;
  queries::OptText account_id;
  std::string tool_call_id;
  std::int64_t execution_type = 0;
  std::int64_t execution_status = 0;
  std::string tool_name;
  std::string toolkit_name;
  queries::OptText toolkit_version;
  queries::OptText user_id;
  queries::OptText inputs;
  storage::TimePoint run_at;
  queries::OptTime started_at;
};

// Result of CreateToolExecution.
struct CreateToolExecutionRow {
  core::KSUID id;
  std::string tool_call_id;
};

// Parameters of UpdateToolExecutionFinished.
struct UpdateToolExecutionFinishedParams {
  std::int64_t execution_status = 0;
  queries::OptTime started_at;
  queries::OptTime finished_at;
  core::KSUID id;
  std::string tenant_id;
};

// Parameters of UpdateToolExecutionRetry.
struct UpdateToolExecutionRetryParams {
  queries::OptTime retry_at;
  core::KSUID id;
  std::string tenant_id;
};

// Parameters of GetTenantScheduledToolExecutionsPage.
struct GetTenantScheduledToolExecutionsPageParams {
  std::string tenant_id;
  std::int64_t limit = 25;
  std::int64_t offset = 0;
};

// ---- tool_execution_attempt and its outputs

// Parameters of CreateToolExecutionAttempt.
struct CreateToolExecutionAttemptParams {
  core::KSUID id;
  core::KSUID tool_execution_id;
  queries::OptTime started_at;
  queries::OptTime finished_at;
  bool success = false;
  queries::OptInt worker_duration_ms;
  queries::OptText output_value;
};

// Result of CreateToolExecutionAttempt.
struct CreateToolExecutionAttemptRow {
  core::KSUID id;
  storage::TimePoint updated_at;
};

// Parameters of UpdateToolExecutionAttempt.
struct UpdateToolExecutionAttemptParams {
  queries::OptTime finished_at;
  bool success = false;
  queries::OptInt worker_duration_ms;
  queries::OptText output_value;
  queries::OptText system_error_message;
  core::KSUID id;
};

// Parameters of CreateToolExecutionAttemptOutputError.
struct CreateToolExecutionAttemptOutputErrorParams {
  core::KSUID id;
  core::KSUID tool_execution_attempt_id;
  std::string message;
  queries::OptText developer_message;
  bool can_retry = false;
  queries::OptInt retry_after_ms;
  queries::OptText additional_prompt_content;
};

// Parameters of CreateToolExecutionAttemptOutputRequiresAuthz.
struct CreateToolExecutionAttemptOutputRequiresAuthzParams {
  core::KSUID id;
  core::KSUID tool_execution_attempt_id;
  std::string status;
  queries::OptText authorization_url;
  queries::OptText authorization_id;
  queries::OptText user_id;
  queries::OptText provider_id;
  queries::OptText scopes;
};

// One row of GetTenantScheduledToolExecutionAttemptsByID: an attempt with its outputs. Every
// field but the execution's ID is absent for an execution without attempts.
struct GetTenantScheduledToolExecutionAttemptsByIDRow {
  core::KSUID tool_execution_id;
  queries::OptKSUID tool_execution_attempt_id;
  queries::OptTime started_at;
  queries::OptTime finished_at;
  std::optional<bool> success;
  queries::OptText output_value;
  queries::OptKSUID output_error_id;
  queries::OptText output_error_message;
  queries::OptText output_error_developer_message;
  queries::OptText output_error_additional_prompt_content;
  std::optional<bool> output_error_can_retry;
  queries::OptInt output_error_retry_after_ms;
  queries::OptKSUID output_requires_authz_id;
  queries::OptText output_requires_authz_status;
  queries::OptText output_requires_authz_authorization_url;
  queries::OptText output_requires_authz_authorization_id;
  queries::OptText output_requires_authz_user_id;
  queries::OptText output_requires_authz_provider_id;
  queries::OptText output_requires_authz_scopes;
  // The engine's own failure of the attempt (the tool never answered), when there was one.
  queries::OptText system_error_message;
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
