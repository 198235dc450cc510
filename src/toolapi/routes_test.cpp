// The tool endpoints over real HTTP on loopback: a real server frame, directors with real
// workers (a development-mode mock worker and an HTTP worker), and a stub credential check.

#include "toolapi/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>

#include "api/testing.h"
#include "cache/memory_store.h"
#include "cache/testing.h"
#include "directors/testing.h"
#include "httpclient/test_server.h"
#include "storage/migrator.h"
#include "storage/sqlite_database.h"
#include "storage/testing.h"
#include "workers/cache_codec.h"
#include "workers/store_test_util.h"

namespace kestro::toolapi {
namespace {

namespace json = boost::json;

// Four tools in an order that is not the sorted one, so a listing has to sort them. Math.Add has
// two required inputs and an optional enum list for the schema checks, and Mail.Send alone needs
// an authorization. Toolkit "text" is in lower case for the checks that ignore case.
constexpr std::string_view kMockTools = R"([
  {"name":"Add","description":"Adds two numbers","toolkit":{"name":"Math"},
   "input":{"parameters":[
     {"name":"a","required":true,"description":"first","value_schema":{"val_type":"number"}},
     {"name":"b","required":true,"value_schema":{"val_type":"number"}},
     {"name":"tags","required":false,"value_schema":{"val_type":"array","inner_val_type":"string",
                                                     "enum":["x","y"]}}]}},
  {"name":"Now","toolkit":{"name":"Clock"},"input":{"parameters":[]}},
  {"name":"Echo","toolkit":{"name":"text"},"input":{"parameters":[]}},
  {"name":"Send","toolkit":{"name":"Mail"},"input":{"parameters":[]},
   "requirements":{"authorization":{"provider_id":"google","provider_type":"oauth2"},
                   "metadata":[{"key":"coordinator_url"}]}}
])";

// An HTTP worker whose one tool always reports its own failure.
constexpr std::string_view kFailingTools =
    R"([{"name":"Explode","toolkit":{"name":"Broken"},"input":{"parameters":[]}}])";
// Sent with HTTP status 200: the worker did its part, and only the tool inside reports failure.
// The 503 answer in ToolAPI is the opposite case.
constexpr std::string_view kFailingAnswer =
    R"({"execution_id":"x1","finished_at":"2026-01-01T00:00:00Z","duration":3,"success":false,
        "output":{"error":{"message":"boom","can_retry":false}}})";

// Sets no token manager, worker store or cache. Tests that need one add it to their own copy
// before they build a ToolAPI.
directors::Services DevelopmentServices() {
  directors::Services ds;
  ds.development = true;
  return ds;
}

