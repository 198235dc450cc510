/*
 * Exercises the JTP endpoints over real HTTP on loopback. The fixture starts a small worker server
 * whose one tool fails, then an engine that joins it with a mock worker and a stub token source.
 * The tests call that engine with different keys, bodies and users and compare status and JSON.
 * The last test puts a second engine in front of the first, so a call crosses the JTP client and
 * the JTP endpoints in turn. Expected ids, names and links all derive from the constants and the
 * values set in SetUp.
 */
#include "jtpapi/routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>

#include "api/testing.h"
#include "directors/testing.h"
#include "httpclient/test_server.h"
#include "tool/json_text.h"
#include "toolapi/routes.h"
#include "workers/jtp_client.h"

namespace kestro::jtpapi {
namespace {

namespace json = boost::json;

// Add covers a required and an optional parameter, and an array with an inner type; Send covers a
// tool with an authorization requirement. They are given in a different order from the one the
// listing must return.
constexpr std::string_view kTools = R"([
  {"name":"Add","description":"Adds","toolkit":{"name":"Math","version":"1.0.0"},
   "input":{"parameters":[
     {"name":"a","required":true,"description":"first","value_schema":{"val_type":"integer"}},
     {"name":"tags","value_schema":{"val_type":"array","inner_val_type":"integer"}}]}},
  {"name":"Send","toolkit":{"name":"Mail","version":"2"},"input":{"parameters":[]},
   "requirements":{"authorization":{"provider_id":"google","provider_type":"oauth2",
                                    "oauth2":{"scopes":["mail.send"]}}}}
])";
// The toolkit has neither version nor description, which lets the listing test see what stands in
// for them.
constexpr std::string_view kFailingTools =
    R"([{"name":"Explode","toolkit":{"name":"Broken"},"input":{"parameters":[]}}])";
// The worker protocol's answer for a tool that ran and failed. Its message, retry flag and delay
// must reach the JTP client unchanged.
constexpr std::string_view kFailingAnswer =
    R"({"execution_id":"x1","duration":3,"success":false,
        "output":{"error":{"message":"boom","can_retry":true,"retry_after_ms":50}}})";

// An API server over one director with `workers`, serving the JTP and the tool endpoints.
// "app-key" is bound to no user; "user-key" to end user u1.
class Engine : public api::testing::TestServer {
 public:
  // Sets up the keys, registers both route sets on one shared director manager and starts serving.
  // Routes are registered before Start(), so a client can use them as soon as the constructor
  // returns.
  Engine(std::vector<workers::WorkerConfig> workers, directors::Services ds,
         std::string public_host = "engine.example:9099")
      : TestServer(
            {{"app-key", api::testing::Caller("t")}, {"user-key", api::testing::Caller("t", "u1")}},
            "app-key", nullptr, api::testing::Loopback(/*io_threads=*/2)) {
    std::shared_ptr<const directors::DirectorManager> directors =
        directors::testing::OneDirector(std::move(workers), ds);
    toolapi::RegisterRoutes(server(), directors, {});
    // The unqualified name is the jtpapi function under test, found through the enclosing
    // namespace.
    RegisterRoutes(server(), directors, Options{std::move(public_host)});
    Start();
  }
};

// The first engine: a mock worker with Math.Add and Mail.Send (which needs a Google
// authorization), and an HTTP worker whose tool reports its own failure.
class JTPEndpoints : public ::testing::Test {
 protected:
  // The worker answers "/worker/tools" with the definitions and every other path with the failed
  // execution, so no call to it can succeed.
  JTPEndpoints()
      : failing_([](const httpclient::testing::ReceivedRequest& req,
                    httpclient::testing::Connection& conn) {
          conn.Write(httpclient::testing::Reply(
              200, req.target == "/worker/tools" ? kFailingTools : kFailingAnswer));
        }) {}

  // Builds the engine here and not in the constructor, because the HTTP worker's address needs the
  // port that failing_ already listens on.
  void SetUp() override {
    workers::WorkerConfig mock;
    mock.id = "mock";
    workers::MockConfig m;
    m.enabled = true;
    m.definitions = tool::DecodeDefinitions(json::parse(kTools)).value();
    mock.config = m;
    workers::WorkerConfig http;
    http.id = "http";
    workers::HTTPConfig h;
    h.uri = workers::ParseWorkerURI("http://127.0.0.1:" + std::to_string(failing_.port())).value();
    h.secret = "s3cret";
    http.config = h;
    directors::Services ds;
    ds.development = true;
    // One provider, "google": user "done" has authorized, everyone else is sent to consent.
    directors::testing::StubTokensOptions google;
    // The URL and id are what a pending authorization must show later: the JTP answer carries the
    // URL as it is and the id as "ar_req1".
    google.consent_url = "https://accounts.example/consent?x=1";
    google.request_id = "req1";
    google.tokens = {{"done", "token-of-done"}};
    ds.token_manager = std::make_shared<directors::testing::StubTokens>(google);
    first_ = std::make_unique<Engine>(std::vector<workers::WorkerConfig>{mock, http}, ds);
  }

