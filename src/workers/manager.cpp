/*
 * Answers which workers and tools a caller has, by joining the static workers given at start with
 * those stored for the caller. Configs yields the worker list from the cache or from the store,
 * BuildAll turns its enabled entries into live workers, and BuildWorkerToToolMap merges their
 * tools into a registry or a snapshot. Registry puts a second cache in front of that path. The
 * static state is replaced as a whole under static_mu_, and the decoded cache entries are guarded
 * by opened_mu_; neither lock is held across a co_await.
 */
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
#include "core/co_result.h"
#include "storage/db.h"
#include "workers/cache_codec.h"

namespace kestro::workers {

namespace json = boost::json;

namespace {

// The cache keeps one entry per tenant, keyed from the caller's identity.
cache::IdentityRecord IdentityOf(const binding::CallerIdentity& caller) {
  // The values are given by position, so their order must follow that of IdentityRecord.
  return cache::IdentityRecord{caller.customer_id, caller.tenant_id, caller.project_id,
                               caller.account_id, caller.user_id};
}

// The constructor passes the member client_options_, since the option it came from has been moved
// away by then. Members are initialized in declaration order, so client_options_ has to be
// declared before logger_.
core::Logger ManagerLogger(const ClientOptions& options) {
  const core::Logger base = options.telemetry ? options.telemetry->Logger() : core::DefaultLogger();
  return base.With({{"component", "workers.Manager"}});
}

// The registry cache's entry of a caller who has only the static workers: each instance reads it
// as its own static registry, so that the entry stays a few bytes however many tools there are
// (it is read on every listing) and a refreshed static list shows at once. It never parses as a
// list of definitions.
constexpr std::string_view kStaticRegistry = "static";

// The definitions as the tool-registry cache keeps them.
std::string RegistryText(const std::vector<tool::Definition>& defs) {
  // The result is a JSON array, "[]" for no definitions, so it can't be equal to the
  // kStaticRegistry marker.
  json::array list;
  list.reserve(defs.size());
  for (const auto& d : defs) list.push_back(json::value_from(d));
  return json::serialize(list);
}

// The snapshot of a list of built workers; any invalid definition fails it.
core::Result<std::shared_ptr<const ToolSnapshot>> SnapshotOf(
    const std::vector<std::shared_ptr<Worker>>& workers) {
  // The registry and the worker map come from the same merged list, so the two parts of a snapshot
  // describe the same tools.
  KESTRO_ASSIGN_OR_RETURN(WorkerToolList tools, BuildWorkerToToolMap(workers));
  return std::make_shared<const ToolSnapshot>(
      ToolSnapshot{std::make_shared<const tool::Registry>(tool::NewRegistry(AllDefinitions(tools))),
                   std::make_shared<const ToolWorkerMap>(ToToolWorkerMap(tools))});
}

}  // namespace

Manager::Manager(ManagerOptions options, std::shared_ptr<const tool::Registry> static_registry)
    : director_id_(std::move(options.director_id)),
      clock_(std::move(options.clock)),
      store_(std::move(options.store)),
      cache_(std::move(options.cache)),
      client_options_(std::move(options.client)),
      logger_(ManagerLogger(client_options_)) {
  // Clients of tenant workers take the store's egress policy when the options bring none. The
  // static variant is the same set of options without a policy, and BuildOne chooses between the
  // two by its tenant flag.
  if (!client_options_.egress && store_) client_options_.egress = store_->Egress();
  static_client_options_ = client_options_;
  static_client_options_.egress.reset();
  // NewManager has validated the static definitions already.
  const WorkerToolList tools = BuildWorkerToToolMap(options.static_workers).value();
  static_ = NewStaticState(std::move(options.static_workers), tools, std::move(static_registry),
                           clock_());
}

// Makes a complete state before anyone can see it; its parts are const and are replaced together,
// not edited. A null registry is built from the tools, while NewManager hands in the one it has
// already made. The fetch time starts the age that RefreshStaleStatic checks.
std::shared_ptr<const Manager::StaticState> Manager::NewStaticState(
    std::vector<std::shared_ptr<Worker>> workers, const WorkerToolList& tools,
    std::shared_ptr<const tool::Registry> registry,
    std::chrono::steady_clock::time_point fetched_at) {
  if (!registry) {
    registry = std::make_shared<const tool::Registry>(tool::NewRegistry(AllDefinitions(tools)));
  }
  auto snapshot = std::make_shared<const ToolSnapshot>(ToolSnapshot{
      std::move(registry), std::make_shared<const ToolWorkerMap>(ToToolWorkerMap(tools))});
  return std::make_shared<const StaticState>(
      StaticState{std::move(workers), std::move(snapshot), fetched_at});
}

// The lock covers only the copying of the pointer. The copy shares ownership, so a holder keeps
// the workers and snapshot it has read even after a refresh swaps in new ones. Two calls may
// return different states; code that needs matching parts should keep one copy.
std::shared_ptr<const Manager::StaticState> Manager::Static() const {
  std::lock_guard lock(static_mu_);
  return static_;
}

// Rebuilds the static workers once their tool lists are as old as the registry cache's lifetime.
// One caller does the work and the others go on with the old state without waiting. If the rebuild
// throws, the old state and its age stay, and a later call tries again.
core::Task<void> Manager::RefreshStaleStatic(const core::Context& ctx) const {
  // Without a cache no registry lifetime bounds the round trips: the lists stay as fetched.
  if (!cache_) co_return;
  std::shared_ptr<const StaticState> current;
  {
    std::lock_guard lock(static_mu_);
    current = static_;
    // The check and the setting of the flag share one lock, otherwise two callers could both find
    // the state stale and rebuild it twice. An age equal to the lifetime already counts as stale.
    if (static_refreshing_ || current->workers.empty() ||
        clock_() - current->fetched_at < cache_->ToolRegistries().TTL()) {
      co_return;
    }
    static_refreshing_ = true;
  }
  // Ends the refresh on every way out, a cancelled one included.
  struct Done {
    const Manager* manager;
    ~Done() {
      std::lock_guard lock(manager->static_mu_);
      manager->static_refreshing_ = false;
    }
  } done{this};

  std::vector<WorkerConfig> configs;
  configs.reserve(current->workers.size());
  for (const auto& w : current->workers) configs.push_back(w->Config());
  // All flags are false, so the workers are rebuilt with the static client options.
  std::vector<bool> tenant(configs.size(), false);
  std::vector<std::shared_ptr<Worker>> built =
      co_await BuildEach(ctx, std::move(configs), std::move(tenant));
  // BuildEach keeps the order, so index i is the same worker in both lists. One that could not be
  // built keeps its former instance: with A and B current and only A rebuilt, the result is the
  // new A and the old B.
  for (std::size_t i = 0; i < built.size(); ++i) {
    if (!built[i]) built[i] = current->workers[i];
  }
  std::shared_ptr<const StaticState> next;
  if (auto tools = BuildWorkerToToolMap(built); tools.ok()) {
    next = NewStaticState(std::move(built), *tools, nullptr, clock_());
  } else {
    // The rebuilt tools don't merge into a valid list, so the old workers and snapshot stay. They
    // get a new fetch time all the same, which puts off the next try by a full lifetime instead of
    // repeating it on the next call.
    logger_.Error("Failed to refresh static workers' tools", {{"error", tools.error()}});
    next = std::make_shared<const StaticState>(
        StaticState{current->workers, current->snapshot, clock_()});
  }
  // Declared after `done`, this lock is destroyed first. The destructor of `done` takes the same
  // mutex, so with the order reversed it would wait for a lock its own thread holds.
  std::lock_guard lock(static_mu_);
  static_ = std::move(next);
}

// Reports invalid static definitions as an error, which a constructor can't return. The registry
// is handed on so that it isn't built twice, and the tools are read before the options are moved.
core::Result<std::unique_ptr<Manager>> NewManager(ManagerOptions options) {
  KESTRO_ASSIGN_OR_RETURN(WorkerToolList tools, BuildWorkerToToolMap(options.static_workers));
  auto registry = std::make_shared<const tool::Registry>(tool::NewRegistry(AllDefinitions(tools)));
  return std::make_unique<Manager>(std::move(options), std::move(registry));
}

// An empty list counts as static only. The enabled flag plays no part: one disabled tenant worker
// is enough to make this false.
bool Manager::OnlyStatic(const std::vector<ConfigBinding>& configs) {
  for (const auto& c : configs) {
    if (c.binding.Type() != binding::BindingType::kStatic) return false;
  }
  return true;
}

std::shared_ptr<Worker> Manager::FindStatic(std::string_view worker_id) const {
  for (const auto& w : Static()->workers) {
    if (w->WorkerID() == worker_id) return w;
  }
  return nullptr;
}

// Gives the registry together with the map from tools to workers. The registry cache holds
// definitions alone, so it can't serve this call, and the caller's own workers are built each
// time.
core::Task<core::Result<std::shared_ptr<const ToolSnapshot>>> Manager::Resolve(
    const core::Context& ctx, const binding::CallerIdentity& caller) const {
  // Without a store every caller sees the static workers, whose snapshot is already built.
  if (!store_) co_return Static()->snapshot;
  KESTRO_CO_ASSIGN_OR_RETURN(auto configs, co_await Configs(ctx, caller, /*use_cache=*/true));
  if (OnlyStatic(*configs)) co_return Static()->snapshot;
  co_return SnapshotOf(co_await BuildAll(ctx, *configs));
}

core::Task<core::Result<std::vector<ConfigBinding>>> Manager::WorkerConfigBindings(
    const core::Context& ctx, const binding::CallerIdentity& caller, bool use_cache) const {
  KESTRO_CO_ASSIGN_OR_RETURN(auto configs, co_await Configs(ctx, caller, use_cache));
  // Returns a copy because the list itself may be shared with opened_ and other callers.
  co_return std::vector<ConfigBinding>(*configs);
}

// Decodes a cached worker list, or returns null so that Configs goes on to the store. The last
// decoded list of a tenant is kept beside its sealed text; while the cache returns the same text,
// opening and parsing are skipped, and a rewritten entry no longer matches.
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
    // One unreadable entry discards the whole list, since a shortened list would silently hide a
    // worker.
    if (!config.ok()) return nullptr;
    list->push_back(std::move(config).value());
  }
  ConfigList configs = std::move(list);
  // The lock was free during decoding, so two callers may decode the same text; the later one just
  // replaces an equal list.
  std::unique_lock lock(opened_mu_);
  // At the limit all remembered lists go at once, which bounds the memory without tracking their
  // use. Lists still in use live on through their shared pointers, and the others are decoded
  // again when needed.
  if (opened_.size() >= kMaxOpenedLists) opened_.clear();
  opened_.insert_or_assign(tenant_id, OpenedList{std::move(sealed), configs});
  return configs;
}

