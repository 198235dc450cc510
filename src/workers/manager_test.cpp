/*
 * The tests drive Manager through its public methods against real parts: an in-memory SQLite
 * store, an in-memory cache and HTTP workers on the local host. Counting wrappers around the
 * store, the cache codec and the HTTP workers let a test prove where an answer came from, by
 * comparing a count before and after a call. Fixture holds these parts and one hand-moved clock
 * that the cache and the manager both read, so lifetimes run out without waiting. The store and
 * the cache must be set up before the manager is built, because the manager takes the pointers as
 * they stand at that moment.
 */
#include "workers/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "cache/memory_store.h"
#include "core/log_capture.h"
#include "httpclient/test_server.h"
#include "storage/migrator.h"
#include "storage/sqlite_database.h"
#include "storage/testing.h"
#include "tool/errors.h"
#include "workers/cache_codec.h"
#include "workers/store_test_util.h"

namespace kestro::workers {
namespace {

using httpclient::testing::Connection;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;
using testing::Caller;
using testing::HTTPWorker;
using testing::TestCipher;

// Given to the HTTP workers as their secret, and distinctive enough that a text search for it in a
// raw cache entry or in the captured log gives a clear answer.
constexpr std::string_view kStoredSecret = "stored-worker-secret";

// One definition as a worker lists it.
std::string ToolJSON(std::string_view toolkit, std::string_view tool, std::string_view version,
                     std::string_view description = "") {
  // The arguments go into the JSON text unescaped, so a quote or backslash in one of them would
  // break the document.
  std::string out = R"({"name":")" + std::string(tool) + R"(","description":")" +
                    std::string(description) + R"(","toolkit":{"name":")" + std::string(toolkit) +
                    "\"";
  // An empty version leaves the key out altogether, which is how the tests get an unversioned
  // tool: Web.Search listed this way is found under "web.search@0" in the tool map, while version
  // "1" gives "@1".
  if (!version.empty()) out += R"(,"version":")" + std::string(version) + "\"";
  return out + R"(},"input":{"parameters":[]}})";
}

// A real HTTP worker on 127.0.0.1 that lists its tools and counts every request it gets.
class CountingWorker {
 public:
  // `status` applies to the tool list alone; other paths answer 404. With 500 the worker can be
  // stored but not built, because building it fetches the list.
  explicit CountingWorker(std::string tools_json, int status = 200)
      : tools_(std::move(tools_json)),
        status_(status),
        server_([this](const ReceivedRequest& req, Connection& conn) {
          // Counted before the path is looked at, so a request to a wrong path shows up in the
          // count as well.
          ++requests_;
          conn.Write(Reply(req.target == "/worker/tools" ? status_ : 404, Tools()));
        }) {}

  std::string URI() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int Requests() const { return requests_.load(); }
  // What the worker lists from now on.
  void SetTools(std::string tools_json) {
    // The server's callback may be reading the list while a test replaces it.
    std::lock_guard lock(mu_);
    tools_ = std::move(tools_json);
  }

 private:
  // Returns a copy made under the lock, so the reply is written from text that SetTools cannot
  // change meanwhile.
  std::string Tools() const {
    std::lock_guard lock(mu_);
    return tools_;
  }

  mutable std::mutex mu_;
  std::string tools_;  // guarded by mu_
  int status_;
  std::atomic<int> requests_{0};
  // Declared last on purpose: members are built in order and destroyed in reverse, so the list,
  // the mutex and the counter exist before the first request can arrive and outlive the server
  // that uses them.
  TestServer server_;
};

// Passes every call through and counts them, so tests can see when the store was asked.
class CountingStore final : public Store {
 public:
  // Takes over the real store. The overrides are plain functions that hand back the inner store's
  // task, not coroutines, so a call is counted when it is made rather than when its task is
  // awaited, and a call that fails counts too.
  explicit CountingStore(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}
  int Calls() const { return calls_.load(); }

