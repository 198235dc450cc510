#include "engine/engine.h"

#include <signal.h>
#include <string.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <thread>

#include "authapi/routes.h"
#include "chatapi/routes.h"
#include "core/co_result.h"
#include "core/ids.h"
#include "engine/database_check.h"
#include "engine/options.h"
#include "engine/version.h"
#include "localcoord/coordinator.h"
#include "modelapi/routes.h"
#include "scheduleapi/routes.h"
#include "secretapi/routes.h"
#include "storage/config.h"
#include "storage/connection.h"
#include "storage/migrator.h"
#include "storage/postgres_database.h"
#include "storage/sqlite_database.h"
#include "tokens/store.h"
#include "toolapi/routes.h"
#include "workers/cache_codec.h"

namespace kestro::engine {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);
// What ends a run: a signal, an error reported by the reload loop or a serving generation, or
// (neither) the end of the run context.
struct RunEvent {
  int signal = 0;
  std::optional<core::Error> error;

  static RunEvent Signal(int sig) { return RunEvent{sig, std::nullopt}; }
  static RunEvent Failure(const core::Error& err) { return RunEvent{0, err}; }
};

// A descriptor that reads SIGINT and SIGTERM (which the command blocks in every thread).
core::Result<int> OpenSignalDescriptor() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return core::Error(std::string("signalfd: ") + ::strerror(errno));
  return fd;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return strsignal(sig);
  }
}

}  // namespace

core::Status RequestServices::EnsureSetup() const {
  if (!cache) return core::Error("cache is not set");
  if (!cloud_config) return core::Error("cloud config is not set");
  if (!director_manager) return core::Error("director manager is not set");
  if (!key_store) return core::Error("key store is not set");
  if (!permission_manager) return core::Error("permission manager is not set");
  if (!secret_store) return core::Error("secret store is not set");
  if (!router_manager) return core::Error("router manager is not set");
  if (!schedule_manager) return core::Error("schedule manager is not set");
  if (!auth_provider_store) return core::Error("auth provider store is not set");
  if (!token_manager) return core::Error("token manager is not set");
  return core::Ok();
}

core::Result<StorageKind> ChooseStorage(const config::Config& cfg) {
  if (!cfg.storage) return StorageKind::kNone;
  int present = (cfg.storage->in_memory ? 1 : 0) + (cfg.storage->sqlite ? 1 : 0) +
                (cfg.storage->postgres ? 1 : 0);
  if (present > 1) return storage::kErrMultipleStorageConfigured;
  if (cfg.storage->postgres) return StorageKind::kPostgres;
  if (cfg.storage->sqlite || cfg.storage->in_memory) return StorageKind::kSQLite;
  return StorageKind::kNone;
}

namespace {

// The frame's credential check over the engine's validator.
class ValidatorAuthenticator final : public api::Authenticator {
 public:
  explicit ValidatorAuthenticator(const identity::Validator& v) : validator_(v) {}
  core::Task<core::Result<binding::CallerIdentity>> Authenticate(
      const core::Context& ctx, std::string_view credential) override {
    return validator_.Validate(ctx, credential);
  }

 private:
  const identity::Validator& validator_;
};

// The director's view of the secret store: a tool's secret for its caller.
class DirectorSecrets final : public directors::SecretStore {
 public:
  explicit DirectorSecrets(std::shared_ptr<secrets::Store> store) : store_(std::move(store)) {}
  core::Task<core::Result<directors::SecretValue>> GetSecretForCaller(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      std::string_view key) override {
    KESTRO_CO_ASSIGN_OR_RETURN(auto found,
                               co_await store_->GetSecretForCaller(ctx, caller, std::string(key)));
    co_return directors::SecretValue{std::move(found.secret.key), std::move(found.value)};
  }

 private:
  std::shared_ptr<secrets::Store> store_;
};

// A connection of its own to the configured database. A database in memory lives only as long
// as a handle on it, so it is migrated here, on the handle its user keeps.
core::Result<std::unique_ptr<storage::Database>> OpenDatabase(const core::Context& ctx,
                                                              const storage::Configurer& settings) {
  KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<storage::Database> db, storage::NewConnection(settings));
  const auto* sqlite = std::get_if<storage::SQLiteSettings>(&settings);
  if (sqlite && storage::IsSQLiteMemoryConnectionString(sqlite->connection_string)) {
    KESTRO_RETURN_IF_ERROR(storage::MigrateToLatest(ctx, *db));
  }
  return db;
}

