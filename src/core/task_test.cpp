/*
 * Drives the coroutine helpers through RunSync on the test thread, which is therefore the loop
 * thread in each test. The cases cover values, thread hand-over, exceptions and waits bounded by a
 * context. Waits that must be cut short are set to one hour, so a lost deadline or stop shows up
 * as a hang rather than a false pass.
 */
#include "core/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <latch>
#include <stdexcept>
#include <thread>

namespace kestro::core {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

TEST(Task, RunSyncYieldsValuesThatAreNotDefaultConstructible) {
  Result<int> r = RunSync([]() -> Task<Result<int>> { co_return 7; });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
  RunSync([]() -> Task<void> { co_return; });
}

TEST(Task, BlockingRunsOffTheLoopAndResumesOnIt) {
  std::thread::id loop_thread = std::this_thread::get_id();
  std::thread::id ran_on;
  std::thread::id resumed_on;
  int value = RunSync([&]() -> Task<int> {
    // The lambda captures by reference only, so it can be written inside the co_await; the
    // suspended coroutine keeps v, ran_on and the rest alive meanwhile.
    int v = co_await Blocking([&] {
      ran_on = std::this_thread::get_id();
      return 41;
    });
    resumed_on = std::this_thread::get_id();
    co_return v + 1;
  });
  EXPECT_EQ(value, 42);
  EXPECT_NE(ran_on, loop_thread);
  EXPECT_EQ(resumed_on, loop_thread);
}

TEST(Task, BlockingRethrowsInTheAwaitingCoroutine) {
  EXPECT_THROW(RunSync([]() -> Task<void> {
                 co_await Blocking([]() -> void { throw std::runtime_error("boom"); });
               }),
               std::runtime_error);
}

TEST(Task, SleepForEndsWithTheContext) {
  // A deadline shorter than the sleep ends it with the deadline's error.
  Status st = RunSync(SleepFor(Context::Background().WithTimeout(10ms), 1h));
  EXPECT_TRUE(st.error().Is(kErrDeadlineExceeded));

  // A stop from another thread, while the sleep starts or runs, ends it with kErrCanceled.
  std::stop_source stop;
  // The latch holds the stopper back until just before the sleep, so the stop may arrive before
  // SleepFor begins waiting or after.
  std::latch sleeping(1);
  std::jthread stopper([&] {
    sleeping.wait();
    stop.request_stop();
  });
  sleeping.count_down();
  st = RunSync(SleepFor(Context::Background().WithStopToken(stop.get_token()), 1h));
  EXPECT_TRUE(st.error().Is(kErrCanceled));

  // A background context has no deadline here, so the full millisecond passes and the status is
  // success.
  EXPECT_TRUE(RunSync(SleepFor(Context::Background(), 1ms)).ok());
}

TEST(Task, WaitDoneBoundsAnotherOperation) {
  // The context ends first: the other branch is cancelled.
  auto outcome = RunSync([]() -> Task<std::variant<Status, bool>> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer long_wait(ex, 1h);
    Context ctx = Context::Background().WithTimeout(10ms);
    // Index 0 of the variant is WaitDone, index 1 the timer branch. After 10 ms WaitDone finishes
    // and the timer is cancelled.
    co_return co_await (WaitDone(ctx) || [&]() -> Task<bool> {
      boost::system::error_code ec;
      // redirect_error puts the cancellation into ec instead of throwing it.
      co_await long_wait.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      co_return true;
    }());
  });
  ASSERT_EQ(outcome.index(), 0u);
  EXPECT_TRUE(std::get<0>(outcome).error().Is(kErrDeadlineExceeded));

  // The operation ends first: WaitDone is cancelled and the operation's value comes back.
  auto quick = RunSync([]() -> Task<std::variant<Status, int>> {
    Context ctx = Context::Background();
    co_return co_await (WaitDone(ctx) || []() -> Task<int> { co_return 5; }());
  });
  ASSERT_EQ(quick.index(), 1u);
  EXPECT_EQ(std::get<1>(quick), 5);
}

}  // namespace
}  // namespace kestro::core