  core::Task<core::Result<ConfigBinding>> Upsert(const core::Context& ctx,
                                                 std::string_view director_id,
                                                 const WorkerConfig& config,
                                                 const binding::CallerIdentity& caller) override {
    ++calls_;
    return inner_->Upsert(ctx, director_id, config, caller);
  }
  core::Task<core::Result<ConfigBinding>> GetWorkerByID(
      const core::Context& ctx, std::string_view id,
      const binding::CallerIdentity& caller) override {
    ++calls_;
    return inner_->GetWorkerByID(ctx, id, caller);
  }
  core::Task<core::Result<std::vector<ConfigBinding>>> GetWorkersByTenantID(
      const core::Context& ctx, const binding::CallerIdentity& caller) override {
    ++calls_;
    return inner_->GetWorkersByTenantID(ctx, caller);
  }
  core::Task<core::Result<std::vector<ConfigBinding>>> ListWorkers(
      const core::Context& ctx, const binding::CallerIdentity& caller) override {
    ++calls_;
    return inner_->ListWorkers(ctx, caller);
  }
  core::Task<core::Status> DeleteWorker(const core::Context& ctx, std::string_view id,
                                        const binding::CallerIdentity& caller) override {
    ++calls_;
    return inner_->DeleteWorker(ctx, id, caller);
  }
  core::Task<core::Result<std::int64_t>> WorkerCount(
      const core::Context& ctx, const binding::CallerIdentity& caller) override {
    ++calls_;
    return inner_->WorkerCount(ctx, caller);
  }

 private:
  std::unique_ptr<Store> inner_;
  std::atomic<int> calls_{0};
};

using core::testing::CaptureSink;

// The engine's codec, counting the entries it opens.
class CountingCodec final : public cache::WorkerEntryCodec {
 public:
  // Wraps the real codec, so entries are truly sealed and opened with the cipher. Sealing is
  // passed on uncounted; the tests measure how often a cached entry has to be decoded again.
  explicit CountingCodec(std::shared_ptr<const secure::Symmetric> cipher)
      : inner_(NewWorkerEntryCodec(std::move(cipher))) {}
  int Opened() const { return opened_.load(); }

  core::Result<boost::json::value> ToCached(const boost::json::value& entry) const override {
    return inner_->ToCached(entry);
  }
  core::Result<boost::json::value> FromCached(const boost::json::value& entry) const override {
    // Counted before decoding, so an entry that fails to open counts too. The counter is mutable
    // because the interface's method is const.
    ++opened_;
    return inner_->FromCached(entry);
  }

 private:
  std::shared_ptr<const cache::WorkerEntryCodec> inner_;
  mutable std::atomic<int> opened_{0};
};

// Joins the definitions into one JSON array and parses it, so mock workers get their definitions
// from the same kind of text as HTTP workers: two items give "[a,b]", none gives "[]". Parsing
// does not check tool names; "Bad Name" passes here and is refused later, when the manager is
// built.
MockConfig MockWith(std::vector<std::string> tools_json) {
  std::string list = "[";
  for (std::size_t i = 0; i < tools_json.size(); ++i) list += (i ? "," : "") + tools_json[i];
  MockConfig m;
  m.definitions = tool::ParseDefinitions(list + "]").value();
  m.enabled = true;
  return m;
}

// Store and cache start out null, and a test switches on what it needs. The clock functions handed
// to the cache and the manager point back into this object, so it must outlive both; tests declare
// it first for that reason.
struct Fixture {
  core::Context ctx = core::Context::Background();
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  ClientOptions options;
  std::shared_ptr<const secure::Symmetric> cipher = TestCipher();
  std::shared_ptr<CountingStore> store;
  std::shared_ptr<cache::Cache> cache;
  std::shared_ptr<CountingCodec> codec;

  Fixture() {
    options.development = true;  // static mock workers
    options.telemetry =
        std::make_shared<telemetry::Telemetry>(core::Logger(sink), std::string("test"));
  }

  // Opens a fresh database, so tests share no rows. Secrets are sealed with the fixture's cipher
  // and the store logs to the captured sink, where a test can look for leaked text.
  void WithStore() {
    auto db = storage::OpenMigratedMemoryDatabase();
    EXPECT_TRUE(db.ok());
    store = std::make_shared<CountingStore>(
        NewDatabaseStore(std::move(db).value(), cipher, core::Logger(sink)));
  }

  // The time that the cache and the manager read; it moves only when a test moves it.
  std::atomic<std::chrono::steady_clock::time_point> now{std::chrono::steady_clock::now()};
  // The returned function reads `now` through `this` at each call, so a later Advance is seen by
  // everything that already holds the function.
  std::function<std::chrono::steady_clock::time_point()> Clock() {
    return [this] { return now.load(); };
  }
  // Moves the time on and lets the memory cache drop what has expired by then.
  void Advance(core::Duration d) {
    now = now.load() + d;
    // The cast holds because WithCache configures the in-memory provider alone. Without a cache,
    // moving the time is all there is to do.
    if (cache) static_cast<cache::MemoryStore&>(*cache->store()).Sweep();
  }

