#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "core/context.h"

namespace kestro::core {

// A bounded blocking queue that can be closed. Push blocks while full (capacity 0 means the
// pusher waits until a popper has taken the item), Pop blocks while empty; both honour a
// Context. After Close, Push fails and Pop drains what is left, then reports the end.
template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}

  // Adds an item; false when the queue is closed or the context ended first.
  bool Push(T item, const Context& ctx = Context::Background()) {
    std::unique_lock lock(mu_);
    std::size_t limit = capacity_ == 0 ? 1 : capacity_;
    if (!WaitUntil(lock, ctx, [&] { return closed_ || items_.size() < limit; })) return false;
    if (closed_) return false;
    items_.push_back(std::move(item));
    const std::uint64_t ticket = ++pushed_;
    cv_.notify_all();
    if (capacity_ == 0) {
      // Rendezvous: wait until this item has been taken.
      if (!WaitUntil(lock, ctx, [&] { return taken_ >= ticket || closed_; })) {
        // Withdraw the item if nobody took it.
        if (taken_ < ticket && !items_.empty()) {
          items_.pop_back();
          --pushed_;
        }
        return false;
      }
      return taken_ >= ticket;
    }
    return true;
  }

  // Adds an item only when there is room at once; false otherwise.
  bool TryPush(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= (capacity_ == 0 ? 0 : capacity_)) return false;
    items_.push_back(std::move(item));
    ++pushed_;
    cv_.notify_all();
    return true;
  }

  // The next item; nullopt when the queue is closed and empty, or the context ended.
  std::optional<T> Pop(const Context& ctx = Context::Background()) {
    std::unique_lock lock(mu_);
    if (!WaitUntil(lock, ctx, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    ++taken_;
    cv_.notify_all();
    return item;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  template <typename Pred>
  bool WaitUntil(std::unique_lock<std::mutex>& lock, const Context& ctx, Pred pred) {
    std::stop_token token = ctx.StopToken();
    if (auto deadline = ctx.Deadline()) {
      return cv_.wait_until(lock, token, *deadline, pred);
    }
    return cv_.wait(lock, token, pred);
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;       // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  std::uint64_t pushed_ = 0;  // guarded by mu_
  std::uint64_t taken_ = 0;   // guarded by mu_
};

}  // namespace kestro::core
