/*
 * Keeps entries in a hash map with an expiry time each, and drops the expired ones from a
 * background thread. Get does not look at the expiry; Sweep does, run by the thread after each
 * interval or directly by a caller. Readers share mu_, while writers and the sweep hold it
 * exclusively; wake_mu_ serves only the sweeper's wait.
 */
#include "cache/memory_store.h"

#include <optional>
#include <utility>

#include "cache/errors.h"

namespace kestro::cache {

MemoryStore::MemoryStore(MemoryStoreOptions options)
    : options_(std::move(options)),
      sweeper_([this](std::stop_token stop) { SweepLoop(std::move(stop)); }) {}

MemoryStore::~MemoryStore() {
  // The stop request also wakes the wait in SweepLoop, so the join does not last a whole sweep
  // interval.
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
}

// The locks below are held only for a map operation and never across a suspension point.

core::Task<core::Status> MemoryStore::Set(const core::Context& ctx, std::string_view key,
                                          std::string value, core::Duration ttl) {
  auto expires_at =
      options_.clock() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ttl);
  {
    std::unique_lock lock(mu_);
    entries_.insert_or_assign(std::string(key), Entry{std::move(value), expires_at});
  }
  co_return core::Ok();
}

core::Task<core::Result<std::string>> MemoryStore::Get(const core::Context& ctx,
                                                       std::string_view key) {
  std::optional<std::string> found;
  {
    std::shared_lock lock(mu_);
    // Copies the value under the lock, since a later Set or sweep may replace or free the entry.
    if (auto it = entries_.find(key); it != entries_.end()) found = it->second.value;
  }
  if (!found) co_return kErrKeyNotFound;
  co_return std::move(*found);
}

void MemoryStore::Sweep() {
  auto now = options_.clock();
  std::unique_lock lock(mu_);
  // The comparison is strict: an entry whose expiry equals now survives this sweep, so a lifetime
  // of zero needs the clock to move on first.
  std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires_at < now; });
}

std::size_t MemoryStore::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

void MemoryStore::SweepLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(wake_mu_);
      // Returns early only when stop is requested.
      if (wake_.wait_for(lock, stop, options_.sweep_interval, [] { return false; })) return;
    }
    // The predicate is constantly false and wait_for returns its value, so a stop that ends the
    // wait leaves the loop here, before another sweep.
    if (stop.stop_requested()) return;
    Sweep();
  }
}

}  // namespace kestro::cache
