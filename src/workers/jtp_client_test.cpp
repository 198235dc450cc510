/*
 * Runs the JTP client against a local test server and checks both the requests it sends and the
 * results it builds from the answers. Each network test scripts the server's replies in a handler,
 * makes a client through the local NewJTPClient helper and drives the coroutine with RunSync. Then
 * it looks at the result and at the requests the server recorded. Request counts stand for
 * attempts, so a test of the retry rules needs a server of its own. Two further tests cover
 * refused configurations and the parsing of tool ids without a server.
 */
#include "workers/jtp_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "httpclient/test_server.h"
#include "tool/json_text.h"
#include "workers/errors.h"

namespace kestro::workers {
namespace {

namespace json = boost::json;
using httpclient::testing::Connection;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;

// Takes a plain URI string and fills a JTPConfig for the library function of the same name, which
// the call below reaches by its argument types. A refused configuration is reported as a test
// failure, so this helper suits only valid settings; with the defaults there are no retries and
// the secret is empty.
std::unique_ptr<JTPClient> NewJTPClient(const std::string& uri, std::int64_t retry = 0,
                                        std::string secret = "") {
  JTPConfig c;
  c.uri = ParseWorkerURI(uri).value();
  c.retry = retry;
  c.secret = std::move(secret);
  auto client = NewJTPClient(c, ClientOptions{}, "jtp-1");
  EXPECT_TRUE(client.ok()) << client.error().Message();
  return std::move(client).value();
}

// The three refusals come from client creation itself, before a request: a configuration of
// another worker type, a configuration without a URI, and a negative retry count. The first two
// are told apart by error identity, the last by its exact message.
TEST(JTPClient, RefusesBadConfigurations) {
  auto wrong = NewJTPClient(HTTPConfig{}, ClientOptions{}, "w");
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().Is(kErrInvalidJTPConfig));
  auto blank = NewJTPClient(JTPConfig{}, ClientOptions{}, "w");
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(blank.error().Is(kErrMissingURI));
  JTPConfig negative;
  negative.uri = ParseWorkerURI("http://127.0.0.1:1/").value();
  negative.retry = -1;
  auto refused = NewJTPClient(negative, ClientOptions{}, "w");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "option: cannot have fewer than 0 retries");
}

// The first dot ends the toolkit and the first "@" starts the version, so "Kit.a.b@2@3" gives
// "Kit", "a.b" and "2@3". Without a dot both names stay empty while the version is still read, and
// without "@" the version is "0".
TEST(JTPClient, ParsesToolIDs) {
  const struct {
    std::string_view id, toolkit, tool, version;
  } cases[] = {
      {"Weather.GetForecast", "Weather", "GetForecast", "0"},
      {"Weather.GetForecast@1.2", "Weather", "GetForecast", "1.2"},
      {"Kit.a.b@2@3", "Kit", "a.b", "2@3"},
      {"NoDot@1", "", "", "1"},
      {"", "", "", "0"},
  };
  for (const auto& c : cases) {
    JTPToolID id = ParseJTPToolID(c.id);
    EXPECT_EQ(id.toolkit, c.toolkit) << c.id;
    EXPECT_EQ(id.tool, c.tool) << c.id;
    EXPECT_EQ(id.version, c.version) << c.id;
  }
}