// "user-key" is bound to end user u1; "app-key" to no user.
class ToolAPI : public api::testing::TestServer {
 public:
  // With `second_director` tools, a second director offers them through a mock worker.
  explicit ToolAPI(bool chatgpt = false, directors::Services ds = DevelopmentServices(),
                   json::array second_director = {})
      : TestServer(
            {{"user-key", api::testing::Caller("t", "u1")}, {"app-key", api::testing::Caller("t")}},
            "app-key", nullptr, api::testing::Loopback(/*io_threads=*/2)),
        worker_([](const httpclient::testing::ReceivedRequest& req,
                   httpclient::testing::Connection& conn) {
          // A call that asks for it is answered with an error status.
          if (req.body.find(R"("answer_status":503)") != std::string::npos) {
            // Chosen by the call's input, so one worker can show both a tool's own failure and a
            // failure of the worker.
            conn.Write(httpclient::testing::Reply(503, "unavailable"));
            return;
          }
          // The tool list is served at "/worker/tools"; any other path is answered as a call to
          // the tool.
          conn.Write(httpclient::testing::Reply(
              200, req.target == "/worker/tools" ? kFailingTools : kFailingAnswer));
        }) {
    directors::DirectorOptions d;
    d.id = "default";
    workers::WorkerConfig mock;
    mock.id = "mock";
    workers::MockConfig mock_client;
    mock_client.enabled = true;
    mock_client.definitions = tool::DecodeDefinitions(json::parse(kMockTools)).value();
    mock.config = mock_client;
    // Copied, not moved, because `mock` and `mock_client` are filled again for the second
    // director.
    d.workers.push_back(mock);
    workers::WorkerConfig http;
    http.id = "http";
    workers::HTTPConfig http_client;
    // The members are built before this body runs, so worker_ already has its port and WorkerURI()
    // can be used here.
    http_client.uri = workers::ParseWorkerURI(WorkerURI()).value();
    http_client.secret = "s3cret";
    http.config = std::move(http_client);
    d.workers.push_back(http);
    std::vector<directors::DirectorOptions> all;
    // Goes in before the second director: for a tool that both offer, the listing shows the one
    // from this director.
    all.push_back(d);
    if (!second_director.empty()) {
      directors::DirectorOptions second;
      second.id = "second";
      // Replaces the definitions in the reused config; the default director keeps the ones it was
      // given above.
      mock_client.definitions = tool::DecodeDefinitions(json::value(second_director)).value();
      mock.config = std::move(mock_client);
      second.workers.push_back(mock);
      all.push_back(second);
    }
    // Building the manager is a coroutine, and a constructor cannot await, so RunSync drives it to
    // its end.
    auto dm = core::RunSync(directors::NewManager(core::Context::Background(), all, ds));
    if (!dm.ok()) ADD_FAILURE() << dm.error().Message();

    // The scheduler stays null, so execute requests with a "run_at" are refused in these tests.
    Options options;
    options.chatgpt = chatgpt;
    RegisterRoutes(server(), std::shared_ptr<directors::DirectorManager>(std::move(*dm)), options);
    Start();
  }
  // Stops the server while worker_ still exists. Members are destroyed before the base class, so
  // without this the server could still be handling requests after its worker is gone.
  ~ToolAPI() override { Stop(); }
  // The URI of the HTTP worker behind the static "http" worker.
  std::string WorkerURI() const { return "http://127.0.0.1:" + std::to_string(worker_.port()); }

 private:
  httpclient::testing::TestServer worker_;
};

// Keeps the order of the page, so comparing the result checks the sorting as well as the content.
std::vector<std::string> Names(const json::value& page) {
  std::vector<std::string> out;
  for (const auto& item : page.at("items").as_array()) {
    out.emplace_back(item.at("fully_qualified_name").as_string());
  }
  return out;
}

// The status is checked with EXPECT so that the remaining fields are compared too. ASSERT returns
// from this helper only; the calling test goes on.
void ExpectError(const ToolAPI::Answer& a, int status, std::string_view name,
                 std::string_view message) {
  EXPECT_EQ(a.status, status) << json::serialize(a.body);
  ASSERT_TRUE(a.body.is_object()) << json::serialize(a.body);
  EXPECT_EQ(a.body.at("name").as_string(), name);
  EXPECT_EQ(a.body.at("message").as_string(), message);
}

