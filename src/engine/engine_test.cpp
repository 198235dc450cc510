/*
 * Builds engine generations from YAML files in the temp directory and checks what they contain and
 * how a run ends. A test calls WriteConfig for a file, Load for a provider, and then hands that to
 * ChooseStorage or NewEngine. Every file shares one base configuration, and a test varies it
 * through the text it appends. Only the scheduled-execution test calls Run; the others stop at the
 * built generation and look at its services or at the build error.
 */
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "storage/config.h"

namespace kestro::engine {
namespace {

// The name picks the directory, so two calls with the same name overwrite one file. The extra text
// lands after the cache section and must therefore start at column zero with a new top-level key.
// Port 0 lets the system choose a free port, so runs don't collide.
std::string WriteConfig(const std::string& name, const std::string& extra) {
  auto dir = std::filesystem::temp_directory_path() / ("kestro-engine-test-" + name);
  std::filesystem::create_directories(dir);
  auto path = dir / "engine.yaml";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before its path is returned.
  std::ofstream(path) << R"(telemetry:
  environment: local
  logging:
    level: DEBUG
api:
  host: 127.0.0.1
  port: 0
  development: true
llm:
  models:
    - id: m
      openai:
        api_key: k
tools:
  directors:
    - id: default
      enabled: true
      workers:
        - id: w
          mock:
            enabled: true
security:
  root_keys:
    - id: test
      default: true
      value: engine-test-root-key
cache:
  in_memory: {}
)" << extra;
  return path.string();
}

// Uses EXPECT because ASSERT returns without a value and can't be used in a function that returns
// one; after a failed load the caller still gets the provider.
std::unique_ptr<config::Provider> Load(const std::string& path) {
  auto p = config::NewProvider();
  auto st = p->Load(path);
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return p;
}

TEST(Engine, StorageChoice) {
  struct Case {
    const char* name;
    std::string extra;
    core::Result<StorageKind> want;
  } cases[] = {
      {"none", "", StorageKind::kNone},
      {"memory", "storage:\n  in_memory:\n    connection_string: \":memory:\"\n",
       StorageKind::kSQLite},
      {"sqlite", "storage:\n  sqlite:\n    connection_string: x.db\n", StorageKind::kSQLite},
      {"postgres", "storage:\n  postgres:\n    user: u\n    host: h\n    port: 5432\n    db: d\n",
       StorageKind::kPostgres},
      {"two",
       "storage:\n  sqlite:\n    connection_string: x.db\n  in_memory:\n    connection_string: "
       "\":memory:\"\n",
       storage::kErrMultipleStorageConfigured},
  };
  for (const auto& c : cases) {
    auto p = Load(WriteConfig(std::string("storage-") + c.name, c.extra));
    auto got = ChooseStorage(*p->GetConfig());
    // Stops here on a mismatch, so that below both results hold a value or both hold an error.
    ASSERT_EQ(got.ok(), c.want.ok()) << c.name;
    if (got.ok()) {
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_EQ(got.error().Message(),
                "only one storage configuration must be configured at a time");
    }
  }
}

TEST(Engine, EnsureSetupNamesFirstMissingService) {
  // Nothing is set yet, so the reported name shows which service is checked first.
  RequestServices s;
  EXPECT_EQ(s.EnsureSetup().error().Message(), "cache is not set");
  auto built = NewEngine(Load(WriteConfig("ensure", "")));
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_TRUE((*built)->Services().EnsureSetup().ok());
  RequestServices partial = (*built)->Services();
  // Drops only the copy's reference; the engine's own services keep the key store.
  partial.key_store.reset();
  EXPECT_EQ(partial.EnsureSetup().error().Message(), "key store is not set");
}

TEST(Engine, ModelConfigurationsNeedStorageAndTheRouterServesTheFilesModels) {
  auto without = NewEngine(Load(WriteConfig("models-no-storage", "")));
  ASSERT_TRUE(without.ok()) << without.error().Message();
  EXPECT_EQ((*without)->Services().model_store, nullptr);
  ASSERT_NE((*without)->Services().router_manager->GetRouter("default"), nullptr);
  EXPECT_NE((*without)->Services().router_manager->GetRouter()->Model("m"), nullptr);

  auto with = NewEngine(Load(WriteConfig(
      "models-memory", "storage:\n  in_memory:\n    connection_string: \":memory:\"\n")));
  ASSERT_TRUE(with.ok()) << with.error().Message();
  const auto& store = (*with)->Services().model_store;
  ASSERT_NE(store, nullptr);
  // Tenant t has stored nothing, so the single entry must be model m from the file.
  auto listed = core::RunSync(store->FetchConfigs(
      core::Context::Background(), std::vector<binding::Binding>{binding::TenantBinding("t")}));
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().model_id, "m");
}