// A migrated in-memory database private to its user (a store without storage configured).
core::Result<std::unique_ptr<storage::Database>> OpenPrivateMemoryDatabase(
    const core::Context& ctx) {
  KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<storage::Database> db,
                          storage::NewPrivateSQLiteMemoryDatabase());
  KESTRO_RETURN_IF_ERROR(storage::MigrateToLatest(ctx, *db));
  return db;
}

}  // namespace

// One engine generation while it is built: its configuration, the services built so far, and
// what the builders hand on to the ones after them. Each builder below builds one subsystem from
// its options (engine/options.h) and the services before it; the start-up reads as the module
// list (Modules, below the builders).
struct Engine::Build {
  const core::Context& ctx;
  const config::Config& cfg;
  Engine& e;
  std::optional<StorageKind> storage;
  std::shared_ptr<workers::Store> worker_store;
};

core::Status Engine::BuildTelemetry(Build& b) {
  KESTRO_ASSIGN_OR_RETURN(b.e.tel_, telemetry::NewTelemetry(b.cfg.telemetry));
  b.e.log_ = b.e.tel_->Logger();
  core::SetDefaultLogger(b.e.log_);
  return core::Ok();
}

// Encryption: the root keys (checked first), then the cipher over them.
core::Status Engine::BuildEncryption(Build& b) {
  secure::SecurityConfig security = SecuritySettings(b.cfg);
  KESTRO_RETURN_IF_ERROR(security.Validate(b.cfg.server.development));
  secure::WarnAboutShortRootKeys(security.root_keys, b.e.log_);
  KESTRO_ASSIGN_OR_RETURN(std::shared_ptr<const secure::KeyStore> keys,
                          secure::NewKeyStore(security.root_keys));
  b.e.cipher_ = std::make_shared<const secure::Symmetric>(
      keys, b.e.tel_->ComponentLogger("secure.Symmetric"));
  b.e.services_.key_store = std::move(keys);
  return core::Ok();
}

// The cache; worker secrets enter it only in encrypted form.
core::Status Engine::BuildCache(Build& b) {
  cache::Dependencies deps;
  deps.worker_codec = workers::NewWorkerEntryCodec(b.e.cipher_);
  KESTRO_ASSIGN_OR_RETURN(b.e.services_.cache,
                          cache::NewCache(CacheSettings(b.cfg), std::move(deps)));
  return core::Ok();
}

// Storage choice: a bad combination of storage sections fails the build.
core::Status Engine::BuildStorageChoice(Build& b) {
  KESTRO_ASSIGN_OR_RETURN(b.storage, ChooseStorage(b.cfg));
  return core::Ok();
}

// The coordinator: the engine's own for single-machine use answers in process (API keys it keeps
// itself), so that no request ever waits on this engine's own server; else the hosted one over
// HTTP. The permission manager asks it.
core::Status Engine::BuildCoordinator(Build& b) {
  Engine& e = b.e;
  e.services_.cloud_config = std::make_shared<const config::CloudConfig>(CloudSection(b.cfg));
  if (b.cfg.coordinator && b.cfg.coordinator->enabled) {
    KESTRO_ASSIGN_OR_RETURN(e.local_coordinator_,
                            localcoord::Open(CoordinatorSettings(*b.cfg.coordinator),
                                             e.tel_->ComponentLogger("localcoord")));
    e.coordinator_ = e.local_coordinator_;
  } else {
    e.coordinator_ = std::make_shared<const cloud::Coordinator>(
        CloudSettings(b.cfg, e.tel_->ComponentLogger("cloud.Coordinator")));
  }
  e.services_.permission_manager =
      std::make_shared<const identity::CoordinatorPermissionManager>(e.coordinator_);
  return core::Ok();
}

