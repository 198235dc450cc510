#pragma once

// Test helpers of the cache, shared by the tests of the layers above it.

#include <atomic>
#include <string>
#include <string_view>

#include "cache/memory_store.h"
#include "cache/store.h"

namespace kestro::cache::testing {

// Counts every read of the cache on its way to an in-memory store.
class CountingCacheStore final : public Store {
 public:
  core::Task<core::Status> Set(const core::Context& ctx, std::string_view key, std::string value,
                               core::Duration ttl) override {
    return inner_.Set(ctx, key, std::move(value), ttl);
  }
  core::Task<core::Result<std::string>> Get(const core::Context& ctx,
                                            std::string_view key) override {
    ++gets_;
    return inner_.Get(ctx, key);
  }
  int Gets() const { return gets_.load(); }

 private:
  MemoryStore inner_;
  std::atomic<int> gets_{0};
};

}  // namespace kestro::cache::testing
