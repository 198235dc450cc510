#include "schedules/manager.h"

#include <boost/json/serialize.hpp>
#include <cmath>
#include <utility>

#include "core/co_result.h"
#include "core/strings.h"
#include "directors/runner.h"
#include "storage/errors.h"
#include "storage/logged_tx.h"
#include "tool/inputs.h"
#include "tool/iso8601_time.h"

namespace kestro::schedules {

namespace json = boost::json;
using Clock = std::chrono::system_clock;

std::string_view TypeName(std::int64_t type) {
  switch (type) {
    case kTypeImmediate:
      return "immediate";
    case kTypeScheduled:
      return "scheduled";
    default:
      return "";
  }
}

std::string_view StatusName(std::int64_t status) {
  switch (status) {
    case kStatusPending:
      return "pending";
    case kStatusInProgress:
      return "in_progress";
    case kStatusPendingRetry:
      return "pending_retry";
    case kStatusFailed:
      return "failed";
    case kStatusSuccess:
      return "success";
    default:
      return "";
  }
}

// What one attempt came to, recorded in one transaction once the tool has returned.
struct Manager::Attempt {
  Clock::time_point started;
  Clock::time_point finished;
  bool success = false;
  std::optional<std::int64_t> worker_duration_ms;
  std::optional<std::string> output_value;
  std::optional<std::string> system_error;
  std::optional<tool::ToolError> error_output;
  std::optional<tool::AuthorizationResponse> authorization_output;
  std::int64_t final_status = kStatusFailed;
};

namespace {

// How many abandoned executions one sweep fails at most (the next sweep takes the rest).
constexpr std::int64_t kAbandonedBatch = 100;
// The time left to record an attempt whose run used up the run limit.
constexpr auto kRecordLimit = std::chrono::seconds(10);

std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The caller an execution runs for, rebuilt from its row; absent values are empty.
binding::CallerIdentity CallerOf(const ToolExecution& x) {
  binding::CallerIdentity caller;
  caller.CustomerID = x.CustomerID;
  caller.TenantID = x.TenantID;
  caller.ProjectID = x.ProjectID.value_or("");
  caller.AccountID = x.AccountID.value_or("");
  return caller;
}

core::Status CheckOneRow(const core::Result<std::int64_t>& n) {
  if (!n.ok()) return n.error();
  if (*n != 1) {
    return core::Error("expected 1 row to be updated, got " + std::to_string(*n));
  }
  return core::Ok();
}

}  // namespace

Manager::Manager(std::unique_ptr<storage::Database> db,
                 std::shared_ptr<const directors::DirectorManager> directors,
                 std::shared_ptr<directors::UsageReporter> usage, core::Logger logger,
                 ManagerOptions options)
    : db_(std::move(db)),
      directors_(std::move(directors)),
      usage_(std::move(usage)),
      logger_(std::move(logger)),
      options_(options) {}

Manager::~Manager() { db_->Close(); }

core::Task<core::Result<ScheduledCall>> Manager::ScheduleToolExecution(
    const core::Context& ctx, const binding::CallerIdentity& caller, tool::Call call,
    std::optional<std::string> user_id, Clock::time_point run_at) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto found, co_await directors_->FindTool(ctx, call.Tool, caller));
  const tool::Name found_name = found->GetName();

  CreateToolExecutionParams p;
  p.ID = core::KSUID::New();
  p.CustomerID = caller.CustomerID;
  p.TenantID = caller.TenantID;
  p.ProjectID = NonEmpty(caller.ProjectID);
  p.AccountID = NonEmpty(caller.AccountID);
  p.ToolCallID = call.ExecutionID;
  p.ExecutionType = kTypeScheduled;
  p.ExecutionStatus = kStatusPending;
  p.ToolName = found_name.ToolName;
  p.ToolkitName = found_name.ToolkitName;
  p.ToolkitVersion =
      core::Trim(call.Tool.ToolkitVersion).empty() ? std::string("0") : found_name.ToolkitVersion;
  p.UserID = user_id;
  p.Inputs = json::serialize(call.Inputs);
  p.RunAt = run_at;

  auto insert = [&] { return ScheduleQueries(*db_).CreateToolExecution(ctx, p); };
  KESTRO_CO_ASSIGN_OR_RETURN(auto row, co_await core::Blocking(insert));

  if (usage_) {
    json::object props;
    props["run_id"] = "te_" + row.ID.String();
    props["execution_id"] = row.ToolCallID;
    props["user_id"] = user_id.value_or("");
    props["toolkit_name"] = p.ToolkitName;
    props["tool_name"] = p.ToolName;
    props["tool_version"] = *p.ToolkitVersion;
    props["fully_qualified_tool_name"] =
        tool::Name{p.ToolName, p.ToolkitName, *p.ToolkitVersion}.String();
    props["run_at_timestamp"] = tool::FormatRFC3339(run_at);
    usage_->Capture("Tool execution scheduled", caller, std::move(props));
  }
  co_return ScheduledCall{row.ID, std::move(row.ToolCallID)};
}

