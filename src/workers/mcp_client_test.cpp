/*
 * Drives the MCP client against local test servers and checks both the results it returns and the
 * requests it sent. MCPTestServer plays a working server in its different answer modes, while
 * plain TestServer handlers give fixed or missing replies for the failure cases. Clients for these
 * servers are built by NewMCPClient through the real factory, and the coroutines are run to their
 * end with RunSync. Servers are created inside the tests or their loops, so no session carries
 * over from one case to another.
 */
#include "workers/mcp_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "httpclient/test_server.h"
#include "tool/json_text.h"
#include "workers/errors.h"
#include "workers/mcp_test_server.h"
#include "workers/worker.h"

namespace kestro::workers {
namespace {

using httpclient::testing::Connection;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;
using testing::MCPTestServer;

// A timeout of 0 sets no limit on the requests. The check is an EXPECT because gtest's ASSERT
// macros return without a value and so cannot be used in a function that returns one.
std::unique_ptr<MCPStreamableHTTPClient> NewMCPClient(const std::string& uri,
                                                      std::int64_t timeout = 0) {
  MCPStreamableHTTPConfig c;
  c.uri = ParseWorkerURI(uri).value();
  c.timeout = timeout;
  auto client = NewMCPStreamableHTTPClient(c, ClientOptions{}, "mcp-1");
  EXPECT_TRUE(client.ok()) << client.error().Message();
  return std::move(client).value();
}

TEST(MCPClient, ToolkitNameOfAServer) {
  // The less obvious rows: "McpServerMCP" loses both "mcp" and then "server", which leaves nothing
  // and falls back to "Tools". "--a--b--" shows that runs of separators, also at the ends, make no
  // empty words. In "café-mcp" the bytes of "é" are not ASCII, so they stay in the word instead of
  // splitting it.
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"github-mcp-server", "Github"},
      {"my_weather server v2", "MyWeatherV2"},
      {"MCP Server", "Tools"},
      {"weather-mcp", "Weather"},
      {"", "Tools"},
      {"--a--b--", "AB"},
      {"McpServerMCP", "Tools"},
      {"café-mcp", "Café"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatServerNameAsPascalCase(c.in), c.out) << "name: " << c.in;
  }
}

// A default MCP configuration has a blank URI, so it passes the type check and fails at the next
// one. The full message of the first error is compared because it names the configuration type
// that was passed.
TEST(MCPClient, RefusesAnotherConfigurationOrABlankURI) {
  auto wrong = NewMCPStreamableHTTPClient(HTTPConfig{}, ClientOptions{}, "w");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(kErrInvalidMCPConfig));
  EXPECT_EQ(wrong.error().Message(), "invalid config type for MCP client: workers.HTTPConfig");
  auto blank = NewMCPStreamableHTTPClient(MCPStreamableHTTPConfig{}, ClientOptions{}, "w");
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(blank.error().Is(kErrMissingURI));
}

