#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "binding/caller_identity.h"
#include "cache/cache.h"
#include "core/context.h"
#include "core/log.h"
#include "core/result.h"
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
  // Development flag and telemetry for the workers built per call.
  ClientOptions client;
};

// One director's workers: the static workers of the configuration file and the stored workers
// of the caller's tenant, with the caller's tool registry and tool-to-worker map derived from
// them. Safe for concurrent use: the static lists are read-only after construction.
class Manager {
 public:
  // Use NewManager, which also builds the static tool registry.
  Manager(ManagerOptions options, std::shared_ptr<const tool::Registry> static_registry);

  const std::string& DirectorID() const { return director_id_; }
  const std::vector<std::shared_ptr<Worker>>& StaticWorkers() const { return static_workers_; }
  const std::shared_ptr<const tool::Registry>& StaticToolRegistry() const {
    return static_registry_;
  }

  // Every worker configuration the caller can use: static workers first, then the tenant's
  // stored workers. With `use_cache` a cached list is taken when there is one; a list read from
  // the store is always written back to the cache.
  core::Result<std::vector<ConfigBinding>> WorkerConfigBindings(
      const core::Context& ctx, const binding::CallerIdentity& caller, bool use_cache);
  // The enabled workers the caller can use, built afresh (in parallel) when there is a store;
  // workers that fail to build are logged and left out. The order is not fixed.
  core::Result<std::vector<std::shared_ptr<Worker>>> Workers(const core::Context& ctx,
                                                             const binding::CallerIdentity& caller);
  // The workers offering each tool; any invalid definition fails the whole map. A caller whose
  // tenant has no stored workers gets the static map built once with the manager.
  core::Result<std::shared_ptr<const ToolWorkerMap>> WorkerToolMap(
      const core::Context& ctx, const binding::CallerIdentity& caller);
  // Every definition of the caller's workers.
  core::Result<std::vector<tool::Definition>> GetToolDefinitions(
      const core::Context& ctx, const binding::CallerIdentity& caller);
  // The caller's tool registry: the static registry when the tenant has no stored workers,
  // else from the cache when it holds one.
  core::Result<std::shared_ptr<const tool::Registry>> Registry(
      const core::Context& ctx, const binding::CallerIdentity& caller);

  // Stores a worker for the caller's tenant; an id taken by a static worker is refused.
  core::Result<ConfigBinding> Upsert(const core::Context& ctx, const WorkerConfig& config,
                                     const binding::CallerIdentity& caller);
  // A static worker by id (static binding), else the tenant's stored worker.
  core::Result<ConfigBinding> GetWorker(const core::Context& ctx, std::string_view worker_id,
                                        const binding::CallerIdentity& caller);
  // Stored workers only: a static worker's id is storage::kErrKeyNotFound.
  core::Status DeleteWorker(const core::Context& ctx, std::string_view worker_id,
                            const binding::CallerIdentity& caller);
  // The number of the tenant's stored workers; static workers do not count.
  core::Result<std::int64_t> WorkerCount(const core::Context& ctx,
                                         const binding::CallerIdentity& caller);

 private:
  // The static worker with that id, or null.
  std::shared_ptr<Worker> FindStatic(std::string_view worker_id) const;
  // True when every configuration is one of the static workers.
  static bool OnlyStatic(const std::vector<ConfigBinding>& configs);
  std::vector<std::shared_ptr<Worker>> BuildAll(const core::Context& ctx,
                                                const std::vector<ConfigBinding>& configs) const;

  std::string director_id_;
  std::vector<std::shared_ptr<Worker>> static_workers_;
  std::shared_ptr<const tool::Registry> static_registry_;
  std::shared_ptr<const ToolWorkerMap> static_tool_map_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<const cache::Cache> cache_;
  ClientOptions client_options_;
  core::Logger logger_;
};

// Builds the manager and its static tool registry; an invalid definition of a static worker
// fails it.
core::Result<std::unique_ptr<Manager>> NewManager(ManagerOptions options);

}  // namespace kestro::workers
