// The worker endpoints over real HTTP on loopback: a real server frame with the tool endpoints
// beside them, one director with a static HTTP worker, a worker store over a private in-memory
// SQLite database, a cache whose entries outlive the test (so that only a refresh shows a
// change), real HTTP workers on loopback, and stub credential, permission and limit checks.

#include "workerapi/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "api/testing.h"
#include "cache/cache.h"
#include "cloud/testing.h"
#include "httpclient/test_server.h"
#include "storage/migrator.h"
#include "storage/sqlite_database.h"
#include "storage/testing.h"
#include "toolapi/routes.h"
#include "workers/cache_codec.h"
#include "workers/mcp_test_server.h"
#include "workers/store_test_util.h"

namespace kestro::workerapi {
namespace {

namespace json = boost::json;
using httpclient::testing::TestServer;

// A coordinator that only answers the worker limit: `max`, or a failure when `fail`.
class LimitCoordinator : public cloud::testing::StubCoordinator {
 public:
  // Reads both atomics at the time of the call, so a test can change the limit of a running server
  // between two requests. `fail` is looked at first and wins over `max`: with max 5 and fail true
  // the caller gets the error, not 5.
  core::Task<core::Result<cloud::WorkerLimit>> GetWorkerLimit(const core::Context&,
                                                              std::string_view) const override {
    if (fail) co_return core::Error("coordinator is down");
    co_return cloud::WorkerLimit{max.load(), true};
  }

  // Atomic because the test's thread writes them while the server's own threads may be reading
  // them.
  std::atomic<std::int64_t> max{100};
  std::atomic<bool> fail{false};
};

// An HTTP worker on loopback that lists one tool, `toolkit`.Run.
class FakeWorker {
 public:
  // The handler captures `toolkit` by value because it runs long after the constructor's parameter
  // is gone. A request for /worker/tools gets the one-tool list; other targets get 200 with an
  // empty object, which is enough for this worker to count as reachable.
  explicit FakeWorker(std::string toolkit)
      : server_([toolkit](const httpclient::testing::ReceivedRequest& req,
                          httpclient::testing::Connection& conn) {
          if (req.target == "/worker/tools") {
            conn.Write(httpclient::testing::Reply(
                200, R"([{"name":"Run","toolkit":{"name":")" + toolkit +
                         R"(","version":"1.0.0"},"input":{"parameters":[]}}])"));
            return;
          }
          conn.Write(httpclient::testing::Reply(200, "{}"));
        }) {}
  // Has no path and no trailing slash: the client adds /worker/tools itself, and tests cut the
  // port out as the text after the last colon.
  std::string URI() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  TestServer server_;
};

// A loopback port where nothing listens.
int ClosedPort() {
  // The port comes from a server that really listened. `return` reads the number before `gone` is
  // destroyed, and by the time the caller has it that server is gone, so a connection attempt is
  // refused.
  TestServer gone([](const auto&, auto&) {});
  return gone.port();
}

// "t1-key" and "reader" belong to tenant t1 ("reader" may only read); "t2-key" to t2.
class WorkerAPI : public ::testing::Test, public api::testing::TestServer {
 protected:
  // Maps each API key to its caller. "t1-key" is also the key of calls that name none, so a
  // request without a key acts as tenant t1 with write permission.
  WorkerAPI()
      : TestServer({{"t1-key", api::testing::Caller("t1")},
                    {"reader", api::testing::Caller("t1")},
                    {"t2-key", api::testing::Caller("t2")}},
                   "t1-key", api::testing::ReadOnlyFor({"reader"}),
                   api::testing::Loopback(/*io_threads=*/2)) {}

