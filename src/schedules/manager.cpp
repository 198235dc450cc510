/*
 * Keeps tool calls that are to run later as database rows and carries the due ones through to a
 * recorded outcome. Scheduling inserts a pending row; a run then claims one row in a short
 * transaction, calls the tool with no transaction open, and writes the attempt and final status in
 * a second transaction. The in-memory Attempt carries the outcome from the tool call to that
 * second transaction. A claim that gets no outcome is closed by the sweep for abandoned
 * executions, which runs start at intervals. Overlapping runs share the database handle and the
 * atomic time of the last sweep.
 */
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
  // The duration the worker reports for itself, apart from finished minus started, which also
  // covers the director's work. Unset when no usable response came back.
  std::optional<std::int64_t> worker_duration_ms;
  std::optional<std::string> output_value;
  // Set when the attempt broke down around the tool: no director, unreadable inputs, a failed run
  // or an answer without content. An error the tool itself reports goes to error_output instead.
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

// Lets an empty caller field be stored as an absent value; CallerOf turns absent back into empty,
// so the caller survives the round trip through the row.
std::optional<std::string> NonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The caller an execution runs for, rebuilt from its row; absent values are empty.
binding::CallerIdentity CallerOf(const ToolExecution& x) {
  binding::CallerIdentity caller;
  caller.customer_id = x.customer_id;
  caller.tenant_id = x.tenant_id;
  caller.project_id = x.project_id.value_or("");
  caller.account_id = x.account_id.value_or("");
  return caller;
}

// Turns an update count into a status, so an update that matched nothing counts as a failure: a
// count of 0 gives "expected 1 row to be updated, got 0". Callers return on it before their
// commit.
core::Status CheckOneRow(const core::Result<std::int64_t>& n) {
  if (!n.ok()) return n.error();
  if (*n != 1) {
    return core::Error("expected 1 row to be updated, got " + std::to_string(*n));
  }
  return core::Ok();
}

}  // namespace

// `usage` may be null, which turns usage events off. `db` and `directors` are dereferenced without
// a check and must be set.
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
  // The lookup comes before the insert, so a tool that this caller cannot find is refused without
  // leaving a row behind.
  KESTRO_CO_ASSIGN_OR_RETURN(auto found, co_await directors_->FindTool(ctx, call.tool, caller));
  const tool::Name found_name = found->GetName();

  CreateToolExecutionParams p;
  p.id = core::KSUID::New();
  p.customer_id = caller.customer_id;
  p.tenant_id = caller.tenant_id;
  p.project_id = NonEmpty(caller.project_id);
  p.account_id = NonEmpty(caller.account_id);
  // The call's own ID is kept beside the new row ID. RunAttempt later sends the row ID, not this
  // one, to the worker as the execution ID.
  p.tool_call_id = call.execution_id;
  p.execution_type = kTypeScheduled;
  p.execution_status = kStatusPending;
  p.tool_name = found_name.tool_name;
  p.toolkit_name = found_name.toolkit_name;
  // A blank version is stored as "0" even though the lookup found a concrete one. RunAttempt
  // passes the stored text on as the requested version, so a call that named no version is not
  // pinned to the one found today.
  p.toolkit_version =
      core::Trim(call.tool.toolkit_version).empty() ? std::string("0") : found_name.toolkit_version;
  p.user_id = user_id;
  p.inputs = json::serialize(call.inputs);
  p.run_at = run_at;

  auto insert = [&] { return ScheduleQueries(*db_).CreateToolExecution(ctx, p); };
  KESTRO_CO_ASSIGN_OR_RETURN(auto row, co_await core::Blocking(insert));

  // Reported after the insert has succeeded, so a call that could not be stored produces no event.
  if (usage_) {
    json::object props;
    // The "te_" prefix belongs to the event alone; the ID returned to the caller goes without it.
    props["run_id"] = "te_" + row.id.String();
    props["execution_id"] = row.tool_call_id;
    props["user_id"] = user_id.value_or("");
    props["toolkit_name"] = p.toolkit_name;
    props["tool_name"] = p.tool_name;
    props["tool_version"] = *p.toolkit_version;
    props["fully_qualified_tool_name"] =
        tool::Name{p.tool_name, p.toolkit_name, *p.toolkit_version}.String();
    props["run_at_timestamp"] = tool::FormatRFC3339(run_at);
    usage_->Capture("Tool execution scheduled", caller, std::move(props));
  }
  co_return ScheduledCall{row.id, std::move(row.tool_call_id)};
}

