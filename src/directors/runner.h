#pragma once

#include <optional>
#include <string>
#include <vector>

#include "binding/caller_identity.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/task.h"
#include "directors/director.h"
#include "tool/request.h"
#include "tool/requirements_outcome.h"
#include "tool/response.h"

namespace kestro::directors {

// How one batch of tool calls is run.
struct RunOptions {
  // The end user the calls act for; none when the caller named no user.
  std::optional<std::string> user_id;
  // When a user has not authorized a tool's provider yet: start the first such authorization
  // (its consent URL comes back in the outcome), or only report that one is needed.
  bool start_authorization = true;
};

// What became of a batch of tool calls.
enum class RunStatus {
  // Every call was sent to its worker; `responses` holds one answer per call.
  kCompleted,
  // A user must grant an authorization first; nothing ran.
  kAuthorizationRequired,
  // A call's requirements cannot be met (unknown tool, missing input, secret or user id); nothing
  // ran.
  kRequirementsNotMet,
};

// The one outcome of a batch, which each entry point maps to its own wire form.
struct RunOutcome {
  RunStatus status = RunStatus::kCompleted;
  // kCompleted: what was sent, one per call in call order, without the inputs and the context
  // (secrets and tokens stay with the workers' requests): run id, execution id and tool name.
  std::vector<tool::Request> sent;
  // kCompleted: the workers' answers, same length and order as `sent`.
  std::vector<tool::Response> responses;
  // kAuthorizationRequired: the authorization the user must grant, when one was started
  // (RunOptions::start_authorization); its status is "pending", or "failed" when the user's
  // last attempt failed.
  std::optional<tool::AuthorizationResponse> authorization;
  // kRequirementsNotMet: the first requirement error of the batch.
  std::optional<core::Error> unmet;
  // Each call's requirement outcome, in call order.
  tool::RequirementsOutcomes outcomes;
};

// Runs tool calls for a caller: resolves the caller's tools once, fills each request with what
// its tool requires (secrets, metadata, the user's token), and sends the requests to their
// workers when every requirement is met. The one place where a tool call is made; the API's
// execute endpoint, the chat loop, the scheduler, the JTP endpoints and the MCP gateway only
// map its outcome. Errors are failures of the run itself (the caller's tools cannot be
// resolved, an authorization cannot be started, a worker invocation failed).
class ToolRunner {
 public:
  explicit ToolRunner(const Director& director) : director_(director) {}

  core::Task<core::Result<RunOutcome>> Run(const core::Context& ctx,
                                           const binding::CallerIdentity& caller,
                                           std::vector<tool::Call> calls, RunOptions options) const;

 private:
  const Director& director_;
};

}  // namespace kestro::directors