  // Builds the engine from the bottom up: store, cache, director, routes, then the listening
  // server. This happens here and not in the constructor because Egress() and Configure() are
  // virtual: called from the base constructor they would ignore a derived fixture's override.
  void SetUp() override {
    const auto ctx = core::Context::Background();
    // One cipher serves both the store and the codec of cached workers.
    auto cipher = workers::testing::TestCipher();
    auto db = storage::OpenMigratedMemoryDatabase();
    ASSERT_TRUE(db.ok());

    directors::Services ds;
    ds.development = true;
    ds.worker_store =
        workers::NewDatabaseStore(std::move(db).value(), cipher, core::DefaultLogger());
    // Egress() is called here and again for the endpoints, so an override that builds a new policy
    // gives the two separate but equal objects. The store needs its own because workers already
    // stored are judged when they are called, not only when they are created.
    ds.worker_store->SetEgress(Egress());
    // Keeps a handle on the store, so that a test can write a worker without passing through the
    // endpoints and their checks.
    worker_store_ = ds.worker_store;
    cache::Lifetimes lifetimes;
    lifetimes.worker_ttl = std::chrono::hours(1);
    lifetimes.tool_registry_ttl = std::chrono::hours(1);
    cache::Dependencies deps;
    deps.worker_codec = workers::NewWorkerEntryCodec(cipher);
    ds.cache = cache::NewCacheFromProviders(lifetimes, {cache::InMemoryOptions{}}, deps).value();
    ds.cloud.cloud_hosted = true;
    ds.coordinator = coordinator_;

    directors::DirectorOptions d;
    // Must equal kDefaultDirectorID, the director the create, read, change and delete endpoints
    // work on; under another id they would not find static-w.
    d.id = "default";
    d.workers.push_back(
        workers::testing::HTTPWorker("static-w", static_worker_.URI(), "static-secret"));
    workers::WorkerConfig mock;
    mock.id = "mock-w";
    mock.config = workers::MockConfig{workers::DefaultMockDefinitions(), true, false};
    d.workers.push_back(mock);
    auto dm = core::RunSync(directors::NewManager(ctx, {d}, ds));
    ASSERT_TRUE(dm.ok()) << dm.error().Message();

    // Tool and worker endpoints share this one manager, and with it the cache. That is what lets a
    // change made through the worker endpoints show up in the answers of the tool endpoints.
    std::shared_ptr<const directors::DirectorManager> directors(std::move(*dm));
    toolapi::RegisterRoutes(server(), directors, {});
    Options options;
    options.own_host = "127.0.0.1";
    options.own_port = 9099;
    options.egress = Egress();
    // Must come after the defaults, so that an override can replace them, and before
    // RegisterRoutes, which takes the options by value and would miss a later change.
    Configure(options);
    RegisterRoutes(server(), directors, options);
    Start();
  }
  // Lets a derived fixture change the endpoints' options.
  virtual void Configure(Options&) {}
  // The policy of the tenants' worker addresses (store and endpoints); none: the endpoints'
  // default over the engine's own address.
  virtual std::shared_ptr<const httpclient::EgressPolicy> Egress() const { return nullptr; }
  // Stops the server while the fake workers and the coordinator still exist. Members of this class
  // are destroyed before its TestServer base, so leaving the stop to the base's destructor would
  // let a late request reach dead objects.
  void TearDown() override { Stop(); }

  // Leaves out "type", so each use also relies on the endpoint taking the type from the section
  // given: the answer says "http". The timeout of 30 and the retry of 2 are the values later
  // checks look for after an update.
  static std::string CreateBody(std::string_view id, std::string_view uri,
                                std::string_view secret = "stored-secret") {
    return json::serialize(json::object{
        {"id", id}, {"http", {{"uri", uri}, {"timeout", 30}, {"retry", 2}, {"secret", secret}}}});
  }
  // Returns the ids in the order of the answer, and callers compare the whole vector, so the order
  // of the list is tested too. The explicit limit keeps the result on one page.
  std::vector<std::string> ListedIDs(std::string_view key = "t1-key") {
    auto a = Call("GET", "/v1/workers?limit=100", {}, key);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> ids;
    // A gtest ASSERT cannot be used in a function that returns a value, so the failure is recorded
    // by the EXPECT above and the empty list is returned instead of reading "items" from an error
    // body.
    if (a.status != 200) return ids;
    for (const auto& w : a.body.at("items").as_array()) ids.emplace_back(w.at("id").as_string());
    return ids;
  }
  // The names come back ordered without regard to case: mockToolkit stands between Beta and
  // Static, although a byte-wise sort would put its small "m" after both.
  std::vector<std::string> ToolNames(std::string_view key = "t1-key") {
    auto a = Call("GET", "/v1/tools?limit=100", {}, key);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> names;
    if (a.status != 200) return names;
    for (const auto& t : a.body.at("items").as_array()) {
      names.emplace_back(t.at("fully_qualified_name").as_string());
    }
    return names;
  }
  // Checks the status, the error's `name` and, when one is given, its `message`. An empty
  // `message` leaves the text unchecked, for cases where only the kind of error matters.
  static void ExpectError(const Answer& a, int status, std::string_view name,
                          std::string_view message = {}) {
    EXPECT_EQ(a.status, status) << a.body;
    // Looking up a member of something that is not an object would throw and hide the status
    // mismatch reported above.
    if (!a.body.is_object()) return;
    EXPECT_EQ(a.body.at("name"), json::string(name)) << a.body;
    if (!message.empty()) {
      EXPECT_EQ(a.body.at("message"), json::string(message)) << a.body;
    }
  }