// Covers paging, the toolkit filter and the formats of the two listing routes against the five
// tools of one director.
TEST(ToolEndpoints, Listing) {
  ToolAPI t;
  auto all = t.Call("GET", "/v1/tools");
  ASSERT_EQ(all.status, 200);
  // Four tools come from the mock worker and one from the HTTP worker, merged and sorted by key.
  // None declares a version, and they are shown as "@0".
  EXPECT_EQ(Names(all.body),
            (std::vector<std::string>{"Broken.Explode@0", "Clock.Now@0", "Mail.Send@0",
                                      "Math.Add@0", "text.Echo@0"}));
  // Index 2 is Mail.Send in the order checked above.
  const auto& mail = all.body.at("items").as_array()[2].as_object();
  EXPECT_EQ(mail.at("qualified_name").as_string(), "Mail.Send");
  // The definition has "metadata" among its requirements, but the listing does not show it to
  // callers.
  EXPECT_FALSE(mail.at("requirements").as_object().contains("metadata"));

  // The filter is in another case than the toolkit's name and still matches.
  auto text = t.Call("GET", "/v1/tools?toolkit=TEXT");
  EXPECT_EQ(Names(text.body), std::vector<std::string>{"text.Echo@0"});

  // An offset past the end is no error: the page is empty, and the total still counts all five.
  auto past = t.Call("GET", "/v1/tools?offset=10&limit=2");
  ASSERT_EQ(past.status, 200);
  EXPECT_TRUE(past.body.at("items").as_array().empty());
  EXPECT_EQ(past.body.at("total_count").as_int64(), 5);

  // The encoded blank after the comma must be trimmed, or " anthropic" would be an unknown format.
  auto formatted = t.Call("GET", "/v1/tools?toolkit=clock&include_format=openai,%20anthropic");
  ASSERT_EQ(formatted.status, 200);
  const auto& schema = formatted.body.at("items").as_array()[0].at("formatted_schema").as_object();
  // The dot in the name becomes an underscore in this format, and a tool without parameters still
  // gets "properties" and "required", both empty.
  EXPECT_EQ(json::serialize(schema.at("openai")),
            R"({"type":"function","function":{"name":"Clock_Now","parameters":)"
            R"({"type":"object","properties":{},"required":[]}}})");
  EXPECT_TRUE(schema.at("anthropic").as_object().contains("input_schema"));

  // Offset 3 skips Broken, Clock and Mail, so the one item is Math.Add.
  auto page = t.Call("GET", "/v1/formatted_tools?format=anthropic&limit=1&offset=3");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.at("items").as_array()[0].at("name").as_string(), "Math_Add");

  // A missing format and an unknown one share the error name and differ only in the message.
  ExpectError(t.Call("GET", "/v1/formatted_tools"), 400, "malformed_request",
              "required query parameter 'format' is missing");
  ExpectError(t.Call("GET", "/v1/formatted_tools?format=xml"), 400, "malformed_request",
              "invalid format parameter");
}

// The listing is assembled from texts kept with each definition; the single-tool route still
// serializes a JSON value. Both must write the same bytes, and the same content type.
TEST(ToolEndpoints, ListingWritesWhatTheSingleToolRouteWrites) {
  ToolAPI t;
  // The second query starts with "&" because it is appended to one that already has parameters.
  for (const char* query : {"", "&include_format=anthropic,openai"}) {
    SCOPED_TRACE(query);
    // Offset 1 with limit 3 leaves out Broken.Explode and text.Echo, which gives the three names
    // looped over below. Raw keeps the bytes as sent, where a parsed body would hide differences
    // in key order or spacing.
    auto list = t.Raw("GET", std::string("/v1/tools?limit=3&offset=1") + query);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->status, 200);
    // Turns "&include_format=..." into "?include_format=..." for a path that has no query yet; the
    // empty case stays empty.
    const std::string formats = query[0] ? std::string("?") + (query + 1) : "";
    std::string expected = R"({"items":[)";
    for (const char* name : {"Clock.Now", "Mail.Send", "Math.Add"}) {
      auto one = t.Raw("GET", std::string("/v1/tools/") + name + formats);
      ASSERT_TRUE(one);
      ASSERT_EQ(one->status, 200) << one->body;
      EXPECT_EQ(list->Header("Content-Type"), one->Header("Content-Type"));
      // The text ends in "[" only before the first record, so commas go between records and not
      // before them.
      if (expected.back() != '[') expected += ',';
      expected += one->body;
    }
    // "page_count" is the number of items on this page, 3, and "total_count" that of the whole
    // list, 5. The order of the keys is part of what is compared.
    expected += R"(],"limit":3,"offset":1,"page_count":3,"total_count":5})";
    EXPECT_EQ(list->body, expected);
  }
}

