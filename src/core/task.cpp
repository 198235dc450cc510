#include "core/task.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/log.h"

namespace kestro::core {

namespace {

std::atomic<std::size_t> configured_threads{0};

}  // namespace

BlockingPool::BlockingPool(std::size_t threads)
    : threads_(std::max<std::size_t>(threads, 1)), pool_(threads_) {}

BlockingPool::~BlockingPool() {
  pool_.stop();
  pool_.join();
}

std::size_t BlockingPool::DefaultThreads() {
  std::size_t configured = configured_threads.load();
  if (configured != 0) return configured;
  // Blocking calls are short database and cache round trips: a few threads per core keep the
  // loops fed without letting a stalled database take unbounded threads.
  return std::clamp<std::size_t>(4 * std::max(1u, std::thread::hardware_concurrency()), 8, 64);
}

void BlockingPool::Configure(std::size_t threads) { configured_threads.store(threads); }

BlockingPool& BlockingPool::Default() {
  // Never destroyed: blocking work may still finish while static objects are torn down.
  static BlockingPool* pool = new BlockingPool(DefaultThreads());
  return *pool;
}

namespace {

// A timer that a stop token can cancel from any thread. Shared, so that a stop callback that
// fires while the waiting coroutine is being torn down still finds it alive.
struct StoppableTimer {
  explicit StoppableTimer(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
};

// Waits on `timer` until `until`, or until `ctx`'s stop token stops; never throws.
Task<void> WaitTimer(const Context& ctx, Clock::time_point until) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto state = std::make_shared<StoppableTimer>(ex);
  state->timer.expires_at(until);
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (ctx.StopToken().stop_possible()) {
    std::weak_ptr<StoppableTimer> weak = state;
    on_stop.emplace(ctx.StopToken(), std::function<void()>([weak, ex] {
                      boost::asio::post(ex, [weak] {
                        if (auto s = weak.lock()) s->timer.cancel();
                      });
                    }));
  }
  boost::system::error_code ec;
  co_await state->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace

Task<Status> SleepFor(const Context& ctx, Clock::duration d) {
  if (auto err = ctx.Err(); !err.ok()) co_return err;
  auto until = Clock::now() + d;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  co_await WaitTimer(ctx, until);
  co_return ctx.Err();
}

Task<Status> WaitDone(const Context& ctx) {
  for (;;) {
    if (auto err = ctx.Err(); !err.ok()) co_return err;
    auto until = ctx.Deadline().value_or(Clock::now() + std::chrono::hours(24));
    co_await WaitTimer(ctx, until);
    // Cancelled from outside (an awaitable-operator race that another branch won).
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cs.cancelled() != boost::asio::cancellation_type::none) co_return ctx.Err();
  }
}

bool IsCancellation(const std::exception& fault, const Context& ctx) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&fault);
  return system != nullptr && system->code() == boost::asio::error::operation_aborted && ctx.Done();
}

void Spawn(const boost::asio::any_io_executor& executor, Task<void> task, const char* what) {
  boost::asio::co_spawn(executor, std::move(task), [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      DefaultLogger().Error("background task failed", {{"task", what}, {"error", ex.what()}});
    } catch (...) {
      DefaultLogger().Error("background task failed", {{"task", what}});
    }
  });
}

}  // namespace kestro::core