  std::shared_ptr<workers::Store> worker_store_;
  FakeWorker static_worker_{"Static"};
  FakeWorker alpha_{"Alpha"};
  FakeWorker beta_{"Beta"};
  // Shared with the engine, so that setting `max` or `fail` in a test takes effect on the next
  // request.
  std::shared_ptr<LimitCoordinator> coordinator_ = std::make_shared<LimitCoordinator>();
};

// Create, change and delete each show at once in the worker list and the tool list, which the
// cache would otherwise keep for an hour; another tenant sees none of it.
TEST_F(WorkerAPI, ChangesShowAtOnceInWorkerAndToolLists) {
  // These first two calls also fill the cache with entries that live for an hour. Without them the
  // lists after the create could be right simply because nothing had been cached yet.
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"static-w"}));
  EXPECT_EQ(ToolNames(),
            (std::vector<std::string>{"mockToolkit.mockTool@0.1.0", "Static.Run@1.0.0"}));

  auto created = Call("POST", "/v1/workers", CreateBody("alpha-w", alpha_.URI(), "abcdefgh"));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body.at("binding"), (json::object{{"type", "tenant"}, {"id", "t1"}}));
  EXPECT_EQ(created.body.at("type"), "http");
  // The hint is the end of the secret: "abcdefgh" shows as "efgh". The whole object is compared,
  // so an extra member carrying the secret itself would fail the test.
  EXPECT_EQ(created.body.at("http").at("secret"),
            (json::object{
                {"binding", "tenant"}, {"editable", true}, {"exists", true}, {"hint", "efgh"}}));
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"alpha-w", "static-w"}));
  EXPECT_EQ(ToolNames(), (std::vector<std::string>{"Alpha.Run@1.0.0", "mockToolkit.mockTool@0.1.0",
                                                   "Static.Run@1.0.0"}));
  // The tenant's worker is missing from t2's list, while the static one, bound to no tenant, is in
  // both.
  EXPECT_EQ(ListedIDs("t2-key"), (std::vector<std::string>{"static-w"}));

  // Pointing the worker elsewhere changes its tools; its secret stays.
  auto changed = Call("PATCH", "/v1/workers/alpha-w",
                      json::serialize(json::object{{"http", {{"uri", beta_.URI()}}}}));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body.at("http").at("uri"), beta_.URI().c_str());
  // The update named only the uri. An unchanged hint shows that a member left out of the section
  // keeps its stored value.
  EXPECT_EQ(changed.body.at("http").at("secret").at("hint"), "efgh");
  EXPECT_EQ(ToolNames(), (std::vector<std::string>{"Beta.Run@1.0.0", "mockToolkit.mockTool@0.1.0",
                                                   "Static.Run@1.0.0"}));

  // Only "enabled": the configuration stays; a disabled worker offers no tools.
  changed = Call("PATCH", "/v1/workers/alpha-w", R"({"enabled":false})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body.at("enabled"), false);
  // The 30 comes from CreateBody: an update without an "http" section leaves that section alone.
  EXPECT_EQ(changed.body.at("http").at("timeout"), 30);
  EXPECT_EQ(ToolNames(),
            (std::vector<std::string>{"mockToolkit.mockTool@0.1.0", "Static.Run@1.0.0"}));
  // The worker still exists and can be read, but its tools cannot be listed while it is disabled.
  // The error name differs from the "resource_not_found" given for an unknown id.
  ExpectError(Call("GET", "/v1/workers/alpha-w/tools"), 404, "Worker not found",
              "Worker with ID alpha-w not found");

  auto deleted = Call("DELETE", "/v1/workers/alpha-w");
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"static-w"}));
  ExpectError(Call("GET", "/v1/workers/alpha-w"), 404, "resource_not_found");
  // Deleting twice is not a silent success: the second call finds nothing and says so.
  ExpectError(Call("DELETE", "/v1/workers/alpha-w"), 404, "resource_not_found");
}

