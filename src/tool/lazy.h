#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace kestro::tool {

// A value derived from data that no longer changes, computed on first use and then kept. Safe to
// share between threads: the first to ask computes it; two first askers at once may both compute
// it and the one that stores first wins, so `compute` must give the same value every time. A copy
// or a move starts empty (the data it derives from may then change), and it takes no part in
// comparisons of its owner.
template <typename T>
class Lazy {
 public:
  Lazy() = default;
  Lazy(const Lazy&) noexcept {}
  Lazy& operator=(const Lazy& other) noexcept {
    if (this != &other) delete value_.exchange(nullptr, std::memory_order_acq_rel);
    return *this;
  }
  ~Lazy() { delete value_.load(std::memory_order_acquire); }

  // The value, computed with `compute()` when no caller has asked before.
  template <typename F>
  const T& Get(F&& compute) const {
    if (const T* kept = value_.load(std::memory_order_acquire)) return *kept;
    auto fresh = std::make_unique<const T>(std::forward<F>(compute)());
    const T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      return *fresh.release();
    }
    return *expected;  // another thread stored the same value first
  }

  friend bool operator==(const Lazy&, const Lazy&) { return true; }

 private:
  mutable std::atomic<const T*> value_{nullptr};
};

}  // namespace kestro::tool
