/*
 * Tests the worker end to end: requests travel over loopback to a real HTTP server, and the tests
 * examine the raw status, headers and JSON that come back. The fixture's Start comes first in each
 * of its tests; it builds the worker, installs the routes and runs the server on a second thread,
 * which TearDown stops and joins. Tokens are signed relative to kNow, the instant the injected
 * clock starts at, so expiry does not depend on the real time. The last two tests need no server
 * and use Worker::New and TokenVerifier directly.
 */
#include "worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "http/server.h"
#include "http/test_client.h"
#include "secure/jwt.h"
#include "tool/definition.h"
#include "tool/request.h"
#include "tool/response.h"

namespace kestro::sample_worker {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// Used both by Start and by TokenSpec's defaults, so a default token verifies against a default
// worker.
constexpr std::string_view kSecret = "test-worker-secret";
constexpr std::int64_t kNow = 1'800'000'000;  // the injected clock, in Unix seconds

// A token as the engine's HTTP worker client signs it, with the parts tests vary.
struct TokenSpec {
  std::string secret = std::string(kSecret);
  std::string aud = "worker";
  // Valid for 300 seconds on the injected clock. An empty optional leaves the claim out of the
  // token altogether, which differs from sending a wrong value.
  std::optional<std::int64_t> exp = kNow + 300;
  std::optional<std::string> ver = "1";
};

// Builds the claims from the spec and signs them with the spec's own secret, so a test can produce
// a well-formed token whose signature the worker rejects.
std::string Sign(const TokenSpec& spec) {
  json::object claims;
  if (spec.ver) claims["ver"] = *spec.ver;
  if (spec.exp) claims["exp"] = *spec.exp;
  claims["aud"] = spec.aud;
  auto token = secure::SignJwtHS256(claims, spec.secret);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. The empty string then stands in for the token, so a failed result is not
  // dereferenced.
  EXPECT_TRUE(token.ok());
  return token.ok() ? *token : std::string();
}

// Refusals are logged at WARN; the tests provoke many of them on purpose.
core::Logger QuietLogger() {
  core::TextSinkOptions sink;
  sink.min_level = core::Level::kError;
  return core::Logger(core::NewTextSink(stderr, sink));
}

// The closing CRLF ends the header line, so callers can append further headers, as Invoke does
// with Content-Type.
std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token + "\r\n"; }

// The worker served by a real HTTP server on 127.0.0.1, port 0, with an injected clock.
class WorkerTest : public ::testing::Test {
 protected:
  // Brings the worker up in a fixed order: options, worker, routes, Listen, then Run. The logger
  // and the clock passed in by a test are overwritten; the other options are kept.
  void Start(WorkerOptions options = {}) {
    // The secret is filled in only when the test asked for neither a secret nor insecure mode. The
    // insecure test therefore really runs with an empty secret.
    if (options.secret.empty() && !options.insecure_no_auth) options.secret = std::string(kSecret);
    options.logger = QuietLogger();
    // Reads now_ on each call instead of capturing its value, so a test can move the time of a
    // worker that is already serving.
    options.now = [this] { return system_clock::time_point(std::chrono::seconds(now_.load())); };
    auto worker = Worker::New(std::move(options));
    ASSERT_TRUE(worker.ok()) << worker.error().Message();
    worker_ = std::move(*worker);
    http::ServerOptions server_options;
    server_options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. Call asks the
    // server for the actual number.
    server_options.port = 0;
    server_options.io_threads = 1;
    server_options.logger = QuietLogger();
    server_ = std::make_unique<http::Server>(std::move(server_options));
    // Routes go in before the server listens, so the first request already finds them.
    worker_->Install(server_->GetRouter());
    auto st = server_->Listen();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    // Run occupies its own thread while the test sends requests. Its final status stays in the
    // future until TearDown collects it.
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
  }

