// MCP servers built with the MCP TypeScript SDK (tests/peers/mcp-server.mjs, started by
// scripts/run-tests, which exports KESTRO_TEST_MCP_URL) serve as workers in each of the SDK's
// transport modes; their tools are listed and called through the tool endpoints.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/testing.h"
#include "directors/director.h"
#include "directors/testing.h"
#include "toolapi/routes.h"
#include "workers/worker_config.h"

namespace kestro::toolapi {
namespace {

namespace json = boost::json;

// An API server whose one director has one MCP worker at `uri`.
class MCPWorkerAPI : public api::testing::TestServer {
 public:
  explicit MCPWorkerAPI(const std::string& uri)
      : TestServer(api::testing::StubAuthenticator::AcceptingAny(api::testing::Caller("t")), "key",
                   nullptr, api::testing::Loopback(/*io_threads=*/2)) {
    workers::WorkerConfig w;
    w.id = "mcp";
    workers::MCPStreamableHTTPConfig c;
    c.uri = workers::ParseWorkerURI(uri).value();
    c.timeout = 30;
    w.config = std::move(c);
    std::vector<workers::WorkerConfig> all;
    all.push_back(std::move(w));
    RegisterRoutes(server(), directors::testing::OneDirector(std::move(all), {}), {});
    Start();
  }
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
