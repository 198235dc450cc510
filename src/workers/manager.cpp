#include "workers/manager.h"

#include <boost/json.hpp>
#include <mutex>
#include <thread>
#include <utility>

#include "binding/binding.h"
#include "storage/db.h"
#include "workers/cache_codec.h"

namespace kestro::workers {

namespace json = boost::json;

namespace {

// The cache keeps one entry per tenant, keyed from the caller's identity.
cache::IdentityRecord IdentityOf(const binding::CallerIdentity& caller) {
  return cache::IdentityRecord{caller.CustomerID, caller.TenantID, caller.ProjectID,
                               caller.AccountID, caller.UserID};
}

core::Logger ManagerLogger(const ClientOptions& options) {
  const core::Logger base = options.telemetry ? options.telemetry->Logger() : core::DefaultLogger();
  return base.With({{"component", "workers.Manager"}});
}

}  // namespace

Manager::Manager(ManagerOptions options, std::shared_ptr<const tool::Registry> static_registry)
    : director_id_(std::move(options.director_id)),
      static_workers_(std::move(options.static_workers)),
      static_registry_(std::move(static_registry)),
      // NewManager has validated the static definitions already.
      static_tool_map_(std::make_shared<const ToolWorkerMap>(
          ToToolWorkerMap(BuildWorkerToToolMap(static_workers_).value()))),
      store_(std::move(options.store)),
      cache_(std::move(options.cache)),
      client_options_(std::move(options.client)),
      logger_(ManagerLogger(client_options_)) {}

core::Result<std::unique_ptr<Manager>> NewManager(ManagerOptions options) {
  KESTRO_ASSIGN_OR_RETURN(WorkerToolList tools, BuildWorkerToToolMap(options.static_workers));
  auto registry = std::make_shared<const tool::Registry>(tool::NewRegistry(AllDefinitions(tools)));
  return std::make_unique<Manager>(std::move(options), std::move(registry));
}

bool Manager::OnlyStatic(const std::vector<ConfigBinding>& configs) {
  for (const auto& c : configs) {
    if (c.Binding.Type() != binding::BindingType::kStatic) return false;
  }
  return true;
}

std::shared_ptr<Worker> Manager::FindStatic(std::string_view worker_id) const {
  for (const auto& w : static_workers_) {
    if (w->WorkerID() == worker_id) return w;
  }
  return nullptr;
}

core::Result<std::vector<ConfigBinding>> Manager::WorkerConfigBindings(
    const core::Context& ctx, const binding::CallerIdentity& caller, bool use_cache) {
  if (cache_ && use_cache) {
    // Anything unreadable in the cached list counts as a miss.
    if (auto cached = cache_->Workers().Get(ctx, IdentityOf(caller)); cached.ok()) {
      std::vector<ConfigBinding> list;
      bool readable = true;
      for (const json::value& entry : *cached) {
        auto config = FromEntryJSON(entry);
        if (!config.ok()) {
          readable = false;
          break;
        }
        list.push_back(std::move(config).value());
      }
      if (readable) return list;
    }
  }

  std::vector<ConfigBinding> list;
  list.reserve(static_workers_.size());
  for (const auto& w : static_workers_) {
    list.push_back(ConfigBinding{w->Config(), binding::StaticBinding()});
  }
  if (!store_) return list;

  KESTRO_ASSIGN_OR_RETURN(std::vector<ConfigBinding> stored,
                          store_->GetWorkersByTenantID(ctx, caller));
  for (auto& c : stored) list.push_back(std::move(c));

  if (cache_) {
    json::array entries;
    entries.reserve(list.size());
    for (const auto& c : list) entries.push_back(ToEntryJSON(c));
    if (auto status = cache_->Workers().Set(ctx, IdentityOf(caller), entries); !status.ok()) {
      logger_.Error("Failed to set worker configs in cache", {{"error", status.error()}});
    }
  }
  return list;
}

std::vector<std::shared_ptr<Worker>> Manager::BuildAll(
    const core::Context& ctx, const std::vector<ConfigBinding>& configs) const {
  std::mutex mu;
  std::vector<std::shared_ptr<Worker>> built;  // guarded by mu
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(configs.size());
    for (const ConfigBinding& c : configs) {
      if (!c.Config.Enabled) continue;
      // Static workers were built (and asked for their tools) when the engine started.
      if (c.Binding.Type() == binding::BindingType::kStatic) {
        if (auto w = FindStatic(c.Config.ID)) {
          std::lock_guard lock(mu);
          built.push_back(std::move(w));
          continue;
        }
      }
      tasks.emplace_back([&, config = &c.Config] {
        auto worker = NewWorker(ctx, *config, client_options_);
        if (!worker.ok()) {
          logger_.Error("Failed to create new worker",
                        {{"workerID", config->ID}, {"error", worker.error()}});
          return;
        }
        std::lock_guard lock(mu);
        built.push_back(std::move(worker).value());
      });
    }
  }  // the tasks are joined here
  return built;
}

