/*
 * Judges a model's health from its failures and keeps decaying averages of samples. An error given
 * to the tracker blocks the model for good, sets a cool-down deadline or takes one token from the
 * bucket, and the health check reads these states in that order. Bucket and tracker work on
 * atomics, the averages on a reader-writer lock.
 */
#include "llm/health.h"

#include <algorithm>

#include "models/errors.h"

namespace kestro::llm {

std::uint64_t NowMicro() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TokenBucket::TokenBucket(std::uint64_t time_per_token_micro, std::uint64_t count, MicroClock clock)
    : time_per_token_(time_per_token_micro),
      time_per_burst_(count * time_per_token_micro),
      clock_(std::move(clock)) {}

// The pointer marks the time up to which tokens are spent; the time since then, capped at one
// burst, is what is left. With 6 s per token, ten tokens and the clock at 1000 s, a fresh pointer
// counts as 940 s and one token moves it to 946 s.
core::Status TokenBucket::Take(std::uint64_t n) {
  for (;;) {
    std::uint64_t p = time_pointer_.load();
    std::uint64_t t = clock_();
    std::uint64_t start = t > time_per_burst_ ? std::max(p, t - time_per_burst_) : p;
    std::uint64_t q = start + n * time_per_token_;
    if (t < q) return kErrNoTokens;
    // Fails when another thread moved the pointer, or spuriously; the loop then recomputes from
    // fresh values, so no token is spent twice.
    if (time_pointer_.compare_exchange_weak(p, q)) return core::Ok();
  }
}

double TokenBucket::Tokens() const {
  if (time_per_token_ == 0) return 0;
  std::uint64_t p = time_pointer_.load();
  std::uint64_t t = clock_();
  std::uint64_t start = t > time_per_burst_ ? std::max(p, t - time_per_burst_) : p;
  if (t <= start) return 0;
  return static_cast<double>(t - start) / static_cast<double>(time_per_token_);
}

Tracker::Tracker(const models::ErrorBudget& budget, MicroClock clock)
    : bucket_(budget.TimePerTokenMicro(), budget.count, clock), clock_(std::move(clock)) {}

bool Tracker::Healthy() {
  if (unauthorized_.load()) return false;
  std::int64_t until = limited_until_micro_.load();
  if (until != 0) {
    if (static_cast<std::int64_t>(clock_()) < until) return false;
    // Clears only the deadline read above, so a newer one stored meanwhile by TrackErr survives.
    limited_until_micro_.compare_exchange_strong(until, 0);
  }
  return bucket_.HasTokens();
}

void Tracker::TrackErr(const core::Error& err) {
  if (err.Is(models::kErrUnauthorized)) {
    unauthorized_.store(true);
    return;
  }
  if (const auto* limit = err.As<models::RateLimitError>()) {
    auto cooldown = std::chrono::duration_cast<std::chrono::microseconds>(limit->Cooldown());
    limited_until_micro_.store(static_cast<std::int64_t>(clock_()) + cooldown.count());
    return;
  }
  (void)bucket_.Take(1);
}

void MovingAverage::Add(double x) {
  std::unique_lock lock(mu_);
  if (count_ < warmup_) {
    value_ += x;
    ++count_;
    return;
  }
  if (count_ == warmup_) {
    // The sum becomes a mean here; with no warm-up the first sample stands in, which avoids 0/0.
    double mean = warmup_ == 0 ? x : value_ / warmup_;
    value_ = mean * (1 - decay_) + decay_ * x;
    count_ = static_cast<std::uint8_t>(warmup_ + 1);
    return;
  }
  value_ = value_ * (1 - decay_) + decay_ * x;
}

double MovingAverage::Value() const {
  std::shared_lock lock(mu_);
  // Until the warm-up is over value_ holds a sum, which must not pass for an average.
  return count_ > warmup_ ? value_ : 0;
}

bool MovingAverage::WarmedUp() const {
  std::shared_lock lock(mu_);
  return count_ > warmup_;
}

void MovingAverage::Set(double v) {
  std::unique_lock lock(mu_);
  value_ = v;
  count_ = static_cast<std::uint8_t>(warmup_ + 1);
}

}  // namespace kestro::llm