core::Task<core::Result<ExecutionsPage>> Manager::GetScheduledToolExecutionsPage(
    const core::Context& ctx, std::string tenant_id, std::int64_t limit, std::int64_t offset) {
  auto read = [&]() -> core::Result<ExecutionsPage> {
    ScheduleQueries q(*db_);
    ExecutionsPage page;
    page.Limit = limit;
    page.Offset = offset;
    KESTRO_ASSIGN_OR_RETURN(
        page.Items, q.GetTenantScheduledToolExecutionsPage(ctx, {tenant_id, limit, offset}));
    KESTRO_ASSIGN_OR_RETURN(page.TotalCount,
                            q.GetTenantScheduledToolExecutionsCount(ctx, tenant_id));
    return page;
  };
  co_return co_await core::Blocking(read);
}

core::Task<core::Result<ExecutionDetails>> Manager::GetScheduledToolExecutionDetailsByID(
    const core::Context& ctx, std::string tenant_id, core::KSUID id) {
  auto read = [&]() -> core::Result<ExecutionDetails> {
    ScheduleQueries q(*db_);
    ExecutionDetails d;
    KESTRO_ASSIGN_OR_RETURN(d.Execution,
                            q.GetTenantScheduledToolExecutionDetailsByID(ctx, tenant_id, id));
    KESTRO_ASSIGN_OR_RETURN(d.Attempts,
                            q.GetTenantScheduledToolExecutionAttemptsByID(ctx, tenant_id, id));
    return d;
  };
  co_return co_await core::Blocking(read);
}

core::Task<bool> Manager::RunNextScheduledToolExecution(const core::Context& parent) {
  const core::Context ctx = parent.WithTimeout(options_.run_limit);
  // Runs may overlap (several at once): the one that moves the last check forward sweeps.
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = last_abandoned_check_.load();
  const std::int64_t interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    options_.abandoned_check_interval)
                                    .count();
  if ((last == 0 || now - last >= interval) &&
      last_abandoned_check_.compare_exchange_strong(last, now)) {
    auto failed = co_await FailAbandonedExecutions(ctx);
    if (!failed.ok()) {
      logger_.Error("error failing abandoned scheduled tool executions",
                    {{"error", failed.error().Message()}});
    }
  }

  // The claim commits on its own before the tool runs: another instance never claims it again.
  // It sends the execution's tenant to the back of the line in the same transaction, so a tenant
  // with a large backlog takes one turn in every round of the tenants that have something due.
  auto claim = [&]() -> core::Result<std::optional<ToolExecution>> {
    KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<storage::LoggedTx> tx,
                            storage::BeginLogged(ctx, *db_, logger_));
    ScheduleQueries q(*tx);
    auto row = q.FetchNextScheduledToolExecution(ctx);
    if (!row.ok()) {
      if (row.error().Is(storage::kErrKeyNotFound)) return std::nullopt;
      return std::move(row).error();
    }
    KESTRO_RETURN_IF_ERROR(q.MarkScheduleTenantServed(ctx, row->TenantID));
    KESTRO_RETURN_IF_ERROR(tx->Commit(ctx));
    return std::optional<ToolExecution>(std::move(*row));
  };
  auto claimed = co_await core::Blocking(claim);
  if (!claimed.ok()) {
    logger_.Error("error fetching next scheduled tool execution",
                  {{"error", claimed.error().Message()}});
    co_return false;
  }
  if (!claimed->has_value()) co_return false;
  const ToolExecution& execution = **claimed;
  const std::string id = execution.ID.String();
  logger_.Debug("running scheduled tool execution", {{"scheduledExecutionID", id}});

  Attempt attempt = co_await RunAttempt(ctx, execution);

  // A run that used up its limit is still recorded (as failed), within a short limit of its own.
  const core::Context record_ctx = parent.WithTimeout(kRecordLimit);
  auto record = [&] { return Record(record_ctx, execution, attempt); };
  core::Status recorded = co_await core::Blocking(record);
  if (!recorded.ok()) {
    logger_.Error("error executing scheduled tool execution",
                  {{"scheduledExecutionID", id}, {"error", recorded.error().Message()}});
  } else if (attempt.system_error) {
    logger_.Error("system error executing scheduled tool execution",
                  {{"scheduledExecutionID", id}, {"error", *attempt.system_error}});
  }
  logger_.Debug("finished running scheduled tool execution",
                {{"scheduledExecutionID", id}, {"success", attempt.success}});
  co_return true;
}