// Every transport mode gives the same tools, calls, errors and health.
TEST(MCPClient, ListsCallsAndPingsInEveryAnswerMode) {
  // The expectations are the same for each mode, so a difference in transport that leaks into the
  // results fails here, and the trace tells which mode it was.
  for (auto mode : {MCPTestServer::Mode::kJSON, MCPTestServer::Mode::kEventStream,
                    MCPTestServer::Mode::kSessions}) {
    SCOPED_TRACE(static_cast<int>(mode));
    MCPTestServer server(mode);
    auto client = NewMCPClient(server.URL());
    const core::Context ctx = core::Context::Background();

    auto defs = core::RunSync(client->GetToolDefinitions(ctx));
    ASSERT_TRUE(defs.ok()) << defs.error().Message();
    ASSERT_EQ(defs->size(), 2u);
    const tool::Definition& echo = (*defs)[0];
    // Joins toolkit, tool and version. Toolkit and version come from the "initialize" answer and
    // "echo" from "tools/list", so this one name covers both exchanges.
    EXPECT_EQ(echo.FullyQualifiedName(), "Weather.echo@1.2.0");
    EXPECT_EQ(echo.description, "Echoes its text");
    ASSERT_EQ(echo.input.parameters.size(), 1u);
    EXPECT_EQ(echo.input.parameters[0].name, "text");
    EXPECT_TRUE(echo.input.parameters[0].required);
    ASSERT_TRUE(echo.output && echo.output->value_schema);
    EXPECT_EQ(echo.output->value_schema->val_type, "string");
    EXPECT_FALSE(echo.HasRequirements());
    EXPECT_TRUE(ValidateDefinition(echo).ok());

    // Only the tool name and the inputs go to the server; the toolkit and version in the request
    // are not sent by the client.
    auto request = tool::NewRequest(tool::Name{"echo", "Weather", "1.2.0"}, {{"text", "sunny"}});
    auto response = core::RunSync(client->SendToolRequest(ctx, request));
    ASSERT_TRUE(response.ok()) << response.error().Message();
    EXPECT_TRUE(response->success);
    EXPECT_EQ(response->execution_id, request.execution_id);
    ASSERT_TRUE(response->output && response->output->value);
    // The value is compared as serialised JSON, hence the quotes inside the raw string: it must be
    // a JSON string.
    EXPECT_EQ(tool::SerializeJSON(*response->output->value), R"("sunny")");

    // A tool's own failure is the tool's error, not a value.
    auto failed = core::RunSync(
        client->SendToolRequest(ctx, tool::NewRequest(tool::Name{"fail", "Weather", "1.2.0"}, {})));
    // The exchange itself succeeded, so the result is ok and the failure shows in the response
    // alone.
    ASSERT_TRUE(failed.ok()) << failed.error().Message();
    EXPECT_FALSE(failed->success);
    ASSERT_TRUE(failed->output && failed->output->error);
    EXPECT_EQ(failed->output->error->message, "it broke");
    EXPECT_FALSE(failed->output->value);

    // A JSON-RPC error is a failed call, not an empty success.
    auto unknown = core::RunSync(
        client->SendToolRequest(ctx, tool::NewRequest(tool::Name{"nope", "Weather", "1.2.0"}, {})));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().Message(),
              "MCP server answered tools/call with error -32602: Unknown tool: nope");

    EXPECT_TRUE(core::RunSync(client->HealthCheck(ctx)).ok());

    // Runs after the calls above, so it also covers "initialize" and, with sessions, the
    // "notifications/initialized" message, which are built by the same Post.
    for (const ReceivedRequest& r : server.server.requests()) {
      EXPECT_EQ(r.headers.Get("Accept"), "application/json, text/event-stream");
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
      EXPECT_FALSE(r.headers.Has("Authorization"));
    }
  }
}

TEST(MCPClient, KeepsTheSessionAndOpensANewOneWhenTheServerForgetsIt) {
  MCPTestServer server(MCPTestServer::Mode::kSessions);
  auto client = NewMCPClient(server.URL());
  const core::Context ctx = core::Context::Background();
  ASSERT_TRUE(core::RunSync(client->GetToolDefinitions(ctx)).ok());
  ASSERT_TRUE(core::RunSync(client->HealthCheck(ctx)).ok());

  // The client is not told. It still sends "session-1" with the next call and learns from the
  // server's refusal that it needs a new session.
  server.ForgetSessions();
  auto response = core::RunSync(client->SendToolRequest(
      ctx, tool::NewRequest(tool::Name{"echo", "Weather", "1.2.0"}, {{"text", "again"}})));
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(tool::SerializeJSON(*response->output->value), R"("again")");

  // Each entry pairs a request's method with its session header, with empty brackets when there is
  // none.
  std::vector<std::string> seen;
  for (const ReceivedRequest& r : server.server.requests()) {
    auto body = boost::json::parse(r.body).as_object();
    seen.push_back(std::string(body.at("method").as_string()) + " [" +
                   std::string(r.headers.Get("Mcp-Session-Id")) + "]");
  }
  // The first "tools/call" is the refused one; the three entries after it are the recovery. The
  // second "initialize" carries no session even though the client still held the old one, and the
  // call is repeated once, with the new id.
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "initialize []", "notifications/initialized [session-1]", "tools/list [session-1]",
                "ping [session-1]", "tools/call [session-1]", "initialize []",
                "notifications/initialized [session-2]", "tools/call [session-2]"}));
}

// Covers the other way into the recovery: with no session id stored the call goes out without the
// header, is refused with 400, and is sent again once "initialize" has supplied an id.
TEST(MCPClient, OpensASessionWhenARequestWithoutOneIsRefused) {
  MCPTestServer server(MCPTestServer::Mode::kSessions);
  auto client = NewMCPClient(server.URL());
  // No tool listing first: the call itself finds out that a session is needed.
  auto response = core::RunSync(client->SendToolRequest(
      core::Context::Background(),
      tool::NewRequest(tool::Name{"echo", "Weather", "1.2.0"}, {{"text", "hi"}})));
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(tool::SerializeJSON(*response->output->value), R"("hi")");
}