  // With the default lifetimes of one hour nothing expires unless a test advances the clock that
  // far, so a changed answer must come from a rewritten entry.
  void WithCache(core::Duration worker_ttl = std::chrono::hours(1),
                 core::Duration tool_registry_ttl = std::chrono::hours(1)) {
    cache::Lifetimes lifetimes;
    lifetimes.worker_ttl = worker_ttl;
    lifetimes.tool_registry_ttl = tool_registry_ttl;
    cache::Dependencies deps;
    // The cache must run on the same clock as the manager: the cache decides when a registry has
    // expired and the manager when the static tool lists are too old, and tests step past both
    // limits with a single Advance.
    deps.memory.clock = Clock();
    codec = std::make_shared<CountingCodec>(cipher);
    deps.worker_codec = codec;
    cache = std::move(cache::NewCacheFromProviders(lifetimes, {cache::InMemoryOptions{}}, deps))
                .value();
  }

  // Builds an enabled mock worker. It uses EXPECT because gtest's ASSERT macros return without a
  // value and do not compile in a function that returns one.
  std::shared_ptr<Worker> Static(std::string id, MockConfig mock) {
    auto w = core::RunSync(NewWorker(ctx, {std::move(id), true, std::move(mock)}, options));
    EXPECT_TRUE(w.ok()) << w.error().Message();
    return std::move(w).value();
  }

  // Call WithStore and WithCache first, since a manager built earlier keeps the null pointers.
  // Workers may still be added to the store afterwards, because the store object is shared.
  std::unique_ptr<Manager> Build(std::vector<std::shared_ptr<Worker>> statics) {
    ManagerOptions o;
    o.director_id = "default";
    o.static_workers = std::move(statics);
    o.store = store;
    o.cache = cache;
    o.client = options;
    o.clock = Clock();
    auto m = NewManager(std::move(o));
    EXPECT_TRUE(m.ok()) << m.error().Message();
    return std::move(m).value();
  }