TEST(JTPClient, ListsRelativeToTheWorkerPathWithItsSecret) {
  TestServer server([](const ReceivedRequest& req, Connection& conn) {
    // The cast keeps the handler's return type void, whatever Write returns, so that the other
    // path may end without a return value.
    if (req.target == "/api/health") return (void)conn.Write(Reply(204, ""));
    conn.Write(Reply(200, R"({"$schema":"urn:jtp:1.0","items":[
      {"id":"Weather.GetForecast@2.0","name":"ignored","version":"9","description":"Forecast",
       "input_schema":{"type":"object","properties":{"city":{"type":"string","description":"c"},
         "days":{"type":"number"},"odd":5},"required":["city"]},
       "output_schema":{"description":"x"},
       "requirements":{"authorization":[{"id":"github","oauth2":{"scopes":["repo"]}},{"id":"x"}],
         "secrets":[{"id":"API_KEY"}],"user_id":true}},
      {"id":"Plain","input_schema":{},"output_schema":null,"requirements":{}}]})"));
  });
  // The worker path has no trailing slash, yet the requests must land below it. Plain URL
  // resolution of "tools" against "/api" would replace the last segment and give "/tools"; the
  // expected target is "/api/tools".
  auto client = NewJTPClient(server.URL("/api"), 0, "s3cret");
  const core::Context ctx = core::Context::Background();
  auto defs = core::RunSync(client->GetToolDefinitions(ctx));
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  ASSERT_EQ(defs->size(), 2u);
  const tool::Definition& d = (*defs)[0];
  EXPECT_EQ(d.FullyQualifiedName(), "Weather.GetForecast@2.0");
  EXPECT_EQ(d.description, "Forecast");
  ASSERT_EQ(d.input.parameters.size(), 2u);
  // The loop relies on no parameter order. Both parameters must be inferrable although the schema
  // does not say so, and only "city" is named in the schema's "required" list.
  for (const tool::Parameter& p : d.input.parameters) {
    EXPECT_TRUE(p.inferrable);
    EXPECT_EQ(p.required, p.name == "city") << p.name;
  }
  // The output schema has a description but no type, and the definition then carries "object".
  ASSERT_TRUE(d.output && d.output->value_schema);
  EXPECT_EQ(d.output->value_schema->val_type, "object");
  ASSERT_TRUE(d.requirements && d.requirements->authorization);
  // Two authorization entries are listed, and the definition has room for one provider: the first
  // entry, "github", is the one expected.
  EXPECT_EQ(d.requirements->authorization->provider_id, "github");
  EXPECT_EQ(d.requirements->authorization->oauth2->scopes, std::vector<std::string>{"repo"});
  ASSERT_EQ(d.requirements->secrets.size(), 1u);
  EXPECT_EQ(d.requirements->secrets[0].key, "API_KEY");
  const tool::Definition& plain = (*defs)[1];
  // The id "Plain" has no dot, so its tool name is empty, but the item stays in the list. A null
  // output schema and an empty requirements object both count as absent.
  EXPECT_TRUE(plain.tool_name.empty());
  EXPECT_FALSE(plain.output);
  EXPECT_FALSE(plain.requirements);

  ASSERT_TRUE(core::RunSync(client->HealthCheck(ctx)).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/tools");
  EXPECT_EQ(reqs[0].headers.Get("Authorization"), "Bearer s3cret");
  EXPECT_EQ(reqs[0].headers.Get("Accept"), "application/json");
  EXPECT_EQ(reqs[1].target, "/api/health");
}

// The cases cover how an answer's value and error become the tool output. A bare string is wrapped
// as {"result":"hi"} while an object passes unchanged, a null value is no value, and an error
// suppresses a value sent beside it. An error at the top level is used when the result has none.
TEST(JTPClient, CallSendsTheContextAndReadsTheResult) {
  struct Case {
    std::string name;
    std::string answer;
    std::string value;  // "" for none
    std::string error;  // "" for none
    bool success;
  };
  const Case cases[] = {
      {"string value", R"({"result":{"call_id":"c","success":true,"value":"hi","duration":3}})",
       R"({"result":"hi"})", "", true},
      {"object value", R"({"result":{"success":true,"value":{"a":1}}})", R"({"a":1})", "", true},
      {"error wins", R"({"result":{"success":false,"value":5,"error":{"message":"boom"}}})", "",
       "boom", false},
      {"top-level error", R"({"result":{"success":false},"error":{"message":"top"}})", "", "top",
       false},
      {"null value", R"({"result":{"success":true,"value":null}})", "", "", true},
  };
  for (const Case& c : cases) {
    TestServer server(
        [&](const ReceivedRequest&, Connection& conn) { conn.Write(Reply(200, c.answer)); });
    auto client = NewJTPClient(server.URL(""));
    // The name has an empty version, which must be sent as "0": the expected tool_id is
    // "Kit.Get@0".
    tool::Request request = tool::NewRequest(tool::Name{"Get", "Kit", ""}, {{"x", 1}});
    request.context.user_id = "u1";
    request.context.secrets = {{"K", "V"}};
    request.context.authorization = tool::AuthorizationContext{"tok", {}};
    auto resp = core::RunSync(client->SendToolRequest(core::Context::Background(), request));
    ASSERT_TRUE(resp.ok()) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(resp->success, c.success) << c.name;
    // The response keeps the id of the request. The first case answers with the call_id "c", which
    // must not replace it.
    EXPECT_EQ(resp->execution_id, request.execution_id);
    if (c.value.empty()) {
      EXPECT_TRUE(!resp->output || !resp->output->value) << c.name;
    } else {
      ASSERT_TRUE(resp->output && resp->output->value) << c.name;
      EXPECT_EQ(tool::SerializeJSON(*resp->output->value), c.value) << c.name;
    }
    if (!c.error.empty()) {
      ASSERT_TRUE(resp->output && resp->output->error) << c.name;
      EXPECT_EQ(resp->output->error->message, c.error) << c.name;
    }
    // The server is new in each case, so index 0 is the call just made.
    const ReceivedRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.target, "/tools/call");
    EXPECT_EQ(sent.headers.Get("Content-Type"), "application/json");
    // Both sides are compared as parsed JSON, so the order of object keys does not matter, while
    // the order of array elements does.
    EXPECT_EQ(
        json::parse(sent.body),
        json::parse(R"({"request":{"tool_id":"Kit.Get@0","call_id":")" + request.execution_id +
                    R"(","input":{"x":1},"context":{"user_id":"u1","secrets":[{"id":"K",)"
                    R"("value":"V"}],"authorization":[{"token":"tok"}]}}})"))
        << c.name;
  }
}

