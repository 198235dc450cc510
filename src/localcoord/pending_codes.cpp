#include "localcoord/pending_codes.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

namespace kestro::localcoord {

// A waiter parks on a channel bound to its own loop; whoever answers it (Put, Stop) closes the
// channel from any thread, which resumes the waiter on that loop.
struct PendingCodes::Slot {
  explicit Slot(const boost::asio::any_io_executor& executor) : wake(executor, 0) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  std::optional<Kept> taken;  // guarded by PendingCodes::mu_; set when a redirect is handed over
};

PendingCodes::PendingCodes(PendingCodesOptions options) : options_(std::move(options)) {}

PendingCodes::~PendingCodes() { Stop(); }

PendingCodes::SteadyTime PendingCodes::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

void PendingCodes::DropExpired(SteadyTime now) {
  while (!expiry_.empty() && expiry_.front().at <= now) {
    const Expiry& e = expiry_.front();
    if (auto it = kept_.find(e.state); it != kept_.end() && it->second.seq == e.seq) {
      kept_.erase(it);
    }
    expiry_.pop_front();
  }
  while (!taken_expiry_.empty() && taken_expiry_.begin()->first <= now) {
    taken_.erase(taken_expiry_.begin()->second);
    taken_expiry_.erase(taken_expiry_.begin());
  }
  // Taken and re-kept redirects leave stale expiry records behind; rebuild once they dominate.
  if (expiry_.size() > 2 * options_.max_pending + 16) {
    expiry_.clear();
    for (const auto& [state, kept] : kept_) {
      expiry_.push_back({kept.expires, state, kept.seq});
    }
    std::sort(expiry_.begin(), expiry_.end(),
              [](const Expiry& a, const Expiry& b) { return a.at < b.at; });
  }
}

std::unordered_map<std::string, PendingCodes::Kept>::iterator PendingCodes::FindLive(
    const std::string& state) {
  SteadyTime now = Now();
  DropExpired(now);
  auto it = kept_.find(state);
  // A redirect put back after a failed hand-over can sit behind younger expiry records.
  if (it != kept_.end() && it->second.expires <= now) {
    kept_.erase(it);
    return kept_.end();
  }
  return it;
}

bool PendingCodes::WasTaken(const std::string& state) const { return taken_.contains(state); }

void PendingCodes::RememberTaken(const std::string& state, SteadyTime expires) {
  ForgetTaken(state);
  if (taken_.size() >= options_.max_pending && !taken_expiry_.empty()) {
    taken_.erase(taken_expiry_.begin()->second);
    taken_expiry_.erase(taken_expiry_.begin());
  }
  taken_.emplace(state, expires);
  taken_expiry_.emplace(expires, state);
}

void PendingCodes::ForgetTaken(const std::string& state) {
  auto it = taken_.find(state);
  if (it == taken_.end()) return;
  auto [first, last] = taken_expiry_.equal_range(it->second);
  for (auto e = first; e != last; ++e) {
    if (e->second == state) {
      taken_expiry_.erase(e);
      break;
    }
  }
  taken_.erase(it);
}

std::shared_ptr<PendingCodes::Slot> PendingCodes::TakeWaiter(
    std::map<std::uint64_t, Waiter>::iterator waiter) {
  auto [first, last] = by_state_.equal_range(waiter->second.state);
  for (auto it = first; it != last; ++it) {
    if (it->second == waiter->first) {
      by_state_.erase(it);
      break;
    }
  }
  std::shared_ptr<Slot> slot = std::move(waiter->second.slot);
  waiters_.erase(waiter);
  return slot;
}

core::Status PendingCodes::Put(std::string state, Redirect redirect) {
  {
    std::lock_guard lock(mu_);
    // FindLive drops what expired first, taken states included.
    if (FindLive(state) != kept_.end() || WasTaken(state)) return kErrAlreadyRedirected;
    if (kept_.size() >= options_.max_pending) return kErrTooManyPending;
    std::uint64_t seq = next_seq_++;
    SteadyTime expires = Now() + options_.lifetime;
    kept_.emplace(state, Kept{std::move(redirect), expires, seq});
    expiry_.push_back({expires, state, seq});
  }
  Deliver(state);
  return core::Ok();
}

void PendingCodes::Deliver(const std::string& state) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto kept = FindLive(state);
    if (kept == kept_.end()) return;
    // The oldest waiter of the state: equal keys keep their insertion order.
    auto listening = by_state_.lower_bound(state);
    if (listening == by_state_.end() || listening->first != state) return;
    slot = TakeWaiter(waiters_.find(listening->second));
    RememberTaken(state, kept->second.expires);
    slot->taken = std::move(kept->second);
    kept_.erase(kept);
  }
  slot->wake.close();
}

void PendingCodes::Restore(const std::string& state, Kept kept) {
  {
    std::lock_guard lock(mu_);
    // Taken states are refused by Put, so nothing can have replaced it; a genuine code that was
    // counted once is kept again even when forged states fill the box meanwhile.
    if (stopped_ || kept_.contains(state)) return;
    ForgetTaken(state);
    kept.seq = next_seq_++;
    expiry_.push_back({kept.expires, state, kept.seq});
    kept_.emplace(state, std::move(kept));
  }
  Deliver(state);
}

core::Task<std::optional<Redirect>> PendingCodes::Wait(const core::Context& ctx,
                                                       std::string state) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto slot = std::make_shared<Slot>(co_await boost::asio::this_coro::executor);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (stopped_ && FindLive(state) == kept_.end()) co_return std::nullopt;
    id = next_waiter_++;
    waiters_.emplace(id, Waiter{state, slot});
    by_state_.emplace(state, id);
  }
  // A redirect that came first goes to the oldest waiter of its state, through the same path as
  // a later Put.
  Deliver(state);
  bool waiting = true;
  {
    std::lock_guard lock(mu_);
    // Once stopped, nothing but a redirect kept already answers a waiter.
    if (stopped_) {
      if (auto mine = waiters_.find(id); mine != waiters_.end()) {
        TakeWaiter(mine);
        waiting = false;
      }
    }
  }
  if (waiting) {
    // Withdraws the waiter that nobody answered, on every way out: its time is up, its caller
    // went away, or its frame is destroyed with its loop (nothing may close a channel whose loop
    // is gone).
    struct Withdraw {
      PendingCodes* box;
      std::uint64_t id;
      ~Withdraw() {
        std::lock_guard lock(box->mu_);
        if (auto mine = box->waiters_.find(id); mine != box->waiters_.end()) box->TakeWaiter(mine);
      }
    };
    Withdraw withdraw{this, id};
    const core::Context until = ctx.WithTimeout(options_.finish_timeout);
    co_await (slot->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
              core::WaitDone(until));
  }
  // Answered or withdrawn: the slot holds what it was handed, if anything.
  std::optional<Kept> taken;
  {
    std::lock_guard lock(mu_);
    taken = std::move(slot->taken);
  }
  if (!taken) co_return std::nullopt;
  if (ctx.Done()) {
    // Handed over just as the caller went away: keep it for the next poll.
    Restore(state, std::move(*taken));
    co_return std::nullopt;
  }
  co_return std::move(taken->redirect);
}

void PendingCodes::Stop() {
  std::vector<std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [id, waiter] : waiters_) waiting.push_back(std::move(waiter.slot));
    waiters_.clear();
    by_state_.clear();
  }
  for (const auto& slot : waiting) slot->wake.close();
}

std::size_t PendingCodes::PendingCount() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

std::size_t PendingCodes::WaiterCount() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace kestro::localcoord
