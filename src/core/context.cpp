/*
 * Derives contexts by copying one and changing a single field, and tells whether a scope has
 * ended. No timer runs: Err works out the state from the clock and the token when called, and Done
 * and SleepFor rely on it.
 */
#include "core/context.h"

#include <condition_variable>
#include <mutex>

namespace kestro::core {

Context Context::Background() { return Context(); }

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = *this;
  if (!c.deadline_ || deadline < *c.deadline_) c.deadline_ = deadline;
  return c;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithStopToken(std::stop_token token) const {
  Context c = *this;
  c.stop_ = std::move(token);
  return c;
}

Context Context::WithValue(std::string key, std::any value) const {
  Context c = *this;
  auto n = std::make_shared<ValueNode>();
  n->key = std::move(key);
  n->value = std::move(value);
  // The new node goes in front of the parent's list, so a repeated key hides the older value in
  // the child only.
  n->parent = values_;
  c.values_ = std::move(n);
  return c;
}

bool Context::Done() const { return !Err().ok(); }

Status Context::Err() const {
  // A deadline that passed wins over a stop: the server stops a request's token when its
  // deadline passes, and the answer must say which of the two happened first.
  if (deadline_ && Clock::now() >= *deadline_) return kErrDeadlineExceeded;
  if (stop_.stop_requested()) return kErrCanceled;
  return Ok();
}

Clock::duration Context::Remaining() const {
  if (!deadline_) return std::chrono::hours(24 * 365);
  auto left = *deadline_ - Clock::now();
  return left < Clock::duration::zero() ? Clock::duration::zero() : left;
}

Status Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate stays false, so a spurious wakeup resumes waiting and only the time or a stop
  // ends it. The mutex guards no data; the wait needs a lock.
  cv.wait_until(lock, stop_, until, [] { return false; });
  return Err();
}

}  // namespace kestro::core
