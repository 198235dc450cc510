/*
 * Builds the engine's cache from settings in three steps: the configuration section becomes a list
 * of providers, the list must hold exactly one, and that one decides which store is made. The
 * finished store is shared by all five typed views, which differ in the lifetime each gives its
 * entries.
 */
#include "cache/cache.h"

#include <utility>

#include "cache/errors.h"
#include "cache/redis_store.h"
#include "redis/store.h"

namespace kestro::cache {

// The views copy store_ rather than the parameter, which has been moved from by then; this relies
// on store_ being declared before them in the class.
Cache::Cache(std::shared_ptr<Store> store, std::string kind, const Lifetimes& lifetimes,
             std::shared_ptr<const WorkerEntryCodec> worker_codec)
    : store_(std::move(store)),
      kind_(std::move(kind)),
      api_keys_(store_, lifetimes.api_key_ttl),
      workers_(store_, lifetimes.worker_ttl, std::move(worker_codec)),
      tool_registries_(store_, lifetimes.tool_registry_ttl),
      mcp_sessions_(store_, lifetimes.mcp_session_ttl),
      pending_oauth_(store_, lifetimes.pending_oauth_ttl) {}

core::Result<std::unique_ptr<Cache>> NewCacheFromProviders(
    const Lifetimes& lifetimes, const std::vector<ProviderConfig>& providers, Dependencies deps) {
  if (providers.empty()) return kErrNoCacheConfig;
  if (providers.size() > 1) return kErrMultipleCacheConfigs;

  if (const auto* r = std::get_if<RedisOptions>(&providers.front())) {
    redis::StoreOptions so;
    so.client.addr = r->addr;
    so.client.password = r->password;
    so.client.db = r->db;
    so.read_timeout = r->read_timeout;
    so.write_timeout = r->write_timeout;
    auto store = std::make_shared<RedisStore>(std::make_shared<redis::Store>(std::move(so)));
    return std::make_unique<Cache>(std::move(store), "redis", lifetimes,
                                   std::move(deps.worker_codec));
  }
  auto store = std::make_shared<MemoryStore>(std::move(deps.memory));
  return std::make_unique<Cache>(std::move(store), "memory", lifetimes,
                                 std::move(deps.worker_codec));
}

core::Result<std::unique_ptr<Cache>> NewCache(const std::optional<Options>& section,
                                              Dependencies deps) {
  if (!section) return kErrNoCacheConfig;
  std::vector<ProviderConfig> providers;
  // Takes at most one provider, so kErrMultipleCacheConfigs cannot come from this path; an empty
  // list is left for the callee to refuse.
  if (section->redis) {
    providers.emplace_back(*section->redis);
  } else if (section->in_memory) {
    providers.emplace_back(InMemoryOptions{});
  }
  // The section itself passes as the lifetimes, since Options and Lifetimes name the same type.
  return NewCacheFromProviders(*section, providers, std::move(deps));
}

}  // namespace kestro::cache