// The list starts with the static workers, followed by the stored ones. A cache miss, a failed
// read and an unreadable entry all lead to the store, and its list is written back even when
// use_cache is false, which RefreshCaches relies on.
core::Task<core::Result<Manager::ConfigList>> Manager::Configs(
    const core::Context& ctx, const binding::CallerIdentity& caller, bool use_cache) const {
  if (cache_ && use_cache) {
    if (auto sealed = co_await cache_->Workers().GetSealed(ctx, IdentityOf(caller)); sealed.ok()) {
      if (ConfigList configs = OpenCached(caller.tenant_id, std::move(sealed).value())) {
        co_return configs;
      }
    }
  }

  const std::shared_ptr<const StaticState> statics = Static();
  auto list = std::make_shared<std::vector<ConfigBinding>>();
  list->reserve(statics->workers.size());
  for (const auto& w : statics->workers) {
    list->push_back(ConfigBinding{w->Config(), binding::StaticBinding()});
  }
  if (!store_) co_return ConfigList(std::move(list));

  // A store error leaves before the cache is written, so a list with only the static part is not
  // kept as the caller's full list.
  KESTRO_CO_ASSIGN_OR_RETURN(auto stored, co_await store_->GetWorkersByTenantID(ctx, caller));
  for (auto& c : stored) list->push_back(std::move(c));

  if (cache_) {
    json::array entries;
    entries.reserve(list->size());
    for (const auto& c : *list) entries.push_back(ToEntryJSON(c));
    // A failed write is only logged: the list is complete, and the next call reads the store
    // again.
    if (auto status = co_await cache_->Workers().Set(ctx, IdentityOf(caller), entries);
        !status.ok()) {
      logger_.Error("Failed to set worker configs in cache", {{"error", status.error()}});
    }
  }
  co_return ConfigList(std::move(list));
}

