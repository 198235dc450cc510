#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "binding/caller_identity.h"
#include "cache/cache.h"
#include "core/context.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "tool/definition.h"
#include "tool/registry.h"
#include "workers/client.h"
#include "workers/store.h"
#include "workers/tool_map.h"
#include "workers/worker.h"
#include "workers/worker_config.h"

namespace kestro::workers {

// What a worker manager is built from.
struct ManagerOptions {
  // The owning director's id, written with every stored worker.
  std::string director_id;
  // The director's static workers, already built (each has fetched its tools).
  std::vector<std::shared_ptr<Worker>> static_workers;
  // The tenants' stored workers; none leaves every caller with the static workers.
  std::shared_ptr<Store> store;
  // Worker lists and tool registries per tenant; none fetches them on every call.
  std::shared_ptr<const cache::Cache> cache;
  // Development flag and telemetry for the workers built per call. Its egress policy (the
  // store's when it names none) applies to the tenants' workers only.
  ClientOptions client;
  // The time that ages the static workers' tool lists (tests move it by hand).
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
};

// One director's workers: the static workers of the configuration file and the stored workers
// of the caller's tenant, with the caller's tool registry and tool-to-worker map derived from
// them. The operations are coroutines on the caller's I/O loop; store calls run on the blocking
// pool. Safe for concurrent use: the static workers are replaced as a whole when their tool
// lists are fetched again.
class Manager {
 public:
  // Use NewManager, which also builds the static tool registry.
  Manager(ManagerOptions options, std::shared_ptr<const tool::Registry> static_registry);

  const std::string& DirectorID() const { return director_id_; }
  // The static workers and their registry as they stand now.
  std::vector<std::shared_ptr<Worker>> StaticWorkers() const { return Static()->workers; }
  std::shared_ptr<const tool::Registry> StaticToolRegistry() const {
    return Static()->snapshot->registry;
  }

  // The caller's tools for one tool call: the registry and the tool-to-worker map, from one read
  // of the caller's worker list (the cache's entry when it holds one). A caller whose tenant has
  // no stored workers gets the static snapshot built once with the manager, without building
  // anything; otherwise the enabled stored workers are built (in parallel) and both halves come
  // from them. Any invalid definition fails the whole snapshot.
  core::Task<core::Result<std::shared_ptr<const ToolSnapshot>>> Resolve(
      const core::Context& ctx, const binding::CallerIdentity& caller) const;

  // Every worker configuration the caller can use: static workers first, then the tenant's
  // stored workers. With `use_cache` a cached list is taken when there is one; a list read from
  // the store is always written back to the cache.
  core::Task<core::Result<std::vector<ConfigBinding>>> WorkerConfigBindings(
      const core::Context& ctx, const binding::CallerIdentity& caller, bool use_cache) const;
  // The enabled workers the caller can use, built afresh (in parallel) when there is a store;
  // workers that fail to build are logged and left out. In configuration order.
  core::Task<core::Result<std::vector<std::shared_ptr<Worker>>>> Workers(
      const core::Context& ctx, const binding::CallerIdentity& caller) const;
  // Every definition of the caller's workers.
  core::Task<core::Result<std::vector<tool::Definition>>> GetToolDefinitions(
      const core::Context& ctx, const binding::CallerIdentity& caller) const;
  // The caller's tool registry for listings: the cached registry while the cache holds one (no
  // store or worker is read then), else the static registry when the tenant has no stored
  // workers, else built from the workers; either is cached. A registry that has expired first
  // has the static workers asked for their tools again when their lists are older than a
  // registry's lifetime: at most one round trip per static worker and lifetime.
  core::Task<core::Result<std::shared_ptr<const tool::Registry>>> Registry(
      const core::Context& ctx, const binding::CallerIdentity& caller) const;

  // Rewrites the caller's worker-list and tool-registry cache entries from the store and freshly
  // built workers, so that the next call on any instance sharing the cache sees a change at once.
  // Failures are logged and leave the entry concerned as it was; nothing without a cache.
  core::Task<void> RefreshCaches(const core::Context& ctx,
                                 const binding::CallerIdentity& caller) const;

  // Stores a worker for the caller's tenant; an id taken by a static worker is refused.
  core::Task<core::Result<ConfigBinding>> Upsert(const core::Context& ctx,
                                                 const WorkerConfig& config,
                                                 const binding::CallerIdentity& caller) const;
  // A static worker by id (static binding), else the tenant's stored worker.
  core::Task<core::Result<ConfigBinding>> GetWorker(const core::Context& ctx,
                                                    std::string_view worker_id,
                                                    const binding::CallerIdentity& caller) const;
  // Stored workers only: a static worker's id is storage::kErrKeyNotFound.
  core::Task<core::Status> DeleteWorker(const core::Context& ctx, std::string_view worker_id,
                                        const binding::CallerIdentity& caller) const;
  // The number of the tenant's stored workers; static workers do not count.
  core::Task<core::Result<std::int64_t>> WorkerCount(const core::Context& ctx,
                                                     const binding::CallerIdentity& caller) const;