// A static worker is visible to a tenant, so a change is refused with an explanation (400), but a
// delete answers 404, as for an id that does not exist.
TEST_F(WorkerAPI, StaticWorkersCanBeReadButNotChanged) {
  auto got = Call("GET", "/v1/workers/static-w");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body.at("binding"), (json::object{{"type", "static"}}));
  // No hint for a static secret: the tenant learns that one exists, but none of its characters.
  EXPECT_EQ(got.body.at("http").at("secret"),
            (json::object{{"binding", "static"}, {"editable", false}, {"exists", true}}));
  // Searches the whole answer as text, so the secret is found in whatever member it might turn up.
  EXPECT_EQ(json::serialize(got.body).find("static-secret"), std::string::npos);

  ExpectError(Call("PATCH", "/v1/workers/static-w", R"({"enabled":false})"), 400,
              "Cannot update static workers",
              "To update this worker, change it in the engine.yaml configuration file");
  ExpectError(Call("DELETE", "/v1/workers/static-w"), 404, "resource_not_found");
  // An id taken by a static worker is taken for tenants too, although the tenant has stored
  // nothing under it.
  ExpectError(Call("POST", "/v1/workers", CreateBody("static-w", alpha_.URI())), 400,
              "Worker already exists", "Worker with ID static-w already exists");

  auto tools = Call("GET", "/v1/workers/static-w/tools");
  ASSERT_EQ(tools.status, 200) << tools.body;
  EXPECT_EQ(tools.body.at("total_count"), 1);
  EXPECT_EQ(tools.body.at("items").at(0).at("fully_qualified_name"), "Static.Run@1.0.0");
}

// An unreachable worker is a result and not an error of the call: both endpoints answer 200 and
// put the outcome in "healthy" or "success".
TEST_F(WorkerAPI, HealthAndTestReportFailuresInTheAnswer) {
  auto healthy = Call("GET", "/v1/workers/static-w/health");
  ASSERT_EQ(healthy.status, 200) << healthy.body;
  EXPECT_EQ(healthy.body,
            (json::object{
                {"id", "static-w"}, {"enabled", true}, {"message", "healthy"}, {"healthy", true}}));

  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
  // Creation succeeds on a port where nothing listens: the address is judged, but the worker need
  // not be running.
  ASSERT_EQ(Call("POST", "/v1/workers", CreateBody("gone-w", closed)).status, 200);
  auto sick = Call("GET", "/v1/workers/gone-w/health");
  ASSERT_EQ(sick.status, 200) << sick.body;
  EXPECT_EQ(sick.body.at("healthy"), false);
  EXPECT_NE(sick.body.at("message"), "healthy");
  // The message must not repeat the address, which the text of a connection error could easily
  // carry.
  EXPECT_EQ(sick.body.at("message").as_string().find("127.0.0.1"), std::string::npos);

  auto tried =
      Call("POST", "/v1/workers/test",
           json::serialize(json::object{{"type", "http"}, {"http", {{"uri", alpha_.URI()}}}}));
  ASSERT_EQ(tried.status, 200) << tried.body;
  EXPECT_EQ(tried.body, (json::object{{"success", true},
                                      {"message", "Successfully connected to HTTP worker."}}));
  tried = Call("POST", "/v1/workers/test",
               json::serialize(json::object{{"type", "http"}, {"http", {{"uri", closed}}}}));
  ASSERT_EQ(tried.status, 200) << tried.body;
  EXPECT_EQ(tried.body,
            (json::object{{"success", false},
                          {"message", "Failed to connect to HTTP worker. It may be offline."}}));
}

TEST_F(WorkerAPI, WorkerLimitCountsStoredWorkersOnly) {
  // The director already has two static workers, static-w and mock-w. If they counted, a limit of
  // 1 would refuse even the first create.
  coordinator_->max = 1;
  ASSERT_EQ(Call("POST", "/v1/workers", CreateBody("one", alpha_.URI())).status, 200);
  ExpectError(Call("POST", "/v1/workers", CreateBody("two", alpha_.URI())), 400,
              "Worker limit reached", "You have reached the maximum number of workers");
  // Another tenant has its own count.
  EXPECT_EQ(Call("POST", "/v1/workers", CreateBody("two", alpha_.URI()), "t2-key").status, 200);

  // A limit that cannot be had holds as one worker.
  coordinator_->max = 5;
  // t1 has one stored worker and `max` is 5, so only the failure can explain the refusal: the
  // limit falls back to 1, and 1 stored worker already reaches it. Once `fail` is cleared, the
  // same request passes.
  coordinator_->fail = true;
  ExpectError(Call("POST", "/v1/workers", CreateBody("three", alpha_.URI())), 400,
              "Worker limit reached");
  coordinator_->fail = false;
  EXPECT_EQ(Call("POST", "/v1/workers", CreateBody("three", alpha_.URI())).status, 200);
}