// Returns null on failure, so that one unreachable or misconfigured worker costs its own tools and
// not the caller's whole list.
core::Task<std::shared_ptr<Worker>> Manager::BuildOne(const core::Context& ctx, WorkerConfig config,
                                                      bool tenant) const {
  // Copied first because the configuration is moved into NewWorker and the log line still needs
  // the id.
  const std::string id = config.id;
  auto worker =
      co_await NewWorker(ctx, std::move(config), tenant ? client_options_ : static_client_options_);
  if (!worker.ok()) {
    logger_.Error("Failed to create new worker", {{"workerID", id}, {"error", worker.error()}});
    co_return nullptr;
  }
  co_return std::move(worker).value();
}

// Builds all workers concurrently on the caller's executor and returns them in the order of
// `configs`, with null where a build failed. `tenant` must have one flag per configuration. The
// time taken is about that of the slowest build, not the sum.
core::Task<std::vector<std::shared_ptr<Worker>>> Manager::BuildEach(
    const core::Context& ctx, std::vector<WorkerConfig> configs, std::vector<bool> tenant) const {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  using BuildOp =
      decltype(asio::co_spawn(executor, BuildOne(ctx, WorkerConfig{}, false), asio::deferred));
  std::vector<std::shared_ptr<Worker>> built(configs.size());
  if (configs.empty()) co_return built;
  std::vector<BuildOp> builds;
  builds.reserve(configs.size());
  for (std::size_t k = 0; k < configs.size(); ++k) {
    // A deferred operation doesn't start here; the parallel group below launches them together.
    // The configuration is moved into the coroutine, which therefore doesn't depend on the vector.
    builds.push_back(
        asio::co_spawn(executor, BuildOne(ctx, std::move(configs[k]), tenant[k]), asio::deferred));
  }
  // `order` lists the builds as they finished, while the other two results are indexed by launch
  // position. If the second build ends first, workers[0] still belongs to configs[0].
  auto [order, faults, workers] =
      co_await asio::experimental::make_parallel_group(std::move(builds))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t k = 0; k < built.size(); ++k) {
    // Ordinary failures arrive as null workers; an exception ends the call, but only after all
    // builds have finished.
    if (faults[k]) std::rethrow_exception(faults[k]);
    built[k] = std::move(workers[k]);
  }
  co_return built;
}

