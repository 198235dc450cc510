#include "localcoord/pending_codes.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace kestro::localcoord {

PendingCodes::PendingCodes(PendingCodesOptions options)
    : options_(std::move(options)),
      timer_([this](std::stop_token stop) { TimerLoop(std::move(stop)); }) {}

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
  // Taken and replaced redirects leave stale expiry records behind; rebuild once they dominate.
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

PendingCodes::Answer PendingCodes::TakeWaiter(std::map<std::uint64_t, Waiter>::iterator waiter) {
  auto [first, last] = by_state_.equal_range(waiter->second.state);
  for (auto it = first; it != last; ++it) {
    if (it->second == waiter->first) {
      by_state_.erase(it);
      break;
    }
  }
  Answer answer = std::move(waiter->second.answer);
  waiters_.erase(waiter);
  return answer;
}

core::Status PendingCodes::Put(std::string state, Redirect redirect) {
  {
    std::lock_guard lock(mu_);
    SteadyTime now = Now();
    DropExpired(now);
    if (!kept_.contains(state) && kept_.size() >= options_.max_pending) {
      return kErrTooManyPending;
    }
    std::uint64_t seq = next_seq_++;
    SteadyTime expires = now + options_.lifetime;
    kept_[state] = Kept{std::move(redirect), expires, seq};
    expiry_.push_back({expires, state, seq});
  }
  Deliver(state);
  return core::Ok();
}

void PendingCodes::Deliver(const std::string& state) {
  for (;;) {
    Kept taken;
    Answer answer;
    {
      std::lock_guard lock(mu_);
      auto kept = FindLive(state);
      if (kept == kept_.end()) return;
      // The oldest waiter of the state: equal keys keep their insertion order.
      auto listening = by_state_.lower_bound(state);
      if (listening == by_state_.end() || listening->first != state) return;
      answer = TakeWaiter(waiters_.find(listening->second));
      taken = std::move(kept->second);
      kept_.erase(kept);
    }
    if (answer(taken.redirect)) return;
    // The waiter went away before it could take the code: keep it for the next poll, unless a
    // newer redirect arrived meanwhile.
    std::lock_guard lock(mu_);
    if (kept_.contains(state) || kept_.size() >= options_.max_pending) return;
    taken.seq = next_seq_++;
    expiry_.push_back({taken.expires, state, taken.seq});
    kept_.emplace(state, std::move(taken));
  }
}

void PendingCodes::Wait(std::string state, Answer answer) {
  std::unique_lock lock(mu_);
  if (FindLive(state) != kept_.end()) {
    // A waiter of our own takes the redirect through the same path as a later Put would.
    std::uint64_t id = next_waiter_++;
    waiters_.emplace(id, Waiter{state, std::chrono::steady_clock::now() + options_.finish_timeout,
                                std::move(answer)});
    by_state_.emplace(state, id);
    lock.unlock();
    Deliver(state);
    // Another poll may have taken the redirect first; once stopped, no timer answers this one.
    lock.lock();
    auto mine = waiters_.find(id);
    if (!stopped_ || mine == waiters_.end()) return;
    Answer unanswered = TakeWaiter(mine);
    lock.unlock();
    unanswered(std::nullopt);
    return;
  }
  if (stopped_) {
    lock.unlock();
    answer(std::nullopt);
    return;
  }
  std::uint64_t id = next_waiter_++;
  waiters_.emplace(id, Waiter{state, std::chrono::steady_clock::now() + options_.finish_timeout,
                              std::move(answer)});
  by_state_.emplace(std::move(state), id);
  bool first = waiters_.size() == 1;
  lock.unlock();
  // The timer only sleeps without a deadline when there was no waiter.
  if (first) cv_.notify_all();
}

void PendingCodes::TimerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (waiters_.empty()) {
      cv_.wait(lock, stop, [&] { return !waiters_.empty(); });
      continue;
    }
    SteadyTime deadline = waiters_.begin()->second.deadline;
    if (std::chrono::steady_clock::now() < deadline) {
      // Waiters added meanwhile time out later; one taken meanwhile just makes a spare wake-up.
      cv_.wait_until(lock, stop, deadline, [] { return false; });
      continue;
    }
    std::vector<Answer> due;
    SteadyTime now = std::chrono::steady_clock::now();
    while (!waiters_.empty() && waiters_.begin()->second.deadline <= now) {
      due.push_back(TakeWaiter(waiters_.begin()));
    }
    lock.unlock();
    for (auto& answer : due) answer(std::nullopt);
    lock.lock();
  }
}

void PendingCodes::Stop() {
  std::vector<Answer> pending;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (auto& [id, waiter] : waiters_) pending.push_back(std::move(waiter.answer));
    waiters_.clear();
    by_state_.clear();
  }
  timer_.request_stop();
  for (auto& answer : pending) answer(std::nullopt);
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