core::Task<core::Result<ExecutionsPage>> Manager::GetScheduledToolExecutionsPage(
    const core::Context& ctx, std::string tenant_id, std::int64_t limit, std::int64_t offset) {
  // The total comes from a second query that takes no limit or offset: with four executions and a
  // limit of 2, the page holds two items and a total_count of 4.
  auto read = [&]() -> core::Result<ExecutionsPage> {
    ScheduleQueries q(*db_);
    ExecutionsPage page;
    page.limit = limit;
    page.offset = offset;
    KESTRO_ASSIGN_OR_RETURN(
        page.items, q.GetTenantScheduledToolExecutionsPage(ctx, {tenant_id, limit, offset}));
    KESTRO_ASSIGN_OR_RETURN(page.total_count,
                            q.GetTenantScheduledToolExecutionsCount(ctx, tenant_id));
    return page;
  };
  co_return co_await core::Blocking(read);
}

core::Task<core::Result<ExecutionDetails>> Manager::GetScheduledToolExecutionDetailsByID(
    const core::Context& ctx, std::string tenant_id, core::KSUID id) {
  // The execution is read first, so an ID the tenant does not have ends the read with that query's
  // error before the attempts are looked up.
  auto read = [&]() -> core::Result<ExecutionDetails> {
    ScheduleQueries q(*db_);
    ExecutionDetails d;
    KESTRO_ASSIGN_OR_RETURN(d.execution,
                            q.GetTenantScheduledToolExecutionDetailsByID(ctx, tenant_id, id));
    KESTRO_ASSIGN_OR_RETURN(d.attempts,
                            q.GetTenantScheduledToolExecutionAttemptsByID(ctx, tenant_id, id));
    return d;
  };
  co_return co_await core::Blocking(read);
}

core::Task<bool> Manager::RunNextScheduledToolExecution(const core::Context& parent) {
  // One deadline covers the sweep, the claim and the tool call, so time spent sweeping is taken
  // from what the tool gets.
  const core::Context ctx = parent.WithTimeout(options_.run_limit);
  // Runs may overlap (several at once): the one that moves the last check forward sweeps.
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = last_abandoned_check_.load();
  // Converted to the steady clock's own ticks, the unit of `now` and of the stored time, so the
  // three can be compared directly.
  const std::int64_t interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    options_.abandoned_check_interval)
                                    .count();
  // The exchange succeeds for one of several runs that loaded the same `last`. With an interval of
  // 60 s, a last look at 100 s and two runs arriving at 161 s, both pass the time test, but the
  // second finds the value changed and goes straight to its claim. The time moves before the sweep
  // starts, so a failed sweep is also not repeated until the interval has passed.
  if ((last == 0 || now - last >= interval) &&
      last_abandoned_check_.compare_exchange_strong(last, now)) {
    auto failed = co_await FailAbandonedExecutions(ctx);
    // A failed sweep does not stop the run; the claim below is still tried.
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
      // Finding nothing due is an ordinary result, kept apart from real errors so that idle ticks
      // do not fill the log. The transaction is left without a commit, as it has nothing to keep.
      if (row.error().Is(storage::kErrKeyNotFound)) return std::nullopt;
      return std::move(row).error();
    }
    KESTRO_RETURN_IF_ERROR(q.MarkScheduleTenantServed(ctx, row->tenant_id));
    KESTRO_RETURN_IF_ERROR(tx->Commit(ctx));
    return std::optional<ToolExecution>(std::move(*row));
  };
  auto claimed = co_await core::Blocking(claim);
  // The caller gets the same false as when nothing is due; the log entry is what tells the two
  // apart.
  if (!claimed.ok()) {
    logger_.Error("error fetching next scheduled tool execution",
                  {{"error", claimed.error().Message()}});
    co_return false;
  }
  if (!claimed->has_value()) co_return false;
  // Refers into `claimed`, which must stay untouched until the attempt has been recorded.
  const ToolExecution& execution = **claimed;
  const std::string id = execution.id.String();
  logger_.Debug("running scheduled tool execution", {{"scheduledExecutionID", id}});

  Attempt attempt = co_await RunAttempt(ctx, execution);

  // A run that used up its limit is still recorded (as failed), within a short limit of its own.
  const core::Context record_ctx = parent.WithTimeout(kRecordLimit);
  auto record = [&] { return Record(record_ctx, execution, attempt); };
  core::Status recorded = co_await core::Blocking(record);
  // If recording fails, the execution is left in progress, and a later sweep fails it once the
  // claim is old enough.
  if (!recorded.ok()) {
    logger_.Error("error executing scheduled tool execution",
                  {{"scheduledExecutionID", id}, {"error", recorded.error().Message()}});
  } else if (attempt.system_error) {
    logger_.Error("system error executing scheduled tool execution",
                  {{"scheduledExecutionID", id}, {"error", *attempt.system_error}});
  }
  logger_.Debug("finished running scheduled tool execution",
                {{"scheduledExecutionID", id}, {"success", attempt.success}});
  // True means that an execution was claimed, even if its attempt failed or could not be recorded,
  // so a caller can go on to look for more work.
  co_return true;
}

