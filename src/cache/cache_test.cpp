/*
 * Checks how NewCache picks a provider, which defaults the configuration types carry, and that
 * views over one store expire independently. No Redis server is needed, since building the cache
 * does not contact one; expiry is driven by a hand-set clock and an explicit sweep.
 */
#include "cache/cache.h"

#include <gtest/gtest.h>

#include "cache/errors.h"

namespace kestro::cache {
namespace {

using namespace std::chrono_literals;

TEST(NewCache, ProviderChoice) {
  // An empty section: memory with the default lifetimes.
  auto empty = NewCache(Options{});
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ((*empty)->Kind(), "memory");

  // Both providers: Redis wins (not contacted while building).
  Options both;
  both.redis = RedisOptions{};
  auto redis = NewCache(both);
  ASSERT_TRUE(redis.ok()) << redis.error().Message();
  EXPECT_EQ((*redis)->Kind(), "redis");

  // No section, or a section without a provider.
  auto none = NewCache(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no cache configuration provided");
  Options neither;
  // in_memory is set by default, which is why the empty section above gives memory; it must be
  // reset to get a section with no provider.
  neither.in_memory.reset();
  EXPECT_TRUE(core::Is(NewCache(neither).error(), kErrNoCacheConfig));

  // NewCache lists at most one provider, so this error has to be provoked through
  // NewCacheFromProviders.
  auto two = NewCacheFromProviders({}, {InMemoryOptions{}, RedisOptions{}});
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().Message(), "multiple cache configurations provided");
  EXPECT_TRUE(core::Is(NewCacheFromProviders({}, {}).error(), kErrNoCacheConfig));
}

TEST(NewCache, DefaultLifetimes) {
  Lifetimes l;
  EXPECT_EQ(l.api_key_ttl, 10s);
  EXPECT_EQ(l.worker_ttl, 10s);
  EXPECT_EQ(l.tool_registry_ttl, 10s);
  EXPECT_EQ(l.mcp_session_ttl, 4h);
  EXPECT_EQ(l.pending_oauth_ttl, 10min);
  RedisOptions r;
  EXPECT_EQ(r.addr, "localhost:6379");
  EXPECT_EQ(r.db, 0);
  EXPECT_EQ(r.read_timeout, 10s);
  EXPECT_EQ(r.write_timeout, 10s);
}

TEST(NewCache, ViewsShareOneStoreWithTheirOwnLifetimes) {
  std::atomic<std::int64_t> now_ns{0};
  Dependencies deps;
  deps.memory.clock = [&] {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns.load()));
  };
  // Long enough that the background sweeper does not run during the test, leaving the explicit
  // Sweep below in control.
  deps.memory.sweep_interval = 24h;
  Options o;
  o.api_key_ttl = 5s;
  o.mcp_session_ttl = 1h;
  auto c = NewCache(o, deps);
  ASSERT_TRUE(c.ok());
  auto ctx = core::Context::Background();
  ASSERT_TRUE(
      core::RunSync((*c)->APIKeys().Set(ctx, "kes_1", {"c", "t", "p", "a", std::nullopt})).ok());
  ASSERT_TRUE(core::RunSync((*c)->MCPSessions().Set(ctx, "s1", {"s1", false})).ok());

  // At 6 s the API key with its 5 s lifetime has expired, while the session with 1 h has not.
  now_ns = std::chrono::nanoseconds(6s).count();
  // The cast holds because this section selects the memory store; the sweep is needed because
  // reads do not check expiry.
  static_cast<MemoryStore&>(*(*c)->store()).Sweep();
  EXPECT_TRUE(core::Is(core::RunSync((*c)->APIKeys().Get(ctx, "kes_1")).error(), kErrKeyNotFound));
  EXPECT_TRUE(core::RunSync((*c)->MCPSessions().Get(ctx, "s1")).ok());
}

}  // namespace
}  // namespace kestro::cache
