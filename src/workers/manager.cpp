#include "workers/manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <exception>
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

// The snapshot of a list of built workers; any invalid definition fails it.
core::Result<std::shared_ptr<const ToolSnapshot>> SnapshotOf(
    const std::vector<std::shared_ptr<Worker>>& workers) {
  KESTRO_ASSIGN_OR_RETURN(WorkerToolList tools, BuildWorkerToToolMap(workers));
  return std::make_shared<const ToolSnapshot>(
      ToolSnapshot{std::make_shared<const tool::Registry>(tool::NewRegistry(AllDefinitions(tools))),
                   std::make_shared<const ToolWorkerMap>(ToToolWorkerMap(tools))});
}

}  // namespace

Manager::Manager(ManagerOptions options, std::shared_ptr<const tool::Registry> static_registry)
    : director_id_(std::move(options.director_id)),
      static_workers_(std::move(options.static_workers)),
      static_registry_(std::move(static_registry)),
      // NewManager has validated the static definitions already.
      static_snapshot_(std::make_shared<const ToolSnapshot>(ToolSnapshot{
          static_registry_, std::make_shared<const ToolWorkerMap>(
                                ToToolWorkerMap(BuildWorkerToToolMap(static_workers_).value()))})),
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

core::Task<core::Result<std::shared_ptr<const ToolSnapshot>>> Manager::Resolve(
    const core::Context& ctx, const binding::CallerIdentity& caller) const {
  // Without a store every caller sees the static workers, whose snapshot is already built.
  if (!store_) co_return static_snapshot_;
  auto configs = co_await Configs(ctx, caller, /*use_cache=*/true);
  if (!configs.ok()) co_return std::move(configs).error();
  if (OnlyStatic(**configs)) co_return static_snapshot_;
  co_return SnapshotOf(co_await BuildAll(ctx, **configs));
}

core::Task<core::Result<std::vector<ConfigBinding>>> Manager::WorkerConfigBindings(
    const core::Context& ctx, const binding::CallerIdentity& caller, bool use_cache) const {
  auto configs = co_await Configs(ctx, caller, use_cache);
  if (!configs.ok()) co_return std::move(configs).error();
  co_return std::vector<ConfigBinding>(**configs);
}

Manager::ConfigList Manager::OpenCached(const std::string& tenant_id, std::string sealed) const {
  {
    std::unique_lock lock(opened_mu_);
    if (auto it = opened_.find(tenant_id); it != opened_.end() && it->second.sealed == sealed) {
      return it->second.configs;
    }
  }
  // Anything unreadable in the cached list counts as a miss.
  auto entries = cache_->Workers().Open(sealed);
  if (!entries.ok()) return nullptr;
  auto list = std::make_shared<std::vector<ConfigBinding>>();
  list->reserve(entries->size());
  for (const json::value& entry : *entries) {
    auto config = FromEntryJSON(entry);
    if (!config.ok()) return nullptr;
    list->push_back(std::move(config).value());
  }
  ConfigList configs = std::move(list);
  std::unique_lock lock(opened_mu_);
  if (opened_.size() >= kMaxOpenedLists) opened_.clear();
  opened_.insert_or_assign(tenant_id, OpenedList{std::move(sealed), configs});
  return configs;
}

core::Task<core::Result<Manager::ConfigList>> Manager::Configs(
    const core::Context& ctx, const binding::CallerIdentity& caller, bool use_cache) const {
  if (cache_ && use_cache) {
    if (auto sealed = co_await cache_->Workers().GetSealed(ctx, IdentityOf(caller)); sealed.ok()) {
      if (ConfigList configs = OpenCached(caller.TenantID, std::move(sealed).value())) {
        co_return configs;
      }
    }
  }

  auto list = std::make_shared<std::vector<ConfigBinding>>();
  list->reserve(static_workers_.size());
  for (const auto& w : static_workers_) {
    list->push_back(ConfigBinding{w->Config(), binding::StaticBinding()});
  }
  if (!store_) co_return ConfigList(std::move(list));

  auto stored = co_await store_->GetWorkersByTenantID(ctx, caller);
  if (!stored.ok()) co_return std::move(stored).error();
  for (auto& c : *stored) list->push_back(std::move(c));

  if (cache_) {
    json::array entries;
    entries.reserve(list->size());
    for (const auto& c : *list) entries.push_back(ToEntryJSON(c));
    if (auto status = co_await cache_->Workers().Set(ctx, IdentityOf(caller), entries);
        !status.ok()) {
      logger_.Error("Failed to set worker configs in cache", {{"error", status.error()}});
    }
  }
  co_return ConfigList(std::move(list));
}

core::Task<std::shared_ptr<Worker>> Manager::BuildOne(const core::Context& ctx,
                                                      WorkerConfig config) const {
  const std::string id = config.ID;
  auto worker = co_await NewWorker(ctx, std::move(config), client_options_);
  if (!worker.ok()) {
    logger_.Error("Failed to create new worker", {{"workerID", id}, {"error", worker.error()}});
    co_return nullptr;
  }
  co_return std::move(worker).value();
}