  // Writes straight to the store and past the manager, so a worker list that is already cached
  // does not learn of the change. The caching tests depend on this gap. The id "default" is the
  // director id Build uses.
  void AddStored(const std::string& id, const CountingWorker& worker, bool enabled = true,
                 const std::string& tenant = "ten") {
    auto config = HTTPWorker(id, worker.URI(), std::string(kStoredSecret));
    config.enabled = enabled;
    auto stored = core::RunSync(store->Upsert(ctx, "default", config, Caller(tenant)));
    ASSERT_TRUE(stored.ok()) << stored.error().Message();
  }
};

// The caller's tool-to-worker map, as a tool call sees it.
core::Result<std::shared_ptr<const ToolWorkerMap>> ToolMapOf(
    const Manager& m, const core::Context& ctx, const binding::CallerIdentity& caller) {
  // Goes through Resolve, the path of a tool call, and keeps just the map. Its keys are lower case
  // with the version attached, such as "math.add@1".
  auto snapshot = core::RunSync(m.Resolve(ctx, caller));
  if (!snapshot.ok()) return snapshot.error();
  return (*snapshot)->workers;
}

TEST(Manager, CallerWithoutStoredWorkersGetsTheStaticWorkers) {
  Fixture f;
  f.WithStore();
  auto m = f.Build({f.Static("s1", MockWith({ToolJSON("Math", "Add", "1")}))});

  auto configs = core::RunSync(m->WorkerConfigBindings(f.ctx, Caller("ten"), true));
  ASSERT_TRUE(configs.ok()) << configs.error().Message();
  ASSERT_EQ(configs->size(), 1u);
  // The binding is the static one even though the caller belongs to a tenant.
  EXPECT_EQ((*configs)[0].binding, binding::StaticBinding());

  auto registry = core::RunSync(m->Registry(f.ctx, Caller("ten")));
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  EXPECT_EQ((*registry)->Size(), 1u);
  EXPECT_TRUE((*registry)->Get(tool::NameFromString("Math.Add").value()).ok());
  EXPECT_EQ(*core::RunSync(m->WorkerCount(f.ctx, Caller("ten"))), 0);
}

TEST(Manager, StoredWorkersFollowTheStaticOnesAndOnlyEnabledOnesAreBuilt) {
  Fixture f;
  f.WithStore();
  CountingWorker on("[" + ToolJSON("Web", "Search", "") + "]");
  CountingWorker off("[" + ToolJSON("Web", "Fetch", "") + "]");
  f.AddStored("on", on);
  f.AddStored("off", off, /*enabled=*/false);
  CountingWorker elsewhere("[" + ToolJSON("Other", "Tool", "") + "]");
  f.AddStored("elsewhere", elsewhere, true, "other-tenant");
  auto m = f.Build({f.Static("s1", MockWith({ToolJSON("Math", "Add", "1")}))});

  auto configs = core::RunSync(m->WorkerConfigBindings(f.ctx, Caller("ten"), false));
  ASSERT_TRUE(configs.ok()) << configs.error().Message();
  // Three are s1, on and off: a disabled worker is still listed as a configuration and is dropped
  // when workers are built. The worker of the other tenant does not appear.
  ASSERT_EQ(configs->size(), 3u);
  EXPECT_EQ((*configs)[0].ID(), "s1");
  EXPECT_EQ((*configs)[1].binding, binding::TenantBinding("ten"));

  auto map = ToolMapOf(*m, f.ctx, Caller("ten"));
  ASSERT_TRUE(map.ok()) << map.error().Message();
  EXPECT_EQ((*map)->size(), 2u);
  ASSERT_EQ((*map)->count("web.search@0"), 1u);
  EXPECT_EQ((*map)->at("web.search@0")[0]->WorkerID(), "on");
  EXPECT_EQ((*map)->count("math.add@1"), 1u);
  // The registry of the same snapshot offers exactly what the map routes.
  auto snapshot = core::RunSync(m->Resolve(f.ctx, Caller("ten")));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Message();
  EXPECT_EQ((*snapshot)->registry->Size(), 2u);
  EXPECT_TRUE((*snapshot)->registry->Get(tool::NameFromString("Web.Search").value()).ok());
  // Building a worker fetches its tool list, so zero requests proves that the disabled worker was
  // not built at all, rather than built and then filtered out.
  EXPECT_EQ(off.Requests(), 0);
  EXPECT_EQ(elsewhere.Requests(), 0);
}

TEST(Manager, WithACacheASecondRegistryCallContactsNeitherStoreNorWorkers) {
  Fixture f;
  f.WithStore();
  f.WithCache();
  CountingWorker worker("[" + ToolJSON("Web", "Search", "2") + "]");
  f.AddStored("w", worker);
  auto m = f.Build({});
  // Taken after AddStored, whose Upsert has already been counted, so the checks below compare
  // against this baseline and not against zero.
  const int store_calls = f.store->Calls();

  auto first = core::RunSync(m->Registry(f.ctx, Caller("ten")));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(f.store->Calls(), store_calls + 1);
  EXPECT_EQ(worker.Requests(), 1);

  auto second = core::RunSync(m->Registry(f.ctx, Caller("ten")));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(f.store->Calls(), store_calls + 1);
  EXPECT_EQ(worker.Requests(), 1);
  auto def = (*second)->Get(tool::NameFromString("Web.Search").value());
  ASSERT_TRUE(def.ok()) << def.error().Message();
  // The version has to survive being written to the cache and read back; losing it would turn
  // Web.Search@2 into an unversioned tool.
  EXPECT_EQ((*def)->toolkit.version, "2");

  // The worker list comes from the cache too, but the workers are built (and asked) again.
  auto workers = core::RunSync(m->Workers(f.ctx, Caller("ten")));
  ASSERT_TRUE(workers.ok()) << workers.error().Message();
  ASSERT_EQ(workers->size(), 1u);
  EXPECT_EQ(f.store->Calls(), store_calls + 1);
  EXPECT_EQ(worker.Requests(), 2);
  const auto& cached = std::get<HTTPConfig>((*workers)[0]->Config().config);
  // The list was answered from the cache, yet the built worker holds the plain secret: the entry
  // is opened again before the worker is made from it.
  EXPECT_EQ(cached.secret, kStoredSecret);

  // What the cache holds has the secret sealed.
  auto raw = core::RunSync(
      f.cache->store()->Get(f.ctx, cache::WorkerCache::Key({"cus", "ten", "prj", "acc", {}})));
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  EXPECT_EQ(raw->find(kStoredSecret), std::string::npos);
  // Needed beside the check above, which would also pass if the secret had simply been dropped
  // from the entry.
  EXPECT_NE(raw->find("ENC$v1$"), std::string::npos);
}

// The administration endpoints refresh the cache after a change by reading past it.
TEST(Manager, StaticWorkersAreNotRebuiltPerCall) {
  Fixture f;
  f.WithStore();
  f.WithCache();
  CountingWorker counted("[" + ToolJSON("Math", "Add", "1") + "]");
  // An HTTP worker instead of a mock, because a rebuild then shows as another request.
  auto w = core::RunSync(
      NewWorker(f.ctx, HTTPWorker("http", counted.URI(), std::string(kStoredSecret)), f.options));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto m = f.Build({*w});
  ASSERT_EQ(counted.Requests(), 1);  // the tool list, fetched once at start
  for (int i = 0; i < 3; ++i) {
    auto map = ToolMapOf(*m, f.ctx, Caller("ten"));
    ASSERT_TRUE(map.ok()) << map.error().Message();
    // Compares addresses: the map must hold the very object given to the manager, not an equal
    // worker built again.
    EXPECT_EQ((*map)->at("math.add@1")[0].get(), w->get());
    ASSERT_TRUE(core::RunSync(m->Registry(f.ctx, Caller("ten"))).ok());
  }
  EXPECT_EQ(counted.Requests(), 1);

  // A stored worker is built for the tenant's calls; the static one still is not.
  CountingWorker stored("[" + ToolJSON("Web", "Search", "") + "]");
  f.AddStored("s1", stored, true, "ten2");
  auto other = ToolMapOf(*m, f.ctx, Caller("other-tenant"));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->count("web.search@0"), 0u);
  auto mine = ToolMapOf(*m, f.ctx, Caller("ten2"));
  ASSERT_TRUE(mine.ok()) << mine.error().Message();
  EXPECT_EQ((*mine)->count("web.search@0"), 1u);
  // The snapshot for ten2 mixes both kinds of worker, and even then the static one is reused
  // without a request.
  EXPECT_EQ(counted.Requests(), 1);
}

