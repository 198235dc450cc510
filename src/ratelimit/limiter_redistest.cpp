/*
 * Runs the Redis limiter against real servers, with a clock that the tests set by hand. The
 * fixture connects to a shared server and gives each test a fresh account, so counters left there
 * by other tests don't add up with its own. Request joins OK and Increase as a caller would, while
 * captured log lines show which of the two failed. The last test starts a server of its own
 * because it has to stop it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ratelimit/limiter.h"
#include "ratelimit/testing.h"
#include "redis/testing.h"

namespace kestro::ratelimit {
namespace {

namespace chr = std::chrono;
using ::testing::Each;
using ::testing::StartsWith;

// Builds a UTC time from calendar parts; sys_days counts from the Unix epoch without any time
// zone.
redis::SysTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return chr::sys_days{chr::year{y} / chr::month{mo} / chr::day{d}} + chr::hours{h} +
         chr::minutes{mi} + chr::seconds{s} + chr::milliseconds{ms};
}

class RedisLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto addr = redis::testing::SharedServerAddr();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // address.
    if (!addr) FAIL() << redis::testing::kMissingServerMessage;
    addr_ = *addr;
    account_ = "acc_" + core::NewUUIDv4();
  }

  // A limiter whose clock reads `now_`.
  std::unique_ptr<RateLimiter> NewLimiter(std::int64_t limit, std::string unit) {
    RedisOptions o;
    o.addr = addr_;
    o.limit = limit;
    o.time_unit = std::move(unit);
    // The clock lambda captures `this`, so the limiter must not outlive the fixture. It takes mu_
    // because the limiter may read the clock on another thread than the one that calls SetNow.
    auto l = NewRateLimiter(Config{.noop = std::nullopt, .redis = o},
                            Dependencies{.logger = core::Logger(sink_), .clock = [this] {
                                           std::lock_guard lock(mu_);
                                           return now_;
                                         }});
    // ASSERT_TRUE needs a function returning void, so failure is passed on as nullptr and each
    // test asserts the pointer before using it.
    EXPECT_TRUE(l.ok());
    return l.ok() ? std::move(l).value() : nullptr;
  }

  void SetNow(redis::SysTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

  // What the credential middleware does: check, then count.
  bool Request(RateLimiter& l, const std::string& account) {
    auto ctx = core::Context::Background();
    // A refused request returns before Increase and so leaves the count as it was.
    if (!core::RunSync(l.OK(ctx, account))) return false;
    core::RunSync(l.Increase(ctx, account));
    return true;
  }

  std::string addr_;
  std::string account_;
  std::shared_ptr<testing::CaptureSink> sink_ = std::make_shared<testing::CaptureSink>();
  std::mutex mu_;
  redis::SysTime now_;
};

TEST_F(RedisLimiterTest, HundredAndFirstRequestOfAMinuteIsAcceptedTheNextRefused) {
  // A minute far in the future, so that the counter outlives the test.
  SetNow(At(2099, 6, 1, 12, 30, 0));
  auto l = NewLimiter(100, "m");
  ASSERT_TRUE(l);
  // The offsets run from 590 ms to 101 * 590 = 59590 ms, so the last request falls at
  // 12:30:59.590, still in the same minute. Request 101 reads a count of 100, which passes the
  // limit.
  for (int i = 1; i <= 101; ++i) {
    // Requests spread over the minute, up to its last second, count in the same window.
    SetNow(At(2099, 6, 1, 12, 30, 0) + chr::milliseconds(i * 590));
    ASSERT_TRUE(Request(*l, account_)) << "request " << i;
  }
  // Both refusals read a count of 101, since request 102 adds nothing.
  EXPECT_FALSE(Request(*l, account_)) << "request 102";
  EXPECT_FALSE(Request(*l, account_)) << "request 103";
  // Another account has its own counter.
  EXPECT_TRUE(Request(*l, account_ + "_other"));
  // Refusing on a count is normal operation and logs nothing; only failed Redis calls do.
  EXPECT_TRUE(sink_->Lines().empty());
}

TEST_F(RedisLimiterTest, SecondWindowLimitsAndEnds) {
  // The next-but-one calendar second: the counter expires in real time at that second's end,
  // which the test waits for.
  auto start = chr::floor<chr::seconds>(chr::system_clock::now()) + chr::seconds(2);
  // If the real time is 10.4 s, start is 12 s and the window ends at 13 s, about 2.6 s away. That
  // leaves time for the four requests before Redis drops the key. With a limit of 2 they read
  // counts of 0, 1, 2 and 3, and the last is refused.
  SetNow(start + chr::milliseconds(100));
  auto l = NewLimiter(2, "s");
  ASSERT_TRUE(l);
  EXPECT_TRUE(Request(*l, account_));
  EXPECT_TRUE(Request(*l, account_));
  EXPECT_TRUE(Request(*l, account_));
  EXPECT_FALSE(Request(*l, account_));

  // Once the window has passed the key is gone and the account starts again.
  redis::StoreOptions so;
  so.client.addr = addr_;
  // A second store looks at the key directly, since the limiter's interface doesn't expose it.
  redis::Store raw(so);
  bool gone = false;
  // The sleeps allow at least 200 * 50 ms = 10 s, well beyond the expiry, and the loop stops as
  // soon as the key is gone.
  for (int i = 0; i < 200 && !gone; ++i) {
    auto exists = raw.client().Command({"EXISTS", account_}, chr::seconds(5));
    ASSERT_TRUE(exists.ok());
    gone = exists->integer == 0;
    if (!gone) std::this_thread::sleep_for(chr::milliseconds(50));
  }
  ASSERT_TRUE(gone) << "the counter did not expire at the end of its window";
  SetNow(start + chr::seconds(1) + chr::milliseconds(100));
  EXPECT_TRUE(Request(*l, account_));
}

// A single request shows the stored form of a month window: a hash field named after the day,
// "31", holding "1", and one expiry for the whole key. PEXPIRETIME gives that expiry as absolute
// Unix milliseconds, so it can be compared exactly without waiting.
TEST_F(RedisLimiterTest, MonthCounterOfThe31stExpiresAtTheMonthsLastMillisecond) {
  SetNow(At(2099, 1, 31, 18, 0, 0));
  auto l = NewLimiter(100, "mo");
  ASSERT_TRUE(l);
  ASSERT_TRUE(Request(*l, account_));
  redis::StoreOptions so;
  so.client.addr = addr_;
  redis::Store raw(so);
  auto at = raw.client().Command({"PEXPIRETIME", account_}, chr::seconds(5));
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(at->integer, redis::UnixMillis(At(2099, 1, 31, 23, 59, 59, 999)));
  auto fields = raw.HGetAll(account_);
  ASSERT_TRUE(fields.ok());
  EXPECT_EQ(*fields, (std::map<std::string, std::string>{{"31", "1"}}));
}

// "w" is not a known unit. The four log lines come from Increase alone: OK logs none and returns
// true, so even a limit of 1 lets all four requests through.
TEST_F(RedisLimiterTest, UnknownUnitNeverLimits) {
  SetNow(At(2099, 6, 1, 12, 0, 0));
  auto l = NewLimiter(1, "w");
  ASSERT_TRUE(l);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(Request(*l, account_)) << "request " << i + 1;
  auto lines = sink_->Lines();
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines,
              Each(StartsWith("ERROR error incrementing counter component=ratelimit.RedisLimiter "
                              "error=cannot recognize rate limit time unit w")));
}

TEST(RedisLimiterDown, RefusesEveryRequestWhileRedisIsDown) {
  redis::testing::PrivateServer server;
  ASSERT_TRUE(server.Start());
  auto sink = std::make_shared<testing::CaptureSink>();
  RedisOptions o;
  o.addr = server.Addr();
  o.read_timeout = 2;
  o.write_timeout = 2;
  auto l = NewRateLimiter(Config{.noop = std::nullopt, .redis = o},
                          Dependencies{.logger = core::Logger(sink), .clock = nullptr});
  ASSERT_TRUE(l.ok());
  auto ctx = core::Context::Background();
  // This first round succeeds and leaves an open connection in the client's pool, so the calls
  // after Stop also cover a pooled connection whose server has gone.
  ASSERT_TRUE(core::RunSync((*l)->OK(ctx, "acc")));
  core::RunSync((*l)->Increase(ctx, "acc"));

  server.Stop();
  EXPECT_FALSE(core::RunSync((*l)->OK(ctx, "acc")));
  EXPECT_FALSE(core::RunSync((*l)->OK(ctx, "another")));
  EXPECT_THAT(sink->Lines(), Each(StartsWith("ERROR error getting counter")));
  // Each also matches an empty list, so the size check is what proves that both refusals were
  // logged.
  EXPECT_EQ(sink->Lines().size(), 2u);

  // Back up: counting resumes on a new connection (the data went with the old server).
  ASSERT_TRUE(server.Start());
  // The same limiter object is used again, which shows that a restart of the server needs no new
  // limiter.
  EXPECT_TRUE(core::RunSync((*l)->OK(ctx, "acc")));
}

}  // namespace
}  // namespace kestro::ratelimit
