#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "core/duration.h"
#include "core/error.h"
#include "core/result.h"

namespace kestro::localcoord {

// Put refused a new redirect because the pending ones already fill the box.
inline constexpr core::Sentinel kErrTooManyPending{"too many pending authorizations"};

// What an OAuth2 provider's redirect brought for one state: a code, or the provider's error.
struct Redirect {
  bool granted = false;
  // The authorization code when granted, else the provider's "error". Never log it.
  std::string value;
};

// Settings of PendingCodes.
struct PendingCodesOptions {
  // How long a waiter waits for its code before it is told "not yet".
  core::Duration finish_timeout = std::chrono::seconds(30);
  // How long a redirect is kept for a waiter that has not come yet.
  core::Duration lifetime = std::chrono::minutes(10);
  // Largest number of redirects kept at once.
  std::size_t max_pending = 10000;
  // The clock of the redirects' lifetime; the steady clock when empty. Waiters' timeouts always
  // run on the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// Hands authorization codes from the provider's redirect to the engine's finish polls: each
// redirect goes to exactly one waiter, the first one still listening for its state. Waiters never
// hold a thread: they are callbacks, answered from Put, from Wait itself, or from one timer thread
// of this object when their time is up. Thread-safe.
class PendingCodes {
 public:
  // Answers a waiter. `redirect` is empty when the waiter timed out or the box stopped. Returns
  // false when the answer did not reach the client (the redirect is then kept for another
  // waiter). Called once per waiter, never under the box's lock; it must not block.
  using Answer = std::function<bool(const std::optional<Redirect>& redirect)>;

  explicit PendingCodes(PendingCodesOptions options);
  // Stops: every waiter is answered as timed out.
  ~PendingCodes();
  PendingCodes(const PendingCodes&) = delete;
  PendingCodes& operator=(const PendingCodes&) = delete;

  // Keeps `redirect` for `state` (a later redirect for the same state replaces one not yet
  // taken) and hands it to a waiter at once when one listens. kErrTooManyPending when the box is
  // full of redirects that have not expired.
  core::Status Put(std::string state, Redirect redirect);

  // Answers `answer` with the redirect for `state` as soon as there is one (taking it), or
  // empty after the finish timeout. After Stop, answers empty at once unless a redirect is
  // already there.
  void Wait(std::string state, Answer answer);

  // Answers every waiter as timed out now and ends the timer thread; later waits do not wait.
  // Idempotent.
  void Stop();

  // Redirects kept and waiters listening, for tests.
  std::size_t PendingCount() const;
  std::size_t WaiterCount() const;

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Kept {
    Redirect redirect;
    SteadyTime expires;
    std::uint64_t seq;  // tells a replaced entry from its stale expiry record
  };
  // When the redirect numbered `seq` for `state` expires.
  struct Expiry {
    SteadyTime at;
    std::string state;
    std::uint64_t seq;
  };
  struct Waiter {
    std::string state;
    SteadyTime deadline;
    Answer answer;
  };

  SteadyTime Now() const;
  // Drops expired redirects; the caller holds mu_.
  void DropExpired(SteadyTime now);
  // The redirect kept for `state` that has not expired, or end(); the caller holds mu_.
  std::unordered_map<std::string, Kept>::iterator FindLive(const std::string& state);
  // Removes `waiter` from both indexes and returns its answer; the caller holds mu_.
  Answer TakeWaiter(std::map<std::uint64_t, Waiter>::iterator waiter);
  // Hands the kept redirect for `state` to its waiters until one takes it; takes mu_ itself and
  // calls the answers outside it.
  void Deliver(const std::string& state);
  void TimerLoop(std::stop_token stop);

  const PendingCodesOptions options_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<std::string, Kept> kept_;  // guarded by mu_
  std::deque<Expiry> expiry_;                   // guarded by mu_, oldest first
  std::uint64_t next_seq_ = 0;                  // guarded by mu_
  // Waiters by id; ids grow with time and the timeout is the same for all, so the first waiter
  // is always the next to time out.
  std::map<std::uint64_t, Waiter> waiters_;             // guarded by mu_
  std::multimap<std::string, std::uint64_t> by_state_;  // guarded by mu_, oldest first
  std::uint64_t next_waiter_ = 0;                       // guarded by mu_
  bool stopped_ = false;                                // guarded by mu_

  std::jthread timer_;  // last: started after, and stopped before, the state it uses
};

}  // namespace kestro::localcoord