TEST(Engine, WithoutStorageCustomWorkersLiveInMemory) {
  testing::internal::CaptureStdout();
  auto built = NewEngine(Load(WriteConfig("no-storage", "")));
  // The capture ends before the assertion, since an early return would leave stdout redirected for
  // later tests.
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(built.ok()) << built.error().Message();
  EXPECT_NE(out.find("No worker store configured, custom workers will not be persisted"),
            std::string::npos)
      << out;
  // A tenant's worker is kept for the life of this generation.
  auto director = (*built)->Services().director_manager->GetDirector("default");
  ASSERT_TRUE(director.ok());
  const workers::Manager& workers = (*director)->WorkerManager();
  binding::CallerIdentity caller{"cus", "tenant", "pro", "acc", std::nullopt};
  workers::WorkerConfig custom;
  custom.id = "custom";
  workers::HTTPConfig http;
  http.uri = workers::ParseWorkerURI("http://127.0.0.1:1").value();
  http.secret = "custom-secret";
  custom.config = std::move(http);
  auto ctx = core::Context::Background();
  auto stored = core::RunSync(workers.Upsert(ctx, custom, caller));
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  auto count = core::RunSync(workers.WorkerCount(ctx, caller));
  ASSERT_TRUE(count.ok()) << count.error().Message();
  // The count covers the tenant's own worker and leaves out w, which the file configures on the
  // same director.
  EXPECT_EQ(*count, 1);
}

TEST(Engine, BuildFailsWithoutCacheSection) {
  std::string no_cache = WriteConfig("no-cache", "");
  {
    std::ifstream in(no_cache);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The cache section comes last in the base text, so cutting from its key to the end leaves the
    // other sections whole.
    text = text.substr(0, text.find("cache:"));
    std::ofstream(no_cache) << text;
  }
  auto built = NewEngine(Load(no_cache));
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().Message(), "no cache configuration provided");
}

// Each run holds its slot until the run context ends: the loop starts exactly as many as it may
// run at once, skips the ticks after that, and waits for them before it returns.
TEST(Engine, ScheduledExecutionsRunUpToTheLimitAtOnce) {
  for (int limit : {1, 3}) {
    auto built = NewEngine(Load(WriteConfig("background", "")));
    ASSERT_TRUE(built.ok()) << built.error().Message();
    Engine& e = **built;
    std::atomic<int> running{0}, max_running{0}, calls{0};
    // A 20 ms tick over a 700 ms run gives roughly 35 ticks, far more than either limit, so some
    // are bound to find every slot taken.
    e.SetScheduleLoop({.tick_interval = std::chrono::milliseconds(20), .max_concurrent = limit});
    // The lambda refers to the counters on this stack frame, which works because Run waits for the
    // executions in flight before it returns.
    e.SetScheduledExecutionHook([&](core::Context ctx) -> core::Task<void> {
      int now = ++running;
      int seen = max_running.load();
      // Raises the maximum without losing a concurrent update: a failed exchange reloads seen, and
      // the loop ends once seen is at least now. With now 3 and seen 2 it stores 3.
      while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
      }
      ++calls;
      core::Status done = co_await core::WaitDone(ctx);
      (void)done;
      --running;
    });
    testing::internal::CaptureStdout();
    // The timeout is what ends the run, and it counts as a normal end, so the status is ok.
    auto st = e.Run(core::Context::Background().WithTimeout(std::chrono::milliseconds(700)));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(calls.load(), limit);
    EXPECT_EQ(max_running.load(), limit);
    EXPECT_EQ(running.load(), 0);  // the run waited for the executions in flight
    EXPECT_NE(out.find("Max concurrent executions reached"), std::string::npos);
    EXPECT_NE(out.find("context done, terminating process"), std::string::npos);
    EXPECT_NE(out.find("Stopping scheduled tasks..."), std::string::npos);
  }
}

}  // namespace
}  // namespace kestro::engine