TEST_F(WorkerAPI, CreateValidation) {
  const std::string uri = alpha_.URI();
  // One character over the longest id allowed, 100.
  const std::string long_id(101, 'w');
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string err_name;
    std::string message;  // empty: not checked
  };
  // The error name tells which stage refused the body. A member of the wrong JSON kind gives
  // payload_parse_error, a broken field rule gives malformed_request, and the endpoint's own
  // checks give "Invalid worker type" or "Invalid URI". So "ftp" fails the field rule for types,
  // while "jtp" and "HTTP" pass it and are refused later. Host "h" appears in rows that fail on
  // another field.
  const Case cases[] = {
      {"id test", CreateBody("test", uri), 400, "malformed_request", "id field: ne=test"},
      {"no id", CreateBody("", uri), 400, "malformed_request",
       "id field is required, \"\" provided"},
      {"id of 101 characters", CreateBody(long_id, uri), 400, "malformed_request",
       "id field must have maximum value: \"100\""},
      {"id with a bad escape", CreateBody("a%zz", uri), 400, "malformed_request",
       "id field: url_encoded"},
      {"no type and no section", R"({"id":"w"})", 400, "malformed_request",
       "http field is required, \"\" provided"},
      {"type http without section", R"({"id":"w","type":"http"})", 400, "malformed_request",
       "http field is required, \"\" provided"},
      {"unknown type", R"({"id":"w","type":"ftp"})", 400, "malformed_request",
       "type field: oneof=http jtp mcp"},
      {"type jtp", R"({"id":"w","type":"jtp"})", 400, "Invalid worker type",
       "Worker type must be 'http' or 'mcp'"},
      {"type HTTP in capitals",
       R"({"id":"w","type":"HTTP","http":{"uri":")" + uri +
           R"(","timeout":1,"retry":1,"secret":"s"}})",
       400, "Invalid worker type", ""},
      {"type mcp without an MCP client",
       R"({"id":"w","type":"mcp","mcp":{"uri":"http://127.0.0.1:1/mcp","timeout":1,"retry":1}})",
       400, "Invalid worker type", ""},
      {"timeout 0", R"({"id":"w","http":{"uri":"http://h","timeout":0,"retry":1,"secret":"s"}})",
       400, "malformed_request", "http.timeout field is required, \"0\" provided"},
      {"timeout 4001",
       R"({"id":"w","http":{"uri":"http://h","timeout":4001,"retry":1,"secret":"s"}})", 400,
       "malformed_request", "http.timeout field must have maximum value: \"4000\""},
      {"retry 0", R"({"id":"w","http":{"uri":"http://h","timeout":1,"retry":0,"secret":"s"}})", 400,
       "malformed_request", "http.retry field is required, \"0\" provided"},
      {"retry 11", R"({"id":"w","http":{"uri":"http://h","timeout":1,"retry":11,"secret":"s"}})",
       400, "malformed_request", "http.retry field must have maximum value: \"10\""},
      {"no secret", R"({"id":"w","http":{"uri":"http://h","timeout":1,"retry":1}})", 400,
       "malformed_request", "http.secret field is required, \"\" provided"},
      {"timeout as text",
       R"({"id":"w","http":{"uri":"http://h","timeout":"1","retry":1,"secret":"s"}})", 400,
       "payload_parse_error", ""},
      {"enabled as text", R"({"id":"w","enabled":"yes"})", 400, "payload_parse_error", ""},
      {"file URI", CreateBody("w", "file:///etc/passwd"), 400, "Invalid URI",
       "worker URI must use http or https"},
      {"metadata address", CreateBody("w", "http://169.254.169.254/latest"), 400, "Invalid URI",
       "worker URI must not be a link-local address"},
      {"the engine itself", CreateBody("w", "http://localhost:9099"), 400, "Invalid URI",
       "worker URI must not point to the engine itself"},
      {"read-only caller", CreateBody("w", uri), 403, "forbidden", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name picks the caller. Renaming the "read-only caller" row here or in the table
    // would send its valid body with t1-key, and the worker would be created.
    ExpectError(
        Call("POST", "/v1/workers", c.body, c.name == "read-only caller" ? "reader" : "t1-key"),
        c.status, c.err_name, c.message);
  }
  // Ids are compared after the whole table has run, so a row that was refused but stored all the
  // same would show here.
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"static-w"}));
}

