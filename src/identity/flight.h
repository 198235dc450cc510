#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/task.h"

namespace kestro::identity {

// One operation under way whose outcome several coroutines wait for, each on its own I/O loop:
// the first caller does the work and calls Finish, the others await Wait. Waiting holds no
// thread: every waiter parks on a channel bound to its own loop, and Finish closes them all,
// which resumes each waiter on its loop. Safe across threads and loops.
template <typename T>
class Flight {
 public:
  // The outcome once Finish was called, or nullopt when `ctx` ended first.
  core::Task<std::optional<T>> Wait(const core::Context& ctx);

  // Sets the outcome (the first call wins) and wakes every waiter, present and future.
  void Finish(T outcome);

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::mutex mu_;
  std::optional<T> outcome_;                    // guarded by mu_
  std::vector<std::shared_ptr<Wake>> waiters_;  // guarded by mu_
};

template <typename T>
core::Task<std::optional<T>> Flight<T>::Wait(const core::Context& ctx) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Takes the waiter's channel out of the list on every way out, its frame being destroyed with
  // its loop included: nothing may close a channel whose loop is gone.
  struct Leave {
    Flight* flight;
    std::shared_ptr<Wake> wake;
    ~Leave() {
      std::lock_guard lock(flight->mu_);
      auto& list = flight->waiters_;
      list.erase(std::remove(list.begin(), list.end(), wake), list.end());
    }
  };
  auto wake = std::make_shared<Wake>(co_await boost::asio::this_coro::executor, 0);
  bool finished = false;
  {
    std::lock_guard lock(mu_);
    finished = outcome_.has_value();
    if (!finished) waiters_.push_back(wake);
  }
  // Finish closes the channel, which completes the receive; the context ending cancels it.
  if (!finished) {
    Leave leave{this, wake};
    co_await (wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
              core::WaitDone(ctx));
  }
  std::optional<T> outcome;
  {
    std::lock_guard lock(mu_);
    outcome = outcome_;
  }
  co_return outcome;
}

template <typename T>
void Flight<T>::Finish(T outcome) {
  std::vector<std::shared_ptr<Wake>> waiters;
  {
    std::lock_guard lock(mu_);
    if (outcome_) return;
    outcome_ = std::move(outcome);
    waiters.swap(waiters_);
  }
  for (const auto& wake : waiters) wake->close();
}

}  // namespace kestro::identity
