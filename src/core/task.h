#pragma once

// The engine's asynchronous model in one header.
//
// - Handlers, middleware and every function that waits on the network are coroutines returning
//   `Task<T>` (a Boost.Asio awaitable). They run on an I/O loop (one io_context per thread) and
//   suspend instead of blocking while they wait.
// - A library call that blocks (SQLite, libpq, hiredis, RSA signing, anything CPU-heavy) goes
//   through `co_await Blocking(fn)`: it runs on the bounded blocking pool and the coroutine
//   resumes on its own loop afterwards, so no loop thread ever blocks.
// - Code that is not on a loop (start-up, command-line tools, tests) runs a Task to completion
//   with `RunSync`, which drives a private loop on the calling thread.
// - `SleepFor` and `WaitDone` are the awaitable forms of waiting on a `Context`; they end early
//   when the context's stop token is stopped or its deadline passes.
//
// A compiler fault to step around: GCC 12 destroys a lambda temporary written inside a co_await
// expression twice. A lambda that captures only references or `this` does not mind; one that
// captures by copy (a shared_ptr, a string) must be named first and moved in:
//   auto fn = [key = std::string(key)] { ... };
//   co_await core::Blocking(std::move(fn));
// Likewise a co_await on a temporary inside an `if` condition has crashed on resumption in a
// member coroutine: await into a named variable first (`bool ok = co_await ...; if (ok)`).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/context.h"
#include "core/result.h"

namespace kestro::core {

// A coroutine yielding T, run on an Asio executor.
template <typename T = void>
using Task = boost::asio::awaitable<T>;

// The bounded pool on which blocking library calls run. One per process (see `Blocking`); the
// engine sizes it at start with `Configure` before anything uses it.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  boost::asio::thread_pool::executor_type Executor() { return pool_.get_executor(); }
  std::size_t Threads() const { return threads_; }

  // The process-wide pool (created on first use with `DefaultThreads()` threads).
  static BlockingPool& Default();
  // Sets the size of the process-wide pool; has effect only before its first use.
  static void Configure(std::size_t threads);
  static std::size_t DefaultThreads();

 private:
  std::size_t threads_;
  boost::asio::thread_pool pool_;
};

namespace detail {

template <typename R>
struct BlockingOutcome {
  std::exception_ptr fault;
  std::optional<R> value;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr fault;
};

// Runs `fn` on `pool` and completes the awaiting coroutine on its own executor.
template <typename R, typename F>
auto AsyncBlocking(BlockingPool& pool, F fn) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(BlockingOutcome<R>)>(
      [&pool](auto handler, F fn) {
        auto home = boost::asio::get_associated_executor(handler);
        boost::asio::post(pool.Executor(), [fn = std::move(fn), handler = std::move(handler),
                                            home = std::move(home)]() mutable {
          BlockingOutcome<R> out;
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
            } else {
              out.value.emplace(fn());
            }
          } catch (...) {
            out.fault = std::current_exception();
          }
          boost::asio::dispatch(home,
                                [handler = std::move(handler), out = std::move(out)]() mutable {
                                  std::move(handler)(std::move(out));
                                });
        });
      },
      boost::asio::use_awaitable, std::move(fn));
}

}  // namespace detail

// Runs the blocking callable `fn` on `pool` (default: the process-wide pool) and yields its
// result; an exception it throws is rethrown in the awaiting coroutine. `fn` must own or outlive
// everything it touches: the awaiting coroutine stays suspended until it returns.
template <typename F>
Task<std::invoke_result_t<F&>> Blocking(F fn, BlockingPool& pool = BlockingPool::Default()) {
  using R = std::invoke_result_t<F&>;
  auto out = co_await detail::AsyncBlocking<R>(pool, std::move(fn));
  if (out.fault) std::rethrow_exception(out.fault);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out.value);
}

// Runs `task` to completion on a private loop on the calling thread and returns its result.
// For code outside the I/O loops only (start-up, tools, tests): never call it on a loop thread.
template <typename T>
T RunSync(Task<T> task) {
  boost::asio::io_context loop;
  std::exception_ptr fault;
  // The value is kept by a wrapper coroutine: results need not be default-constructible.
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  auto wrapper = [](Task<T> inner, auto& slot) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      slot.emplace(true);
    } else {
      slot.emplace(co_await std::move(inner));
    }
  };
  boost::asio::co_spawn(loop, wrapper(std::move(task), value),
                        [&](std::exception_ptr e) { fault = e; });
  loop.run();
  if (fault) std::rethrow_exception(fault);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Like RunSync for a coroutine function: `RunSync([&]() -> Task<int> { ... })`.
template <typename F>
requires std::is_invocable_v<F&>
auto RunSync(F fn) { return RunSync(fn()); }

// Waits for `d` or until `ctx` ends, on the current loop. Success after the full wait, else
// ctx.Err().
Task<Status> SleepFor(const Context& ctx, Clock::duration d);

// Waits until `ctx` ends (its deadline passes or its stop token is stopped) and yields ctx.Err().
// Supports Asio's per-operation cancellation, so `co_await (op() || WaitDone(ctx))` (with
// boost::asio::experimental::awaitable_operators) bounds `op` by the context.
Task<Status> WaitDone(const Context& ctx);

// True when `fault` is the operation_aborted an awaited operation throws because `ctx` ended (a
// deadline or a stop cut the wait short): not a fault of the code that awaited it.
bool IsCancellation(const std::exception& fault, const Context& ctx);

// Starts `task` detached on `executor`; an exception that escapes it is logged, never lost.
void Spawn(const boost::asio::any_io_executor& executor, Task<void> task, const char* what);

}  // namespace kestro::core