TEST_F(WorkerAPI, UpdateAndTestValidation) {
  ASSERT_EQ(Call("POST", "/v1/workers", CreateBody("alpha-w", alpha_.URI())).status, 200);
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string err_name;
    std::string message;
  };
  // A timeout of 0 reads differently than on create. There the field is a plain integer that is 0
  // when missing, so 0 counts as not provided; here it is optional, so a 0 is known to be given
  // and fails the minimum of 1. Likewise, type "MCP" passes the field rules and is refused by the
  // endpoint, while "jtp" is refused by the rules.
  const Case cases[] = {
      {"mcp section on an HTTP worker", "PATCH", "/v1/workers/alpha-w", R"({"mcp":{"timeout":5}})",
       400, "Cannot change worker type", "Cannot update worker type"},
      {"retry 11", "PATCH", "/v1/workers/alpha-w", R"({"http":{"retry":11}})", 400,
       "malformed_request", "http.retry field must have maximum value: \"10\""},
      {"timeout 0", "PATCH", "/v1/workers/alpha-w", R"({"http":{"timeout":0}})", 400,
       "malformed_request", "http.timeout field must have minimum value: \"1\""},
      {"relative URI", "PATCH", "/v1/workers/alpha-w", R"({"http":{"uri":"/worker"}})", 400,
       "malformed_request", "http.uri field: uri"},
      {"ftp URI", "PATCH", "/v1/workers/alpha-w", R"({"http":{"uri":"ftp://h/x"}})", 400,
       "Invalid URI", "worker URI must use http or https"},
      {"unknown worker", "PATCH", "/v1/workers/nobody", R"({"enabled":true})", 404,
       "resource_not_found", ""},
      {"test type MCP in capitals", "POST", "/v1/workers/test",
       R"({"type":"MCP","mcp":{"uri":"http://h/mcp"}})", 400, "Invalid worker type",
       "Worker type must be 'http' or 'mcp'"},
      {"test without type", "POST", "/v1/workers/test", R"({"http":{"uri":"http://h"}})", 400,
       "malformed_request", "type field is required, \"\" provided"},
      {"test type jtp", "POST", "/v1/workers/test", R"({"type":"jtp"})", 400, "malformed_request",
       "type field: oneof=http mcp"},
      {"test http without section", "POST", "/v1/workers/test", R"({"type":"http"})", 400,
       "malformed_request", "http field is required, \"\" provided"},
      {"test link-local IPv6", "POST", "/v1/workers/test",
       R"({"type":"http","http":{"uri":"http://[fe80::1]:8080"}})", 400, "Invalid URI",
       "worker URI must not be a link-local address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Call(c.method, c.target, c.body), c.status, c.err_name, c.message);
  }
  // None of the refused changes was stored.
  auto got = Call("GET", "/v1/workers/alpha-w");
  ASSERT_EQ(got.status, 200);
  // Both values are the ones CreateBody stored; the refused rows tried retry 11 and two other
  // URIs.
  EXPECT_EQ(got.body.at("http").at("retry"), 2);
  EXPECT_EQ(got.body.at("http").at("uri"), alpha_.URI().c_str());
}

// The address a URI names is judged after resolution: a single number, hexadecimal or a short
// form reaches the same address as its usual spelling (the system's resolver reads these without
// DNS). Nothing is stored or tried.
TEST_F(WorkerAPI, OtherSpellingsOfRefusedAddressesAreRefused) {
  // Gives the PATCH row an existing worker, so that its refusal comes from the address and not
  // from an unknown id.
  ASSERT_EQ(Call("POST", "/v1/workers", CreateBody("alpha-w", alpha_.URI())).status, 200);
  const std::string link_local = "worker URI must not be a link-local address";
  const std::string itself = "worker URI must not point to the engine itself";
  auto test = [](std::string_view uri) {
    return json::serialize(json::object{{"type", "http"}, {"http", {{"uri", uri}}}});
  };
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"POST", "/v1/workers/test", test("http://2852039166/latest/meta-data"), link_local},
      {"POST", "/v1/workers/test", test("http://0xa9fea9fe/"), link_local},
      {"POST", "/v1/workers/test", test("http://0251.0376.0251.0376/"), link_local},
      {"POST", "/v1/workers/test", test("http://127.1:9099/"), itself},
      {"POST", "/v1/workers", CreateBody("w1", "http://2852039166/"), link_local},
      {"POST", "/v1/workers", CreateBody("w2", "http://0xa9fea9fe:80"), link_local},
      {"POST", "/v1/workers", CreateBody("w3", "http://127.1:9099"), itself},
      {"PATCH", "/v1/workers/alpha-w", R"({"http":{"uri":"http://2852039166/"}})", link_local},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    ExpectError(Call(c.method, c.target, c.body), 400, "Invalid URI", c.message);
  }
  // w1, w2 and w3 are absent: the refusal came before anything was stored.
  EXPECT_EQ(ListedIDs(), (std::vector<std::string>{"alpha-w", "static-w"}));
  EXPECT_EQ(Call("GET", "/v1/workers/alpha-w").body.at("http").at("uri"), alpha_.URI().c_str());
  // A short form of an allowed address is allowed.
  const std::string port = alpha_.URI().substr(alpha_.URI().rfind(':') + 1);
  auto tried = Call("POST", "/v1/workers/test", test("http://127.1:" + port));
  ASSERT_EQ(tried.status, 200) << tried.body;
  EXPECT_EQ(tried.body.at("success"), true) << tried.body;
}