// Language models: the tenants' model configurations over the configured database (none without
// storage; a database in memory is migrated on the store's own handle), and the router manager
// over the `llm` section's models, which reads that store on every request.
core::Status Engine::BuildModels(Build& b) {
  Engine& e = b.e;
  KESTRO_ASSIGN_OR_RETURN(models::RouterOptions options, ModelSettings(b.cfg));
  auto log = e.tel_->ComponentLogger("models.Store");
  if (auto settings = StorageSettings(b.cfg)) {
    KESTRO_ASSIGN_OR_RETURN(auto db, OpenDatabase(b.ctx, *settings));
    KESTRO_ASSIGN_OR_RETURN(
        e.services_.model_store,
        models::NewDatabaseStore(std::move(db), options.models, e.cipher_, log));
  }
  llm::RouterDeps deps;
  deps.development = b.cfg.server.development;
  deps.logger = e.tel_->ComponentLogger("llm.Router");
  deps.store = e.services_.model_store;
  deps.egress = EgressSettings(b.cfg);
  KESTRO_ASSIGN_OR_RETURN(e.services_.router_manager, llm::RouterManager::New(options, deps));
  return core::Ok();
}

// The worker store of the configured database. Without a storage section custom workers live in
// a private in-memory database, gone with this generation. A database in memory lives only as
// long as a handle on it, so it is migrated here, on the handle the store keeps.
core::Status Engine::BuildWorkerStore(Build& b) {
  auto cipher = b.e.cipher_;
  auto log = b.e.tel_->ComponentLogger("workers.Store");
  auto settings = StorageSettings(b.cfg);
  if (!settings) {
    b.e.log_.Warn("No worker store configured, custom workers will not be persisted");
    KESTRO_ASSIGN_OR_RETURN(auto db, OpenPrivateMemoryDatabase(b.ctx));
    b.worker_store = workers::NewDatabaseStore(std::move(db), std::move(cipher), log);
    b.worker_store->SetEgress(EgressSettings(b.cfg));
    return core::Ok();
  }
  if (std::holds_alternative<storage::SQLiteSettings>(*settings)) {
    KESTRO_ASSIGN_OR_RETURN(auto db, OpenDatabase(b.ctx, *settings));
    b.worker_store = workers::NewDatabaseStore(std::move(db), std::move(cipher), log);
    b.worker_store->SetEgress(EgressSettings(b.cfg));
    return core::Ok();
  }
  KESTRO_ASSIGN_OR_RETURN(b.worker_store,
                          workers::NewPostgresStore(std::get<storage::PostgresSettings>(*settings),
                                                    std::move(cipher), log));
  b.worker_store->SetEgress(EgressSettings(b.cfg));
  return core::Ok();
}

// The secret store of the configured database (its own connection). Without a storage section
// the secrets live in a private in-memory database, gone with this generation.
core::Status Engine::BuildSecretStore(Build& b) {
  auto settings = StorageSettings(b.cfg);
  std::unique_ptr<storage::Database> db;
  if (!settings) {
    b.e.log_.Warn("No secret store configured, stored secrets will not be persisted");
    KESTRO_ASSIGN_OR_RETURN(db, OpenPrivateMemoryDatabase(b.ctx));
  } else {
    KESTRO_ASSIGN_OR_RETURN(db, OpenDatabase(b.ctx, *settings));
  }
  b.e.services_.secret_store = secrets::NewDatabaseStore(
      std::move(db), b.e.cipher_, b.e.tel_->ComponentLogger("secrets.Store"));
  return core::Ok();
}

