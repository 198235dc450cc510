// The hand-over of redirects to finish polls, without HTTP: lifetime on an injected clock, the
// bound on kept redirects, waiters that hold no thread, and codes that survive a waiter that went
// away.

#include "localcoord/pending_codes.h"

#include <gtest/gtest.h>

#include <future>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/wait_until.h"
#include "localcoord/testing.h"

namespace kestro::localcoord {
namespace {

using namespace std::chrono_literals;
using Got = std::future<std::optional<Redirect>>;

// A clock that moves only when told to.
struct ManualClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

// One I/O loop on a thread of its own, where the waits run.
class Loop : public testing::Loop {
 public:
  // Starts a wait; `ctx` must outlive it.
  Got Wait(PendingCodes& codes, const core::Context& ctx, std::string state) {
    return Start(codes.Wait(ctx, std::move(state)));
  }
};

std::optional<Redirect> Outcome(Got& got) {
  EXPECT_EQ(got.wait_for(20s), std::future_status::ready);
  return got.get();
}

// Waits until `n` waiters listen.
void AwaitWaiters(const PendingCodes& codes, std::size_t n) {
  core::testing::WaitUntil([&] { return codes.WaiterCount() >= n; });
  ASSERT_EQ(codes.WaiterCount(), n);
}

TEST(PendingCodes, RedirectsExpireAndTheirNumberIsBounded) {
  ManualClock clock;
  PendingCodes codes(
      {.finish_timeout = 20s, .lifetime = 10min, .max_pending = 2, .now = clock.Fn()});
  ASSERT_TRUE(codes.Put("a", {true, "code-a"}).ok());
  clock.now += 5min;
  ASSERT_TRUE(codes.Put("b", {true, "code-b"}).ok());
  // A third state does not fit.
  EXPECT_TRUE(core::Is(codes.Put("c", {true, "code-c"}).error(), kErrTooManyPending));

  // Ten minutes after "a" arrived it is gone, which makes room for "c".
  clock.now += 5min;
  ASSERT_TRUE(codes.Put("c", {true, "code-c"}).ok());
  EXPECT_EQ(codes.PendingCount(), 2u);

  // A kept redirect is taken at once.
  auto got = core::RunSync(codes.Wait(core::Context::Background(), "b"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, "code-b");
  EXPECT_EQ(codes.PendingCount(), 1u);
}

TEST(PendingCodes, OneRedirectPerStateUntilItsLifetimePasses) {
  ManualClock clock;
  PendingCodes codes(
      {.finish_timeout = 20s, .lifetime = 10min, .max_pending = 2, .now = clock.Fn()});
  const auto ctx = core::Context::Background();
  ASSERT_TRUE(codes.Put("s", {true, "first"}).ok());
  // Kept: a second redirect, granted or not, replaces nothing.
  EXPECT_TRUE(core::Is(codes.Put("s", {true, "forged"}).error(), kErrAlreadyRedirected));
  EXPECT_TRUE(core::Is(codes.Put("s", {false, "access_denied"}).error(), kErrAlreadyRedirected));
  auto got = core::RunSync(codes.Wait(ctx, "s"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, "first");

  // Taken: still refused, so no second code reaches a later poll.
  clock.now += 9min;
  EXPECT_TRUE(core::Is(codes.Put("s", {true, "replayed"}).error(), kErrAlreadyRedirected));
  EXPECT_EQ(codes.PendingCount(), 0u);
  // Taken states take no room from pending redirects.
  ASSERT_TRUE(codes.Put("x", {true, "x"}).ok());
  ASSERT_TRUE(codes.Put("y", {true, "y"}).ok());

  // Ten minutes after the first redirect the state is forgotten: only the full box refuses it.
  clock.now += 1min;
  EXPECT_TRUE(core::Is(codes.Put("s", {true, "much later"}).error(), kErrTooManyPending));
  ASSERT_TRUE(core::RunSync(codes.Wait(ctx, "x")).has_value());
  ASSERT_TRUE(codes.Put("s", {true, "much later"}).ok());
}

TEST(PendingCodes, WaitersHoldNoThreadAndTheOldestTakesTheCode) {
  PendingCodes codes({.finish_timeout = 60s});
  const auto ctx = core::Context::Background();
  Loop loop;
  // Twenty polls wait on one loop thread.
  std::vector<Got> polls;
  for (int i = 0; i < 20; ++i) polls.push_back(loop.Wait(codes, ctx, "s" + std::to_string(i)));
  Got second_of_s0 = loop.Wait(codes, ctx, "s0");
  AwaitWaiters(codes, 21);

  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(codes.Put("s" + std::to_string(i), {true, "code-" + std::to_string(i)}).ok());
  }
  for (int i = 0; i < 20; ++i) {
    auto got = Outcome(polls[i]);
    ASSERT_TRUE(got.has_value()) << i;
    EXPECT_TRUE(got->granted);
    EXPECT_EQ(got->value, "code-" + std::to_string(i));
  }
  // The later poll of "s0" is still listening, and no second redirect of "s0" reaches it.
  EXPECT_EQ(codes.WaiterCount(), 1u);
  EXPECT_TRUE(core::Is(codes.Put("s0", {false, "access_denied"}).error(), kErrAlreadyRedirected));
  EXPECT_EQ(codes.WaiterCount(), 1u);
  codes.Stop();
  EXPECT_FALSE(Outcome(second_of_s0).has_value());
  EXPECT_EQ(codes.PendingCount(), 0u);
}

TEST(PendingCodes, CodeOutlivesAWaiterThatWentAway) {
  PendingCodes codes({.finish_timeout = 60s});
  std::stop_source leaving;
  const auto gone_ctx = core::Context::Background().WithStopToken(leaving.get_token());
  const auto ctx = core::Context::Background();
  Loop loop;
  Got gone = loop.Wait(codes, gone_ctx, "s");
  AwaitWaiters(codes, 1);
  Got live = loop.Wait(codes, ctx, "s");
  AwaitWaiters(codes, 2);

  // The first poll's client goes away as the code arrives: whichever comes first, the code goes
  // to the poll that is still there.
  leaving.request_stop();
  ASSERT_TRUE(codes.Put("s", {true, "the-code"}).ok());
  EXPECT_FALSE(Outcome(gone).has_value());
  auto got = Outcome(live);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, "the-code");
  EXPECT_EQ(codes.PendingCount(), 0u);
  EXPECT_EQ(codes.WaiterCount(), 0u);
  // Whichever poll took it, the state had its redirect.
  EXPECT_TRUE(core::Is(codes.Put("s", {true, "again"}).error(), kErrAlreadyRedirected));
}

TEST(PendingCodes, TimeoutAndStopAnswerNotYet) {
  PendingCodes codes({.finish_timeout = 50ms});
  const auto ctx = core::Context::Background();
  // Nothing arrives: the poll is told "not yet" after its finish timeout.
  EXPECT_FALSE(core::RunSync(codes.Wait(ctx, "late")).has_value());
  EXPECT_EQ(codes.WaiterCount(), 0u);

  PendingCodes long_waits({.finish_timeout = 1h});
  Loop loop;
  Got waiting = loop.Wait(long_waits, ctx, "other");
  AwaitWaiters(long_waits, 1);
  // Stop answers a waiting poll at once, and every later one too, unless its code is kept.
  long_waits.Stop();
  EXPECT_FALSE(Outcome(waiting).has_value());
  EXPECT_FALSE(core::RunSync(long_waits.Wait(ctx, "other")).has_value());
  ASSERT_TRUE(long_waits.Put("kept", {true, "code"}).ok());
  auto kept = core::RunSync(long_waits.Wait(ctx, "kept"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->value, "code");
  EXPECT_EQ(long_waits.WaiterCount(), 0u);
}

}  // namespace
}  // namespace kestro::localcoord