  // Shutdown has to come before run_.get(), since get() waits until Run returns. A test whose
  // Start stopped before creating the server has nothing to shut down.
  void TearDown() override {
    if (!server_) return;
    (void)server_->Shutdown(core::Context::Background().WithTimeout(5s));
    // The future is still empty when Start gave up at Listen, and calling get() on an empty future
    // is undefined.
    if (run_.valid()) {
      EXPECT_TRUE(run_.get().ok());
    }
  }

  // Sends one request with a client of its own, so no client state carries over between calls. The
  // headers argument is raw text: complete lines, each ending in CRLF, or nothing. Without an
  // answer the failure is recorded and a default response returned, so the caller's own checks
  // still run.
  http::testing::RawResponse Call(std::string_view method, std::string_view target,
                                  std::string_view body, const std::string& headers) {
    http::testing::Client client(server_->Port());
    auto res = client.Request(method, target, body, headers);
    EXPECT_TRUE(res.has_value());
    return res.value_or(http::testing::RawResponse{});
  }

  // The default token is signed anew on each call, because default arguments are evaluated at the
  // call.
  http::testing::RawResponse Invoke(const json::object& request,
                                    const std::string& token = Sign({})) {
    return Call("POST", "/worker/tools/invoke", json::serialize(request),
                Bearer(token) + "Content-Type: application/json\r\n");
  }

  // Members are destroyed in reverse order: the future, the server, the worker, then the clock
  // value. Keep it so, because the worker must outlive the server that uses its routes, and its
  // clock function reads now_. The value is atomic because the test thread writes it while the
  // server runs on another.
  std::atomic<std::int64_t> now_{kNow};
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<http::Server> server_;
  std::future<core::Status> run_;
};

// Writes the request as plain JSON rather than through the engine's encoder, so tests can pass
// missing or mistyped inputs. The execution id is fixed, and tests look for it in the answer. The
// creation time lies in the same second as kNow, 1800000000 being 2027-01-15 08:00:00 UTC.
json::object InvokeRequest(std::string_view toolkit, std::string_view name, json::object inputs,
                           json::object context = {}) {
  return json::object{{"execution_id", "tc_2fQpPZvKXWWT4Mi9f6OKr3Zzd0X"},
                      {"tool", {{"name", name}, {"toolkit", toolkit}, {"version", "1.0.0"}}},
                      {"inputs", std::move(inputs)},
                      {"run_id", "2fQpPZvKXWWT4Mi9f6OKr3Zzd0Y"},
                      {"created_at", "2027-01-15T08:00:00.123456789Z"},
                      {"context", std::move(context)}};
}

TEST_F(WorkerTest, HealthAnswers200WithAValidToken) {
  Start();
  EXPECT_EQ(Call("GET", "/worker/health", {}, Bearer(Sign({}))).status, 200);
  // What the engine asks for when the worker's URI ends in "/".
  EXPECT_EQ(Call("GET", "//worker/health", {}, Bearer(Sign({}))).status, 200);
  // The doubled slash reaches the same handler, so it must meet the same token check.
  EXPECT_EQ(Call("GET", "//worker/health", {}, "").status, 401);
}