// User authorization: the auth providers (the `auth` section's and the tenants' stored ones) and
// users' tokens over the configured database, and the token manager, which waits at the
// coordinator for each started authorization. The local coordinator keeps providers' redirects
// only for states the token manager issued.
core::Status Engine::BuildAuth(Build& b) {
  Engine& e = b.e;
  std::optional<storage::Configurer> settings = StorageSettings(b.cfg);
  if (!settings) {
    // Connections name their stored provider: both stores must see one database, so they share
    // one in memory that is private to this generation.
    e.log_.Warn("No auth store configured, user tokens will not be persisted");
    settings = storage::SQLiteSettings{"file:kestro-auth-" + core::NewUUIDv4() + "?mode=memory"};
  }
  KESTRO_ASSIGN_OR_RETURN(auto db, OpenDatabase(b.ctx, *settings));
  KESTRO_ASSIGN_OR_RETURN(
      e.services_.auth_provider_store,
      auth::NewDatabaseProviderStore(std::move(db), e.cipher_, AuthSettings(b.cfg),
                                     e.tel_->ComponentLogger("auth.ProviderStore")));
  KESTRO_ASSIGN_OR_RETURN(auto store, tokens::NewAuthStore(b.ctx, settings, e.cipher_,
                                                           e.tel_->ComponentLogger("auth.Store")));
  const cloud::CloudOptions cloud = CloudSettings(b.cfg, e.log_);
  e.services_.token_manager = tokens::TokenManager::New(
      std::move(store), e.services_.auth_provider_store, e.coordinator_, nullptr,
      TokenSettings(b.cfg, cloud),
      e.tel_->ComponentLogger("tokens.TokenManager").With({{"tokenManagerID", "default"}}));
  if (auto coordinator = e.local_coordinator_) {
    std::weak_ptr<tokens::TokenManager> weak = e.services_.token_manager;
    coordinator->SetStateCheck(
        [weak](const core::Context& ctx, std::string_view state) -> core::Task<core::Result<bool>> {
          auto tokens = weak.lock();
          if (!tokens) co_return false;
          co_return co_await tokens->IsPendingState(ctx, state);
        });
  }
  // Authorizations started before a restart (or by the generation a reload replaces) are waited
  // for again; only a database failure stops the start.
  return core::RunSync(e.services_.token_manager->ResumePendingAuthorizationRequests(b.ctx));
}

// The directors: their static workers are built (and asked for their tools) now.
core::Status Engine::BuildDirectors(Build& b) {
  Engine& e = b.e;
  KESTRO_ASSIGN_OR_RETURN(auto options, DirectorSettings(b.cfg));
  directors::Services ds;
  ds.telemetry = e.tel_;
  ds.cloud = CloudSettings(b.cfg, e.tel_->ComponentLogger("directors"));
  ds.development = b.cfg.server.development;
  ds.cache = e.services_.cache;
  ds.coordinator = e.coordinator_;
  ds.worker_store = b.worker_store;
  ds.secret_store = std::make_shared<DirectorSecrets>(e.services_.secret_store);
  ds.token_manager = e.services_.token_manager;
  KESTRO_ASSIGN_OR_RETURN(e.services_.director_manager,
                          core::RunSync(directors::NewManager(b.ctx, options, ds)));
  return core::Ok();
}

namespace {

// One run of the background loop; the manager and the context live in the coroutine's frame.
core::Task<void> RunNextScheduled(std::shared_ptr<schedules::Manager> manager, core::Context ctx) {
  bool ran = co_await manager->RunNextScheduledToolExecution(ctx);
  (void)ran;
}

}  // namespace

// The schedule manager over its own connection to the configured database (without one, a
// private in-memory database, migrated here). The background loop runs its next due execution.
core::Status Engine::BuildSchedules(Build& b) {
  Engine& e = b.e;
  std::unique_ptr<storage::Database> db;
  auto settings = StorageSettings(b.cfg);
  if (!settings) {
    e.log_.Warn("No schedule store configured, scheduled tool executions will not be persisted");
    KESTRO_ASSIGN_OR_RETURN(db, OpenPrivateMemoryDatabase(b.ctx));
  } else {
    KESTRO_ASSIGN_OR_RETURN(db, OpenDatabase(b.ctx, *settings));
  }
  auto manager =
      std::make_shared<schedules::Manager>(std::move(db), e.services_.director_manager, nullptr,
                                           e.tel_->ComponentLogger("schedules.Manager"));
  e.services_.schedule_manager = manager;
  e.run_next_scheduled_ = [manager](core::Context ctx) {
    return RunNextScheduled(manager, std::move(ctx));
  };
  e.schedule_loop_ = ScheduleLoopSettings(b.cfg);
  return core::Ok();
}

