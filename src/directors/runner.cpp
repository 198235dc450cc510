/*
 * Takes a batch of tool calls through one pass of resolve, populate, check and execute, all on the
 * same director snapshot. Two checks stand between populating and executing, and either one ends
 * the run with a status instead of an error, so the batch is sent whole or not at all.
 */
#include "directors/runner.h"

#include <utility>

#include "core/co_result.h"

namespace kestro::directors {

core::Task<core::Result<RunOutcome>> ToolRunner::Run(const core::Context& ctx,
                                                     const binding::CallerIdentity& caller,
                                                     std::vector<tool::Call> calls,
                                                     RunOptions options) const {
  // Population and execution share one snapshot, so the caller's workers are read once.
  KESTRO_CO_ASSIGN_OR_RETURN(auto snapshot, co_await director_.Resolve(ctx, caller));
  // Copied before the move below empties the option; a missing user becomes an empty string.
  const std::string user_id = options.user_id.value_or("");
  PopulateResult populated = co_await director_.PopulateToolRequests(
      ctx, *snapshot, std::move(options.user_id), caller, std::move(calls));

  RunOutcome outcome;
  outcome.outcomes = std::move(populated.outcomes);
  // Checked before the challenges, so a batch with an unmet requirement starts no authorization.
  if (auto err = tool::FirstError(outcome.outcomes)) {
    outcome.status = RunStatus::kRequirementsNotMet;
    outcome.unmet = std::move(err);
    co_return outcome;
  }
  if (!populated.challenges.empty()) {
    outcome.status = RunStatus::kAuthorizationRequired;
    if (options.start_authorization) {
      // With three challenges only the first is started; the other two wait for a later run.
      KESTRO_CO_ASSIGN_OR_RETURN(auto started,
                                 co_await director_.StartAuthorizationChallenge(
                                     ctx, caller, populated.challenges.front(), user_id));
      outcome.authorization = std::move(started);
    }
    co_return outcome;
  }

  outcome.sent.reserve(populated.requests.size());
  // Must precede ExecuteTools, which is handed the requests by move.
  for (const auto& request : populated.requests) {
    tool::Request light;
    light.run_id = request.run_id;
    light.execution_id = request.execution_id;
    light.tool = request.tool;
    outcome.sent.push_back(std::move(light));
  }
  auto responses =
      co_await director_.ExecuteTools(ctx, *snapshot, std::move(populated.requests), caller);
  // A failure here drops the whole outcome, including `sent`.
  if (!responses.ok()) co_return std::move(responses).error();
  outcome.responses = std::move(responses).value();
  outcome.status = RunStatus::kCompleted;
  co_return outcome;
}

}  // namespace kestro::directors