// Makes the call and describes how it went without touching the database. Failures come back
// inside the Attempt rather than as an error, so the caller has something to record in each case.
core::Task<Manager::Attempt> Manager::RunAttempt(const core::Context& ctx,
                                                 const ToolExecution& execution) {
  Attempt a;
  a.started = Clock::now();
  // Moves `a` out, so its result has to be returned at once and `a` not used afterwards. The start
  // time set above goes along with it.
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
  auto inputs = tool::UnmarshalInputs(execution.inputs);
  if (!inputs.ok()) co_return fail(inputs.error().Message());
  // The runner takes a list of calls; this one holds a single call, which is why the first
  // response below is the answer.
  std::vector<tool::Call> calls(1);
  calls[0].execution_id = execution.id.String();
  calls[0].tool = tool::Name{execution.tool_name, execution.toolkit_name,
                             execution.toolkit_version.value_or("")};
  calls[0].inputs = std::move(*inputs);
  // A user who has not authorized yet gets the consent link in the failed attempt.
  const directors::ToolRunner runner(**director);
  directors::RunOptions options{.user_id = execution.user_id, .start_authorization = true};
  auto ran = co_await runner.Run(ctx, caller, std::move(calls), std::move(options));
  if (!ran.ok()) co_return fail(ran.error().Message());
  switch (ran->status) {
    case directors::RunStatus::kRequirementsNotMet:
      // Relies on `unmet` being set whenever the runner gives this status.
      co_return fail(ran->unmet->Message());
    case directors::RunStatus::kAuthorizationRequired:
      // Not a system error: the attempt stays unsuccessful and carries the authorization details
      // instead. The failed status is final here, so consent given later does not bring this
      // execution back.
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
  // A failure without output explains nothing, so it becomes a system error. A success without
  // output is accepted and leaves output_value unset.
  if (!r.success && !r.output) co_return fail("tool error response is nil");
  if (r.output) {
    // The three parts are checked independently; a response may fill more than one of them.
    if (r.output->authorization) a.authorization_output = std::move(*r.output->authorization);
    if (r.output->error) a.error_output = std::move(*r.output->error);
    if (r.output->value) a.output_value = json::serialize(*r.output->value);
  }
  a.success = r.success;
  // The fraction is dropped, not rounded: a reported 12.7 is stored as 12.
  a.worker_duration_ms = static_cast<std::int64_t>(std::trunc(r.duration));
  a.final_status = r.success ? kStatusSuccess : kStatusFailed;
  co_return a;
}

// Writes the attempt row, its outputs and the execution's final status in one transaction. Each
// early return leaves before the commit, so an execution is not marked finished without its
// attempt.
core::Status Manager::Record(const core::Context& ctx, const ToolExecution& execution,
                             const Attempt& a) {
  KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<storage::LoggedTx> tx,
                          storage::BeginLogged(ctx, *db_, logger_));
  ScheduleQueries q(*tx);

  CreateToolExecutionAttemptParams create;
  create.id = core::KSUID::New();
  create.tool_execution_id = execution.id;
  create.started_at = a.started;
  // The row starts with just its start time because the output rows below need its ID; the outcome
  // is filled in by the update further down.
  KESTRO_ASSIGN_OR_RETURN(CreateToolExecutionAttemptRow attempt,
                          q.CreateToolExecutionAttempt(ctx, create));

  if (a.authorization_output) {
    const tool::AuthorizationResponse& auth = *a.authorization_output;
    CreateToolExecutionAttemptOutputRequiresAuthzParams p;
    p.id = core::KSUID::New();
    p.tool_execution_attempt_id = attempt.id;
    p.status = auth.status;
    p.authorization_url = auth.url;
    p.authorization_id = auth.id;
    p.user_id = auth.user_id;
    p.provider_id = auth.provider_id;
    // The scopes share one text column, as in "mail.send;;;profile"; a reader has to split on the
    // same separator.
    p.scopes = core::Join(auth.scopes, ";;;");
    KESTRO_RETURN_IF_ERROR(q.CreateToolExecutionAttemptOutputRequiresAuthz(ctx, p));
  }
  if (a.error_output) {
    const tool::ToolError& e = *a.error_output;
    CreateToolExecutionAttemptOutputErrorParams p;
    p.id = core::KSUID::New();
    p.tool_execution_attempt_id = attempt.id;
    p.message = e.message;
    p.developer_message = e.developer_message;
    p.can_retry = e.can_retry;
    p.retry_after_ms = e.retry_after_ms;
    p.additional_prompt_content = e.additional_prompt_content;
    KESTRO_RETURN_IF_ERROR(q.CreateToolExecutionAttemptOutputError(ctx, p));
  }

  UpdateToolExecutionAttemptParams finish;
  finish.finished_at = a.finished;
  finish.success = a.success;
  finish.worker_duration_ms = a.worker_duration_ms;
  finish.output_value = a.output_value;
  finish.system_error_message = a.system_error;
  finish.id = attempt.id;
  KESTRO_RETURN_IF_ERROR(CheckOneRow(q.UpdateToolExecutionAttempt(ctx, finish)));

  UpdateToolExecutionFinishedParams done;
  done.execution_status = a.final_status;
  // The execution keeps the start time from its claimed row, while the attempt has its own, taken
  // when RunAttempt began.
  done.started_at = execution.started_at;
  done.finished_at = a.finished;
  done.id = execution.id;
  done.tenant_id = execution.tenant_id;
  KESTRO_RETURN_IF_ERROR(CheckOneRow(q.UpdateToolExecutionFinished(ctx, done)));
  return tx->Commit(ctx);
}