// Reuses the running static workers and builds the rest, keeping the order of `configs`.
core::Task<std::vector<std::shared_ptr<Worker>>> Manager::BuildAll(
    const core::Context& ctx, const std::vector<ConfigBinding>& configs) const {
  // Slot i holds the worker of configs[i]; `pending` names the slots built now.
  std::vector<std::shared_ptr<Worker>> slots(configs.size());
  // `fresh` and `tenant` run parallel to `pending`. For a static A, a disabled B and a tenant
  // worker C, slot 0 gets A, pending is {2}, fresh is {C} and tenant is {true}; the result is A,
  // C.
  std::vector<std::size_t> pending;
  std::vector<WorkerConfig> fresh;
  std::vector<bool> tenant;
  for (std::size_t i = 0; i < configs.size(); ++i) {
    const ConfigBinding& c = configs[i];
    if (!c.config.enabled) continue;
    // Static workers were built (and asked for their tools) when the engine started.
    if (c.binding.Type() == binding::BindingType::kStatic) {
      // A listed static worker that this instance doesn't have falls through and is built with the
      // static client options.
      if (auto w = FindStatic(c.config.id)) {
        slots[i] = std::move(w);
        continue;
      }
    }
    pending.push_back(i);
    fresh.push_back(c.config);
    tenant.push_back(c.binding.Type() != binding::BindingType::kStatic);
  }
  std::vector<std::shared_ptr<Worker>> built =
      co_await BuildEach(ctx, std::move(fresh), std::move(tenant));
  for (std::size_t k = 0; k < pending.size(); ++k) slots[pending[k]] = std::move(built[k]);
  // Removes the slots of disabled workers and failed builds; up to here their places were needed
  // for the indexes in `pending`.
  std::erase(slots, nullptr);
  co_return slots;
}