// One director's registry lists its tools in key order; the lists of several directors are
// merged into that order, a name offered twice shown once (from the first director).
TEST(ToolEndpoints, ListingMergesDirectorsInKeyOrder) {
  // The second director's tools are out of order, and "math.add" repeats Math.Add in another case
  // with another description.
  ToolAPI t(/*chatgpt=*/false, DevelopmentServices(),
            json::parse(R"([
    {"name":"Last","toolkit":{"name":"Zed"},"input":{"parameters":[]}},
    {"name":"add","description":"shadowed","toolkit":{"name":"math"},"input":{"parameters":[]}},
    {"name":"First","toolkit":{"name":"abc"},"input":{"parameters":[]}}
  ])")
                .as_array());
  auto all = t.Call("GET", "/v1/tools");
  ASSERT_EQ(all.status, 200) << json::serialize(all.body);
  // Five tools and three more, less the repeated one, make seven. The order ignores case: by plain
  // character codes "Broken" and "Zed" would both come before "abc".
  EXPECT_EQ(Names(all.body),
            (std::vector<std::string>{"abc.First@0", "Broken.Explode@0", "Clock.Now@0",
                                      "Mail.Send@0", "Math.Add@0", "text.Echo@0", "Zed.Last@0"}));
  // Index 4 is Math.Add; the description shows which director's definition was kept.
  EXPECT_EQ(all.body.at("items").as_array()[4].at("description").as_string(), "Adds two numbers");
  // Offset 5 leaves text.Echo and Zed.Last, so index 1 is the last tool of the merged list.
  auto page = t.Call("GET", "/v1/formatted_tools?format=openai&limit=2&offset=5");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.at("items").as_array()[1].at("function").at("name").as_string(), "Zed_Last");
  // The repeated tool does not count towards the total either.
  EXPECT_EQ(page.body.at("total_count").as_int64(), 7);
}

// An empty "include_format" names no format: the records carry no "formatted_schema".
TEST(ToolEndpoints, EmptyIncludeFormatAddsNoSchemas) {
  ToolAPI t;
  // The listing and the single-tool route split the parameter with different code, so both are
  // tried, also with a blank value and with no "=".
  for (const char* target :
       {"/v1/tools?toolkit=clock&include_format=", "/v1/tools?toolkit=clock&include_format=%20",
        "/v1/tools/Clock.Now?include_format=", "/v1/tools/Clock.Now?include_format"}) {
    SCOPED_TRACE(target);
    auto a = t.Call("GET", target);
    ASSERT_EQ(a.status, 200) << json::serialize(a.body);
    // A listing wraps its records in "items", while the single-tool route answers with the record
    // itself.
    const json::value& record =
        a.body.as_object().contains("items") ? a.body.at("items").as_array().at(0) : a.body;
    EXPECT_FALSE(record.as_object().contains("formatted_schema")) << json::serialize(record);
  }
}

// Follows one tool through the single-tool routes, in different spellings and formats, and then
// the errors for names that do not exist or do not parse.
TEST(ToolEndpoints, SingleTools) {
  ToolAPI t;
  auto add = t.Call("GET", "/v1/formatted_tools/Math_Add?format=openai");
  ASSERT_EQ(add.status, 200) << json::serialize(add.body);
  // "b" has no description and gets an empty one. "tags" is optional, so it is missing from
  // "required", and its enum belongs to the list's items, not to the list.
  EXPECT_EQ(
      json::serialize(add.body),
      R"({"type":"function","function":{"name":"Math_Add","description":"Adds two numbers",)"
      R"("parameters":{"type":"object","properties":{)"
      R"("a":{"type":"number","description":"first"},)"
      R"("b":{"type":"number","description":""},)"
      R"("tags":{"type":"array","description":"","items":{"type":"string","enum":["x","y"]}}},)"
      R"("required":["a","b"]}}})");
  // The same format that the listing accepts just below is refused for a single tool.
  ExpectError(t.Call("GET", "/v1/formatted_tools/Math_Add?format=jtp"), 400, "malformed_request",
              "invalid format parameter");
  // Lists offer the JTP format, paged like the others.
  auto jtp = t.Call("GET", "/v1/formatted_tools?format=jtp&toolkit=math");
  ASSERT_EQ(jtp.status, 200) << json::serialize(jtp.body);
  // The total is counted after the toolkit filter, so it is 1 and not 5.
  EXPECT_EQ(jtp.body.at("total_count"), 1);
  EXPECT_EQ(jtp.body.at("items").at(0).at("id"), "Math.Add@0");
  EXPECT_EQ(jtp.body.at("items").at(0).at("input_schema").at("required"), (json::array{"a", "b"}));

  // Asked for in lower case, the tool is answered under the spelling of its definition.
  auto record = t.Call("GET", "/v1/tools/math.add?include_format=anthropic");
  ASSERT_EQ(record.status, 200);
  EXPECT_EQ(record.body.at("fully_qualified_name").as_string(), "Math.Add@0");
  EXPECT_EQ(record.body.at("formatted_schema").at("anthropic").at("name").as_string(), "Math_Add");

  ExpectError(t.Call("GET", "/v1/tools/Math.Pow"), 400, "tool_not_found",
              "tool definition not found");
  // Two "@" signs make the name unreadable, which is a malformed request and not a tool that was
  // not found.
  auto bad = t.Call("GET", "/v1/tools/Math.Add@@1");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.at("name").as_string(), "malformed_request");
}