// Credentials: the coordinator for API keys, the identity service's key set (fetched when the
// first access token arrives) for JWTs.
core::Status Engine::BuildCredentials(Build& b) {
  Engine& e = b.e;
  identity::JwksKeySourceOptions key_options;
  key_options.logger = e.tel_->ComponentLogger("identity.KeySource");
  e.key_source_ = identity::NewIdentityKeySource(
      core::Context::Background(),
      CloudSettings(b.cfg, e.tel_->ComponentLogger("cloud.IdentityService")), key_options);
  identity::ValidatorOptions validator_options;
  validator_options.issuer = e.services_.cloud_config->identity_url;
  validator_options.audience = e.services_.cloud_config->identity_audience;
  validator_options.logger = e.tel_->ComponentLogger("identity.Validator");
  e.validator_ = std::make_unique<identity::Validator>(
      *e.coordinator_, e.services_.cache->APIKeys(), *e.key_source_, validator_options);
  return core::Ok();
}

// ---- routes

// The local coordinator's HTTP routes serve other instances and the OAuth callback.
void Engine::CoordinatorRoutes(Build& b, api::Server& server) {
  auto coordinator = b.e.local_coordinator_;
  if (!coordinator) return;
  coordinator->Mount(server.Router(), localcoord::kDefaultPrefix, CoordinatorPaths(b.cfg));
  server.OnShutdown([coordinator] { coordinator->Stop(); });
}

void Engine::ModelRoutes(Build& b, api::Server& server) {
  const RequestServices& s = b.e.services_;
  modelapi::RegisterRoutes(server, s.model_store, EgressSettings(b.cfg));
  chatapi::RegisterRoutes(server, {s.router_manager, s.director_manager, nullptr,
                                   b.e.tel_->ComponentLogger("chatapi")});
}

void Engine::SecretRoutes(Build& b, api::Server& server) {
  secretapi::RegisterRoutes(server, b.e.services_.secret_store);
}

// The generation's waiting authorizations end with its server (a reload's generation resumes
// them).
void Engine::AuthRoutes(Build& b, api::Server& server) {
  const RequestServices& s = b.e.services_;
  server.OnShutdown([tokens = s.token_manager] { tokens->Stop(); });
  authapi::RegisterRoutes(server, {s.auth_provider_store, s.token_manager, s.director_manager,
                                   s.key_store, EgressSettings(b.cfg), AuthRouteSettings(b.cfg)});
}

void Engine::ToolRoutes(Build& b, api::Server& server) {
  const RequestServices& s = b.e.services_;
  toolapi::Options tool_options = ToolRouteSettings(b.cfg);
  tool_options.scheduler = s.schedule_manager;
  toolapi::RegisterRoutes(server, s.director_manager, tool_options);
  workerapi::Options worker_routes = WorkerRouteSettings(b.cfg);
  worker_routes.client.telemetry = b.e.tel_;
  workerapi::RegisterRoutes(server, s.director_manager, std::move(worker_routes));
  jtpapi::RegisterRoutes(server, s.director_manager, JTPRouteSettings(b.cfg));
}

void Engine::ScheduleRoutes(Build& b, api::Server& server) {
  scheduleapi::RegisterRoutes(server, b.e.services_.schedule_manager);
}

// ---- the module list

// One subsystem of a generation. `build` makes its services from its options and the services of
// the modules before it; `routes`, when set, registers its routes (and its shutdown work) once
// every module is built.
struct Engine::Module {
  std::string_view name;
  core::Status (*build)(Build&);
  void (*routes)(Build&, api::Server&) = nullptr;
};

// The subsystems in start-up order. A new subsystem is one builder, its routes and one entry.
const std::vector<Engine::Module>& Engine::Modules() {
  static const std::vector<Module> modules = {
      {"encryption", &BuildEncryption},
      {"cache", &BuildCache},
      {"storage", &BuildStorageChoice},
      {"coordinator", &BuildCoordinator, &CoordinatorRoutes},
      {"models", &BuildModels, &ModelRoutes},
      {"workers", &BuildWorkerStore},
      {"secrets", &BuildSecretStore, &SecretRoutes},
      {"auth", &BuildAuth, &AuthRoutes},
      {"tools", &BuildDirectors, &ToolRoutes},
      {"schedules", &BuildSchedules, &ScheduleRoutes},
      {"credentials", &BuildCredentials},
  };
  return modules;
}

