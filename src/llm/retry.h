#pragma once

#include "core/context.h"
#include "core/duration.h"
#include "core/task.h"
#include "models/settings.h"

namespace kestro::llm {

// The waits of one request between routing attempts: min delay, then growing by the base
// multiplier and doubling, capped by the max delay.
class RetryIterator {
 public:
  explicit RetryIterator(const models::RetryOptions& options) : options_(options) {}

  int Attempt() const { return attempt_; }
  bool HasNext() const { return attempt_ < options_.max_retries; }
  // The delay of the current attempt; moves on to the next attempt.
  core::Duration NextDelay();
  // Waits the next delay, or until `ctx` ends (its error).
  core::Task<core::Status> WaitNext(const core::Context& ctx);

 private:
  models::RetryOptions options_;
  int attempt_ = 0;
};

}  // namespace kestro::llm
