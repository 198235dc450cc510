#include "engine/engine.h"

#include <signal.h>
#include <string.h>

#include <semaphore>

#include "engine/database_check.h"
#include "engine/version.h"
#include "engine/wait_group.h"
#include "localcoord/coordinator.h"
#include "storage/config.h"
#include "storage/migrator.h"
#include "storage/postgres_database.h"
#include "storage/sqlite_database.h"
#include "toolapi/routes.h"
#include "workers/cache_codec.h"

namespace kestro::engine {

namespace {

constexpr auto kShutdownGrace = std::chrono::seconds(5);
constexpr std::size_t kSignalQueueCapacity = 3;

// What ends the wait of `Run`: a signal, or an error reported by the reload loop.
struct RunEvent {
  int signal = 0;
  std::optional<core::Error> error;

  static RunEvent Signal(int sig) { return RunEvent{sig, std::nullopt}; }
  static RunEvent Failure(const core::Error& err) { return RunEvent{0, err}; }
};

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
  if (!Cache) return core::Error("cache is not set");
  if (!CloudConfig) return core::Error("cloud config is not set");
  if (!DirectorManager) return core::Error("director manager is not set");
  if (!KeyStore) return core::Error("key store is not set");
  if (!PermissionManager) return core::Error("permission manager is not set");
  if (!SecurityConfig) return core::Error("security config is not set");
  if (!ServerConfig) return core::Error("server config is not set");
  if (!Telemetry) return core::Error("telemetry is not set");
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

secure::SecurityConfig SecuritySettings(const config::Config& cfg) {
  secure::SecurityConfig s;
  if (!cfg.security) return s;
  for (const auto& k : cfg.security->root_keys)
    s.root_keys.push_back({k.id, k.is_default, k.value});
  for (const auto& k : cfg.security->private_rsa_keys) {
    s.private_rsa_keys.push_back({k.id, k.is_default, k.pem});
  }
  return s;
}

std::optional<cache::Options> CacheSettings(const config::Config& cfg) {
  if (!cfg.cache) return std::nullopt;
  const auto& c = *cfg.cache;
  cache::Options o;
  o.lifetimes.api_key_ttl = c.api_key_ttl;
  o.lifetimes.worker_ttl = c.worker_ttl;
  o.lifetimes.tool_registry_ttl = c.tool_registry_ttl;
  o.lifetimes.mcp_session_ttl = c.mcp_session_ttl;
  o.lifetimes.pending_oauth_ttl = c.pending_oauth_ttl;
  if (c.redis) {
    o.redis = cache::RedisOptions{c.redis->addr, c.redis->password, c.redis->db,
                                  c.redis->read_timeout, c.redis->write_timeout};
  }
  if (!c.in_memory) o.in_memory.reset();
  return o;
}

struct BuiltServices {
  RequestServices services;
  std::shared_ptr<const secure::Symmetric> cipher;
  // The coordinator the engine asks: its own local one when enabled, else the hosted one.
  std::shared_ptr<const cloud::CoordinatorService> coordinator;
  std::shared_ptr<localcoord::LocalCoordinator> local_coordinator;
};

cloud::CloudOptions CloudSettings(const config::CloudConfig& c, const core::Logger& log) {
  cloud::CloudOptions o;
  o.coordinator_url = c.coordinator_url;
  o.validate_path = c.validate_path;
  o.check_permission_path = c.check_permission_path;
  o.identity_url = c.identity_url;
  o.identity_federation_client_id = c.identity_federation_client_id;
  o.callback_path = c.oauth.callback_path;
  o.finish_auth_path = c.oauth.finish_auth_path;
  o.cloud_hosted = c.cloud_hosted;
  o.logger = log;
  return o;
}

// The stored workers of the configured database; none without a storage section. A database in
// memory lives only as long as a handle on it, so it is migrated here, on the handle the store
// keeps.
core::Result<std::shared_ptr<workers::Store>> OpenWorkerStore(
    const core::Context& ctx, const config::Config& cfg,
    std::shared_ptr<const secure::Symmetric> cipher, const core::Logger& log) {
  auto settings = StorageSettings(cfg);
  if (!settings) return std::shared_ptr<workers::Store>();
  if (const auto* sqlite = std::get_if<storage::SQLiteSettings>(&*settings)) {
    KESTRO_ASSIGN_OR_RETURN(auto db, storage::NewSQLiteConnection(sqlite->connection_string));
    if (storage::IsSQLiteMemoryConnectionString(sqlite->connection_string)) {
      KESTRO_RETURN_IF_ERROR(storage::MigrateToLatest(ctx, *db));
    }
    return std::shared_ptr<workers::Store>(
        workers::NewDatabaseStore(std::move(db), std::move(cipher), log));
  }
  KESTRO_ASSIGN_OR_RETURN(auto store,
                          workers::NewPostgresStore(std::get<storage::PostgresSettings>(*settings),
                                                    std::move(cipher), log));
  return std::shared_ptr<workers::Store>(std::move(store));
}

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

core::Result<BuiltServices> BuildServices(const core::Context& ctx, const config::Config& cfg,
                                          std::shared_ptr<telemetry::Telemetry> tel) {
  BuiltServices b;
  RequestServices& s = b.services;
  // 2. Encryption: the root keys, then the cipher over them.
  secure::SecurityConfig security = SecuritySettings(cfg);
  KESTRO_RETURN_IF_ERROR(security.Validate(cfg.server.development));
  KESTRO_ASSIGN_OR_RETURN(std::shared_ptr<const secure::KeyStore> keys,
                          secure::NewKeyStore(security.root_keys));
  b.cipher =
      std::make_shared<const secure::Symmetric>(keys, tel->ComponentLogger("secure.Symmetric"));
  s.KeyStore = std::move(keys);
  // 3. The cache.
  // Worker secrets enter the cache only in encrypted form.
  cache::Dependencies cache_deps;
  cache_deps.worker_codec = workers::NewWorkerEntryCodec(b.cipher);
  KESTRO_ASSIGN_OR_RETURN(std::shared_ptr<cache::Cache> cache,
                          cache::NewCache(CacheSettings(cfg), std::move(cache_deps)));
  s.Cache = std::move(cache);
  // 4. Storage choice: a bad combination fails the build.
  if (auto kind = ChooseStorage(cfg); !kind.ok()) return kind.error();
  s.CloudConfig =
      std::make_shared<const config::CloudConfig>(cfg.cloud ? *cfg.cloud : config::CloudConfig{});
  // 5. The coordinator: the engine's own for single-machine use answers in process (API keys it
  // keeps itself), so that no request ever waits on this engine's own server; else the hosted
  // coordinator over HTTP.
  if (cfg.coordinator && cfg.coordinator->enabled) {
    KESTRO_ASSIGN_OR_RETURN(b.local_coordinator,
                            localcoord::Open(*cfg.coordinator, tel->ComponentLogger("localcoord")));
    b.coordinator = b.local_coordinator;
  } else {
    b.coordinator = std::make_shared<const cloud::Coordinator>(
        CloudSettings(*s.CloudConfig, tel->ComponentLogger("cloud.Coordinator")));
  }
  s.PermissionManager = std::make_shared<const identity::CoordinatorPermissionManager>(b.coordinator);
  // 6. Directors: their static workers are built (and asked for their tools) now.
  directors::Services ds;
  ds.telemetry = tel;
  ds.cloud = *s.CloudConfig;
  ds.development = cfg.server.development;
  ds.cache = s.Cache;
  ds.coordinator = b.coordinator;
  KESTRO_ASSIGN_OR_RETURN(
      ds.worker_store, OpenWorkerStore(ctx, cfg, b.cipher, tel->ComponentLogger("workers.Store")));
  KESTRO_ASSIGN_OR_RETURN(auto director_manager,
                          core::RunSync(directors::NewManager(ctx, cfg.directors, ds)));
  s.DirectorManager = std::move(director_manager);
  s.SecurityConfig = std::make_shared<const config::SecurityConfig>(
      cfg.security ? *cfg.security : config::SecurityConfig{});
  s.ServerConfig = std::make_shared<const config::ServerConfig>(cfg.server);
  s.Telemetry = std::move(tel);
  return b;
}

}  // namespace

core::Result<std::unique_ptr<Engine>> NewEngine(std::unique_ptr<config::Provider> provider,
                                                const core::Context& ctx) {
  const config::Config& cfg = *provider->GetConfig();
  std::unique_ptr<Engine> e(new Engine());
  // 1. Telemetry.
  telemetry::Settings ts;
  ts.level = cfg.telemetry.logging.level;
  ts.environment = cfg.telemetry.environment;
  ts.version = cfg.telemetry.version;
  KESTRO_ASSIGN_OR_RETURN(e->tel_, telemetry::NewTelemetry(ts));
  e->log_ = e->tel_->Logger();
  core::SetDefaultLogger(e->log_);
  // 2.
  e->log_.Info(std::string(kDisplayName) + " is starting...");
  // 3. Services.
  KESTRO_ASSIGN_OR_RETURN(BuiltServices built, BuildServices(ctx, cfg, e->tel_));
  e->services_ = std::move(built.services);
  e->cipher_ = std::move(built.cipher);
  e->coordinator_ = std::move(built.coordinator);
  e->local_coordinator_ = std::move(built.local_coordinator);
  KESTRO_RETURN_IF_ERROR(e->services_.EnsureSetup());
  // 4. Credentials: the coordinator for API keys, the identity service's key set (fetched when
  // the first access token arrives) for JWTs.
  const config::CloudConfig& cloud_cfg = *e->services_.CloudConfig;
  identity::JwksKeySourceOptions key_options;
  key_options.logger = e->tel_->ComponentLogger("identity.KeySource");
  e->key_source_ = identity::NewIdentityKeySource(
      core::Context::Background(),
      CloudSettings(cloud_cfg, e->tel_->ComponentLogger("cloud.IdentityService")), key_options);
  identity::ValidatorOptions validator_options;
  validator_options.issuer = cloud_cfg.identity_url;
  validator_options.logger = e->tel_->ComponentLogger("identity.Validator");
  e->validator_ = std::make_unique<identity::Validator>(
      *e->coordinator_, e->services_.Cache->APIKeys(), *e->key_source_, validator_options);
  // 5. The API server.
  api::ServerDeps deps;
  deps.authenticator = std::make_shared<ValidatorAuthenticator>(*e->validator_);
  deps.permissions = e->services_.PermissionManager;
  deps.cloud = *e->services_.CloudConfig;
  deps.dashboard = cfg.dashboard ? *cfg.dashboard : config::DashboardConfig{};
  deps.features = cfg.features ? *cfg.features : config::FeaturesConfig{};
  deps.directors = cfg.directors.directors;
  KESTRO_ASSIGN_OR_RETURN(
      e->api_server_,
      api::Server::NewServer(core::Context::Background(),
                             api::ServerOptions::FromConfig(cfg.server), std::move(deps), e->log_));
  if (auto coordinator = e->local_coordinator_) {
    // Its HTTP routes serve other instances and the OAuth callback.
    coordinator->Mount(e->api_server_->Router(), localcoord::kDefaultPrefix,
                       localcoord::Paths::FromConfig(cloud_cfg));
    e->api_server_->OnShutdown([coordinator] { coordinator->Stop(); });
  }
  toolapi::RegisterRoutes(*e->api_server_, e->services_.DirectorManager,
                          cfg.features ? *cfg.features : config::FeaturesConfig{});
  e->config_provider_ = std::move(provider);
  return e;
}

Engine::~Engine() = default;

// State shared by the tasks of one `Run`.
struct Engine::RunState {
  core::Queue<RunEvent> events{16};
  WaitGroup scheduled;
  std::mutex mu;
  api::Server* current_server = nullptr;  // guarded by mu; the generation now serving
  bool closing = false;                   // guarded by mu; no new server starts once set
  api::Server* shut_down = nullptr;       // guarded by mu; the server Run already shut down
  std::vector<std::unique_ptr<Engine>> generations;  // engines built by reloads
};

core::Status Engine::Run(const core::Context& ctx) {
  RunState state;
  state.current_server = api_server_.get();

  // 3. The scheduled-execution loop, stopped when the run ends.
  std::stop_source background_stop;
  core::Context background_ctx = ctx.WithStopToken(background_stop.get_token());
  std::jthread background(
      [this, &state, background_ctx] { RunBackgroundToolExecution(background_ctx, state); });

  // 4. The reload loop.
  std::jthread reload(
      [this, &state](std::stop_token stop) { StartAndWatchForUpdates(state, stop); });

  // 5. Signals (blocked in every thread by the command) are taken here and queued.
  core::Queue<int> signal_queue(kSignalQueueCapacity);
  std::jthread signals([&state, &signal_queue](std::stop_token stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    timespec poll{0, 100 * 1000 * 1000};
    while (!stop.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &poll);
      if (sig <= 0) continue;
      if (signal_queue.TryPush(sig)) state.events.TryPush(RunEvent::Signal(sig));
    }
  });