core::Task<Manager::Attempt> Manager::RunAttempt(const core::Context& ctx,
                                                 const ToolExecution& execution) {
  Attempt a;
  a.started = Clock::now();
  auto fail = [&a](std::string message) {
    a.finished = Clock::now();
    a.success = false;
    a.system_error = std::move(message);
    a.final_status = kStatusFailed;
    return std::move(a);
  };

  const binding::CallerIdentity caller = CallerOf(execution);
  auto director = directors_->GetAnyDirector();
  if (!director.ok()) co_return fail("director is not found");
  auto inputs = tool::UnmarshalInputs(execution.Inputs);
  if (!inputs.ok()) co_return fail(inputs.error().Message());
  std::vector<tool::Call> calls(1);
  calls[0].ExecutionID = execution.ID.String();
  calls[0].Tool =
      tool::Name{execution.ToolName, execution.ToolkitName, execution.ToolkitVersion.value_or("")};
  calls[0].Inputs = std::move(*inputs);
  // A user who has not authorized yet gets the consent link in the failed attempt.
  const directors::ToolRunner runner(**director);
  directors::RunOptions options{.user_id = execution.UserID, .start_authorization = true};
  auto ran = co_await runner.Run(ctx, caller, std::move(calls), std::move(options));
  if (!ran.ok()) co_return fail(ran.error().Message());
  switch (ran->status) {
    case directors::RunStatus::kRequirementsNotMet:
      co_return fail(ran->unmet->Message());
    case directors::RunStatus::kAuthorizationRequired:
      a.authorization_output = std::move(ran->authorization);
      a.finished = Clock::now();
      a.final_status = kStatusFailed;
      co_return a;
    case directors::RunStatus::kCompleted:
      break;
  }
  if (ran->responses.empty()) co_return fail("tool error response is nil");
  tool::Response& r = ran->responses.front();
  a.finished = Clock::now();
  if (!r.Success && !r.Output) co_return fail("tool error response is nil");
  if (r.Output) {
    if (r.Output->Authorization) a.authorization_output = std::move(*r.Output->Authorization);
    if (r.Output->Error) a.error_output = std::move(*r.Output->Error);
    if (r.Output->Value) a.output_value = json::serialize(*r.Output->Value);
  }
  a.success = r.Success;
  a.worker_duration_ms = static_cast<std::int64_t>(std::trunc(r.Duration));
  a.final_status = r.Success ? kStatusSuccess : kStatusFailed;
  co_return a;
}

