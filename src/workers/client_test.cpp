/*
 * Tests how ToClient picks a client and words its failures, how the constructors treat a
 * configuration of the wrong kind, and what the mock client answers. The clients for networked
 * workers are only constructed here, while the mock client's coroutines are driven to completion
 * with core::RunSync.
 */
#include "workers/client.h"

#include <gtest/gtest.h>

#include <string>

#include "tool/json_text.h"
#include "workers/errors.h"
#include "workers/http_client.h"
#include "workers/jtp_client.h"
#include "workers/mcp_client.h"
#include "workers/mock_client.h"

namespace kestro::workers {
namespace {

WorkerConfig WorkerWith(ClientConfig config) { return WorkerConfig{"w", true, std::move(config)}; }

HTTPConfig SignedHTTP() {
  HTTPConfig c;
  c.uri = ParseWorkerURI("http://127.0.0.1:1").value();
  c.secret = "s";
  return c;
}

TEST(ToClient, ChoosesTheClientByType) {
  ClientOptions production;
  ClientOptions development;
  development.development = true;

  // ToClient returns the base type, so a dynamic_cast that yields a non-null pointer is the proof
  // of which client was built.
  auto http = ToClient(WorkerWith(SignedHTTP()), production);
  ASSERT_TRUE(http.ok()) << http.error().Message();
  EXPECT_NE(dynamic_cast<HTTPClient*>(http->get()), nullptr);

  // Development options are needed here because a mock worker is refused in production, as the
  // first failure case below shows.
  auto mock = ToClient(WorkerWith(MockConfig{DefaultMockDefinitions(), true, false}), development);
  ASSERT_TRUE(mock.ok()) << mock.error().Message();
  EXPECT_NE(dynamic_cast<MockClient*>(mock->get()), nullptr);

  MCPStreamableHTTPConfig mcp_config;
  mcp_config.uri = ParseWorkerURI("http://127.0.0.1:1/mcp").value();
  auto mcp = ToClient(WorkerWith(mcp_config), production);
  ASSERT_TRUE(mcp.ok()) << mcp.error().Message();
  EXPECT_NE(dynamic_cast<MCPStreamableHTTPClient*>(mcp->get()), nullptr);

  JTPConfig jtp_config;
  jtp_config.uri = ParseWorkerURI("http://127.0.0.1:1/jtp").value();
  auto jtp = ToClient(WorkerWith(jtp_config), production);
  ASSERT_TRUE(jtp.ok()) << jtp.error().Message();
  EXPECT_NE(dynamic_cast<JTPClient*>(jtp->get()), nullptr);

  struct Case {
    std::string name;
    ClientConfig config;
    std::string want;
  };
  // Each expected text is ToClient's prefix followed by the constructor's cause. HTTPConfig{} has
  // no URI either, but NewHTTPClient checks only the secret; a missing URI is reported when a
  // request is made.
  const Case failures[] = {
      {"mock in production", MockConfig{},
       "error initializing client: mock client is not available in production"},
      {"mcp without URI", MCPStreamableHTTPConfig{},
       "error initializing client: missing or invalid client URI"},
      {"jtp without URI", JTPConfig{}, "error initializing client: missing or invalid client URI"},
      {"http without secret", HTTPConfig{},
       "error initializing client: worker \"w\" has no secret defined"},
      {"none", std::monostate{}, "error initializing client: client not found: client type: "},
  };
  for (const auto& c : failures) {
    auto got = ToClient(WorkerWith(c.config), production);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // Matching by sentinel must work through the added prefix, since callers test the kind of error
  // and not its text.
  EXPECT_TRUE(
      core::Is(ToClient(WorkerWith(std::monostate{}), production).error(), kErrClientNotFound));
}

// ToClient selects the constructor by type, so the mismatch is produced by calling the
// constructors directly. Development mode is on so that the refusal comes from the configuration's
// kind and not from the mode.
TEST(ToClient, ConstructorsRefuseOtherConfigurations) {
  ClientOptions development;
  development.development = true;
  auto http = NewHTTPClient(MockConfig{}, development, "w");
  ASSERT_FALSE(http.ok());
  EXPECT_TRUE(core::Is(http.error(), kErrInvalidHTTPConfig));
  EXPECT_EQ(http.error().Message(), "invalid config type for HTTP client: workers.MockConfig");
  auto mock = NewMockClient(SignedHTTP(), development);
  ASSERT_FALSE(mock.ok());
  EXPECT_EQ(mock.error().Message(), "invalid config type for mock client: workers.HTTPConfig");
}

TEST(MockClient, EchoesInputsAndCanFail) {
  core::Context ctx = core::Context::Background();
  MockClient client(MockConfig{DefaultMockDefinitions(), true, false});
  EXPECT_TRUE(core::RunSync(client.HealthCheck(ctx)).ok());
  EXPECT_EQ(core::RunSync(client.GetToolDefinitions(ctx)).value(), DefaultMockDefinitions());

  // The single input should come back unchanged under output.value, which makes the whole answer
  // predictable enough to compare as text.
  tool::Request request = tool::NewRequest(tool::Name{"mockTool", "mockToolkit", "0.1.0"},
                                           boost::json::object{{"input1", "hello"}});
  auto response = core::RunSync(client.SendToolRequest(ctx, request));
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(tool::ToJSONText(*response),
            R"({"execution_id":"MockInvocation","finished_at":"1970-01-01T00:00:00Z",)"
            R"("duration":0,"success":true,"output":{"value":{"input1":"hello"}}})");
  // The finish time lies 100 microseconds after the epoch, but the text above shows whole seconds,
  // so the fraction has to be checked on the value itself.
  EXPECT_EQ(response->finished_at.time.time_since_epoch(), std::chrono::microseconds(100));

  // The last flag turns the echo into an error that names the method; the same request succeeded
  // above.
  MockClient failing(MockConfig{{}, true, true});
  auto st = core::RunSync(failing.SendToolRequest(ctx, request));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "mock error from MockClient.SendToolRequest");
}

}  // namespace
}  // namespace kestro::workers