  // 6. Wait for a signal, a reported error or the end of the run context.
  core::Status result;
  auto stop_all = [&] {
    reload.request_stop();
    signals.request_stop();
  };
  for (;;) {
    std::optional<RunEvent> ev = state.events.Pop(ctx);
    if (!ev) {
      log_.Info("context done, terminating process");
      api::Server* server;
      {
        std::lock_guard lock(state.mu);
        server = state.current_server;
      }
      result = Shutdown(core::Context::Background().WithTimeout(kShutdownGrace), *server);
      std::lock_guard lock(state.mu);
      state.shut_down = server;
      break;
    }
    if (ev->error) {
      result = *ev->error;
      break;
    }
    if (ev->signal != 0) {
      log_.Info("received signal from os", {{"signal", SignalName(ev->signal)}});
      log_.Info("Waiting for scheduled tasks to complete...");
      state.scheduled.Wait();
      log_.Info("All scheduled tasks have completed.");
      api::Server* server;
      {
        std::lock_guard lock(state.mu);
        server = state.current_server;
      }
      result = Shutdown(ctx.WithTimeout(kShutdownGrace), *server);
      std::lock_guard lock(state.mu);
      state.shut_down = server;
      break;
    }
  }
  background_stop.request_stop();
  background.join();
  stop_all();
  {
    // The reload loop may have been in the middle of a rebuild: make sure whatever it started
    // stops too, and that it starts nothing more.
    api::Server* server;
    {
      std::lock_guard lock(state.mu);
      state.closing = true;
      server = state.current_server == state.shut_down ? nullptr : state.current_server;
    }
    if (server != nullptr)
      (void)server->Shutdown(core::Context::Background().WithTimeout(kShutdownGrace));
  }
  reload.join();
  signals.join();
  return result;
}