core::Task<std::vector<std::shared_ptr<Worker>>> Manager::BuildAll(
    const core::Context& ctx, const std::vector<ConfigBinding>& configs) const {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  using BuildOp = decltype(asio::co_spawn(executor, BuildOne(ctx, WorkerConfig{}), asio::deferred));

  // Slot i holds the worker of configs[i]; `pending` names the slots that `builds` fill.
  std::vector<std::shared_ptr<Worker>> slots(configs.size());
  std::vector<std::size_t> pending;
  std::vector<BuildOp> builds;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const ConfigBinding& c = configs[i];
    if (!c.Config.Enabled) continue;
    // Static workers were built (and asked for their tools) when the engine started.
    if (c.Binding.Type() == binding::BindingType::kStatic) {
      if (auto w = FindStatic(c.Config.ID)) {
        slots[i] = std::move(w);
        continue;
      }
    }
    pending.push_back(i);
    builds.push_back(asio::co_spawn(executor, BuildOne(ctx, c.Config), asio::deferred));
  }
  if (!builds.empty()) {
    auto [order, faults, built] =
        co_await asio::experimental::make_parallel_group(std::move(builds))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (faults[k]) std::rethrow_exception(faults[k]);
      slots[pending[k]] = std::move(built[k]);
    }
  }
  std::erase(slots, nullptr);
  co_return slots;
}

core::Task<core::Result<std::vector<std::shared_ptr<Worker>>>> Manager::Workers(
    const core::Context& ctx, const binding::CallerIdentity& caller) const {
  if (!store_) co_return static_workers_;
  auto configs = co_await Configs(ctx, caller, /*use_cache=*/true);
  if (!configs.ok()) co_return std::move(configs).error();
  co_return co_await BuildAll(ctx, **configs);
}

core::Task<core::Result<std::vector<tool::Definition>>> Manager::GetToolDefinitions(
    const core::Context& ctx, const binding::CallerIdentity& caller) const {
  auto workers = co_await Workers(ctx, caller);
  if (!workers.ok()) co_return std::move(workers).error();
  auto tools = BuildWorkerToToolMap(*workers);
  if (!tools.ok()) co_return std::move(tools).error();
  co_return AllDefinitions(*tools);
}

core::Task<core::Result<std::shared_ptr<const tool::Registry>>> Manager::Registry(
    const core::Context& ctx, const binding::CallerIdentity& caller) const {
  // Without a store every caller sees the static workers, whose registry is already built.
  if (!store_) co_return static_registry_;
  // So does a tenant without stored workers (the worker list is cached, so this costs no store
  // read within its lifetime).
  auto configs = co_await Configs(ctx, caller, /*use_cache=*/true);
  if (configs.ok() && OnlyStatic(**configs)) co_return static_registry_;

  if (cache_) {
    if (auto cached = co_await cache_->ToolRegistries().Get(ctx, IdentityOf(caller)); cached.ok()) {
      if (auto defs = tool::DecodeDefinitions(*cached); defs.ok()) {
        co_return std::make_shared<const tool::Registry>(
            tool::NewRegistry(std::move(defs).value()));
      }
    }
  }
  if (!configs.ok()) co_return std::move(configs).error();

  auto tools = BuildWorkerToToolMap(co_await BuildAll(ctx, **configs));
  if (!tools.ok()) co_return std::move(tools).error();
  std::vector<tool::Definition> defs = AllDefinitions(*tools);
  if (cache_) {
    json::array list;
    list.reserve(defs.size());
    for (const auto& d : defs) list.push_back(json::value_from(d));
    if (auto status = co_await cache_->ToolRegistries().Set(ctx, IdentityOf(caller), list);
        !status.ok()) {
      logger_.Error("Failed to set tool registry in cache", {{"error", status.error()}});
    }
  }
  co_return std::make_shared<const tool::Registry>(tool::NewRegistry(std::move(defs)));
}

core::Task<core::Result<ConfigBinding>> Manager::Upsert(
    const core::Context& ctx, const WorkerConfig& config,
    const binding::CallerIdentity& caller) const {
  if (FindStatic(config.ID) != nullptr) {
    co_return core::Error("cannot create worker with ID " + config.ID +
                          " because it already exists as a static worker");
  }
  if (!store_) co_return core::Error("no worker store configured");
  co_return co_await store_->Upsert(ctx, director_id_, config, caller);
}

core::Task<core::Result<ConfigBinding>> Manager::GetWorker(
    const core::Context& ctx, std::string_view worker_id,
    const binding::CallerIdentity& caller) const {
  if (auto w = FindStatic(worker_id)) {
    co_return ConfigBinding{w->Config(), binding::StaticBinding()};
  }
  if (!store_) co_return core::Error::WithDetail(storage::kErrKeyNotFound, worker_id);
  co_return co_await store_->GetWorkerByID(ctx, worker_id, caller);
}

core::Task<core::Status> Manager::DeleteWorker(const core::Context& ctx, std::string_view worker_id,
                                               const binding::CallerIdentity& caller) const {
  if (!store_) co_return core::Error::WithDetail(storage::kErrKeyNotFound, worker_id);
  co_return co_await store_->DeleteWorker(ctx, worker_id, caller);
}

core::Task<core::Result<std::int64_t>> Manager::WorkerCount(
    const core::Context& ctx, const binding::CallerIdentity& caller) const {
  if (!store_) co_return std::int64_t{0};
  co_return co_await store_->WorkerCount(ctx, caller);
}

}  // namespace kestro::workers
