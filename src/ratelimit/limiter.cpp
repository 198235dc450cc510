/*
 * Checks and counts an account's requests against a limit held in Redis. A caller awaits OK and,
 * on true, Increase; both copy the settings under mu_, then run the blocking store call through
 * core::Blocking and turn a failure into a log line. SetPeriod swaps the settings under the same
 * mutex. NewRateLimiter picks the implementation and builds the store.
 */
#include "ratelimit/limiter.h"

#include <utility>

namespace kestro::ratelimit {

RedisLimiter::RedisLimiter(std::shared_ptr<redis::Store> store, std::int64_t limit,
                           std::string unit, core::Logger logger)
    : store_(std::move(store)),
      logger_(logger.With({{"component", "ratelimit.RedisLimiter"}})),
      limit_(limit),
      unit_(std::move(unit)) {}

core::Task<bool> RedisLimiter::OK(const core::Context& ctx, std::string_view key) {
  std::int64_t limit;
  std::string unit;
  {
    // The lock ends with this block, before the co_await: a mutex held over the suspension would
    // make other users of the limiter wait for Redis. The copies also pair this limit with this
    // unit, even if SetPeriod runs during the read.
    std::lock_guard lock(mu_);
    limit = limit_;
    unit = unit_;
  }
  // The blocking call owns copies of what it reads. (Named: GCC 12 copies a closure handed to a
  // coroutine as a temporary byte for byte, which breaks the strings it captured.)
  auto read = [store = store_, ctx = ctx, key = std::string(key), unit = std::move(unit)] {
    return store->GetCounter(ctx, key, unit);
  };
  auto count = co_await core::Blocking(std::move(read));
  if (!count.ok()) {
    // Without a count the request cannot be allowed.
    logger_.Error("error getting counter", {{"error", count.error()}});
    co_return false;
  }
  // With a limit of 100, a stored count of 100 still passes and 101 is refused.
  co_return *count <= limit;
}

core::Task<void> RedisLimiter::Increase(const core::Context& ctx, std::string_view key) {
  std::string unit;
  {
    std::lock_guard lock(mu_);
    unit = unit_;
  }
  auto increment = [store = store_, ctx = ctx, key = std::string(key), unit = std::move(unit)] {
    return store->IncrementCounter(ctx, key, unit, 1);
  };
  auto st = co_await core::Blocking(std::move(increment));
  if (!st.ok()) logger_.Error("error incrementing counter", {{"error", st.error()}});
}

void RedisLimiter::SetPeriod(std::string unit, std::int64_t limit) {
  // Unit and limit change under one lock, so no reader can pair a new unit with an old limit.
  std::lock_guard lock(mu_);
  unit_ = std::move(unit);
  limit_ = limit;
}

std::string RedisLimiter::LimitDescription() const {
  std::lock_guard lock(mu_);
  return std::to_string(limit_) + "req/" + unit_;
}

core::Result<std::unique_ptr<RateLimiter>> NewRateLimiter(const Config& config, Dependencies deps) {
  if (config.noop) return std::unique_ptr<RateLimiter>(std::make_unique<NoopLimiter>());
  if (!config.redis) return core::Error("invalid rate limit config");

  const RedisOptions& r = *config.redis;
  redis::StoreOptions so;
  so.client.addr = r.addr;
  so.client.password = r.password;
  so.client.db = r.db;
  so.read_timeout = std::chrono::seconds(r.read_timeout);
  so.write_timeout = std::chrono::seconds(r.write_timeout);
  // An empty clock is not assigned, which leaves the default of StoreOptions in place.
  if (deps.clock) so.clock = std::move(deps.clock);
  return std::unique_ptr<RateLimiter>(std::make_unique<RedisLimiter>(
      std::make_shared<redis::Store>(std::move(so)), r.limit, r.time_unit, std::move(deps.logger)));
}

}  // namespace kestro::ratelimit
