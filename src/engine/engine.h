#pragma once

#include <atomic>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "api/server.h"
#include "auth/store.h"
#include "cache/cache.h"
#include "cloud/coordinator.h"
#include "config/provider.h"
#include "core/context.h"
#include "core/queue.h"
#include "core/result.h"
#include "core/task.h"
#include "directors/director.h"
#include "identity/key_source.h"
#include "identity/permission.h"
#include "identity/validator.h"
#include "llm/router.h"
#include "localcoord/coordinator.h"
#include "models/store.h"
#include "schedules/manager.h"
#include "secrets/store.h"
#include "secure/key_store.h"
#include "secure/symmetric.h"
#include "telemetry/telemetry.h"
#include "tokens/manager.h"

namespace kestro::engine {

// The services of one engine generation, handed to the API server and its handlers.
struct RequestServices {
  std::shared_ptr<cache::Cache> cache;
  std::shared_ptr<const config::CloudConfig> cloud_config;
  std::shared_ptr<directors::DirectorManager> director_manager;
  std::shared_ptr<const secure::KeyStore> key_store;
  std::shared_ptr<const identity::PermissionManager> permission_manager;
  std::shared_ptr<secrets::Store> secret_store;
  // The language-model routers; ModelStore (the tenants' model configurations) is absent
  // without storage.
  std::shared_ptr<llm::RouterManager> router_manager;
  std::shared_ptr<models::ModelStore> model_store;
  std::shared_ptr<schedules::Manager> schedule_manager;
  // Auth providers (static and the tenants' stored ones) and users' tokens.
  std::shared_ptr<auth::ProviderStore> auth_provider_store;
  std::shared_ptr<tokens::TokenManager> token_manager;

  // Fails with the first missing service ("<service> is not set").
  core::Status EnsureSetup() const;
};

// Which database the engine generation uses.
enum class StorageKind { kNone, kSQLite, kPostgres };

// Picks the storage from the `storage` section; more than one configured kind is an error.
core::Result<StorageKind> ChooseStorage(const config::Config& cfg);

// One configuration generation of the engine: its configuration, telemetry, services and API
// server. `Run` on the first generation drives the whole process life: reloads build new
// generations, signals end it.
class Engine {
 public:
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Serves until a signal arrives or `ctx` ends; returns the error that ended the run. The run's
  // tasks (serving and reloading, the scheduled-execution ticker, signals) share one loop on the
  // calling thread.
  core::Status Run(const core::Context& ctx);

  const RequestServices& Services() const { return services_; }
  const config::Config& Config() const { return *config_provider_->GetConfig(); }

  // The per-tick work of the scheduled-execution loop (runs the next due execution), a coroutine
  // on the loop's own thread. Replaced in tests; does nothing until scheduled executions exist.
  using ScheduledExecutionHook = std::function<core::Task<void>(core::Context)>;
  void SetScheduledExecutionHook(ScheduledExecutionHook hook) {
    run_next_scheduled_ = std::move(hook);
  }
  // The tick and the number of runs at once of the scheduled-execution loop (the `schedules`
  // section: 500 ms and one by default).
  void SetScheduleLoop(schedules::LoopOptions options) { schedule_loop_ = options; }

 private:
  friend core::Result<std::unique_ptr<Engine>> NewEngine(std::unique_ptr<config::Provider>,
                                                         const core::Context&);
  Engine() = default;

  struct RunState;

  // One generation while it is built; the subsystems, each one module entry (its builder and its
  // routes), in start-up order; the builders.
  struct Build;
  struct Module;
  static const std::vector<Module>& Modules();
  static core::Status BuildTelemetry(Build& b);
  static core::Status BuildEncryption(Build& b);
  static core::Status BuildCache(Build& b);
  static core::Status BuildStorageChoice(Build& b);
  static core::Status BuildCoordinator(Build& b);
  static core::Status BuildModels(Build& b);
  static core::Status BuildWorkerStore(Build& b);
  static core::Status BuildSecretStore(Build& b);
  static core::Status BuildAuth(Build& b);
  static core::Status BuildDirectors(Build& b);
  static core::Status BuildSchedules(Build& b);
  static core::Status BuildCredentials(Build& b);
  static core::Status BuildAPI(Build& b);
  // The routes (and the shutdown work) of the subsystems that serve any.
  static void CoordinatorRoutes(Build& b, api::Server& server);
  static void ModelRoutes(Build& b, api::Server& server);
  static void SecretRoutes(Build& b, api::Server& server);
  static void AuthRoutes(Build& b, api::Server& server);
  static void ToolRoutes(Build& b, api::Server& server);
  static void ScheduleRoutes(Build& b, api::Server& server);

  // The tasks of a run, on its loop (see Run).
  core::Task<core::Status> Lifecycle(core::Context ctx, RunState& state);
  core::Task<void> ServeAndReload(core::Context ctx, RunState& state);
  core::Task<void> TickScheduled(core::Context ctx, RunState& state);
  static core::Task<void> RunScheduledSlot(ScheduledExecutionHook run, core::Context ctx,
                                           RunState& state);
  static core::Task<void> ReadSignals(boost::asio::posix::stream_descriptor& signals,
                                      RunState& state);
  // Shuts the serving generation's API server down (on the blocking pool: it waits for the
  // requests in flight).
  static core::Task<core::Status> ShutdownServing(core::Context ctx, RunState& state);
  static core::Status Shutdown(const core::Context& ctx, api::Server& server);

  std::unique_ptr<config::Provider> config_provider_;
  std::shared_ptr<telemetry::Telemetry> tel_;
  core::Logger log_;
  RequestServices services_;
  std::shared_ptr<const secure::Symmetric> cipher_;  // encrypts every stored credential
  // Credential checking: the coordinator, the identity service's key set and the validator
  // over both (the validator refers to the other two and to the cache).
  std::shared_ptr<const cloud::CoordinatorService> coordinator_;
  std::shared_ptr<localcoord::LocalCoordinator> local_coordinator_;
  std::unique_ptr<identity::JwksKeySource> key_source_;
  std::unique_ptr<identity::Validator> validator_;
  std::unique_ptr<api::Server> api_server_;
  ScheduledExecutionHook run_next_scheduled_;
  schedules::LoopOptions schedule_loop_;
};

// Builds an engine generation from a loaded configuration provider. Ending `ctx` (a signal during
// start-up or a reload) cuts the build short.
core::Result<std::unique_ptr<Engine>> NewEngine(
    std::unique_ptr<config::Provider> provider,
    const core::Context& ctx = core::Context::Background());

}  // namespace kestro::engine