// The API server, then the routes of every module in order.
core::Status Engine::BuildAPI(Build& b) {
  Engine& e = b.e;
  api::ServerDeps deps;
  deps.authenticator = std::make_shared<ValidatorAuthenticator>(*e.validator_);
  deps.permissions = e.services_.permission_manager;
  deps.dashboard = DashboardSettings(b.cfg);
  KESTRO_ASSIGN_OR_RETURN(e.api_server_,
                          api::Server::NewServer(core::Context::Background(), ServerSettings(b.cfg),
                                                 std::move(deps), e.log_));
  for (const Module& m : Modules()) {
    if (m.routes != nullptr) m.routes(b, *e.api_server_);
  }
  return core::Ok();
}

core::Result<std::unique_ptr<Engine>> NewEngine(std::unique_ptr<config::Provider> provider,
                                                const core::Context& ctx) {
  std::unique_ptr<Engine> e(new Engine());
  Engine::Build b{ctx, *provider->GetConfig(), *e, std::nullopt, nullptr};
  KESTRO_RETURN_IF_ERROR(Engine::BuildTelemetry(b));
  e->log_.Info(std::string(kDisplayName) + " is starting...");
  for (const Engine::Module& m : Engine::Modules()) KESTRO_RETURN_IF_ERROR(m.build(b));
  KESTRO_RETURN_IF_ERROR(e->services_.EnsureSetup());
  KESTRO_RETURN_IF_ERROR(Engine::BuildAPI(b));
  e->config_provider_ = std::move(provider);
  return e;
}

Engine::~Engine() = default;

namespace {

// A change that tasks on one loop can wait for: Notify wakes every waiter, which checks its own
// condition again. Loop thread only.
class LoopCondition {
 public:
  explicit LoopCondition(const boost::asio::any_io_executor& executor)
      : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

  void Notify() { timer_.cancel(); }