// An engine shared by tenants: private networks off, names resolved from a table.
class WorkerAPIClosedNetwork : public WorkerAPI {
 protected:
  std::shared_ptr<const httpclient::EgressPolicy> Egress() const override {
    auto policy = std::make_shared<httpclient::EgressPolicy>();
    policy->allow_private_networks = false;
    // The default that covers the engine's own address applies when no policy is given, so a
    // policy supplied here has to name that listener itself.
    policy->AddOwnListener("127.0.0.1", 9099);
    // Both names are harmless as text; only the addresses they map to can get them refused, which
    // shows that the check looks past the name.
    policy->hosts["metadata.test"] = {boost::asio::ip::make_address("169.254.169.254")};
    policy->hosts["internal.test"] = {boost::asio::ip::make_address("127.0.0.1")};
    return policy;
  }
};

TEST_F(WorkerAPIClosedNetwork, TenantWorkersMayNotReachPrivateAddressesStaticOnesMay) {
  const std::string port = alpha_.URI().substr(alpha_.URI().rfind(':') + 1);
  // The fake worker really listens on this port, so the refusal is due to the policy and not to a
  // failed connection.
  ExpectError(Call("POST", "/v1/workers", CreateBody("w", "http://internal.test:" + port)), 400,
              "Invalid URI", "worker URI must not be a loopback address");
  ExpectError(Call("POST", "/v1/workers", CreateBody("w", "http://metadata.test/")), 400,
              "Invalid URI", "worker URI must not be a link-local address");
  ExpectError(
      Call("POST", "/v1/workers/test",
           json::serialize(json::object{{"type", "http"}, {"http", {{"uri", alpha_.URI()}}}})),
      400, "Invalid URI", "worker URI must not be a loopback address");

  // A worker stored before the policy changed is refused when it is called: it offers no tools
  // and its health check fails, while the configuration file's worker on loopback serves on.
  workers::WorkerConfig stored = workers::testing::HTTPWorker("alpha-w", alpha_.URI(), "secret");
  // Writes straight to the store, since the create endpoint would refuse this loopback address.
  // This stands in for a worker saved under a more open policy.
  ASSERT_TRUE(core::RunSync(worker_store_->Upsert(core::Context::Background(), "default", stored,
                                                  api::testing::Caller("t1")))
                  .ok());
  // Changes made through the endpoints refresh the lists themselves; this one went around them, so
  // the caller's cached lists must be refreshed by hand before they are read.
  ASSERT_EQ(Call("GET", "/v1/admin/workers/refresh").status, 204);
  EXPECT_EQ(ToolNames(),
            (std::vector<std::string>{"mockToolkit.mockTool@0.1.0", "Static.Run@1.0.0"}));
  auto health = Call("GET", "/v1/workers/alpha-w/health");
  ASSERT_EQ(health.status, 200) << health.body;
  // The worker behind this address is up, so the failed check comes from the policy being applied
  // at call time.
  EXPECT_EQ(health.body.at("healthy"), false) << health.body;
  auto static_health = Call("GET", "/v1/workers/static-w/health");
  ASSERT_EQ(static_health.status, 200) << static_health.body;
  EXPECT_EQ(static_health.body.at("healthy"), true) << static_health.body;
}

