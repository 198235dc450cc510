#include "cache/memory_store.h"

#include <utility>

#include "cache/errors.h"

namespace kestro::cache {

MemoryStore::MemoryStore(MemoryStoreOptions options)
    : options_(std::move(options)),
      sweeper_([this](std::stop_token stop) { SweepLoop(std::move(stop)); }) {}

MemoryStore::~MemoryStore() {
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
}

core::Status MemoryStore::Set(const core::Context& ctx, std::string_view key, std::string value,
                              core::Duration ttl) {
  auto expires_at =
      options_.clock() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(ttl);
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(std::string(key), Entry{std::move(value), expires_at});
  return core::Ok();
}

core::Result<std::string> MemoryStore::Get(const core::Context& ctx, std::string_view key) {
  std::shared_lock lock(mu_);
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return kErrKeyNotFound;
  return it->second.value;
}

void MemoryStore::Sweep() {
  auto now = options_.clock();
  std::unique_lock lock(mu_);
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
    if (stop.stop_requested()) return;
    Sweep();
  }
}

}  // namespace kestro::cache
