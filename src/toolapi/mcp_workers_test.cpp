// MCP servers built with the MCP TypeScript SDK (tests/peers/mcp-server.mjs, started by
// scripts/run-tests, which exports KESTRO_TEST_MCP_URL) serve as workers in each of the SDK's
// transport modes; their tools are listed and called through the tool endpoints.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include "api/server.h"
#include "directors/director.h"
#include "http/test_client.h"
#include "toolapi/routes.h"
#include "workers/worker_config.h"

namespace kestro::toolapi {
namespace {

namespace json = boost::json;

class StubAuthenticator : public api::Authenticator {
 public:
  core::Task<core::Result<binding::CallerIdentity>> Authenticate(const core::Context&,
                                                                 std::string_view) override {
    co_return binding::CallerIdentity{"c", "t", "p", "a", {}};
  }
};

struct Answer {
  int status = 0;
  json::value body;
};

// An API server whose one director has one MCP worker at `uri`.
class MCPWorkerAPI {
 public:
  explicit MCPWorkerAPI(const std::string& uri) {
    directors::DirectorOptions d;
    d.id = "default";
    workers::WorkerConfig w;
    w.ID = "mcp";
    workers::MCPStreamableHTTPConfig c;
    c.URI = workers::ParseWorkerURI(uri).value();
    c.Timeout = 30;
    w.Config = std::move(c);
    d.workers.push_back(std::move(w));
    directors::Services ds;
    auto dm = core::RunSync(directors::NewManager(core::Context::Background(), {d}, ds));
    if (!dm.ok()) ADD_FAILURE() << dm.error().Message();
    api::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.io_threads = 2;
    api::ServerDeps deps;
    deps.authenticator = std::make_shared<StubAuthenticator>();
    server_ = std::move(
        api::Server::NewServer(core::Context::Background(), o, deps, core::DefaultLogger())
            .value());
    RegisterRoutes(*server_, std::shared_ptr<directors::DirectorManager>(std::move(*dm)), {});
    EXPECT_TRUE(server_->Listen().ok());
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
  }
  ~MCPWorkerAPI() {
    EXPECT_TRUE(server_->Shutdown(core::Context::Background()).ok());
    EXPECT_TRUE(run_.get().ok());
  }
  Answer Call(std::string_view method, std::string_view target, std::string_view body = {}) {
    http::testing::Client client(server_->Port());
    std::string headers = "Authorization: Bearer key\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    auto raw = client.Request(method, target, body, headers);
    EXPECT_TRUE(raw.has_value());
    if (!raw) return {};
    return Answer{raw->status, raw->body.empty() ? json::value() : json::parse(raw->body)};
  }

 private:
  std::unique_ptr<api::Server> server_;
  std::future<core::Status> run_;
};

TEST(MCPWorkers, TheSDKServerServesInEachTransportMode) {
  const char* base = std::getenv("KESTRO_TEST_MCP_URL");
  if (base == nullptr || *base == '\0') GTEST_SKIP() << "KESTRO_TEST_MCP_URL is not set";
  for (std::string_view mode : {"/json", "/sse", "/session"}) {
    SCOPED_TRACE(mode);
    MCPWorkerAPI api(std::string(base) + std::string(mode));

    auto listed = api.Call("GET", "/v1/tools?limit=100");
    ASSERT_EQ(listed.status, 200) << listed.body;
    std::vector<std::string> names;
    for (const auto& t : listed.body.at("items").as_array()) {
      names.emplace_back(t.at("fully_qualified_name").as_string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Weather.echo@2.1.0", "Weather.fail@2.1.0"}));

    auto echoed = api.Call("POST", "/v1/tools/execute",
                           R"({"tool_name":"Weather.echo","input":{"text":"sunny"}})");
    ASSERT_EQ(echoed.status, 200) << echoed.body;
    EXPECT_EQ(echoed.body.at("output").at("value"), "sunny") << echoed.body;

    auto failed = api.Call("POST", "/v1/tools/execute", R"({"tool_name":"Weather.fail"})");
    ASSERT_EQ(failed.status, 200) << failed.body;
    EXPECT_EQ(failed.body.at("output").at("error").at("message"), "the forecast broke")
        << failed.body;
  }
}

}  // namespace
}  // namespace kestro::toolapi
