#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/error.h"
#include "models/settings.h"

namespace kestro::llm {

inline constexpr core::Sentinel kErrNoTokens{"not enough tokens in the bucket"};

// Microseconds of the current Unix time; replaced in tests.
using MicroClock = std::function<std::uint64_t()>;
std::uint64_t NowMicro();

// The error budget as a lock-free token bucket: one token per counted error, `count` tokens per
// unit of time, refilled continuously. The state is one time pointer moved by compare-and-swap.
class TokenBucket {
 public:
  TokenBucket(std::uint64_t time_per_token_micro, std::uint64_t count, MicroClock clock = NowMicro);

  // Takes `n` tokens; kErrNoTokens when the bucket holds fewer.
  core::Status Take(std::uint64_t n);
  double Tokens() const;
  bool HasTokens() const { return Tokens() >= 1; }

 private:
  std::atomic<std::uint64_t> time_pointer_{0};
  const std::uint64_t time_per_token_;
  const std::uint64_t time_per_burst_;
  MicroClock clock_;
};

// The health of one model: unauthorized for good after a wrong key, unhealthy while a provider's
// cool-down lasts, and unhealthy once its error budget is spent.
class Tracker {
 public:
  explicit Tracker(const models::ErrorBudget& budget, MicroClock clock = NowMicro);

  bool Healthy();
  // Counts a failed call: a wrong key, a rate limit or an ordinary error.
  void TrackErr(const core::Error& err);

 private:
  std::atomic<bool> unauthorized_{false};
  std::atomic<std::int64_t> limited_until_micro_{0};  // 0: not rate-limited
  TokenBucket bucket_;
  MicroClock clock_;
};

// An exponentially decaying average with a warm-up: the first samples are averaged plainly.
class MovingAverage {
 public:
  MovingAverage(double decay, int warmup_samples)
      : decay_(decay), warmup_(static_cast<std::uint8_t>(std::clamp(warmup_samples, 0, 254))) {}

  void Add(double x);
  double Value() const;
  bool WarmedUp() const;
  void Set(double v);

 private:
  mutable std::shared_mutex mu_;
  const double decay_;
  const std::uint8_t warmup_;
  double value_ = 0;        // guarded by mu_; the running sum during the warm-up
  std::uint8_t count_ = 0;  // guarded by mu_
};

}  // namespace kestro::llm