// The engine's MCP client switched on, as the engine runs the endpoints.
class WorkerAPIWithMCP : public WorkerAPI {
 protected:
  // Without a probe the base fixture answers type "mcp" with "Invalid worker type", as
  // CreateValidation expects.
  void Configure(Options& options) override { options.mcp = NewMCPProbe(workers::ClientOptions{}); }
  workers::testing::MCPTestServer mcp_{workers::testing::MCPTestServer::Mode::kSessions,
                                       "Forecast MCP Server"};
};

TEST_F(WorkerAPIWithMCP, MCPWorkersAreCreatedTestedCheckedAndChanged) {
  const std::string uri = mcp_.URL();
  auto tried = Call("POST", "/v1/workers/test",
                    json::serialize(json::object{{"type", "mcp"}, {"mcp", {{"uri", uri}}}}));
  ASSERT_EQ(tried.status, 200) << tried.body;
  EXPECT_EQ(tried.body.at("success"), true) << tried.body;
  // Compared as a whole object, so the answer may hold nothing beyond name and version, not even
  // an empty description.
  EXPECT_EQ(tried.body.at("serverInfo"),
            (json::object{{"name", "Forecast MCP Server"}, {"version", "1.2.0"}}));

  auto created =
      Call("POST", "/v1/workers",
           json::serialize(json::object{{"id", "mcp-w"},
                                        {"type", "mcp"},
                                        {"mcp", {{"uri", uri}, {"timeout", 5}, {"retry", 1}}}}));
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body.at("type"), "mcp");
  EXPECT_EQ(created.body.at("mcp").at("uri"), uri.c_str());
  EXPECT_EQ(ToolNames(),
            (std::vector<std::string>{"Forecast.echo@1.2.0", "Forecast.fail@1.2.0",
                                      "mockToolkit.mockTool@0.1.0", "Static.Run@1.0.0"}));

  auto health = Call("GET", "/v1/workers/mcp-w/health");
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.body.at("healthy"), true) << health.body;

  auto changed = Call("PATCH", "/v1/workers/mcp-w", R"({"mcp":{"timeout":7}})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.body.at("mcp").at("timeout"), 7);
  // The mirror of the mcp section sent to an HTTP worker: the type is fixed on creation, and a
  // section of the other type is refused even when its values are valid.
  ExpectError(Call("PATCH", "/v1/workers/mcp-w", R"({"http":{"timeout":7}})"), 400,
              "Cannot change worker type");

  // A server that cannot be reached is reported in the answer, not as a failure of the call.
  const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/mcp";
  auto unreachable =
      Call("POST", "/v1/workers/test",
           json::serialize(json::object{{"type", "mcp"}, {"mcp", {{"uri", closed}}}}));
  ASSERT_EQ(unreachable.status, 200) << unreachable.body;
  EXPECT_EQ(unreachable.body.at("success"), false);
}

TEST(CheckWorkerURI, RefusesWhatATenantShouldNotReach) {
  Options own;
  own.own_host = "0.0.0.0";
  own.own_port = 9099;
  struct Case {
    std::string uri;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9098", true},  // the quick start's worker on loopback
      {"https://workers.example.com", true},
      {"http://10.1.2.3:8000", true},
      {"HTTP://example.com", true},
      {"ftp://example.com", false},
      {"file:///etc/passwd", false},
      {"http://169.254.169.254/", false},
      {"http://[::ffff:169.254.169.254]/", false},
      {"http://[fe80::1]/", false},
      {"http://0.0.0.0:8000", false},
      {"http://[::]:8000", false},
      {"http://127.0.0.1:9099", false},
      {"http://127.0.0.2:9099/worker", false},
      {"http://localhost:9099", false},
      {"http://[::1]:9099", false},
      {"http://example.com:9099", true},  // another host on the engine's port
  };
  for (const Case& c : cases) {
    // The parsed result is a view into c.uri, which outlives it here.
    auto parsed = boost::urls::parse_uri(c.uri);
    ASSERT_TRUE(parsed.has_value()) << c.uri;
    auto st = CheckWorkerURI(*parsed, own);
    EXPECT_EQ(st.ok(), c.ok) << c.uri << (st.ok() ? "" : ": " + st.error().Message());
  }
  // An engine on one address: that address on its port is itself.
  Options one;
  one.own_host = "192.168.1.10";
  one.own_port = 80;
  EXPECT_FALSE(CheckWorkerURI(*boost::urls::parse_uri("http://192.168.1.10"), one).ok());
  EXPECT_TRUE(CheckWorkerURI(*boost::urls::parse_uri("http://192.168.1.11"), one).ok());
}

}  // namespace
}  // namespace kestro::workerapi