void Engine::StartAndWatchForUpdates(RunState& state, std::stop_token stop) {
  Engine* e = this;
  core::Context loop_ctx = core::Context::Background().WithStopToken(stop);
  for (;;) {
    // 1. Watch this generation's configuration file.
    e->config_provider_->WatchForUpdates(e->log_);
    // 2. Serve this generation's API.
    api::Server* server = e->api_server_.get();
    {
      std::lock_guard lock(state.mu);
      if (state.closing) return;
      state.current_server = server;
    }
    std::jthread serving([server, &state] {
      core::Status st = server->Run();
      if (!st.ok()) state.events.TryPush(RunEvent::Failure(st.error()));
    });
    // 3. Wait for a new, valid configuration.
    auto next = e->config_provider_->WaitForUpdate(loop_ctx);
    if (!next.ok()) {
      // The run is ending: the main task shuts the server down.
      serving.join();
      return;
    }
    // 4. Stop this generation's API server.
    if (auto st = Shutdown(core::Context::Background().WithTimeout(kShutdownGrace), *server);
        !st.ok()) {
      state.events.TryPush(RunEvent::Failure(st.error()));
      serving.join();
      return;
    }
    serving.join();
    // 5. Build the next generation (a signal that ends the run also ends the build).
    auto built = NewEngine(std::move(next).value(), loop_ctx);
    if (!built.ok()) {
      state.events.TryPush(RunEvent::Failure(built.error()));
      return;
    }
    std::unique_ptr<Engine> fresh = std::move(built).value();
    Engine* fresh_ptr = fresh.get();
    {
      std::lock_guard lock(state.mu);
      state.current_server = fresh_ptr->api_server_.get();
      // Earlier reloaded generations have stopped serving; only the newest is kept.
      state.generations.clear();
      state.generations.push_back(std::move(fresh));
    }
    if (stop.stop_requested()) return;
    e = fresh_ptr;
  }
}