core::Result<std::vector<std::shared_ptr<Worker>>> Manager::Workers(
    const core::Context& ctx, const binding::CallerIdentity& caller) {
  if (!store_) return static_workers_;
  KESTRO_ASSIGN_OR_RETURN(std::vector<ConfigBinding> configs,
                          WorkerConfigBindings(ctx, caller, /*use_cache=*/true));
  return BuildAll(ctx, configs);
}

core::Result<std::shared_ptr<const ToolWorkerMap>> Manager::WorkerToolMap(
    const core::Context& ctx, const binding::CallerIdentity& caller) {
  if (!store_) return static_tool_map_;
  KESTRO_ASSIGN_OR_RETURN(std::vector<ConfigBinding> configs,
                          WorkerConfigBindings(ctx, caller, /*use_cache=*/true));
  if (OnlyStatic(configs)) return static_tool_map_;
  KESTRO_ASSIGN_OR_RETURN(WorkerToolList tools, BuildWorkerToToolMap(BuildAll(ctx, configs)));
  return std::make_shared<const ToolWorkerMap>(ToToolWorkerMap(tools));
}

core::Result<std::vector<tool::Definition>> Manager::GetToolDefinitions(
    const core::Context& ctx, const binding::CallerIdentity& caller) {
  KESTRO_ASSIGN_OR_RETURN(auto workers, Workers(ctx, caller));
  KESTRO_ASSIGN_OR_RETURN(WorkerToolList tools, BuildWorkerToToolMap(workers));
  return AllDefinitions(tools);
}

core::Result<std::shared_ptr<const tool::Registry>> Manager::Registry(
    const core::Context& ctx, const binding::CallerIdentity& caller) {
  // Without a store every caller sees the static workers, whose registry is already built.
  if (!store_) return static_registry_;
  // So does a tenant without stored workers (the worker list is cached, so this costs no store
  // read within its lifetime).
  if (auto configs = WorkerConfigBindings(ctx, caller, /*use_cache=*/true);
      configs.ok() && OnlyStatic(*configs)) {
    return static_registry_;
  }

  if (cache_) {
    if (auto cached = cache_->ToolRegistries().Get(ctx, IdentityOf(caller)); cached.ok()) {
      if (auto defs = tool::DecodeDefinitions(*cached); defs.ok()) {
        return std::make_shared<const tool::Registry>(tool::NewRegistry(std::move(defs).value()));
      }
    }
  }

  KESTRO_ASSIGN_OR_RETURN(std::vector<tool::Definition> defs, GetToolDefinitions(ctx, caller));
  if (cache_) {
    json::array list;
    list.reserve(defs.size());
    for (const auto& d : defs) list.push_back(json::value_from(d));
    if (auto status = cache_->ToolRegistries().Set(ctx, IdentityOf(caller), list); !status.ok()) {
      logger_.Error("Failed to set tool registry in cache", {{"error", status.error()}});
    }
  }
  return std::make_shared<const tool::Registry>(tool::NewRegistry(std::move(defs)));
}

core::Result<ConfigBinding> Manager::Upsert(const core::Context& ctx, const WorkerConfig& config,
                                            const binding::CallerIdentity& caller) {
  if (FindStatic(config.ID) != nullptr) {
    return core::Error("cannot create worker with ID " + config.ID +
                       " because it already exists as a static worker");
  }
  if (!store_) return core::Error("no worker store configured");
  return store_->Upsert(ctx, director_id_, config, caller);
}

core::Result<ConfigBinding> Manager::GetWorker(const core::Context& ctx, std::string_view worker_id,
                                               const binding::CallerIdentity& caller) {
  if (auto w = FindStatic(worker_id)) {
    return ConfigBinding{w->Config(), binding::StaticBinding()};
  }
  if (!store_) return core::Error::WithDetail(storage::kErrKeyNotFound, worker_id);
  return store_->GetWorkerByID(ctx, worker_id, caller);
}

core::Status Manager::DeleteWorker(const core::Context& ctx, std::string_view worker_id,
                                   const binding::CallerIdentity& caller) {
  if (!store_) return core::Error::WithDetail(storage::kErrKeyNotFound, worker_id);
  return store_->DeleteWorker(ctx, worker_id, caller);
}

core::Result<std::int64_t> Manager::WorkerCount(const core::Context& ctx,
                                                const binding::CallerIdentity& caller) {
  if (!store_) return std::int64_t{0};
  return store_->WorkerCount(ctx, caller);
}

}  // namespace kestro::workers
