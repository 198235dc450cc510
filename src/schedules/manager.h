#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/caller_identity.h"
#include "config/config.h"
#include "core/context.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "directors/director.h"
#include "directors/services.h"
#include "schedules/queries.h"
#include "storage/db.h"
#include "tool/request.h"

namespace kestro::schedules {

// Execution types and statuses as stored in `tool_execution`.
inline constexpr std::int64_t kTypeImmediate = 0;
inline constexpr std::int64_t kTypeScheduled = 1;
inline constexpr std::int64_t kStatusPending = 0;
inline constexpr std::int64_t kStatusInProgress = 1;
inline constexpr std::int64_t kStatusPendingRetry = 2;
inline constexpr std::int64_t kStatusFailed = 3;
inline constexpr std::int64_t kStatusSuccess = 100;

// The names of a type and a status in answers ("scheduled", "in_progress", ...); an unknown value
// gives an empty name.
std::string_view TypeName(std::int64_t type);
std::string_view StatusName(std::int64_t status);

// A scheduled call as stored: the execution's ID and the tool call ID it keeps.
struct ScheduledCall {
  core::KSUID id;
  std::string tool_call_id;
};

// One offset page of a tenant's scheduled executions.
struct ExecutionsPage {
  std::vector<ToolExecution> items;
  std::int64_t limit = 0;
  std::int64_t offset = 0;
  std::int64_t total_count = 0;
};

// One execution with its attempt rows (oldest first; an execution never attempted has one row
// without an attempt).
struct ExecutionDetails {
  ToolExecution execution;
  std::vector<GetTenantScheduledToolExecutionAttemptsByIDRow> attempts;
};

struct ManagerOptions {
  // The limit of one run: claim, attempt and record.
  std::chrono::milliseconds run_limit = std::chrono::seconds(30);
  // An execution claimed this long ago and still "in_progress" was abandoned by the instance that
  // claimed it (stopped or crashed): it is failed with kInterruptedMessage. Longer than any run.
  std::chrono::seconds abandoned_after = std::chrono::minutes(5);
  // How often a run first looks for abandoned executions (the first run always does).
  std::chrono::seconds abandoned_check_interval = std::chrono::minutes(1);
};

// The scheduled-execution loop's settings are the `schedules` section of the configuration file:
// how often it looks for a due execution (each tick starts at most one run) and how many runs
// may be in flight at once.
using LoopOptions = config::SchedulesConfig;

// The system error recorded for an execution whose run was interrupted.
inline constexpr std::string_view kInterruptedMessage =
    "the engine stopped before the scheduled tool execution finished";

// Scheduled tool calls: stores them, runs the next due one through the directors and records each
// attempt with its outcome. Several instances may share one database: an execution is claimed by
// exactly one of them.
//
// An attempt runs the tool outside any transaction and records itself afterwards in one
// transaction (the attempt, its outputs and the execution's final status together), so a slow
// tool never holds the database's write lock.
class Manager {
 public:
  Manager(std::unique_ptr<storage::Database> db,
          std::shared_ptr<const directors::DirectorManager> directors,
          std::shared_ptr<directors::UsageReporter> usage, core::Logger logger,
          ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Checks that the tool exists for the caller and stores a pending execution of `call` due at
  // `run_at`. The stored version is the found tool's when the call names one, else "0".
  core::Task<core::Result<ScheduledCall>> ScheduleToolExecution(
      const core::Context& ctx, const binding::CallerIdentity& caller, tool::Call call,
      std::optional<std::string> user_id, std::chrono::system_clock::time_point run_at);

  core::Task<core::Result<ExecutionsPage>> GetScheduledToolExecutionsPage(const core::Context& ctx,
                                                                          std::string tenant_id,
                                                                          std::int64_t limit,
                                                                          std::int64_t offset);

  // storage::kErrKeyNotFound when the tenant has no such execution.
  core::Task<core::Result<ExecutionDetails>> GetScheduledToolExecutionDetailsByID(
      const core::Context& ctx, std::string tenant_id, core::KSUID id);

  // Claims the next due execution, if any, runs one attempt and records it. Reports nothing:
  // every failure is logged. True when an execution was claimed. Tenants are served in turn
  // (see ScheduleQueries::FetchNextScheduledToolExecution); within a tenant the oldest due
  // execution goes first. Runs may overlap: each claim takes a different execution and each
  // attempt is recorded in its own transaction. A run looks for abandoned executions first when
  // the last look is older than the check interval.
  core::Task<bool> RunNextScheduledToolExecution(const core::Context& ctx);

  // Fails the executions abandoned "in_progress" (see ManagerOptions::abandoned_after), each with
  // an attempt that carries kInterruptedMessage. Gives how many it failed.
  core::Task<core::Result<std::int64_t>> FailAbandonedExecutions(const core::Context& ctx);

 private:
  struct Attempt;

  core::Task<Attempt> RunAttempt(const core::Context& ctx, const ToolExecution& execution);
  core::Status Record(const core::Context& ctx, const ToolExecution& execution,
                      const Attempt& attempt);

  std::unique_ptr<storage::Database> db_;
  std::shared_ptr<const directors::DirectorManager> directors_;
  std::shared_ptr<directors::UsageReporter> usage_;
  core::Logger logger_;
  ManagerOptions options_;
  // When a run last looked for abandoned executions (steady-clock ticks; 0: never).
  std::atomic<std::int64_t> last_abandoned_check_{0};
};

}  // namespace kestro::schedules