core::Task<core::Result<std::vector<std::shared_ptr<Worker>>>> Manager::Workers(
    const core::Context& ctx, const binding::CallerIdentity& caller) const {
  if (!store_) co_return Static()->workers;
  KESTRO_CO_ASSIGN_OR_RETURN(auto configs, co_await Configs(ctx, caller, /*use_cache=*/true));
  co_return co_await BuildAll(ctx, *configs);
}

// Merges the tools of freshly resolved workers and does not consult the registry cache. Unlike a
// failed build, definitions that can't be merged fail the whole call.
core::Task<core::Result<std::vector<tool::Definition>>> Manager::GetToolDefinitions(
    const core::Context& ctx, const binding::CallerIdentity& caller) const {
  KESTRO_CO_ASSIGN_OR_RETURN(auto workers, co_await Workers(ctx, caller));
  KESTRO_CO_ASSIGN_OR_RETURN(auto tools, BuildWorkerToToolMap(workers));
  co_return AllDefinitions(tools);
}

// Turns a cached registry text into a registry, with null for a miss. As in OpenCached, the
// decoded form is reused while the tenant's text stays the same.
std::shared_ptr<const tool::Registry> Manager::OpenCachedRegistry(const std::string& tenant_id,
                                                                  std::string text) const {
  if (text == kStaticRegistry) return Static()->snapshot->registry;
  {
    std::unique_lock lock(opened_mu_);
    if (auto it = opened_registries_.find(tenant_id);
        it != opened_registries_.end() && it->second.text == text) {
      return it->second.registry;
    }
  }
  auto defs = tool::ParseDefinitions(text);
  if (!defs.ok()) return nullptr;  // anything unreadable counts as a miss
  auto registry =
      std::make_shared<const tool::Registry>(tool::NewRegistry(std::move(defs).value()));
  std::unique_lock lock(opened_mu_);
  if (opened_registries_.size() >= kMaxOpenedLists) opened_registries_.clear();
  opened_registries_.insert_or_assign(tenant_id, OpenedRegistry{std::move(text), registry});
  return registry;
}

// `text` must be the cached form of `registry`, because the pair is remembered as belonging
// together. That spares this instance the parsing when Registry next reads the same text. If the
// write fails, nothing is remembered.
core::Task<void> Manager::CacheRegistry(
    const core::Context& ctx, const binding::CallerIdentity& caller, std::string text,
    const std::shared_ptr<const tool::Registry>& registry) const {
  if (!cache_) co_return;
  const std::string key = cache::ToolRegistryCache::Key(IdentityOf(caller));
  if (auto status = co_await cache_->store()->Set(ctx, key, text, cache_->ToolRegistries().TTL());
      !status.ok()) {
    logger_.Error("Failed to set tool registry in cache", {{"error", status.error()}});
    co_return;
  }
  if (text == kStaticRegistry) co_return;  // opened without decoding
  std::unique_lock lock(opened_mu_);
  if (opened_registries_.size() >= kMaxOpenedLists) opened_registries_.clear();
  opened_registries_.insert_or_assign(caller.tenant_id, OpenedRegistry{std::move(text), registry});
}

// Tries the cached text first, then rebuilds from the worker list and caches the result for the
// next call. Static lists are thus checked for age only when the caller's own entry is missing or
// unreadable.
core::Task<core::Result<std::shared_ptr<const tool::Registry>>> Manager::Registry(
    const core::Context& ctx, const binding::CallerIdentity& caller) const {
  // Without a store every caller sees the static workers, whose registry is already built.
  if (!store_) co_return Static()->snapshot->registry;
  // While the caller's registry lives, neither the worker list nor a worker is read.
  if (cache_) {
    const std::string key = cache::ToolRegistryCache::Key(IdentityOf(caller));
    if (auto text = co_await cache_->store()->Get(ctx, key); text.ok()) {
      if (auto registry = OpenCachedRegistry(caller.tenant_id, std::move(text).value())) {
        co_return registry;
      }
    }
  }

  // Has to come before the static state is read below; otherwise outdated lists could be cached
  // for another full lifetime.
  co_await RefreshStaleStatic(ctx);
  KESTRO_CO_ASSIGN_OR_RETURN(auto configs, co_await Configs(ctx, caller, /*use_cache=*/true));
  if (OnlyStatic(*configs)) {
    auto registry = Static()->snapshot->registry;
    std::string text(kStaticRegistry);
    co_await CacheRegistry(ctx, caller, std::move(text), registry);
    co_return registry;
  }

  KESTRO_CO_ASSIGN_OR_RETURN(auto tools, BuildWorkerToToolMap(co_await BuildAll(ctx, *configs)));
  std::vector<tool::Definition> defs = AllDefinitions(tools);
  // The text is taken before the definitions are moved into the registry.
  std::string text = RegistryText(defs);
  auto registry = std::make_shared<const tool::Registry>(tool::NewRegistry(std::move(defs)));
  co_await CacheRegistry(ctx, caller, std::move(text), registry);
  co_return registry;
}

