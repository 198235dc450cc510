#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cache/memory_store.h"
#include "cache/store.h"
#include "cache/views.h"
#include "config/config.h"
#include "core/duration.h"
#include "core/result.h"

namespace kestro::cache {

// The cache reads its settings straight from the `cache` section of the configuration file.
using RedisOptions = config::RedisCacheConfig;
using InMemoryOptions = config::InMemoryCacheConfig;
// The section with its defaults (an empty section gives exactly these).
using Options = config::CacheConfig;
// The lifetimes of the five kinds of entries are the section's `*_ttl` settings.
using Lifetimes = config::CacheConfig;

// One provider handed to the constructor directly.
using ProviderConfig = std::variant<RedisOptions, InMemoryOptions>;

// What the cache needs besides its settings.
struct Dependencies {
  // Encrypts worker secrets before caching and decrypts them after reading; none keeps the
  // entries as given.
  std::shared_ptr<const WorkerEntryCodec> worker_codec;
  // Clock and sweep interval of the memory store (tests).
  MemoryStoreOptions memory;
};

// The engine's one cache, in memory or in Redis, and its five typed views. Entries leave only by
// expiry or by being overwritten. A miss and a read error both count as a miss.
class Cache {
 public:
  Cache(std::shared_ptr<Store> store, std::string kind, const Lifetimes& lifetimes,
        std::shared_ptr<const WorkerEntryCodec> worker_codec);

  const APIKeyCache& APIKeys() const { return api_keys_; }
  const WorkerCache& Workers() const { return workers_; }
  const ToolRegistryCache& ToolRegistries() const { return tool_registries_; }
  const MCPSessionCache& MCPSessions() const { return mcp_sessions_; }
  const PendingOAuthRequestCache& PendingOAuthRequests() const { return pending_oauth_; }

  // "redis" or "memory".
  const std::string& Kind() const { return kind_; }
  const std::shared_ptr<Store>& store() const { return store_; }

 private:
  std::shared_ptr<Store> store_;
  std::string kind_;
  APIKeyCache api_keys_;
  WorkerCache workers_;
  ToolRegistryCache tool_registries_;
  MCPSessionCache mcp_sessions_;
  PendingOAuthRequestCache pending_oauth_;
};

// Builds the cache from the `cache` section; nullopt stands for a file without one. Redis wins
// when both providers are given; with neither it fails with kErrNoCacheConfig. Redis is not
// contacted here: an unreachable server shows as misses later.
core::Result<std::unique_ptr<Cache>> NewCache(const std::optional<Options>& section,
                                              Dependencies deps = {});

// Builds the cache from exactly one provider: none fails with kErrNoCacheConfig, more than one
// with kErrMultipleCacheConfigs.
core::Result<std::unique_ptr<Cache>> NewCacheFromProviders(
    const Lifetimes& lifetimes, const std::vector<ProviderConfig>& providers,
    Dependencies deps = {});

}  // namespace kestro::cache
