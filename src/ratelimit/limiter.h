#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "redis/store.h"

namespace kestro::ratelimit {

// Decides whether an account may make another request in the current fixed calendar window. The
// caller asks OK and, when it is true, counts the request with Increase (two steps, not atomic).
// Both are awaited on the request's I/O loop. Implementations are safe for concurrent use.
class RateLimiter {
 public:
  virtual ~RateLimiter() = default;

  // True when the account's count in the current window is at most the limit. Never fails:
  // a limiter that cannot count refuses.
  virtual core::Task<bool> OK(const core::Context& ctx, std::string_view key) = 0;
  // Counts one request of the account; a failure is logged and the request proceeds.
  virtual core::Task<void> Increase(const core::Context& ctx, std::string_view key) = 0;
  // Changes the window unit ("s", "m", "h", "d", "mo") and the limit.
  virtual void SetPeriod(std::string unit, std::int64_t limit) = 0;

  // The limiter kind for the start-up log: "noop" or "redis".
  virtual std::string_view Type() const = 0;
  // The limit for the start-up log, "<limit>req/<unit>" ("-1req/none" without limiting).
  virtual std::string LimitDescription() const = 0;
};

// No limiting at all; answers at once, on the awaiting coroutine's own thread.
class NoopLimiter : public RateLimiter {
 public:
  core::Task<bool> OK(const core::Context& ctx, std::string_view key) override { co_return true; }
  core::Task<void> Increase(const core::Context& ctx, std::string_view key) override { co_return; }
  void SetPeriod(std::string unit, std::int64_t limit) override {}
  std::string_view Type() const override { return "noop"; }
  std::string LimitDescription() const override { return "-1req/none"; }
};

// Per-account counters in Redis, one key per account holding a hash field per sub-bucket and
// expiring at the end of its window. The check comes before the count, so an account may make
// `limit` + 1 requests per window. The Redis client blocks: each step runs on the blocking pool
// (core::Blocking) while the awaiting coroutine's loop goes on.
class RedisLimiter : public RateLimiter {
 public:
  RedisLimiter(std::shared_ptr<redis::Store> store, std::int64_t limit, std::string unit,
               core::Logger logger);

  core::Task<bool> OK(const core::Context& ctx, std::string_view key) override;
  core::Task<void> Increase(const core::Context& ctx, std::string_view key) override;
  void SetPeriod(std::string unit, std::int64_t limit) override;
  std::string_view Type() const override { return "redis"; }
  std::string LimitDescription() const override;

 private:
  std::shared_ptr<redis::Store> store_;
  core::Logger logger_;
  mutable std::mutex mu_;
  std::int64_t limit_;  // guarded by mu_
  std::string unit_;    // guarded by mu_
};

// The `noop` choice of the `rate_limit` settings; it has no keys.
struct NoopOptions {};

// The `redis` choice of the `rate_limit` settings.
struct RedisOptions {
  std::string addr = "localhost:6379";
  std::string password;
  int db = 0;
  std::int64_t limit = 100;
  std::string time_unit = "m";
  // Whole seconds.
  int read_timeout = 5;
  int write_timeout = 5;
};

// The `rate_limit` settings of the `api` section: at most one choice is used, `noop` winning.
struct Config {
  std::optional<NoopOptions> noop;
  std::optional<RedisOptions> redis;
};

// What a limiter needs besides its settings.
struct Dependencies {
  core::Logger logger = core::DefaultLogger();
  // The wall clock that places requests in their windows (tests inject their own).
  std::function<redis::SysTime()> clock;
};

// The no-op limiter for `noop`, else the Redis limiter for `redis`, else an error
// ("invalid rate limit config"). Redis is not contacted here.
core::Result<std::unique_ptr<RateLimiter>> NewRateLimiter(const Config& config,
                                                          Dependencies deps = {});

}  // namespace kestro::ratelimit