// Rewrites the caller's worker list and registry without waiting for them to expire. Nothing is
// returned: failures are logged, and a registry entry already in the cache then stays until its
// lifetime ends.
core::Task<void> Manager::RefreshCaches(const core::Context& ctx,
                                        const binding::CallerIdentity& caller) const {
  if (!cache_) co_return;
  // Read past the cache; Configs writes the fresh list back.
  auto configs = co_await Configs(ctx, caller, /*use_cache=*/false);
  if (!configs.ok()) {
    logger_.Error("Failed to fetch workers to cache", {{"error", configs.error()}});
    co_return;
  }
  if (OnlyStatic(**configs)) {
    auto registry = Static()->snapshot->registry;
    std::string text(kStaticRegistry);
    co_await CacheRegistry(ctx, caller, std::move(text), registry);
    co_return;
  }
  auto tools = BuildWorkerToToolMap(co_await BuildAll(ctx, **configs));
  if (!tools.ok()) {
    logger_.Error("Failed to fetch tool registry to cache", {{"error", tools.error()}});
    co_return;
  }
  std::vector<tool::Definition> defs = AllDefinitions(*tools);
  std::string text = RegistryText(defs);
  auto registry = std::make_shared<const tool::Registry>(tool::NewRegistry(std::move(defs)));
  co_await CacheRegistry(ctx, caller, std::move(text), registry);
}

// Ids of static workers are reserved, because GetWorker looks there first and would hide a stored
// worker of the same id. This check precedes the one for a store, so such an id gets the same
// answer with or without one. The cached lists are not touched here; RefreshCaches rewrites them.
core::Task<core::Result<ConfigBinding>> Manager::Upsert(
    const core::Context& ctx, const WorkerConfig& config,
    const binding::CallerIdentity& caller) const {
  if (FindStatic(config.id) != nullptr) {
    co_return core::Error("cannot create worker with ID " + config.id +
                          " because it already exists as a static worker");
  }
  if (!store_) co_return core::Error("no worker store configured");
  co_return co_await store_->Upsert(ctx, director_id_, config, caller);
}

// Static workers answer first and need no store. Other ids are read from the store directly, past
// the cached list.
core::Task<core::Result<ConfigBinding>> Manager::GetWorker(
    const core::Context& ctx, std::string_view worker_id,
    const binding::CallerIdentity& caller) const {
  if (auto w = FindStatic(worker_id)) {
    co_return ConfigBinding{w->Config(), binding::StaticBinding()};
  }
  if (!store_) co_return core::Error::WithDetail(storage::kErrKeyNotFound, worker_id);
  co_return co_await store_->GetWorkerByID(ctx, worker_id, caller);
}

// Static workers are not looked up: without a store, even their ids are answered as not found.
core::Task<core::Status> Manager::DeleteWorker(const core::Context& ctx, std::string_view worker_id,
                                               const binding::CallerIdentity& caller) const {
  if (!store_) co_return core::Error::WithDetail(storage::kErrKeyNotFound, worker_id);
  co_return co_await store_->DeleteWorker(ctx, worker_id, caller);
}

// The static workers are not added to the store's count, so without a store the answer is 0
// however many of them run.
core::Task<core::Result<std::int64_t>> Manager::WorkerCount(
    const core::Context& ctx, const binding::CallerIdentity& caller) const {
  if (!store_) co_return std::int64_t{0};
  co_return co_await store_->WorkerCount(ctx, caller);
}

}  // namespace kestro::workers
