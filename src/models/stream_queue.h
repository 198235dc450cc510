#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "core/task.h"
#include "models/chat.h"

namespace kestro::models {

// The bounded queue between the task that produces a streamed answer and the task that writes it
// to the client: one producer and one consumer, on any loops. Waiting holds no thread: a full
// queue suspends the producer (back-pressure), an empty one the consumer. Close ends the stream:
// the consumer still gets what is queued, then the end; a producer gets false from then on.
class StreamQueue {
 public:
  explicit StreamQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Queues `message`, waiting for room; false once the queue is closed or `ctx` ended.
  core::Task<bool> Push(ChatStreamMessage message, const core::Context& ctx);
  // The next message; nullopt once the queue is closed and empty, or `ctx` ended.
  core::Task<std::optional<ChatStreamMessage>> Pop(const core::Context& ctx);
  // Ends the stream (idempotent); wakes both sides.
  void Close();
  bool Closed() const;

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Waits until `wake` is signalled or `ctx` ends.
  static core::Task<void> Await(std::shared_ptr<Wake> wake, const core::Context& ctx);
  static void Signal(std::shared_ptr<Wake>& wake);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<ChatStreamMessage> items_;  // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  std::shared_ptr<Wake> push_waiter_;    // guarded by mu_
  std::shared_ptr<Wake> pop_waiter_;     // guarded by mu_
};

inline void StreamQueue::Signal(std::shared_ptr<Wake>& wake) {
  if (wake) {
    wake->try_send(boost::system::error_code{});
    wake.reset();
  }
}

inline core::Task<void> StreamQueue::Await(std::shared_ptr<Wake> wake, const core::Context& ctx) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
            core::WaitDone(ctx));
}

inline core::Task<bool> StreamQueue::Push(ChatStreamMessage message, const core::Context& ctx) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_ || ctx.Done()) co_return false;
      if (items_.size() < capacity_) {
        items_.push_back(std::move(message));
        Signal(pop_waiter_);
        co_return true;
      }
      wake = std::make_shared<Wake>(executor, 1);
      push_waiter_ = wake;
    }
    co_await Await(wake, ctx);
  }
}

inline core::Task<std::optional<ChatStreamMessage>> StreamQueue::Pop(const core::Context& ctx) {
  auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Wake> wake;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        std::optional<ChatStreamMessage> out(std::move(items_.front()));
        items_.pop_front();
        Signal(push_waiter_);
        co_return out;
      }
      if (closed_ || ctx.Done()) co_return std::nullopt;
      wake = std::make_shared<Wake>(executor, 1);
      pop_waiter_ = wake;
    }
    co_await Await(wake, ctx);
  }
}

inline void StreamQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  Signal(push_waiter_);
  Signal(pop_waiter_);
}

inline bool StreamQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace kestro::models
