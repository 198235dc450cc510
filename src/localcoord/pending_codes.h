#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/result.h"
#include "core/task.h"

namespace kestro::localcoord {

// Put refused a new redirect because the pending ones already fill the box.
inline constexpr core::Sentinel kErrTooManyPending{"too many pending authorizations"};
// Put refused a redirect for a state that already had one, kept or taken within its lifetime.
inline constexpr core::Sentinel kErrAlreadyRedirected{"authorization redirect already received"};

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
  // Largest number of redirects kept at once; as many taken states are remembered at most.
  std::size_t max_pending = 10000;
  // The clock of the redirects' lifetime; the steady clock when empty. Waiters' timeouts always
  // run on their loop's steady timers.
  std::function<std::chrono::steady_clock::time_point()> now{};
};

// Hands authorization codes from the provider's redirect to the engine's finish polls: each
// redirect goes to exactly one waiter, the first one still listening for its state. A state gets
// one redirect: the first is kept, and any later one is refused, also after the first was taken,
// until the first one's lifetime has passed (so a replayed or forged redirect can never replace a
// code, nor deliver a second one for the same authorization). Waiters are
// coroutines that hold no thread: each parks on its own I/O loop until Put hands it a redirect,
// its finish timeout passes, its context ends or Stop answers it. Thread-safe, and safe across
// loops.
class PendingCodes {
 public:
  explicit PendingCodes(PendingCodesOptions options);
  // Stops: every waiter is answered as timed out.
  ~PendingCodes();
  PendingCodes(const PendingCodes&) = delete;
  PendingCodes& operator=(const PendingCodes&) = delete;

  // Keeps `redirect` for `state` and hands it to a waiter at once when one listens.
  // kErrAlreadyRedirected when `state` already has a redirect, kept or taken, whose lifetime has
  // not passed (nothing is replaced); kErrTooManyPending when the box is full of redirects that
  // have not expired.
  core::Status Put(std::string state, Redirect redirect);

  // Waits for the redirect of `state` and takes it; a redirect already kept is taken at once.
  // Empty after the finish timeout, once `ctx` ends or after Stop (at once when stopped, unless
  // a redirect is already kept). A redirect handed over just as `ctx` ended goes back to the box
  // for the next poll.
  core::Task<std::optional<Redirect>> Wait(const core::Context& ctx, std::string state);

  // Answers every waiter as timed out now; later waits do not wait. Idempotent.
  void Stop();

  // Redirects kept and waiters listening, for tests.
  std::size_t PendingCount() const;
  std::size_t WaiterCount() const;

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;

  struct Kept {
    Redirect redirect;
    SteadyTime expires;
    std::uint64_t seq;  // tells a re-kept entry from its stale expiry record
  };
  // When the redirect numbered `seq` for `state` expires.
  struct Expiry {
    SteadyTime at;
    std::string state;
    std::uint64_t seq;
  };
  // Where one waiter is woken on its own loop, and what it was handed.
  struct Slot;
  struct Waiter {
    std::string state;
    std::shared_ptr<Slot> slot;
  };

  SteadyTime Now() const;
  // Drops expired redirects and taken states; the caller holds mu_.
  void DropExpired(SteadyTime now);
  // Whether a redirect for `state` was taken and its lifetime has not passed; the caller holds
  // mu_ and has dropped what expired.
  bool WasTaken(const std::string& state) const;
  // Remembers that the redirect of `state`, kept until `expires`, was taken; when as many taken
  // states are remembered as redirects may be kept, the one that expires first is forgotten. The
  // caller holds mu_.
  void RememberTaken(const std::string& state, SteadyTime expires);
  // Forgets that `state` was taken (its redirect is kept again); the caller holds mu_.
  void ForgetTaken(const std::string& state);
  // The redirect kept for `state` that has not expired, or end(); the caller holds mu_.
  std::unordered_map<std::string, Kept>::iterator FindLive(const std::string& state);
  // Removes `waiter` from both indexes and returns its slot; the caller holds mu_.
  std::shared_ptr<Slot> TakeWaiter(std::map<std::uint64_t, Waiter>::iterator waiter);
  // Hands the kept redirect for `state` to its oldest waiter, if both exist, and wakes it.
  void Deliver(const std::string& state);
  // Keeps a redirect again whose waiter went away.
  void Restore(const std::string& state, Kept kept);

  const PendingCodesOptions options_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Kept> kept_;  // guarded by mu_
  std::deque<Expiry> expiry_;                   // guarded by mu_, oldest first
  std::uint64_t next_seq_ = 0;                  // guarded by mu_
  // States whose redirect was taken, with the end of its lifetime, and the same by that end.
  std::unordered_map<std::string, SteadyTime> taken_;    // guarded by mu_
  std::multimap<SteadyTime, std::string> taken_expiry_;  // guarded by mu_
  std::map<std::uint64_t, Waiter> waiters_;              // guarded by mu_, by arrival
  std::multimap<std::string, std::uint64_t> by_state_;   // guarded by mu_, oldest first
  std::uint64_t next_waiter_ = 0;                        // guarded by mu_
  bool stopped_ = false;                                 // guarded by mu_
};

}  // namespace kestro::localcoord
