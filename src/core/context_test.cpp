/*
 * Checks how a Context ends and what its children inherit. The sleep tests ask for ten seconds and
 * count on the deadline or the stop to return far sooner.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace kestro::core {
namespace {

TEST(Context, DeadlineEndsSleepEarly) {
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  Status s = ctx.SleepFor(std::chrono::seconds(10));
  EXPECT_TRUE(Is(s.error(), kErrDeadlineExceeded));
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, StopTokenCancelsSleep) {
  std::stop_source source;
  Context ctx = Context::Background().WithStopToken(source.get_token());
  // The stop comes from another thread while the sleep starts or runs; either order ends it.
  std::latch sleeping(1);
  std::jthread stopper([&] {
    sleeping.wait();
    source.request_stop();
  });
  // This releases the stopper before the sleep begins, so the stop may come first; the wait checks
  // the token on entry and then returns at once.
  sleeping.count_down();
  Status s = ctx.SleepFor(std::chrono::seconds(10));
  EXPECT_TRUE(Is(s.error(), kErrCanceled));
}

TEST(Context, ValuesAndEarlierDeadlineWin) {
  Context parent = Context::Background().WithValue("user", std::string("u1"));
  Context child = parent.WithValue("user", std::string("u2")).WithValue("n", 3);
  EXPECT_EQ(*parent.Value<std::string>("user"), "u1");
  EXPECT_EQ(*child.Value<std::string>("user"), "u2");
  EXPECT_EQ(*child.Value<int>("n"), 3);
  // The key exists but holds an int, so the cast to string yields nullptr.
  EXPECT_EQ(child.Value<std::string>("n"), nullptr);
  EXPECT_EQ(child.Value<int>("missing"), nullptr);

  auto early = Clock::now() + std::chrono::seconds(1);
  // The later one-hour limit leaves the stored deadline untouched, hence the exact comparison.
  Context c = Context::Background().WithDeadline(early).WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(*c.Deadline(), early);
  EXPECT_TRUE(c.Err().ok());
}

}  // namespace
}  // namespace kestro::core