// A retry count of 2 allows three attempts: the first one and two retries. The x-should-retry
// header overrides the choice by status in both directions: "false" stops a 503 after one attempt,
// and "true" takes a 400 to three.
TEST(JTPClient, RetriesAsTheAnswerAsks) {
  struct Case {
    std::string name;
    int status;
    std::string should_retry;  // "" for no header
    int attempts;
  };
  const Case cases[] = {
      {"503 is retried", 503, "", 3},
      {"503 with x-should-retry false is not", 503, "false", 1},
      {"400 with x-should-retry true is", 400, "true", 3},
      {"400 is not", 400, "", 1},
      {"429 is", 429, "", 3},
  };
  for (const Case& c : cases) {
    TestServer server([&](const ReceivedRequest&, Connection& conn) {
      // A server-given delay of 1 ms replaces the default 500 ms before the first retry and keeps
      // the test short. The header goes out with the plain 400 as well, which is still tried once:
      // a delay alone does not ask for a retry.
      std::vector<std::pair<std::string, std::string>> headers = {{"Retry-After-Ms", "1"}};
      if (!c.should_retry.empty()) headers.emplace_back("x-should-retry", c.should_retry);
      conn.Write(Reply(c.status, "nope", headers));
    });
    auto client = NewJTPClient(server.URL("/jtp"), /*retry=*/2);
    auto defs = core::RunSync(client->GetToolDefinitions(core::Context::Background()));
    ASSERT_FALSE(defs.ok()) << c.name;
    EXPECT_EQ(static_cast<int>(server.requests().size()), c.attempts) << c.name;
    const std::string reason = c.status == 503   ? "Service Unavailable"
                               : c.status == 429 ? "Too Many Requests"
                                                 : "Bad Request";
    // After the last attempt the error names the method, the full URL, the status with its reason
    // and the body, here "nope".
    EXPECT_EQ(defs.error().Message(), "GET \"" + server.URL("/jtp/tools") + "\": " +
                                          std::to_string(c.status) + " " + reason + " nope")
        << c.name;
  }
}

// This 502 gives no delay, so the wait comes from the retry policy and the test takes that long.
TEST(JTPClient, RetriesAfterTheDefaultDelayAndThenSucceeds) {
  std::atomic<int> calls{0};
  TestServer server([&](const ReceivedRequest&, Connection& conn) {
    // fetch_add returns the count before the addition: the first request sees 0 and gets the 502,
    // the second sees 1 and gets the empty list, which is a success.
    if (calls.fetch_add(1) == 0) return (void)conn.Write(Reply(502, ""));
    conn.Write(Reply(200, R"({"items":[]})"));
  });
  auto client = NewJTPClient(server.URL(""), /*retry=*/1);
  auto defs = core::RunSync(client->GetToolDefinitions(core::Context::Background()));
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  EXPECT_EQ(calls.load(), 2);
}

// The server asks for a wait of 30 s while the context ends after 300 ms. Five retries are
// allowed, but the call must end with the deadline error, not with the 503, and the single
// recorded request shows that no second attempt was made.
TEST(JTPClient, AnEndedContextStopsTheRetries) {
  TestServer server([](const ReceivedRequest&, Connection& conn) {
    conn.Write(Reply(503, "", {{"Retry-After", "30"}}));
  });
  auto client = NewJTPClient(server.URL(""), /*retry=*/5);
  const core::Context ctx = core::Context::Background().WithTimeout(std::chrono::milliseconds(300));
  auto status = core::RunSync(client->HealthCheck(ctx));
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.error().Is(core::kErrDeadlineExceeded)) << status.error().Message();
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace kestro::workers