 private:
  // The static workers with what they listed.
  struct StaticState {
    std::vector<std::shared_ptr<Worker>> workers;
    std::shared_ptr<const ToolSnapshot> snapshot;
    std::chrono::steady_clock::time_point fetched_at;
  };
  static std::shared_ptr<const StaticState> NewStaticState(
      std::vector<std::shared_ptr<Worker>> workers, const WorkerToolList& tools,
      std::shared_ptr<const tool::Registry> registry,
      std::chrono::steady_clock::time_point fetched_at);
  std::shared_ptr<const StaticState> Static() const;
  // Asks the static workers for their tools again when their lists are older than a registry's
  // lifetime (only with a cache). One caller does it; the others go on with the lists held. A
  // worker that cannot be reached, or lists an invalid definition, keeps what it listed before.
  core::Task<void> RefreshStaleStatic(const core::Context& ctx) const;
  // The registry of a cached registry entry's text for the tenant; null when the text does not
  // decode (a miss). Remembered by that text, as the worker lists are.
  std::shared_ptr<const tool::Registry> OpenCachedRegistry(const std::string& tenant_id,
                                                           std::string text) const;
  // Writes the caller's registry entry and remembers `registry` by its text.
  core::Task<void> CacheRegistry(const core::Context& ctx, const binding::CallerIdentity& caller,
                                 std::string text,
                                 const std::shared_ptr<const tool::Registry>& registry) const;

  // The static worker with that id, or null.
  std::shared_ptr<Worker> FindStatic(std::string_view worker_id) const;
  // True when every configuration is one of the static workers.
  static bool OnlyStatic(const std::vector<ConfigBinding>& configs);
  // The enabled workers of `configs` in their order: static ones as built at start, the others
  // built now, concurrently on the caller's loop. Failures are logged and left out.
  core::Task<std::vector<std::shared_ptr<Worker>>> BuildAll(
      const core::Context& ctx, const std::vector<ConfigBinding>& configs) const;
  // A worker built now from each of `configs`, concurrently; null where one fails (logged).
  // `tenant[i]` tells whether configs[i] is a tenant's (its address is checked).
  core::Task<std::vector<std::shared_ptr<Worker>>> BuildEach(const core::Context& ctx,
                                                             std::vector<WorkerConfig> configs,
                                                             std::vector<bool> tenant) const;
  // One worker built from its configuration, or null (logged) when it cannot be.
  core::Task<std::shared_ptr<Worker>> BuildOne(const core::Context& ctx, WorkerConfig config,
                                               bool tenant) const;

  using ConfigList = std::shared_ptr<const std::vector<ConfigBinding>>;
  // WorkerConfigBindings without the copy: a list opened from the cache before is shared.
  core::Task<core::Result<ConfigList>> Configs(const core::Context& ctx,
                                               const binding::CallerIdentity& caller,
                                               bool use_cache) const;
  // The list opened from `sealed`, the cached entry's text, for the tenant; null when the
  // entry does not open (a miss). Remembers it by that text.
  ConfigList OpenCached(const std::string& tenant_id, std::string sealed) const;

  // The list last opened from each tenant's cached entry, with the entry's text: every tool call
  // reads that entry, and an unchanged text need not be decoded again (a rewritten entry is
  // sealed afresh, so its text differs). Bounded; process memory only.
  struct OpenedList {
    std::string sealed;
    ConfigList configs;
  };
  static constexpr std::size_t kMaxOpenedLists = 1024;
  mutable std::mutex opened_mu_;
  // By tenant id; guarded by opened_mu_.
  mutable std::unordered_map<std::string, OpenedList> opened_;
  // The registry last opened from (or written to) each tenant's registry entry; by tenant id,
  // guarded by opened_mu_, bounded like opened_.
  struct OpenedRegistry {
    std::string text;
    std::shared_ptr<const tool::Registry> registry;
  };
  mutable std::unordered_map<std::string, OpenedRegistry> opened_registries_;

  std::string director_id_;
  std::function<std::chrono::steady_clock::time_point()> clock_;
  mutable std::mutex static_mu_;
  mutable std::shared_ptr<const StaticState> static_;  // guarded by static_mu_
  mutable bool static_refreshing_ = false;             // guarded by static_mu_
  std::shared_ptr<Store> store_;
  std::shared_ptr<const cache::Cache> cache_;
  ClientOptions client_options_;         // for the tenants' workers: with the egress policy
  ClientOptions static_client_options_;  // for the configuration file's: without
  core::Logger logger_;
};

// Builds the manager and its static tool registry; an invalid definition of a static worker
// fails it.
core::Result<std::unique_ptr<Manager>> NewManager(ManagerOptions options);

}  // namespace kestro::workers