TEST_F(WorkerTest, ListsEveryToolInTheDefinitionFormat) {
  WorkerOptions options;
  // Three generated tools follow the nine fixed ones, giving twelve names numbered from Tool0001.
  // The comparison covers their order too, which the indexes 6 and 7 further down rely on.
  options.generated_tools = 3;
  Start(std::move(options));
  auto res = Call("GET", "/worker/tools", {}, Bearer(Sign({})));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/json");

  // The engine's own decoder accepts the listing.
  auto defs = tool::ParseDefinitions(res.body);
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  std::vector<std::string> names;
  for (const auto& d : *defs) names.push_back(d.GetName().StringWithoutVersion());
  EXPECT_EQ(names, (std::vector<std::string>{"Math.Add", "Math.Multiply", "Math.Divide",
                                             "Time.Sleep", "Text.Echo", "Text.Reverse",
                                             "Secrets.Peek", "Profile.WhoAmI", "Profile.EchoToken",
                                             "Gen.Tool0001", "Gen.Tool0002", "Gen.Tool0003"}));

  // One definition as written on the wire, key by key.
  json::array list = json::parse(res.body).as_array();
  EXPECT_EQ(list[0], json::parse(R"({
    "name": "Add",
    "description": "Adds two numbers.",
    "toolkit": {"name": "Math", "description": "Arithmetic on two numbers.", "version": "1.0.0"},
    "input": {"parameters": [
      {"name": "a", "required": true, "description": "The first addend.",
       "value_schema": {"val_type": "number"}, "inferrable": false},
      {"name": "b", "required": true, "description": "The second addend.",
       "value_schema": {"val_type": "number"}, "inferrable": false}]},
    "output": {"available_modes": ["value", "error"], "description": "The sum a + b.",
               "value_schema": {"val_type": "number"}},
    "fully_qualified_name": "Math.Add@1.0.0"})"));
  // Boost.JSON compares objects without regard to key order, so the equality above cannot notice a
  // reordering. These two checks pin the first and the last key.
  EXPECT_EQ(list[0].as_object().begin()->key(), "name");
  EXPECT_EQ((list[0].as_object().end() - 1)->key(), "fully_qualified_name");

  // The tools with requirements declare them.
  const auto& peek = (*defs)[6];
  ASSERT_TRUE(peek.requirements.has_value());
  ASSERT_EQ(peek.requirements->secrets.size(), 1u);
  EXPECT_EQ(peek.requirements->secrets[0].key, kPeekSecretKey);
  const auto& whoami = (*defs)[7];
  EXPECT_TRUE(whoami.HasAuthorizationRequirement());
  EXPECT_EQ(whoami.requirements->authorization->provider_id, kWhoAmIProvider);
  EXPECT_EQ(whoami.requirements->authorization->oauth2->scopes,
            std::vector<std::string>{std::string(kWhoAmIScope)});
}

TEST_F(WorkerTest, InvokesMathAddWithAValidToken) {
  Start();
  auto res = Invoke(InvokeRequest("Math", "Add", {{"a", 2}, {"b", 3}}));
  ASSERT_EQ(res.status, 200) << res.body;
  auto answer = tool::ParseResponse(res.body);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->execution_id, "tc_2fQpPZvKXWWT4Mi9f6OKr3Zzd0X");
  EXPECT_TRUE(answer->success);
  ASSERT_TRUE(answer->output && answer->output->value);
  // Whole numbers come out without a fraction: 2 + 3 reads "5", not "5.0".
  EXPECT_EQ(answer->output->ToJSONString(), "5");
  EXPECT_FALSE(answer->finished_at.IsZero());
}

// Requests as the engine's own encoder writes them, context included.
TEST_F(WorkerTest, AcceptsRequestsAsTheEngineEncodesThem) {
  Start();
  // The braces give the tool's name first and its toolkit second, the opposite of InvokeRequest's
  // parameters. Two of the three requests leave the version empty and one states it; the worker
  // must accept both.
  tool::Request peek = tool::NewRequest({"Peek", "Secrets", ""}, {});
  peek.context.secrets.push_back({std::string(kPeekSecretKey), "0123456789"});
  tool::Request whoami = tool::NewRequest({"WhoAmI", "Profile", "1.0.0"}, {});
  whoami.context.authorization = tool::AuthorizationContext{"abc", {{"login", "alice"}}};
  whoami.context.user_id = "alice";
  // Binary doubles make 0.1 + 0.2 slightly more than 0.3, so the expected text shows that the sum
  // is passed on unrounded.
  tool::Request add = tool::NewRequest({"Add", "Math", ""}, {{"a", 0.1}, {"b", 0.2}});

  const std::pair<const tool::Request*, std::string> cases[] = {
      {&peek, R"({"length":10,"last_two":"89"})"},
      {&whoami, R"({"token_length":3,"user_id":"alice"})"},
      {&add, "0.30000000000000004"},
  };
  for (const auto& [request, expected] : cases) {
    SCOPED_TRACE(request->tool.String());
    auto res = Call("POST", "/worker/tools/invoke", tool::ToJSONText(*request),
                    Bearer(Sign({})) + "Content-Type: application/json\r\n");
    ASSERT_EQ(res.status, 200) << res.body;
    auto answer = tool::ParseResponse(res.body);
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    // Compared with the request's own id, so the answer must echo what was sent.
    EXPECT_EQ(answer->execution_id, request->execution_id);
    EXPECT_TRUE(answer->success) << res.body;
    ASSERT_TRUE(answer->output.has_value());
    EXPECT_EQ(answer->output->ToJSONString(), expected);
  }
}

