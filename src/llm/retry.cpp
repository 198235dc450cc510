/*
 * Computes the growing waits between routing rounds and sleeps through them.
 */
#include "llm/retry.h"

#include <cmath>

namespace kestro::llm {

// With a 1 s minimum and a multiplier of 2, successive calls give 1, 2, 4 and 8 s; a 5 s maximum
// turns the last into 5.
core::Duration RetryIterator::NextDelay() {
  const int k = attempt_++;
  const core::Duration min = options_.min_delay;
  core::Duration delay = min;
  if (k > 0) {
    const int shift = k - 1;
    double factor = shift >= 64 ? 0 : options_.base_multiplier * std::ldexp(1.0, shift);
    double ns = static_cast<double>(min.count()) * factor;
    delay = ns >= 9.2e18 ? core::Duration::max() : core::Duration(static_cast<std::int64_t>(ns));
  }
  if (delay < min) delay = min;
  if (options_.max_delay && delay > *options_.max_delay) delay = *options_.max_delay;
  return delay;
}

core::Task<core::Status> RetryIterator::WaitNext(const core::Context& ctx) {
  core::Duration delay = NextDelay();
  co_return co_await core::SleepFor(ctx, delay);
}

}  // namespace kestro::llm