  template <typename Pred>
  core::Task<void> Until(Pred done) {
    while (!done()) {
      boost::system::error_code ec;
      co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace

// State shared by the tasks of one `Run`. Every task runs on the run's loop, so nothing here
// needs a lock; a serving thread reports a failure by posting to the loop.
struct Engine::RunState {
  explicit RunState(boost::asio::io_context& l) : loop(l), changed(l.get_executor()) {}

  // Records the first event that ends the run.
  void Raise(RunEvent ev) {
    if (!event) event = std::move(ev);
    changed.Notify();
  }
  // Held by each task of the run for its whole life (an escaping exception included).
  struct Task {
    explicit Task(RunState& s) : state(s) {}
    ~Task() {
      --state.tasks;
      state.changed.Notify();
    }
    RunState& state;
  };

  boost::asio::io_context& loop;
  LoopCondition changed;                             // any field below changed
  std::optional<RunEvent> event;                     // what ends the run
  bool ending = false;                               // the run is ending: events no longer matter
  int tasks = 0;                                     // the run's own tasks still running
  int scheduled = 0;                                 // scheduled runs in flight
  api::Server* current_server = nullptr;             // the generation now serving
  std::thread serving;                               // runs current_server's first I/O loop
  bool closing = false;                              // no new server starts once set
  api::Server* shut_down = nullptr;                  // the server the run already shut down
  std::vector<std::unique_ptr<Engine>> generations;  // engines built by reloads
};

core::Status Engine::Run(const core::Context& ctx) {
  boost::asio::io_context loop(1);
  RunState state(loop);
  state.current_server = api_server_.get();
  core::Status result;
  boost::asio::co_spawn(
      loop, Lifecycle(ctx, state), [this, &result](std::exception_ptr fault, core::Status st) {
        if (!fault) {
          result = std::move(st);
          return;
        }
        try {
          std::rethrow_exception(fault);
        } catch (const std::exception& e) {
          log_.Error("engine life cycle failed", {{"error", e.what()}});
          result = core::Error(std::string("engine life cycle failed: ") + e.what());
        }
      });
  // Returns once every task of the run has ended.
  loop.run();
  if (state.serving.joinable()) state.serving.join();
  return result;
}

// The run: starts its tasks (the scheduled-execution ticker, serving and reloading, signals, the
// end of `ctx`), waits for the first event that ends it, shuts the serving generation down and
// waits for every task to end.
core::Task<core::Status> Engine::Lifecycle(core::Context ctx, RunState& state) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::stop_source stop_ticks, stop_reload, stop_watch;

  // 3. The scheduled-execution ticker.
  ++state.tasks;
  core::Spawn(executor, TickScheduled(ctx.WithStopToken(stop_ticks.get_token()), state),
              "scheduled tool execution loop");
  // 4. Serving, and a new generation whenever the configuration file changes.
  ++state.tasks;
  core::Spawn(
      executor,
      ServeAndReload(core::Context::Background().WithStopToken(stop_reload.get_token()), state),
      "reload loop");
  // 5. Signals (blocked in every thread by the command) are read from a descriptor.
  boost::asio::posix::stream_descriptor signals(executor);
  if (auto opened = OpenSignalDescriptor(); opened.ok()) {
    signals.assign(*opened);
    ++state.tasks;
    core::Spawn(executor, ReadSignals(signals, state), "signal watch");
  } else {
    log_.Warn("signals are not watched", {{"error", opened.error()}});
  }
  // The end of the run context.
  ++state.tasks;
  core::Spawn(
      executor,
      [](core::Context watched, RunState& s) -> core::Task<void> {
        RunState::Task task(s);
        (void)co_await core::WaitDone(watched);
        if (!s.ending) s.Raise(RunEvent{});
      }(ctx.WithStopToken(stop_watch.get_token()), state),
      "run context watch");

  // 6. Wait for a signal, a reported error or the end of the run context.
  co_await state.changed.Until([&state] { return state.event.has_value(); });
  const RunEvent ev = *state.event;
  core::Status result;
  if (ev.error) {
    result = *ev.error;
  } else if (ev.signal != 0) {
    log_.Info("received signal from os", {{"signal", SignalName(ev.signal)}});
    log_.Info("Waiting for scheduled tasks to complete...");
    co_await state.changed.Until([&state] { return state.scheduled == 0; });
    log_.Info("All scheduled tasks have completed.");
    result = co_await ShutdownServing(ctx.WithTimeout(kShutdownGrace), state);
  } else {
    log_.Info("context done, terminating process");
    result =
        co_await ShutdownServing(core::Context::Background().WithTimeout(kShutdownGrace), state);
  }

  // Every task ends: the ticker after the runs in flight, the reload loop (cutting short a
  // rebuild), the signal and context watches.
  state.ending = true;
  state.closing = true;
  stop_ticks.request_stop();
  stop_reload.request_stop();
  stop_watch.request_stop();
  boost::system::error_code ignored;
  signals.cancel(ignored);
  co_await state.changed.Until([&state] { return state.tasks == 0; });
  // The reload loop may have started a generation the run did not shut down yet.
  if (state.current_server != nullptr && state.current_server != state.shut_down) {
    (void)co_await ShutdownServing(core::Context::Background().WithTimeout(kShutdownGrace), state);
  }
  co_return result;
}

core::Task<core::Status> Engine::ShutdownServing(core::Context ctx, RunState& state) {
  api::Server* server = state.current_server;
  state.shut_down = server;
  // Named lambdas: a lambda built inside a co_await expression is destroyed twice by g++ 12.
  auto shut = [ctx, server] { return Shutdown(ctx, *server); };
  co_return co_await core::Blocking(shut);
}

core::Task<void> Engine::ReadSignals(boost::asio::posix::stream_descriptor& signals,
                                     RunState& state) {
  RunState::Task task(state);
  for (;;) {
    signalfd_siginfo info{};
    boost::system::error_code ec;
    std::size_t n = co_await signals.async_read_some(
        boost::asio::buffer(&info, sizeof info),
        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) break;  // cancelled at the end of the run
    if (n == sizeof info && !state.ending) {
      state.Raise(RunEvent::Signal(static_cast<int>(info.ssi_signo)));
    }
  }
}

core::Task<void> Engine::ServeAndReload(core::Context ctx, RunState& state) {
  RunState::Task task(state);
  Engine* e = this;
  for (;;) {
    // 1. Serve this generation's API (its first I/O loop runs on a thread of its own).
    api::Server* server = e->api_server_.get();
    if (state.closing) break;
    state.current_server = server;
    state.serving = std::thread([server, &loop = state.loop, &state] {
      core::Status st = server->Run();
      if (st.ok()) return;
      boost::asio::post(loop, [&state, err = st.error()] { state.Raise(RunEvent::Failure(err)); });
    });
    // 2. Wait for a new, valid configuration.
    auto next = co_await e->config_provider_->NextUpdate(ctx, e->log_);
    if (!next.ok() || state.closing) break;  // the run is ending: it shuts the server down
    // 3. Stop this generation's API server and wait until it has stopped serving.
    auto stopped =
        co_await ShutdownServing(core::Context::Background().WithTimeout(kShutdownGrace), state);
    auto join = [t = std::move(state.serving)]() mutable { t.join(); };
    co_await core::Blocking(std::move(join));
    if (!stopped.ok()) {
      state.Raise(RunEvent::Failure(stopped.error()));
      break;
    }
    // 4. Build the next generation (the end of the run also ends the build).
    auto build = [provider = std::move(next).value(), ctx]() mutable {
      return NewEngine(std::move(provider), ctx);
    };
    auto built = co_await core::Blocking(std::move(build));
    if (!built.ok()) {
      state.Raise(RunEvent::Failure(built.error()));
      break;
    }
    std::unique_ptr<Engine> fresh = std::move(built).value();
    e = fresh.get();
    state.current_server = e->api_server_.get();
    // Earlier reloaded generations have stopped serving; only the newest is kept.
    state.generations.clear();
    state.generations.push_back(std::move(fresh));
  }
}

core::Task<void> Engine::RunScheduledSlot(ScheduledExecutionHook run, core::Context ctx,
                                          RunState& state) {
  // Gives the slot back however the run ends (an escaping exception is logged by core::Spawn).
  struct Release {
    RunState& state;
    ~Release() {
      --state.scheduled;
      state.changed.Notify();
    }
  } release{state};
  if (run) co_await run(std::move(ctx));
}

core::Task<void> Engine::TickScheduled(core::Context ctx, RunState& state) {
  RunState::Task task(state);
  const schedules::LoopOptions loop_options = schedule_loop_;
  const int capacity = std::max(loop_options.max_concurrent, 1);
  log_.Info("Starting scheduled tool execution background worker",
            {{"check_interval", core::Duration(loop_options.tick_interval)},
             {"max_concurrent_executions", capacity}});
  const auto executor = co_await boost::asio::this_coro::executor;
  // The runs are tasks on the same loop: a run waiting for its tool costs no thread, and the
  // ticker never waits for a run.
  while ((co_await core::SleepFor(ctx, loop_options.tick_interval)).ok()) {
    if (state.scheduled >= capacity) {
      log_.Debug(
          "Max concurrent executions reached, not starting another scheduled execution check");
      continue;
    }
    // The newest generation's schedule manager runs it: a reload brings new directors.
    ScheduledExecutionHook run = state.generations.empty()
                                     ? run_next_scheduled_
                                     : state.generations.back()->run_next_scheduled_;
    ++state.scheduled;
    core::Spawn(executor, RunScheduledSlot(std::move(run), ctx, state), "scheduled tool execution");
  }
  log_.Info("Stopping scheduled tasks...");
  co_await state.changed.Until([&state] { return state.scheduled == 0; });
}

core::Status Engine::Shutdown(const core::Context& ctx, api::Server& server) {
  if (auto st = server.Shutdown(ctx); !st.ok()) {
    return core::Wrap("failed to shutdown servers", st.error());
  }
  return core::Ok();
}

}  // namespace kestro::engine