TEST_F(WorkerTest, DivideByZeroAnswersAToolError) {
  Start();
  auto res = Invoke(InvokeRequest("Math", "Divide", {{"a", 1}, {"b", 0}}));
  // A tool that fails still answers 200; the failure is told by "success" and "output". Statuses
  // such as 400 and 401 are for requests refused before a tool runs.
  ASSERT_EQ(res.status, 200) << res.body;
  json::object body = json::parse(res.body).as_object();
  EXPECT_EQ(body.at("execution_id"), "tc_2fQpPZvKXWWT4Mi9f6OKr3Zzd0X");
  EXPECT_EQ(body.at("success"), false);
  EXPECT_TRUE(body.at("duration").is_number());
  // RFC 3339 with whole seconds and "Z".
  std::string finished(body.at("finished_at").as_string());
  // A time such as 2027-01-15T08:00:00Z has 20 characters: ten for the date, "T", eight for the
  // time and "Z". Fractional seconds would make it longer.
  EXPECT_EQ(finished.size(), 20u) << finished;
  EXPECT_EQ(finished.back(), 'Z');
  // Comparing the whole object also shows that no "value" stands beside the error.
  EXPECT_EQ(body.at("output"), json::parse(R"({"error": {"message": "cannot divide by zero",
                                      "developer_message": "input \"b\" is zero"}})"));
}