// Calls without a key of their own use "app-key", which has no user. The test covers a completed
// run, a tool's own failure, and then requests refused while decoding or before the tool runs.
TEST(ToolEndpoints, Execute) {
  ToolAPI t;
  auto ok =
      t.Call("POST", "/v1/tools/execute", R"({"tool_name":"Math.Add","input":{"a":2,"b":3}})");
  ASSERT_EQ(ok.status, 200) << json::serialize(ok.body);
  EXPECT_EQ(ok.body.at("execution_type").as_string(), "immediate");
  EXPECT_EQ(ok.body.at("status").as_string(), "success");
  EXPECT_TRUE(ok.body.at("success").as_bool());
  EXPECT_EQ(std::string(ok.body.at("id").as_string()).substr(0, 3), "te_");
  // The mock worker answers with its inputs.
  EXPECT_EQ(ok.body.at("output").at("value").at("b").as_int64(), 3);

  // A tool that reports failure: the execution still took place.
  auto failed = t.Call("POST", "/v1/tools/execute", R"({"tool_name":"Broken.Explode"})");
  // The status and "success" speak of the execution, so both are as for a working tool; only
  // "output" carries the failure.
  ASSERT_EQ(failed.status, 200) << json::serialize(failed.body);
  EXPECT_TRUE(failed.body.at("success").as_bool());
  EXPECT_EQ(failed.body.at("status").as_string(), "success");
  EXPECT_EQ(failed.body.at("output").at("error").at("message").as_string(), "boom");

  // `key` selects the caller, since the user mismatch can only arise with a key that is bound to a
  // user.
  struct Case {
    std::string body;
    std::string key;
    int status;
    std::string name;
    std::string message;
  };
  // Each case has one thing wrong. For example, "u2" sent with the key of "u1" is refused although
  // the inputs are complete, and version "7" fails although the tool exists.
  const std::vector<Case> cases = {
      {R"({"tool_name":"Math.Add","input":{"a":2}})", "app-key", 400, "tool_call_error",
       "missing required input 'b' for tool 'Math.Add@0'"},
      {R"({"tool_name":"Math.Add","user_id":"u2","input":{"a":1,"b":1}})", "user-key", 400,
       "user_mismatch", "the user parameter in the request must match the user ID of the caller"},
      {R"({"tool_name":"Mail.Send"})", "app-key", 400, "tool_call_error",
       "a user ID must be provided"},
      {R"({"tool_name":"Math.Pow"})", "app-key", 400, "tool_not_found",
       "tool definition not found"},
      {R"({"tool_name":"Math.Add","tool_version":"7","input":{"a":1,"b":1}})", "app-key", 400,
       "tool_not_found", "tool version not found: math.add@7"},
      // A missing required field is a decoding failure, as is an empty one.
      {R"({"input":{}})", "app-key", 400, "payload_parse_error",
       "Invalid request body: tool_name is required"},
      {R"({"tool_name":"","input":{}})", "app-key", 400, "payload_parse_error",
       "Invalid request body: tool_name is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ExpectError(t.Call("POST", "/v1/tools/execute", c.body, c.key), c.status, c.name, c.message);
  }
  // With no scheduler configured, a call meant for later must be refused and not run now.
  auto scheduled = t.Call("POST", "/v1/tools/execute",
                          R"({"tool_name":"Math.Add","run_at":"2030-01-01T00:00:00",
                              "input":{"a":1,"b":1}})");
  EXPECT_EQ(scheduled.status, 400);
  // An input of the wrong type fails in the decoder, before the tool's name is looked up.
  auto wrong_type = t.Call("POST", "/v1/tools/execute", R"({"tool_name":"Math.Add","input":5})");
  EXPECT_EQ(wrong_type.status, 400);
  EXPECT_EQ(wrong_type.body.at("name").as_string(), "payload_parse_error");
}

