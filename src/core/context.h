#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestro::core {

using Clock = std::chrono::steady_clock;

// The scope of one operation: an optional deadline, a stop token for cancellation and a set of
// request-scoped values. Contexts are immutable; the With* functions derive a child that keeps
// the parent's values and the earlier of the two deadlines. Cheap to copy.
class Context {
 public:
  // A context that never ends.
  static Context Background();

  // A child that also ends at `deadline` (the earlier deadline wins).
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A child that also ends when `token` is stopped. The parent's token keeps working only through
  // the deadline, so pass a token whose source is tied to the parent where that matters.
  Context WithStopToken(std::stop_token token) const;
  // A child carrying `value` under `key`.
  Context WithValue(std::string key, std::any value) const;

  // The value under `key`, or nullptr when absent or of another type.
  template <typename T>
  const T* Value(std::string_view key) const {
    for (const ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
      if (n->key == key) return std::any_cast<T>(&n->value);
    }
    return nullptr;
  }

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  const std::stop_token& StopToken() const { return stop_; }

  // True once the deadline passed or the stop token was stopped.
  bool Done() const;
  // kErrCanceled or kErrDeadlineExceeded once Done(), else success.
  Status Err() const;
  // Time left before the deadline (a large value without one; zero when passed).
  Clock::duration Remaining() const;

  // Sleeps for `d` or until the context ends; returns Err() (success after a full sleep).
  Status SleepFor(Clock::duration d) const;

 private:
  struct ValueNode {
    std::string key;
    std::any value;
    std::shared_ptr<const ValueNode> parent;
  };

  std::optional<Clock::time_point> deadline_;
  std::stop_token stop_;
  std::shared_ptr<const ValueNode> values_;
};

}  // namespace kestro::core
