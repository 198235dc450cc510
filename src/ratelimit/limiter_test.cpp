/*
 * Tests the limiters without a running Redis server. It covers how NewRateLimiter chooses from the
 * settings, that the no-op limiter neither limits nor suspends, and that the Redis limiter refuses
 * and logs when it cannot connect. RunSync drives the coroutines, and a capture sink collects the
 * log lines to compare.
 */
#include "ratelimit/limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ratelimit/testing.h"
#include "redis/testing.h"

namespace kestro::ratelimit {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(NewRateLimiter, Choice) {
  auto noop = NewRateLimiter(Config{.noop = NoopOptions{}, .redis = RedisOptions{}});
  ASSERT_TRUE(noop.ok());
  EXPECT_EQ((*noop)->Type(), "noop");  // noop wins when both are given
  EXPECT_EQ((*noop)->LimitDescription(), "-1req/none");

  // Building the Redis limiter succeeds with default settings even if no server listens at that
  // address, as no command is sent.
  auto redis = NewRateLimiter(Config{.noop = std::nullopt, .redis = RedisOptions{}});
  ASSERT_TRUE(redis.ok());
  EXPECT_EQ((*redis)->Type(), "redis");
  EXPECT_EQ((*redis)->LimitDescription(), "100req/m");
  (*redis)->SetPeriod("mo", 7);
  EXPECT_EQ((*redis)->LimitDescription(), "7req/mo");

  auto neither = NewRateLimiter(Config{});
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error().Message(), "invalid rate limit config");
}

TEST(NoopLimiter, AlwaysAllows) {
  NoopLimiter l;
  auto ctx = core::Context::Background();
  // A limit of 0 has no effect here, as the no-op SetPeriod ignores its arguments.
  l.SetPeriod("s", 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(core::RunSync(l.OK(ctx, "acc")));
    core::RunSync(l.Increase(ctx, "acc"));
  }
  // Both answer without suspending: work queued on the loop before them has not run after them.
  bool queued_ran = false;
  core::RunSync([&]() -> core::Task<void> {
    // The handler is queued on the loop that runs this coroutine, so it can only run once the
    // coroutine gives up control. Had OK or Increase suspended and let the loop go on, queued_ran
    // could already be true at the check below.
    boost::asio::post(co_await boost::asio::this_coro::executor, [&] { queued_ran = true; });
    EXPECT_TRUE(co_await l.OK(ctx, "acc"));
    co_await l.Increase(ctx, "acc");
    EXPECT_FALSE(queued_ran);
  });
  EXPECT_TRUE(queued_ran);
}

TEST(RedisLimiter, UnreachableRedisRefusesAndLogs) {
  auto sink = std::make_shared<testing::CaptureSink>();
  RedisOptions o;
  o.addr = "127.0.0.1:" + std::to_string(redis::testing::FreeLoopbackPort());
  o.read_timeout = 1;
  o.write_timeout = 1;
  auto l = NewRateLimiter(Config{.noop = std::nullopt, .redis = o},
                          Dependencies{.logger = core::Logger(sink), .clock = nullptr});
  ASSERT_TRUE(l.ok());
  auto ctx = core::Context::Background();
  EXPECT_FALSE(core::RunSync((*l)->OK(ctx, "acc")));
  core::RunSync((*l)->Increase(ctx, "acc"));  // logged, never fatal
  // ElementsAre fixes both number and order: one line from OK, then one from Increase.
  EXPECT_THAT(sink->Lines(),
              ElementsAre(AllOf(StartsWith("ERROR error getting counter"),
                                HasSubstr("component=ratelimit.RedisLimiter"), HasSubstr("error=")),
                          StartsWith("ERROR error incrementing counter")));
}

}  // namespace
}  // namespace kestro::ratelimit