  // Declared ahead of first_, so it is destroyed after it: the engine never outlives the worker it
  // calls.
  httpclient::testing::TestServer failing_;
  std::unique_ptr<Engine> first_;
};

// The last argument is the key, and an empty one stands for a call without a credential. Only the
// health route may then answer 200.
TEST_F(JTPEndpoints, HealthNeedsNoCredentialButTheToolsDo) {
  auto health = first_->Call("GET", "/v1/jtp/health", {}, "");
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(health.body.is_null());
  EXPECT_EQ(first_->Call("GET", "/v1/jtp/tools", {}, "").status, 401);
  EXPECT_EQ(first_->Call("POST", "/v1/jtp/tools/call", "{}", "").status, 401);
}

// Pins the whole conversion of a definition, as each item is compared with a complete object,
// including members with null or empty values.
TEST_F(JTPEndpoints, ListsTheCallersToolsInTheJTPFormat) {
  auto listed = first_->Call("GET", "/v1/jtp/tools");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(listed.body.at("$schema"), "urn:jtp:1.0");
  const json::array& items = listed.body.at("items").as_array();
  ASSERT_EQ(items.size(), 3u) << listed.body;
  // A toolkit without a version is listed as "@0" in the id while the version member stays empty.
  // A missing description gets a fixed text, and a tool without parameters gets an empty schema.
  EXPECT_EQ(items[0], json::parse(R"({"id":"Broken.Explode@0","name":"Broken_Explode",
      "description":"No description provided","version":"","input_schema":{},
      "output_schema":null,"requirements":{}})"));
  // The provider id becomes the id of the authorization entry, and user_id true tells the client
  // to send a user with the call.
  EXPECT_EQ(items[1], json::parse(R"({"id":"Mail.Send@2","name":"Mail_Send",
      "description":"No description provided","version":"2","input_schema":{},
      "output_schema":null,"requirements":{"authorization":[{"id":"google",
      "oauth2":{"scopes":["mail.send"]}}],"user_id":true}})"));
  // Integers are listed as "number", also as the items of the array, and only the parameter marked
  // required appears under "required".
  EXPECT_EQ(items[2], json::parse(R"({"id":"Math.Add@1.0.0","name":"Math_Add",
      "description":"Adds","version":"1.0.0","input_schema":{"type":"object","properties":{
      "a":{"type":"number","description":"first"},
      "tags":{"type":"array","items":{"type":"number"}}},"required":["a"]},
      "output_schema":null,"requirements":{}})"));
}

TEST_F(JTPEndpoints, RefusedCalls) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;
    std::string developer_message;
  };
  // The cases follow the order of the checks: parsing, schema, request member, lookup. In the last
  // one the tool exists, but only as version 1.0.0.
  const Case cases[] = {
      {"not JSON", "{", "Invalid request", ""},
      {"other schema", R"({"$schema":"urn:jtp:2.0","request":{"tool_id":"Math.Add"}})",
       "Unsupported schema version", "Unsupported schema version: 'urn:jtp:2.0'"},
      {"no request", R"({"$schema":"urn:jtp:1.0"})", "Invalid request", "Missing request field"},
      {"unknown tool", R"({"request":{"tool_id":"Math.Nope"}})", "Invalid tool ID",
       "Invalid tool ID: Math.Nope"},
      {"wrong version", R"({"request":{"tool_id":"Math.Add@9"}})", "Invalid tool ID",
       "Invalid tool ID: Math.Add@9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = first_->Call("POST", "/v1/jtp/tools/call", c.body);
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(a.body.at("$schema"), "urn:jtp:1.0");
    EXPECT_EQ(a.body.at("message"), json::string(c.message)) << a.body;
    // An empty expectation skips the comparison; for broken JSON the detail is the parser's own
    // wording.
    if (!c.developer_message.empty()) {
      EXPECT_EQ(a.body.at("developer_message"), json::string(c.developer_message)) << a.body;
    }
  }
}

TEST_F(JTPEndpoints, CallsRunThroughTheDirector) {
  // The schema identifier is compared without regard to case; any written form of the name works.
  auto added = first_->Call("POST", "/v1/jtp/tools/call",
                            R"({"$schema":"URN:JTP:1.0","request":{"tool_id":"Math_Add",
                                "call_id":"ignored","input":{"a":2}}})");
  ASSERT_EQ(added.status, 200) << added.body;
  const json::object& o = added.body.as_object();
  EXPECT_EQ(o.at("$schema"), "urn:jtp:1.0");
  // The "call_id" sent by the client is not used. The answer carries the run's own id, known here
  // only by its prefix.
  EXPECT_TRUE(o.at("call_id").as_string().starts_with("te_")) << added.body;
  EXPECT_EQ(o.at("success"), true);
  // The mock worker returns its input as the value, so {"a":2} coming back shows that the input
  // reached the worker.
  EXPECT_EQ(o.at("value"), (json::object{{"a", 2}}));
  EXPECT_EQ(o.at("result").at("call_id"), o.at("call_id"));
  EXPECT_EQ(o.at("result").at("value"), o.at("value"));
  EXPECT_FALSE(o.contains("error"));

  // A tool's own failure: 200, "success" false, the error at the top level only.
  auto failed =
      first_->Call("POST", "/v1/jtp/tools/call", R"({"request":{"tool_id":"Broken.Explode"}})");
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(failed.body.at("success"), false);
  EXPECT_EQ(failed.body.at("error"),
            json::parse(R"({"message":"boom","can_retry":true,"retry_after_ms":50})"));
  EXPECT_FALSE(failed.body.at("result").as_object().contains("error"));
  EXPECT_EQ(failed.body.at("result").at("success"), false);
}

