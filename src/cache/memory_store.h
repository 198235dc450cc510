#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "cache/store.h"

namespace kestro::cache {

// Settings of a MemoryStore; tests inject a clock and a short interval.
struct MemoryStoreOptions {
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  // How often the sweeper removes expired entries.
  core::Duration sweep_interval = std::chrono::seconds(1);
};

// The in-process store. Reads return an entry until the sweeper has removed it, so an entry lives
// its lifetime plus up to one sweep interval; a lifetime of zero makes the next sweep remove it.
class MemoryStore : public Store {
 public:
  explicit MemoryStore(MemoryStoreOptions options = {});
  ~MemoryStore() override;
  MemoryStore(const MemoryStore&) = delete;
  MemoryStore& operator=(const MemoryStore&) = delete;

  // Both answer at once, without suspending or leaving the awaiting coroutine's thread.
  core::Task<core::Status> Set(const core::Context& ctx, std::string_view key, std::string value,
                               core::Duration ttl) override;
  core::Task<core::Result<std::string>> Get(const core::Context& ctx,
                                            std::string_view key) override;

  // Removes every entry whose expiry lies in the past; what the sweeper runs on each tick.
  void Sweep();
  std::size_t Size() const;

 private:
  struct Entry {
    std::string value;
    std::chrono::steady_clock::time_point expires_at;
  };
  // Lets reads look keys up by view, without building a string per read.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };

  void SweepLoop(std::stop_token stop);

  MemoryStoreOptions options_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;  // guarded by mu_

  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  std::jthread sweeper_;  // last: stopped and joined before the maps go away
};

}  // namespace kestro::cache