core::Status Manager::Record(const core::Context& ctx, const ToolExecution& execution,
                             const Attempt& a) {
  KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<storage::LoggedTx> tx,
                          storage::BeginLogged(ctx, *db_, logger_));
  ScheduleQueries q(*tx);

  CreateToolExecutionAttemptParams create;
  create.ID = core::KSUID::New();
  create.ToolExecutionID = execution.ID;
  create.StartedAt = a.started;
  KESTRO_ASSIGN_OR_RETURN(CreateToolExecutionAttemptRow attempt,
                          q.CreateToolExecutionAttempt(ctx, create));

  if (a.authorization_output) {
    const tool::AuthorizationResponse& auth = *a.authorization_output;
    CreateToolExecutionAttemptOutputRequiresAuthzParams p;
    p.ID = core::KSUID::New();
    p.ToolExecutionAttemptID = attempt.ID;
    p.Status = auth.Status;
    p.AuthorizationURL = auth.URL;
    p.AuthorizationID = auth.ID;
    p.UserID = auth.UserID;
    p.ProviderID = auth.ProviderID;
    p.Scopes = core::Join(auth.Scopes, ";;;");
    KESTRO_RETURN_IF_ERROR(q.CreateToolExecutionAttemptOutputRequiresAuthz(ctx, p));
  }
  if (a.error_output) {
    const tool::ToolError& e = *a.error_output;
    CreateToolExecutionAttemptOutputErrorParams p;
    p.ID = core::KSUID::New();
    p.ToolExecutionAttemptID = attempt.ID;
    p.Message = e.Message;
    p.DeveloperMessage = e.DeveloperMessage;
    p.CanRetry = e.CanRetry;
    p.RetryAfterMs = e.RetryAfterMs;
    p.AdditionalPromptContent = e.AdditionalPromptContent;
    KESTRO_RETURN_IF_ERROR(q.CreateToolExecutionAttemptOutputError(ctx, p));
  }

  UpdateToolExecutionAttemptParams finish;
  finish.FinishedAt = a.finished;
  finish.Success = a.success;
  finish.WorkerDurationMs = a.worker_duration_ms;
  finish.OutputValue = a.output_value;
  finish.SystemErrorMessage = a.system_error;
  finish.ID = attempt.ID;
  KESTRO_RETURN_IF_ERROR(CheckOneRow(q.UpdateToolExecutionAttempt(ctx, finish)));

  UpdateToolExecutionFinishedParams done;
  done.ExecutionStatus = a.final_status;
  done.StartedAt = execution.StartedAt;
  done.FinishedAt = a.finished;
  done.ID = execution.ID;
  done.TenantID = execution.TenantID;
  KESTRO_RETURN_IF_ERROR(CheckOneRow(q.UpdateToolExecutionFinished(ctx, done)));
  return tx->Commit(ctx);
}

core::Task<core::Result<std::int64_t>> Manager::FailAbandonedExecutions(const core::Context& ctx) {
  auto sweep = [&]() -> core::Result<std::int64_t> {
    KESTRO_ASSIGN_OR_RETURN(std::vector<ToolExecution> stale,
                            ScheduleQueries(*db_).GetStaleToolExecutions(
                                ctx, options_.abandoned_after.count(), kAbandonedBatch));
    std::int64_t failed = 0;
    for (const ToolExecution& x : stale) {
      KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<storage::LoggedTx> tx,
                              storage::BeginLogged(ctx, *db_, logger_));
      ScheduleQueries q(*tx);
      // Another instance may have failed it first: then there is nothing to record.
      KESTRO_ASSIGN_OR_RETURN(std::int64_t n, q.FailAbandonedToolExecution(ctx, x.ID));
      if (n != 1) continue;
      CreateToolExecutionAttemptParams create;
      create.ID = core::KSUID::New();
      create.ToolExecutionID = x.ID;
      create.StartedAt = x.StartedAt;
      KESTRO_ASSIGN_OR_RETURN(CreateToolExecutionAttemptRow attempt,
                              q.CreateToolExecutionAttempt(ctx, create));
      UpdateToolExecutionAttemptParams finish;
      finish.FinishedAt = Clock::now();
      finish.Success = false;
      finish.SystemErrorMessage = std::string(kInterruptedMessage);
      finish.ID = attempt.ID;
      KESTRO_RETURN_IF_ERROR(CheckOneRow(q.UpdateToolExecutionAttempt(ctx, finish)));
      KESTRO_RETURN_IF_ERROR(tx->Commit(ctx));
      logger_.Warn("failed an abandoned scheduled tool execution",
                   {{"scheduledExecutionID", x.ID.String()}});
      ++failed;
    }
    return failed;
  };
  co_return co_await core::Blocking(sweep);
}

}  // namespace kestro::schedules