// Execute answers the tool runner's three outcomes: the result, 403 for a user who has not
// authorized the tool's provider (nothing is started), and the first unmet requirement.
TEST(ToolEndpoints, ExecuteMapsTheRunOutcomes) {
  // Only "alice" has a token, so the same tool gives a different outcome for each of the three
  // requests: a user with a token, one without, and no user at all.
  directors::testing::StubTokensOptions google;
  google.tokens = {{"alice", "token-a"}};
  auto tokens = std::make_shared<directors::testing::StubTokens>(google);
  directors::Services ds = DevelopmentServices();
  // Has to be set before ToolAPI is built, because its constructor takes the services by value and
  // creates the directors from them.
  ds.token_manager = tokens;
  ToolAPI t(false, ds);
  auto done = t.Call("POST", "/v1/tools/execute", R"({"tool_name":"Mail.Send","user_id":"alice"})");
  ASSERT_EQ(done.status, 200) << json::serialize(done.body);
  EXPECT_EQ(done.body.at("status").as_string(), "success");
  EXPECT_TRUE(done.body.at("id").as_string().starts_with("te_"));
  ExpectError(t.Call("POST", "/v1/tools/execute", R"({"tool_name":"Mail.Send","user_id":"bob"})"),
              403, "tool_authorization_required", "authorization required");
  // Without a user this is an unmet requirement and answers 400, not the 403 that asks for an
  // authorization.
  ExpectError(t.Call("POST", "/v1/tools/execute", R"({"tool_name":"Mail.Send"})"), 400,
              "tool_call_error", "a user ID must be provided");
  // A worker's error status is answered with its own text, which names no address.
  auto down = t.Call("POST", "/v1/tools/execute",
                     R"({"tool_name":"Broken.Explode","input":{"answer_status":503}})");
  // Unlike the "boom" failure of the same tool, which answers 200, a worker that does not answer
  // properly fails the request.
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body.at("name").as_string(), "internal_error");
  EXPECT_TRUE(
      down.body.at("message").as_string().starts_with("tool execution failed: Broken.Explode"))
      << json::serialize(down.body);
  // Only the start and the end of the message are compared, so the text between them may change.
  EXPECT_TRUE(down.body.at("message").as_string().ends_with("received non-200 response: 503"))
      << json::serialize(down.body);
}

TEST(ToolEndpoints, AuthorizeAndTheChatGPTRoute) {
  {
    // The block ends this server before the one with the ChatGPT route is built.
    ToolAPI t;
    auto open = t.Call("POST", "/v1/tools/authorize", R"({"tool_name":"Math.Add"})", "user-key");
    ASSERT_EQ(open.status, 200) << json::serialize(open.body);
    // The request names no user; "u1" comes from the key.
    EXPECT_EQ(json::serialize(open.body), R"({"user_id":"u1","status":"completed"})");
    // No token manager yet: the provider cannot be found.
    auto mail = t.Call("POST", "/v1/tools/authorize", R"({"tool_name":"Mail.Send"})", "user-key");
    ExpectError(mail, 400, "malformed_request",
                "unsupported authorization provider ID '' (providerID 'google')");
    // A wrong version is reported here as a missing definition, whereas the execute route says
    // "tool version not found: math.add@7" for the same request.
    ExpectError(t.Call("POST", "/v1/tools/authorize",
                       R"({"tool_name":"Math.Add","tool_version":"7"})", "user-key"),
                400, "tool_not_found", "tool definition not found");
    ExpectError(t.Call("POST", "/v1/tools/authorize", R"({"user_id":"u1"})", "user-key"), 400,
                "payload_parse_error", "Invalid request body: tool_name is required");
    // The feature is off by default, so the route does not exist on this server.
    EXPECT_EQ(t.Call("POST", "/v1/is/chat/Math.Add", "{}").status, 404);
  }
  ToolAPI t(/*chatgpt=*/true);
  // The inputs are the body itself. Math.Add needs no authorization, so the call runs at once and
  // the mock worker returns them.
  auto run = t.Call("POST", "/v1/is/chat/Math.Add", R"({"a":1,"b":4})");
  ASSERT_EQ(run.status, 200) << json::serialize(run.body);
  EXPECT_TRUE(run.body.at("success").as_bool());
  EXPECT_EQ(run.body.at("output").at("value").at("b").as_int64(), 4);
}