// Within the registry's lifetime a listing asks nobody, even once the worker list's shorter
// lifetime is over: for a tenant with stored workers and for one with only the static ones.
TEST(Manager, ARegistryOutlivesTheWorkerListWithoutReadingStoreOrWorkers) {
  Fixture f;
  f.WithStore();
  f.WithCache(/*worker_ttl=*/std::chrono::seconds(10),
              /*tool_registry_ttl=*/std::chrono::minutes(1));
  CountingWorker worker("[" + ToolJSON("Web", "Search", "") + "]");
  f.AddStored("w", worker);
  auto m = f.Build({f.Static("s1", MockWith({ToolJSON("Math", "Add", "1")}))});

  for (const std::string tenant : {"ten", "static-only"}) {
    SCOPED_TRACE(tenant);
    const int store_calls = f.store->Calls();
    const int requests = worker.Requests();
    auto first = core::RunSync(m->Registry(f.ctx, Caller(tenant)));
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(f.store->Calls(), store_calls + 1);

    f.Advance(std::chrono::seconds(30));  // the worker list has expired, the registry has not
    auto second = core::RunSync(m->Registry(f.ctx, Caller(tenant)));
    ASSERT_TRUE(second.ok()) << second.error().Message();
    // At 30 seconds the list's 10 seconds are over and the registry's 60 are not. Had the listing
    // looked for the worker list first, the store would have been read a second time.
    EXPECT_EQ(f.store->Calls(), store_calls + 1);
    // The one extra request for "ten" comes from building its worker in the first listing. The
    // other tenant has no stored worker, so its count stays where it was.
    EXPECT_EQ(worker.Requests(), tenant == "ten" ? requests + 1 : requests);
    EXPECT_EQ((*second)->Size(), (*first)->Size());
    EXPECT_EQ((*second)->Get(tool::NameFromString("Web.Search").value()).ok(), tenant == "ten");
    // 30 and 61 seconds make 91 since the first listing, longer than both lifetimes, so the next
    // tenant starts with no live entries.
    f.Advance(std::chrono::seconds(61));
  }
}