void Engine::RunBackgroundToolExecution(const core::Context& ctx, RunState& state) {
  std::counting_semaphore<1> slots(1);
  log_.Info(
      "Starting scheduled tool execution background worker",
      {{"check_interval", core::Duration(background_tick_)}, {"max_concurrent_executions", 1}});
  // At most one execution runs at a time, so one executor thread serves every tick that gets the
  // semaphore; the ticker never waits for it.
  core::Queue<int> starts(1);
  std::jthread executor([this, ctx, &slots, &state, &starts] {
    while (starts.Pop()) {
      if (run_next_scheduled_) run_next_scheduled_(ctx);
      state.scheduled.Done();
      slots.release();
    }
  });
  while (ctx.SleepFor(background_tick_).ok()) {
    if (!slots.try_acquire()) {
      log_.Debug(
          "Max concurrent executions reached, not starting another scheduled execution check");
      continue;
    }
    state.scheduled.Add();
    starts.Push(1);
  }
  log_.Info("Stopping scheduled tasks...");
  slots.acquire();  // waits for the running execution
  starts.Close();
}

core::Status Engine::Shutdown(const core::Context& ctx, api::Server& server) {
  if (auto st = server.Shutdown(ctx); !st.ok()) {
    return core::Wrap("failed to shutdown servers", st.error());
  }
  return core::Ok();
}

}  // namespace kestro::engine