// A failed authorization is told to the caller in its own words.
TEST(ToolEndpoints, AFailedAuthorizationIsAnsweredWithItsText) {
  directors::Services ds = DevelopmentServices();
  // One provider, "google", with which every user's authorization has failed.
  directors::testing::StubTokensOptions google;
  // This text would show up if the authorization were started anew. The message expected below
  // therefore also proves that the failed one was reported and not restarted.
  google.start_error = "not started for a failed authorization";
  // Applies to users without a token of their own, which here means everyone.
  google.others.status = "failed";
  google.others.id = "ar_failed";
  ds.token_manager = std::make_shared<directors::testing::StubTokens>(google);
  ToolAPI t(/*chatgpt=*/false, ds);
  ExpectError(t.Call("POST", "/v1/tools/authorize", R"({"tool_name":"Mail.Send"})", "user-key"),
              500, "unknown_error", "authorization failed for authID: ar_failed");
}

using cache::testing::CountingCacheStore;

// With a worker store and a cache, one execute request reads the caller's worker list once:
// population and execution share what it resolved.
TEST(ToolEndpoints, ExecuteReadsTheCallersWorkerListOnce) {
  const auto ctx = core::Context::Background();
  // One cipher serves both the store and the cache codec, so entries written through either can be
  // read by the same server.
  auto cipher = workers::testing::TestCipher();
  auto db = storage::OpenMigratedMemoryDatabase();
  ASSERT_TRUE(db.ok());
  directors::Services ds = DevelopmentServices();
  ds.worker_store = workers::NewDatabaseStore(std::move(db).value(), cipher, core::DefaultLogger());
  // Kept in a variable of its own, because the test reads its counter while the server uses it
  // through the cache.
  auto counting = std::make_shared<CountingCacheStore>();
  ds.cache = std::make_shared<cache::Cache>(counting, "memory", cache::Lifetimes{},
                                            workers::NewWorkerEntryCodec(cipher));
  // The copy of `ds` shares the store and the cache through its pointers, so the worker stored
  // below is visible to this server. It must be built first, since the stored worker needs its
  // URI.
  ToolAPI t(/*chatgpt=*/false, ds);
  // The callers' tenant has a stored worker too, so its list lives in the cache.
  auto stored = core::RunSync(ds.worker_store->Upsert(
      ctx, "default", workers::testing::HTTPWorker("stored", t.WorkerURI(), "stored-secret"),
      binding::CallerIdentity{"c", "t", "p", "a", {}}));
  ASSERT_TRUE(stored.ok()) << stored.error().Message();

  // The first body is sent twice, so the count is checked both before and after an earlier request
  // may have filled the cache. The last one goes to the HTTP worker.
  for (const char* body :
       {R"({"tool_name":"Math.Add","input":{"a":2,"b":3}})",
        R"({"tool_name":"Math.Add","input":{"a":2,"b":3}})", R"({"tool_name":"Broken.Explode"})"}) {
    // Only the difference around each request is compared, so reads made by earlier requests do
    // not matter.
    const int before = counting->Gets();
    auto answer = t.Call("POST", "/v1/tools/execute", body);
    ASSERT_EQ(answer.status, 200) << body << ": " << json::serialize(answer.body);
    // A second read would mean that the execution resolved the caller's workers again instead of
    // using what the population step had found.
    EXPECT_EQ(counting->Gets() - before, 1) << body;
  }
}

}  // namespace
}  // namespace kestro::toolapi
