// The hand-over of redirects to finish polls, without HTTP: lifetime on an injected clock, the
// bound on kept redirects, and codes that survive a waiter that went away.

#include "localcoord/pending_codes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace kestro::localcoord {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when told to.
struct ManualClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

// Records the one answer a waiter gets.
struct Got {
  std::promise<std::optional<Redirect>> promise;
  std::future<std::optional<Redirect>> future = promise.get_future();
  PendingCodes::Answer Answer(bool reached = true) {
    return [this, reached](const std::optional<Redirect>& r) {
      promise.set_value(r);
      return reached;
    };
  }
  std::optional<Redirect> Wait() {
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  }
};

TEST(PendingCodes, RedirectsExpireAndTheirNumberIsBounded) {
  ManualClock clock;
  PendingCodes codes(
      {.finish_timeout = 20s, .lifetime = 10min, .max_pending = 2, .now = clock.Fn()});
  ASSERT_TRUE(codes.Put("a", {true, "code-a"}).ok());
  clock.now += 5min;
  ASSERT_TRUE(codes.Put("b", {true, "code-b"}).ok());
  // A new redirect for a kept state replaces it; a third state does not fit.
  ASSERT_TRUE(codes.Put("b", {true, "code-b2"}).ok());
  EXPECT_TRUE(core::Is(codes.Put("c", {true, "code-c"}).error(), kErrTooManyPending));

  // Ten minutes after "a" arrived it is gone, which makes room for "c".
  clock.now += 5min;
  ASSERT_TRUE(codes.Put("c", {true, "code-c"}).ok());
  EXPECT_EQ(codes.PendingCount(), 2u);

  Got b;
  codes.Wait("b", b.Answer());
  auto got = b.Wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, "code-b2");
  EXPECT_EQ(codes.PendingCount(), 1u);
}

TEST(PendingCodes, CodeGoesToTheFirstWaiterThatTakesIt) {
  PendingCodes codes({.finish_timeout = 60s});
  Got gone, live;
  codes.Wait("s", gone.Answer(/*reached=*/false));
  codes.Wait("s", live.Answer());
  ASSERT_EQ(codes.WaiterCount(), 2u);

  ASSERT_TRUE(codes.Put("s", {true, "the-code"}).ok());
  // The first waiter went away before it could take the code; the second one gets it.
  EXPECT_EQ(gone.Wait()->value, "the-code");
  auto got = live.Wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->granted);
  EXPECT_EQ(got->value, "the-code");
  EXPECT_EQ(codes.PendingCount(), 0u);

  // Stop answers a waiting poll at once, and every later one too.
  Got waiting, later;
  codes.Wait("other", waiting.Answer());
  codes.Stop();
  EXPECT_FALSE(waiting.Wait().has_value());
  codes.Wait("other", later.Answer());
  EXPECT_FALSE(later.Wait().has_value());
  EXPECT_EQ(codes.WaiterCount(), 0u);
}

}  // namespace
}  // namespace kestro::localcoord