// A static worker's tool list is asked for again once the caller's registry has expired, at most
// once per registry lifetime whatever the number of calls and tenants; tool calls see what the
// listing sees, and never ask the worker themselves.
TEST(Manager, StaticToolListsAreRefreshedOncePerRegistryLifetime) {
  Fixture f;
  f.WithStore();
  f.WithCache(/*worker_ttl=*/std::chrono::seconds(10),
              /*tool_registry_ttl=*/std::chrono::minutes(1));
  CountingWorker counted("[" + ToolJSON("Math", "Add", "1") + "]");
  auto w = core::RunSync(
      NewWorker(f.ctx, HTTPWorker("http", counted.URI(), std::string(kStoredSecret)), f.options));
  ASSERT_TRUE(w.ok()) << w.error().Message();
  auto m = f.Build({*w});
  ASSERT_EQ(counted.Requests(), 1);  // at start
  const auto sub = tool::NameFromString("Math.Sub").value();
  // The listing must come before the tool map: a listing may fetch the static lists again, while a
  // tool call uses those already held. The other way round, the map could show the old list beside
  // a new registry and the comparison would fail.
  auto has_sub = [&](const std::string& tenant) {
    auto registry = core::RunSync(m->Registry(f.ctx, Caller(tenant)));
    EXPECT_TRUE(registry.ok()) << registry.error().Message();
    auto map = ToolMapOf(*m, f.ctx, Caller(tenant));
    EXPECT_TRUE(map.ok()) << map.error().Message();
    const bool listed = registry.ok() && (*registry)->Get(sub).ok();
    EXPECT_EQ(listed, map.ok() && (*map)->count("math.sub@1") == 1) << "listing and calls differ";
    return listed;
  };

  EXPECT_FALSE(has_sub("ten"));
  counted.SetTools("[" + ToolJSON("Math", "Add", "1") + "," + ToolJSON("Math", "Sub", "1") + "]");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(has_sub("ten"));  // the registry is still good
  EXPECT_EQ(counted.Requests(), 1);

  f.Advance(std::chrono::seconds(61));
  EXPECT_TRUE(has_sub("ten"));
  // One request at start and one for the refresh. The tool map read inside has_sub adds none.
  EXPECT_EQ(counted.Requests(), 2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(has_sub("ten"));
    // These are the tenants ten0, ten1 and ten2, which have no cached registry yet. Each listing
    // is a miss, but the static lists were fetched a moment ago on this clock, so the worker is
    // not asked again.
    EXPECT_TRUE(has_sub("ten" + std::to_string(i)));
  }
  EXPECT_EQ(counted.Requests(), 2);

  // Without any listing, tool calls keep to the lists they have.
  f.Advance(std::chrono::minutes(5));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ToolMapOf(*m, f.ctx, Caller("ten")).ok());
  EXPECT_EQ(counted.Requests(), 2);
}

TEST(Manager, ReadingPastTheCacheRewritesIt) {
  Fixture f;
  f.WithStore();
  f.WithCache();
  CountingWorker worker("[" + ToolJSON("Web", "Search", "") + "]");
  f.AddStored("first", worker);
  auto m = f.Build({});
  ASSERT_EQ(core::RunSync(m->WorkerConfigBindings(f.ctx, Caller("ten"), true))->size(), 1u);

  f.AddStored("second", worker);
  // Still one: the second worker went into the store behind the cached list. Reading with `false`
  // then finds two and writes them back, which the last read confirms without a store call.
  EXPECT_EQ(core::RunSync(m->WorkerConfigBindings(f.ctx, Caller("ten"), true))->size(), 1u);
  EXPECT_EQ(core::RunSync(m->WorkerConfigBindings(f.ctx, Caller("ten"), false))->size(), 2u);
  const int store_calls = f.store->Calls();
  auto cached = core::RunSync(m->WorkerConfigBindings(f.ctx, Caller("ten"), true));
  ASSERT_TRUE(cached.ok()) << cached.error().Message();
  EXPECT_EQ(cached->size(), 2u);
  EXPECT_EQ(f.store->Calls(), store_calls);
}

// Every tool call reads the caller's cached worker list; an entry that has not changed since it
// was last opened is not decoded again, and a rewritten one is.
TEST(Manager, AnUnchangedCachedWorkerListIsOpenedOnce) {
  Fixture f;
  f.WithStore();
  f.WithCache();
  CountingWorker worker("[" + ToolJSON("Web", "Search", "") + "]");
  f.AddStored("stored", worker);
  auto m = f.Build({f.Static("s1", MockWith({ToolJSON("Math", "Add", "1")}))});
  auto resolve = [&] {
    auto snapshot = core::RunSync(m->Resolve(f.ctx, Caller("ten")));
    ASSERT_TRUE(snapshot.ok()) << snapshot.error().Message();
    EXPECT_TRUE((*snapshot)->registry->Get(tool::NameFromString("Web.Search").value()).ok());
  };

  resolve();  // a miss: read from the store and cached
  // Taken after the first call, so that only decoding of the entry it wrote is measured.
  const int before = f.codec->Opened();
  for (int i = 0; i < 3; ++i) resolve();
  // The list holds two configurations, the static and the stored one, and the codec opens each
  // separately. The first of the three calls opens both, and the other two reuse the decoded list:
  // 2, not 6.
  EXPECT_EQ(f.codec->Opened() - before, 2);  // both entries, once

  // The contents stay the same, but writing the list back seals it afresh, so the text differs
  // from the remembered one. The next call decodes both entries again, 2 + 2 = 4, and the one
  // after it reuses them.
  ASSERT_TRUE(core::RunSync(m->WorkerConfigBindings(f.ctx, Caller("ten"), false)).ok());
  resolve();
  resolve();
  EXPECT_EQ(f.codec->Opened() - before, 4);
}