// Goes through the four outcomes for one tool: no user, a user without authorization, a user the
// key may not act for, and a user who has authorized.
TEST_F(JTPEndpoints, AuthorizationIsAMissingRequirementWithItsLinks) {
  auto no_user =
      first_->Call("POST", "/v1/jtp/tools/call", R"({"request":{"tool_id":"Mail.Send@2"}})");
  EXPECT_EQ(no_user.status, 400);
  EXPECT_EQ(no_user.body, json::parse(R"({"$schema":"urn:jtp:1.0","message":"User ID is required",
      "developer_message":"context.user_id is required for tool 'Mail.Send@2'",
      "missing_requirements":{"user_id":true}})"));

  auto pending = first_->Call("POST", "/v1/jtp/tools/call",
                              R"({"request":{"tool_id":"Mail.Send","context":{"user_id":"u7"}}})",
                              "app-key", "X-Forwarded-Proto: https\r\n");
  EXPECT_EQ(pending.status, 400);
  // The link takes https from the forwarded header and the host from the engine's public_host, not
  // from the loopback address the test called.
  EXPECT_EQ(pending.body, json::parse(R"({"$schema":"urn:jtp:1.0",
      "message":"Authorization required","missing_requirements":{"authorization":[{
      "authorization_id":"ar_req1","authorization_url":"https://accounts.example/consent?x=1",
      "authorization_check_url":"https://engine.example:9099/v1/auth/status?id=ar_req1&wait=45"}]}})"));

  // A caller bound to a user cannot act for another one.
  auto other =
      first_->Call("POST", "/v1/jtp/tools/call",
                   R"({"request":{"tool_id":"Mail.Send","context":{"user_id":"u7"}}})", "user-key");
  EXPECT_EQ(other.status, 400);
  // This refusal comes in the API's own error form, with a "name", and not as a JTP error body.
  EXPECT_EQ(other.body.at("name"), "user_mismatch") << other.body;

  // The stub holds a token for this user, so the same tool runs at once and no link is returned.
  auto done = first_->Call("POST", "/v1/jtp/tools/call",
                           R"({"request":{"tool_id":"Mail.Send","context":{"user_id":"done"}}})");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body.at("success"), true);
}

// A second engine uses the first one's JTP endpoints as a worker: its tools, its calls and its
// tools' errors come back through the second engine's own tool endpoints.
TEST_F(JTPEndpoints, AnotherEngineUsesThemAsAWorker) {
  workers::WorkerConfig jtp;
  jtp.id = "first-engine";
  workers::JTPConfig c;
  // The base under which the first engine serves its health, tool list and call routes.
  c.uri = workers::ParseWorkerURI(first_->URL("/v1/jtp")).value();
  // Must be a key the first engine knows. This one is bound to no user, so it does not limit whom
  // calls may be made for.
  c.secret = "app-key";
  c.timeout = 10;
  jtp.config = c;
  directors::Services ds;
  ds.development = true;
  // Its only worker is the JTP one, so whatever it lists or runs comes from the first engine. As a
  // local it is gone before the fixture's engine is torn down.
  Engine second({jtp}, ds);

  auto listed = second.Call("GET", "/v1/tools?limit=100");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> names;
  for (const auto& t : listed.body.at("items").as_array()) {
    names.emplace_back(t.at("fully_qualified_name").as_string());
  }
  // The names, versions and order survive the trip through the JTP listing, including "@0" for the
  // tool without a version.
  EXPECT_EQ(names, (std::vector<std::string>{"Broken.Explode@0", "Mail.Send@2", "Math.Add@1.0.0"}));

  auto added =
      second.Call("POST", "/v1/tools/execute", R"({"tool_name":"Math.Add","input":{"a":5}})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.body.at("success"), true);
  EXPECT_EQ(added.body.at("output").at("value"), (json::object{{"a", 5}}));

  // The failure passes from the worker through the first engine's JTP answer to the second engine,
  // which reports it under the output.
  auto failed = second.Call("POST", "/v1/tools/execute", R"({"tool_name":"Broken.Explode"})");
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(failed.body.at("output").at("error").at("message"), "boom") << failed.body;

  // The first engine's own health route answers the second's health check.
  workers::JTPConfig health_config = c;
  // A client made directly, outside any director, lets the health check be awaited by itself.
  auto client = workers::NewJTPClient(health_config, workers::ClientOptions{}, "first-engine");
  ASSERT_TRUE(client.ok());
  EXPECT_TRUE(core::RunSync((*client)->HealthCheck(core::Context::Background())).ok());
}

}  // namespace
}  // namespace kestro::jtpapi