TEST(MCPClient, FailedExchanges) {
  // 10 << 20 is 10485760 bytes; the "y" added in the last case makes the body 10485761, which must
  // exceed the cap on tool call answers. The size has to be refused before parsing, or the error
  // would be about decoding.
  const std::string big(10 << 20, 'x');
  const struct {
    std::string name;
    std::string reply;
    std::string error;
  } cases[] = {
      {"non-200", Reply(500, "oops"), "received non-200 response: 500"},
      {"not JSON", Reply(200, "<html>", {{"Content-Type", "application/json"}}),
       "decoding JSON-RPC response"},
      {"numeric id", Reply(200, R"({"jsonrpc":"2.0","id":7,"result":{}})"),
       "decoding JSON-RPC response: id is not a string"},
      {"stream without the answer",
       Reply(200, "data: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n\n",
             {{"Content-Type", "text/event-stream"}}),
       "decoding JSON-RPC response: no answer to the request"},
      {"too large", Reply(200, big + "y"), "response body is too large to decode"},
  };
  for (const auto& c : cases) {
    // The same reply goes to whatever is asked. None of the cases uses 400 or 404, so the client
    // opens no session and the error comes from the call itself.
    TestServer server([&](const ReceivedRequest&, Connection& conn) { conn.Write(c.reply); });
    auto client = NewMCPClient(server.URL("/mcp"));
    auto response = core::RunSync(client->SendToolRequest(
        core::Context::Background(), tool::NewRequest(tool::Name{"echo", "W", "1"}, {})));
    ASSERT_FALSE(response.ok()) << c.name;
    // Only the start is compared, because a decoding error goes on with the parser's own details.
    EXPECT_TRUE(response.error().Message().starts_with(c.error))
        << c.name << ": " << response.error().Message();
  }
}

// The failed "initialize" ends the listing before "tools/list" is sent. Its message names
// "initialize", unlike the plain "received non-200 response" of other exchanges, so the two can be
// told apart.
TEST(MCPClient, InitializeFailuresNameTheExchange) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Write(Reply(503, "")); });
  auto client = NewMCPClient(server.URL("/mcp"));
  auto defs = core::RunSync(client->GetToolDefinitions(core::Context::Background()));
  ASSERT_FALSE(defs.ok());
  EXPECT_EQ(defs.error().Message(), "received non-200 response from initialize: 503");
}

TEST(MCPClient, AServerThatRefusesInitializeIsStillUsable) {
  MCPTestServer mcp(MCPTestServer::Mode::kJSON);
  // Makes the server answer "initialize" with an error, which the client logs and then carries on
  // from with empty server info.
  mcp.initialize_error = true;
  auto client = NewMCPClient(mcp.URL());
  auto defs = core::RunSync(client->GetToolDefinitions(core::Context::Background()));
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  ASSERT_EQ(defs->size(), 2u);
  // No server info: the toolkit is "Tools", with the default version.
  EXPECT_EQ((*defs)[0].FullyQualifiedName(), "Tools.echo@0");
  // The fallback name and the empty version must still make a definition that passes validation,
  // or such a server's tools could not be registered.
  EXPECT_TRUE(ValidateDefinition((*defs)[0]).ok());
  auto response = core::RunSync(
      client->SendToolRequest(core::Context::Background(),
                              tool::NewRequest(tool::Name{"echo", "Tools", ""}, {{"text", "hi"}})));
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(tool::SerializeJSON(*response->output->value), R"("hi")");
}

TEST(MCPClient, AnEmptyContentListGivesNoValue) {
  TestServer server([](const ReceivedRequest& req, Connection& conn) {
    // The client makes up a new id for each request, so a fixed reply would never match; the
    // handler has to send back the one it received. Every request here has an id, since no session
    // is handed out and so no notification follows.
    auto id = boost::json::parse(req.body).as_object().at("id");
    conn.Write(Reply(200, R"({"jsonrpc":"2.0","id":)" + boost::json::serialize(id) +
                              R"(,"result":{"content":[]}})"));
  });
  auto client = NewMCPClient(server.URL("/mcp"));
  auto response = core::RunSync(client->SendToolRequest(
      core::Context::Background(), tool::NewRequest(tool::Name{"echo", "W", "1"}, {})));
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_TRUE(response->success);
  // The output itself is present; just its value is missing, which sets this apart from a tool
  // that returned an empty string.
  ASSERT_TRUE(response->output);
  EXPECT_FALSE(response->output->value);
}

TEST(MCPClient, ASlowServerFailsWithTheWorkersTimeout) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Hang(); });
  // The timeout is in seconds, so the test waits about one second.
  auto client = NewMCPClient(server.URL("/mcp"), /*timeout=*/1);
  auto status = core::RunSync(client->HealthCheck(core::Context::Background()));
  ASSERT_FALSE(status.ok());
  // The transport reports this failure through WorkerCallError, and the deadline must remain
  // recognisable as its cause.
  EXPECT_TRUE(status.error().Is(core::kErrDeadlineExceeded)) << status.error().Message();
  server.Stop();
}

}  // namespace
}  // namespace kestro::workers