TEST(Manager, SameToolFromTwoWorkersSharesOneListAndTheFirstIsTheDefault) {
  // No store and no cache, so the answers come from the static snapshot alone.
  Fixture f;
  auto m = f.Build({
      f.Static("a", MockWith({ToolJSON("Math", "Add", "1.0.0", "from a"),
                              ToolJSON("Math", "Sub", "1", "sub v1")})),
      f.Static("b", MockWith({ToolJSON("Math", "Add", "1.0.0", "from b"),
                              ToolJSON("Math", "Sub", "2", "sub v2")})),
  });

  auto map = ToolMapOf(*m, f.ctx, Caller("ten"));
  ASSERT_TRUE(map.ok()) << map.error().Message();
  // Both workers list Math.Add at 1.0.0, so they share one key in configuration order, with "a"
  // first. Math.Sub differs in version and gets a key for each, with one worker apiece.
  ASSERT_EQ((*map)->at("math.add@1.0.0").size(), 2u);
  EXPECT_EQ((*map)->at("math.add@1.0.0")[0]->WorkerID(), "a");
  EXPECT_EQ((*map)->at("math.sub@1").size(), 1u);
  EXPECT_EQ((*map)->at("math.sub@2").size(), 1u);

  auto registry = core::RunSync(m->Registry(f.ctx, Caller("ten")));
  ASSERT_TRUE(registry.ok()) << registry.error().Message();
  EXPECT_EQ((*registry)->Get(tool::NameFromString("Math.Add").value()).value()->description,
            "from a");
  // A name without a version takes the definition listed first, here version 1 from "a", not the
  // highest version. The lower-case spelling also shows that lookup ignores case.
  EXPECT_EQ((*registry)->Get(tool::NameFromString("math.sub").value()).value()->description,
            "sub v1");
  EXPECT_EQ((*registry)->Get(tool::NameFromString("Math.Sub@2").value()).value()->description,
            "sub v2");
  // Two definitions from each worker: the duplicate Math.Add is not merged in this list, unlike in
  // the registry.
  EXPECT_EQ(core::RunSync(m->GetToolDefinitions(f.ctx, Caller("ten")))->size(), 4u);
}

TEST(Manager, ABadStoredWorkerBlocksTheCallersRegistryAndToolMap) {
  Fixture f;
  f.WithStore();
  CountingWorker good("[" + ToolJSON("Web", "Search", "") + "]");
  // This worker answers normally and can be built; it is the hyphen in its toolkit name that is
  // refused. An invalid definition therefore fails the whole registry, while a worker that cannot
  // be reached or built is left out.
  CountingWorker bad("[" + ToolJSON("My-Kit", "Tool", "") + "]");
  f.AddStored("good", good);
  f.AddStored("bad", bad);
  auto m = f.Build({f.Static("s1", MockWith({ToolJSON("Math", "Add", "1")}))});

  auto registry = core::RunSync(m->Registry(f.ctx, Caller("ten")));
  ASSERT_FALSE(registry.ok());
  EXPECT_TRUE(core::Is(registry.error(), tool::kErrInvalidToolkitName))
      << registry.error().Message();
  EXPECT_FALSE(ToolMapOf(*m, f.ctx, Caller("ten")).ok());
  // Other tenants are not affected.
  EXPECT_TRUE(core::RunSync(m->Registry(f.ctx, Caller("other"))).ok());
}

TEST(Manager, AWorkerThatCannotBeBuiltIsLeftOut) {
  Fixture f;
  f.WithStore();
  CountingWorker good("[" + ToolJSON("Web", "Search", "") + "]");
  // Status 500 on the tool list makes the build fail. The call for the workers still succeeds with
  // those that are left.
  CountingWorker broken("[]", 500);
  f.AddStored("good", good);
  f.AddStored("broken", broken);
  auto m = f.Build({});

  auto workers = core::RunSync(m->Workers(f.ctx, Caller("ten")));
  ASSERT_TRUE(workers.ok()) << workers.error().Message();
  ASSERT_EQ(workers->size(), 1u);
  EXPECT_EQ((*workers)[0]->WorkerID(), "good");
  EXPECT_TRUE(f.sink->Contains("Failed to create new worker"));
  EXPECT_TRUE(f.sink->Contains("workerID=broken"));
  // The log names the worker that failed, and its configuration contains the secret, so the
  // failure message must not print the whole configuration.
  EXPECT_FALSE(f.sink->Contains(kStoredSecret));
}

