#pragma once

// Test helpers of the identity tests. Header-only so that production code never links them.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/task.h"

namespace kestro::identity::testing {

// I/O loops, each on a thread of its own, as the server runs them.
class Loops {
 public:
  explicit Loops(int n) {
    for (int i = 0; i < n; ++i) {
      auto loop = std::make_unique<Loop>();
      Loop* raw = loop.get();
      raw->thread = std::thread([raw] { raw->context.run(); });
      loops_.push_back(std::move(loop));
    }
  }
  ~Loops() {
    for (auto& loop : loops_) {
      loop->work.reset();
      loop->context.stop();
    }
    for (auto& loop : loops_) loop->thread.join();
  }
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  boost::asio::any_io_executor Executor(int i) { return loops_[i]->context.get_executor(); }
  std::size_t Size() const { return loops_.size(); }

  // Runs the coroutine that `make` returns on loop `i`. `make` is kept until the coroutine ends,
  // so a lambda may own what the coroutine refers to.
  template <typename F, typename T = typename std::invoke_result_t<F&>::value_type>
  std::future<T> Start(int i, F make) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    core::Spawn(Executor(i), Run<F, T>(std::move(make), promise), "identity test");
    return future;
  }

  // True when loop `i` runs a new coroutine within `wait`: nothing holds its thread.
  bool Answers(int i, std::chrono::seconds wait = std::chrono::seconds(20)) {
    auto pong = Start(i, []() -> core::Task<int> { co_return 1; });
    return pong.wait_for(wait) == std::future_status::ready;
  }

 private:
  struct Loop {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        context.get_executor()};
    std::thread thread;
  };

  template <typename F, typename T>
  static core::Task<void> Run(F make, std::shared_ptr<std::promise<T>> promise) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await make();
        promise->set_value();
      } else {
        promise->set_value(co_await make());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace kestro::identity::testing
