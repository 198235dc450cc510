#pragma once

// Test helpers of the local coordinator's tests. Header-only so that production code never links
// them.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "core/task.h"

namespace kestro::localcoord::testing {

// One I/O loop on a thread of its own, as the server runs them.
class Loop {
 public:
  Loop() : thread_([this] { context_.run(); }) {}
  ~Loop() {
    work_.reset();
    thread_.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Runs `task` on the loop; whatever it refers to must outlive it.
  template <typename T>
  std::future<T> Start(core::Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    core::Spawn(context_.get_executor(), Run(std::move(task), std::move(promise)),
                "localcoord test");
    return future;
  }

 private:
  template <typename T>
  static core::Task<void> Run(core::Task<T> task, std::shared_ptr<std::promise<T>> promise) {
    try {
      promise->set_value(co_await std::move(task));
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  }

  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      context_.get_executor()};
  std::thread thread_;
};

}  // namespace kestro::localcoord::testing