// Every tool, its main path and its errors, through the invoke route.
TEST_F(WorkerTest, ToolOutcomes) {
  WorkerOptions options;
  // With two generated tools, Tool0002 is the last one offered and Tool0003 the first that must be
  // refused.
  options.generated_tools = 2;
  Start(std::move(options));
  struct Case {
    std::string name;
    json::object request;
    bool success;
    std::string expected;  // the value as JSON text, or the error message
  };
  // The wanted secret comes second, so Peek has to find it by key rather than take the first
  // entry. Its 15 characters end in "xy", which gives the expected output.
  json::object secret_ctx{
      {"secrets", json::array{{{"key", "OTHER"}, {"value", "x"}},
                              {{"key", kPeekSecretKey}, {"value", "s3cr3t-value-xy"}}}}};
  json::object short_secret_ctx{
      {"secrets", json::array{{{"key", kPeekSecretKey}, {"value", "abc"}}}}};
  json::object user_ctx{
      {"authorization", {{"token", "gho_0123456789"}, {"user_info", json::object{}}}},
      {"user_id", "alice@example.com"}};
  // INT64_MAX + 1 must not wrap: the sum becomes the double 2^63, printed as 9223372036854776000.
  // Negative zero equals zero, so it is refused as a divisor as well. Reverse works on characters:
  // turning the bytes round would break the multi-byte ones. Its literals are split before "b"
  // because a hex escape would otherwise take that letter as another digit. Sleeping 0 seconds
  // keeps the test fast, while 61 lies just past the limit.
  const Case cases[] = {
      {"add doubles", InvokeRequest("Math", "Add", {{"a", 1.5}, {"b", 2.25}}), true, "3.75"},
      {"add overflowing integers", InvokeRequest("Math", "Add", {{"a", INT64_MAX}, {"b", 1}}), true,
       "9223372036854776000"},
      {"multiply", InvokeRequest("Math", "Multiply", {{"a", -4}, {"b", 2.5}}), true, "-10"},
      {"divide", InvokeRequest("Math", "Divide", {{"a", 7}, {"b", 2}}), true, "3.5"},
      {"divide by negative zero", InvokeRequest("Math", "Divide", {{"a", 7}, {"b", -0.0}}), false,
       "cannot divide by zero"},
      {"lower-case tool name", InvokeRequest("math", "add", {{"a", 1}, {"b", 1}}), true, "2"},
      {"missing input", InvokeRequest("Math", "Add", {{"a", 1}}), false,
       "input \"b\" is required and must be a number"},
      {"text where a number belongs", InvokeRequest("Math", "Multiply", {{"a", "2"}, {"b", 1}}),
       false, "input \"a\" is required and must be a number"},
      {"echo", InvokeRequest("Text", "Echo", {{"text", "hello"}}), true, "\"hello\""},
      {"reverse keeps characters whole",
       InvokeRequest("Text", "Reverse",
                     {{"text",
                       "a\xC3\xB1"
                       "b\xE2\x82\xAC"}}),
       true,
       "\"\xE2\x82\xAC"
       "b\xC3\xB1"
       "a\""},
      {"peek", InvokeRequest("Secrets", "Peek", {}, secret_ctx), true,
       R"({"length":15,"last_two":"xy"})"},
      {"peek hides the end of a short secret",
       InvokeRequest("Secrets", "Peek", {}, short_secret_ctx), true, R"({"length":3})"},
      {"peek without the secret", InvokeRequest("Secrets", "Peek", {}), false,
       "the secret is not available"},
      {"whoami", InvokeRequest("Profile", "WhoAmI", {}, user_ctx), true,
       R"({"token_length":14,"user_id":"alice@example.com"})"},
      {"whoami without a token", InvokeRequest("Profile", "WhoAmI", {}), false,
       "the user has not authorized this tool"},
      {"generated", InvokeRequest("Gen", "Tool0002", {{"input", "x"}}), true, "\"x\""},
      {"sleep", InvokeRequest("Time", "Sleep", {{"seconds", 0}}), true, R"({"slept_seconds":0})"},
      {"sleep too long", InvokeRequest("Time", "Sleep", {{"seconds", 61}}), false,
       "seconds must be between 0 and 60"},
      {"generated beyond the count", InvokeRequest("Gen", "Tool0003", {{"input", "x"}}), false,
       "tool Gen.Tool0003 is not offered by this worker"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Invoke(c.request);
    // Even an unknown tool or a bad input answers 200, so success and error cases share these
    // checks.
    ASSERT_EQ(res.status, 200) << res.body;
    auto answer = tool::ParseResponse(res.body);
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    EXPECT_EQ(answer->success, c.success) << res.body;
    ASSERT_TRUE(answer->output.has_value()) << res.body;
    if (c.success) {
      EXPECT_EQ(answer->output->ToJSONString(), c.expected);
      EXPECT_FALSE(answer->output->error.has_value());
    } else {
      ASSERT_TRUE(answer->output->error.has_value()) << res.body;
      EXPECT_EQ(answer->output->error->message, c.expected);
    }
  }
}

TEST_F(WorkerTest, RefusesBadTokensWith401) {
  Start();
  struct Case {
    std::string name;
    std::string headers;
  };
  // The signed cases each change one thing in an otherwise good token, so a pass would point at
  // the check that is missing. An expiry equal to the current time is already refused: a token is
  // good only while its expiry lies ahead.
  const Case cases[] = {
      {"missing header", ""},
      {"empty bearer", "Authorization: Bearer \r\n"},
      {"other scheme", "Authorization: Basic " + Sign({}) + "\r\n"},
      {"wrong secret", Bearer(Sign({.secret = "not-the-secret"}))},
      {"wrong audience", Bearer(Sign({.aud = "engine"}))},
      {"expired", Bearer(Sign({.exp = kNow - 1}))},
      {"expiring now", Bearer(Sign({.exp = kNow}))},
      {"no expiry", Bearer(Sign({.exp = std::nullopt}))},
      {"other version", Bearer(Sign({.ver = "2"}))},
      {"no version", Bearer(Sign({.ver = std::nullopt}))},
      {"malformed", Bearer("not.a.token")},
      // An unsigned token naming "none" must not pass.
      {"alg none", Bearer("eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0."
                          "eyJhdWQiOiJ3b3JrZXIiLCJleHAiOjE4MDAwMDAzMDAsInZlciI6IjEifQ.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each route is tried because each handler has to check the token itself. The POST carries a
    // valid body, so a refusal can only come from the token.
    for (auto [method, target] :
         {std::pair{"GET", "/worker/health"}, std::pair{"GET", "/worker/tools"},
          std::pair{"POST", "/worker/tools/invoke"}}) {
      // Comparing through a string_view compares the text; two plain char pointers would be
      // compared by address.
      std::string body = method == std::string_view("POST")
                             ? json::serialize(InvokeRequest("Math", "Add", {{"a", 1}, {"b", 2}}))
                             : "";
      auto res = Call(method, target, body, c.headers);
      EXPECT_EQ(res.status, 401) << target << " " << res.body;
      EXPECT_EQ(res.Header("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(json::parse(res.body).at("name"), "unauthorized");
    }
  }
}

TEST_F(WorkerTest, CachedTokenStillExpires) {
  Start();
  // The first two calls present the same token, so the second may be answered from the verifier's
  // cache. Moving the clock to exactly kNow + 10, the token's expiry, must then turn 200 into 401,
  // cached or not.
  std::string token = Sign({.exp = kNow + 10});
  EXPECT_EQ(Call("GET", "/worker/health", {}, Bearer(token)).status, 200);
  EXPECT_EQ(Call("GET", "/worker/health", {}, Bearer(token)).status, 200);
  now_ = kNow + 10;
  EXPECT_EQ(Call("GET", "/worker/health", {}, Bearer(token)).status, 401);
}

TEST_F(WorkerTest, RefusesMalformedInvokeBodiesWith400) {
  Start();
  // In order: not JSON, not an object, no execution id, no toolkit, and inputs that are not an
  // object. The token is valid each time, so the body alone causes the refusal.
  const std::string bodies[] = {
      "{not json",
      "[]",
      R"({"tool": {"name": "Add", "toolkit": "Math"}})",
      R"({"execution_id": "tc_1", "tool": {"name": "Add"}})",
      R"({"execution_id": "tc_1", "tool": {"name": "Add", "toolkit": "Math"}, "inputs": [1]})",
  };
  for (const auto& body : bodies) {
    auto res = Call("POST", "/worker/tools/invoke", body, Bearer(Sign({})));
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_EQ(json::parse(res.body).at("name"), "invalid_request") << body;
  }
}

TEST_F(WorkerTest, InsecureModeServesWithoutToken) {
  WorkerOptions options;
  options.insecure_no_auth = true;
  Start(std::move(options));
  EXPECT_EQ(Call("GET", "/worker/health", {}, "").status, 200);
}

TEST(WorkerOptionsTest, RefusesToStartWithoutSecret) {
  // Calls New directly, since the fixture's Start would fill in a secret. Default options have
  // neither a secret nor insecure mode.
  auto worker = Worker::New({});
  ASSERT_FALSE(worker.ok());
  EXPECT_TRUE(core::Is(worker.error(), kErrNoSecret));
}

TEST(TokenVerifierTest, CacheStaysWithinItsCapacity) {
  TokenVerifierOptions options;
  options.cache_capacity = 2;
  options.now = [] { return system_clock::time_point(std::chrono::seconds(kNow)); };
  TokenVerifier verifier(std::string(kSecret), options);
  // Expiries from kNow + 1 to kNow + 5 make five different tokens, all valid on the fixed clock.
  // Expiry therefore cannot keep the count at two; the capacity must, and tokens arriving at a
  // full cache must still verify.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(verifier.Check(Sign({.exp = kNow + i})).ok());
    EXPECT_LE(verifier.CachedCount(), 2u);
  }
}

}  // namespace
}  // namespace kestro::sample_worker