TEST(Manager, StaticWorkerRules) {
  Fixture f;
  f.WithStore();
  CountingWorker worker("[" + ToolJSON("Web", "Search", "") + "]");
  f.AddStored("stored", worker);
  auto m = f.Build({f.Static("static", MockWith({ToolJSON("Math", "Add", "1")}))});
  const auto caller = Caller("ten");

  // A stored worker with a static worker's id would make lookups by id ambiguous, so the manager
  // refuses it. The exact text is checked.
  auto clash = core::RunSync(m->Upsert(f.ctx, HTTPWorker("static", worker.URI(), "x"), caller));
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().Message(),
            "cannot create worker with ID static because it already exists as a static worker");

  auto st = core::RunSync(m->GetWorker(f.ctx, "static", caller));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->binding, binding::StaticBinding());
  auto stored = core::RunSync(m->GetWorker(f.ctx, "stored", caller));
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_EQ(stored->binding, binding::TenantBinding("ten"));

  EXPECT_TRUE(core::Is(core::RunSync(m->DeleteWorker(f.ctx, "static", caller)).error(),
                       storage::kErrKeyNotFound));
  // The refused delete must leave the static worker in place, and the count below stays at 1 for
  // the stored worker alone.
  EXPECT_TRUE(core::RunSync(m->GetWorker(f.ctx, "static", caller)).ok());
  EXPECT_EQ(*core::RunSync(m->WorkerCount(f.ctx, caller)), 1);

  auto added = core::RunSync(m->Upsert(f.ctx, HTTPWorker("new", worker.URI(), "x"), caller));
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_EQ(added->binding, binding::TenantBinding("ten"));
  EXPECT_EQ(*core::RunSync(m->WorkerCount(f.ctx, caller)), 2);
  ASSERT_TRUE(core::RunSync(m->DeleteWorker(f.ctx, "new", caller)).ok());
  EXPECT_EQ(*core::RunSync(m->WorkerCount(f.ctx, caller)), 1);
}

TEST(Manager, InvalidStaticDefinitionsFailTheBuild) {
  Fixture f;
  ManagerOptions o;
  o.static_workers = {f.Static("s", MockWith({ToolJSON("Math", "Bad Name", "")}))};
  o.client = f.options;
  // Calls NewManager directly because Build expects success. The mock worker itself is created
  // without complaint; the space in the tool name is found when the static registry is built.
  auto m = NewManager(std::move(o));
  ASSERT_FALSE(m.ok());
  EXPECT_TRUE(core::Is(m.error(), tool::kErrInvalidToolName)) << m.error().Message();
}

// Two instances share one cache: after a change, the instance that made it rewrites the caller's
// entries, and the other instance's next listing shows the change although the entries it read
// before live on for an hour.
TEST(Manager, RefreshedCachesShowAChangeOnEveryInstance) {
  Fixture f;
  f.WithStore();
  f.WithCache();
  // Both managers share the store and the cache, but each keeps its own decoded lists and
  // registries in memory. A correct answer from `there` needs the rewritten entry to displace what
  // it remembers.
  auto here = f.Build({f.Static("s1", MockWith({ToolJSON("Math", "Add", "1")}))});
  auto there = f.Build({f.Static("s1", MockWith({ToolJSON("Math", "Add", "1")}))});
  const auto search = tool::NameFromString("Web.Search").value();
  // Makes `there` write and remember a registry without Web.Search, so that it has something
  // outdated to let go of later.
  auto before = core::RunSync(there->Registry(f.ctx, Caller("ten")));
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_FALSE((*before)->Get(search).ok());

  CountingWorker added("[" + ToolJSON("Web", "Search", "") + "]");
  f.AddStored("added", added);
  // AddStored bypasses both managers, so this call is what brings the change into the shared
  // cache. The clock is not moved, which rules out expiry as the reason for the new answer.
  core::RunSync(here->RefreshCaches(f.ctx, Caller("ten")));

  auto after = core::RunSync(there->Registry(f.ctx, Caller("ten")));
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_TRUE((*after)->Get(search).ok());
  auto configs = core::RunSync(there->WorkerConfigBindings(f.ctx, Caller("ten"), true));
  ASSERT_TRUE(configs.ok());
  // The static worker and the added one. Reading with `true` shows that the worker-list entry was
  // rewritten along with the registry.
  EXPECT_EQ(configs->size(), 2u);

  // Removed again: back to the static workers on both.
  ASSERT_TRUE(core::RunSync(here->DeleteWorker(f.ctx, "added", Caller("ten"))).ok());
  // The refresh must follow the delete, since it writes what the store holds at that moment; done
  // first, it would put the removed worker back into the cache.
  core::RunSync(here->RefreshCaches(f.ctx, Caller("ten")));
  after = core::RunSync(there->Registry(f.ctx, Caller("ten")));
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE((*after)->Get(search).ok());
  EXPECT_TRUE((*after)->Get(tool::NameFromString("Math.Add").value()).ok());
}

}  // namespace
}  // namespace kestro::workers
