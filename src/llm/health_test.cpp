/*
 * Checks the token bucket, the tracker and the moving average on hand-driven time or fixed
 * samples, so that results are exact and no test sleeps. Buckets and trackers read the fake clock
 * through a closure, and advancing that clock makes tokens return or a cool-down end.
 */
#include "llm/health.h"

#include <gtest/gtest.h>

#include "models/errors.h"

namespace kestro::llm {
namespace {

constexpr std::uint64_t kSecond = 1'000'000;

// A clock the test moves by hand (microseconds).
struct FakeClock {
  // Starts at 1000 s, beyond the 60 s burst of a per-minute budget, so a new bucket is full; the
  // shared pointer lets closures handed out earlier see later advances.
  std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1'000 * kSecond);
  MicroClock Fn() const {
    auto n = now;
    return [n] { return *n; };
  }
  void Advance(std::uint64_t micro) { *now += micro; }
};

TEST(TokenBucket, HoldsTheBudgetAndRegainsOneTokenPerSlice) {
  FakeClock clock;
  models::ErrorBudget budget{10, "m"};  // one token every 6 s
  TokenBucket bucket(budget.TimePerTokenMicro(), budget.count, clock.Fn());
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 10);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(bucket.Take(1).ok()) << i;
  EXPECT_FALSE(bucket.HasTokens());
  auto refused = bucket.Take(1);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kErrNoTokens));
  clock.Advance(5 * kSecond);
  // Five of the six seconds have passed; a refused call leaves the pointer alone, so one more
  // second is enough.
  EXPECT_FALSE(bucket.Take(1).ok());
  clock.Advance(1 * kSecond);
  EXPECT_TRUE(bucket.Take(1).ok());
  clock.Advance(3600 * kSecond);
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 10);  // never more than the budget
}

TEST(Tracker, UnauthorizedIsForGoodRateLimitsLastTheirCooldownOtherErrorsSpendTheBudget) {
  FakeClock clock;
  Tracker limited({5, "m"}, clock.Fn());
  limited.TrackErr(models::NewRateLimitError(std::chrono::seconds(30)));
  EXPECT_FALSE(limited.Healthy());
  clock.Advance(30 * kSecond);
  EXPECT_TRUE(limited.Healthy());

  Tracker wrong_key({5, "m"}, clock.Fn());
  // The error must still be recognised as unauthorized through the wrapping.
  wrong_key.TrackErr(core::Wrap("call", models::kErrUnauthorized));
  clock.Advance(3600 * kSecond);
  EXPECT_FALSE(wrong_key.Healthy());

  Tracker failing({2, "s"}, clock.Fn());
  failing.TrackErr(core::Error("boom"));
  EXPECT_TRUE(failing.Healthy());
  failing.TrackErr(core::Error("boom"));
  EXPECT_FALSE(failing.Healthy());
  // Two tokens per second means that one returns after 0.5 s.
  clock.Advance(kSecond / 2);
  EXPECT_TRUE(failing.Healthy());
}

TEST(MovingAverage, AveragesTheWarmUpThenDecays) {
  MovingAverage avg(0.5, 2);
  avg.Add(2);
  avg.Add(4);
  EXPECT_FALSE(avg.WarmedUp());
  EXPECT_EQ(avg.Value(), 0);
  avg.Add(9);  // (2+4)/2 * 0.5 + 0.5 * 9
  EXPECT_TRUE(avg.WarmedUp());
  EXPECT_DOUBLE_EQ(avg.Value(), 6);
  avg.Add(2);
  EXPECT_DOUBLE_EQ(avg.Value(), 4);
  MovingAverage set(0.5, 3);
  set.Set(7);
  EXPECT_TRUE(set.WarmedUp());
  EXPECT_DOUBLE_EQ(set.Value(), 7);
}

}  // namespace
}  // namespace kestro::llm
