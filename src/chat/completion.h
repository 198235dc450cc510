#pragma once

#include <memory>

#include "binding/caller_identity.h"
#include "core/context.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "directors/director.h"
#include "directors/services.h"
#include "llm/router.h"
#include "models/chat.h"
#include "models/stream_queue.h"

// Chat completions with automatic tool calls: the model is offered the caller's tools, its calls
// run through the tool runner, and the model is asked again with their results when the tool
// choice says so. No HTTP here: the chat endpoint decodes the request, and writes the answer or
// the stream this produces.
namespace kestro::chat {

// What a chat completion works with.
struct Services {
  std::shared_ptr<llm::RouterManager> routers;
  std::shared_ptr<const directors::DirectorManager> directors;
  // Receives "Chat request received"; may be null.
  std::shared_ptr<directors::UsageReporter> usage;
  core::Logger logger;
};

struct Exchange;

// One chat request of one caller, from its decoded body to its answer. Lives while its request
// does: `ctx` must outlive it.
class Completion {
 public:
  // Takes the caller's user as the request's user (kErrUserMismatch when the request names
  // another one), reports the request, and picks the router. The services must outlive it.
  static core::Result<std::unique_ptr<Completion>> Start(const Services& services,
                                                         const core::Context& ctx,
                                                         const binding::CallerIdentity& caller,
                                                         models::ChatRequest request);
  ~Completion();
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Whether the caller asked for a streamed answer.
  bool Streaming() const;

  // The whole answer: at most two passes, the second only after a retryable tool failure in the
  // first (the request then carries the tools' additional prompt content).
  core::Task<core::Result<models::ChatResponse>> Answer();

  // The answer as stream messages pushed to `queue`, which is closed on every way out. Failures
  // of the tool path come back before anything was queued; a queue that its reader closed ends
  // the stream quietly.
  core::Task<core::Status> Stream(models::StreamQueue& queue);

 private:
  explicit Completion(std::unique_ptr<Exchange> exchange);
  std::unique_ptr<Exchange> x_;
};

}  // namespace kestro::chat
