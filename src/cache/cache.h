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
#include "core/duration.h"
#include "core/result.h"

namespace kestro::cache {

// The Redis connection of the `cache` section.
struct RedisOptions {
  std::string addr = "localhost:6379";
  std::string password;
  int db = 0;
  core::Duration read_timeout = std::chrono::seconds(10);
  core::Duration write_timeout = std::chrono::seconds(10);
};

// The `in_memory` provider; it has no settings.
struct InMemoryOptions {};

// The lifetimes of the five kinds of entries.
struct Lifetimes {
  core::Duration api_key_ttl = std::chrono::seconds(10);
  core::Duration worker_ttl = std::chrono::seconds(10);
  core::Duration tool_registry_ttl = std::chrono::seconds(10);
  core::Duration mcp_session_ttl = std::chrono::hours(4);
  core::Duration pending_oauth_ttl = std::chrono::minutes(10);
};

// The `cache` section with its defaults (an empty section gives exactly these).
struct Options {
  Lifetimes lifetimes;
  std::optional<RedisOptions> redis;
  std::optional<InMemoryOptions> in_memory = InMemoryOptions{};
};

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