// Each execution gets its own transaction. If one fails, the sweep returns that error, but those
// committed before it stay failed.
core::Task<core::Result<std::int64_t>> Manager::FailAbandonedExecutions(const core::Context& ctx) {
  auto sweep = [&]() -> core::Result<std::int64_t> {
    // This read takes no claim on the rows, so several instances may get the same list; the update
    // inside each transaction decides who records what. The age is passed in seconds, 300 for the
    // default five minutes.
    KESTRO_ASSIGN_OR_RETURN(std::vector<ToolExecution> stale,
                            ScheduleQueries(*db_).GetStaleToolExecutions(
                                ctx, options_.abandoned_after.count(), kAbandonedBatch));
    std::int64_t failed = 0;
    for (const ToolExecution& x : stale) {
      KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<storage::LoggedTx> tx,
                              storage::BeginLogged(ctx, *db_, logger_));
      ScheduleQueries q(*tx);
      // Another instance may have failed it first: then there is nothing to record.
      KESTRO_ASSIGN_OR_RETURN(std::int64_t n, q.FailAbandonedToolExecution(ctx, x.id));
      // When two instances hold the same row, the one whose update changes it gets 1 and writes
      // the attempt; the other gets 0 and moves on, which keeps the execution from gaining two
      // interrupted attempts.
      if (n != 1) continue;
      CreateToolExecutionAttemptParams create;
      create.id = core::KSUID::New();
      create.tool_execution_id = x.id;
      // The interrupted run left no attempt behind, so the start time stored on the execution
      // stands in for the attempt's.
      create.started_at = x.started_at;
      KESTRO_ASSIGN_OR_RETURN(CreateToolExecutionAttemptRow attempt,
                              q.CreateToolExecutionAttempt(ctx, create));
      UpdateToolExecutionAttemptParams finish;
      // This is the time of the sweep, since the moment the run really stopped is unknown; the
      // attempt's span therefore includes the wait until it was found.
      finish.finished_at = Clock::now();
      finish.success = false;
      finish.system_error_message = std::string(kInterruptedMessage);
      finish.id = attempt.id;
      KESTRO_RETURN_IF_ERROR(CheckOneRow(q.UpdateToolExecutionAttempt(ctx, finish)));
      KESTRO_RETURN_IF_ERROR(tx->Commit(ctx));
      logger_.Warn("failed an abandoned scheduled tool execution",
                   {{"scheduledExecutionID", x.id.String()}});
      // Counted after the commit, so the result covers just the executions this sweep failed
      // itself.
      ++failed;
    }
    return failed;
  };
  co_return co_await core::Blocking(sweep);
}

}  // namespace kestro::schedules
