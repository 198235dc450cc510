// The server frame over real HTTP on loopback: CORS, the protected chain, the handler factory,
// pagination and fault handling.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/pagination.h"
#include "api/server.h"
#include "binding/binding.h"
#include "http/server.h"
#include "http/test_client.h"
#include "storage/db.h"

namespace kestro::api {
namespace {

using boost::json::object;
using boost::json::parse;
using namespace std::chrono_literals;

// Accepts "good" and "limited" (an account the limiter refuses); refuses everything else.
class StubAuthenticator : public Authenticator {
 public:
  // The identity's second field comes back as the tenant and the fourth as the account: "good"
  // gives "t1" and "a1" in the /whoami answer. The account is also the key the limiter gets.
  core::Task<core::Result<binding::CallerIdentity>> Authenticate(
      const core::Context&, std::string_view credential) override {
    if (credential == "good") co_return binding::CallerIdentity{"c1", "t1", "p1", "a1", "u1"};
    if (credential == "limited") co_return binding::CallerIdentity{"c2", "t2", "p2", "a2", {}};
    // This text stays on the server. The client gets 401 with "Invalid API credentials", as the
    // "refused credential" case checks.
    co_return core::Error("unknown key");
  }
};

// Refuses account "a2"; counts the requests it let through.
class StubLimiter : public ratelimit::RateLimiter {
 public:
  core::Task<bool> OK(const core::Context&, std::string_view key) override {
    // The key is an account id, so "a2" is refused although its credential was accepted.
    // Authentication therefore has to run before the limiter.
    co_return key != "a2";
  }
  core::Task<void> Increase(const core::Context&, std::string_view key) override {
    // Requests run on the server's I/O threads while the test thread reads `counted`, so both
    // sides need the lock. Nothing is awaited while it is held.
    std::lock_guard lock(mu);
    counted.emplace_back(key);
    co_return;
  }
  void SetPeriod(std::string, std::int64_t) override {}
  std::string_view Type() const override { return "stub"; }
  std::string LimitDescription() const override { return "1req/m"; }

  // Guards `counted`; a test must hold it while reading the vector, and must let go before it
  // sends another request.
  std::mutex mu;
  std::vector<std::string> counted;
};

struct EchoBody {
  std::string name;
  // The limit is 5 bytes, since size() counts bytes: "ada" (3) passes and "much too long" (13)
  // fails. The error text reaches the client as the message of a malformed_request answer.
  core::Status Validate() const {
    if (name.size() > 5) return core::Error("name is too long");
    return core::Ok();
  }
};
// Boost.JSON finds this overload through the type's namespace when it converts a body. A missing
// "name" or one that is not a string throws here, and the client is expected to see that as 400
// payload_parse_error.
EchoBody tag_invoke(boost::json::value_to_tag<EchoBody>, const boost::json::value& v) {
  return EchoBody{boost::json::value_to<std::string>(v.as_object().at("name"))};
}

// A peer error answered with its own status and body.
class TeapotError : public PeerError {
 public:
  // WriteError passes this status straight to SetJson together with Body(), so the client gets 418
  // and {"code":"teapot"} rather than the usual name and message envelope. Had Body() failed,
  // WriteError would have answered with kErrInternal instead.
  int Status() const override { return 418; }
  core::Result<boost::json::value> Body() const override {
    return boost::json::value(object{{"code", "teapot"}});
  }
};

// Awaits a timer that nothing but cancellation ends early.
core::Task<void> AwaitLongTimer() {
  // The timer runs on the awaiting coroutine's own executor and takes no request context. When the
  // coroutine is cancelled, the wait ends with an exception, because use_awaitable turns an error
  // code into a throw.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A running server on 127.0.0.1:0 with a few factory-built handlers.
class Frame {
 public:
  // Host, port and thread count are overwritten whatever the test passes in; the other options are
  // kept. Handlers are registered before Listen and Run, so no request can arrive while the routes
  // are still being added.
  explicit Frame(ServerOptions o = {}, ServerDeps deps = {}) {
    o.host = "127.0.0.1";
    // Port 0 lets the system choose a free port, so tests can run side by side. The real number
    // has to be read through Port() once Listen has succeeded.
    o.port = 0;
    o.io_threads = 2;
    if (!deps.authenticator) deps.authenticator = std::make_shared<StubAuthenticator>();
    limiter = std::make_shared<StubLimiter>();
    // The stub limiter is installed only when the test brings none. With a limiter of the test's
    // own, `limiter->counted` would stay empty.
    if (!deps.rate_limiter) deps.rate_limiter = limiter;
    auto built = Server::NewServer(core::Context::Background(), o, deps, core::DefaultLogger());
    if (!built.ok()) ADD_FAILURE() << built.error().Message();
    server = std::move(*built);
    RegisterHandlers();
    // Listening happens on the constructing thread, before Run starts, so the port is known when
    // the constructor returns and a client can be built from it at once.
    EXPECT_TRUE(server->Listen().ok());
    // Run occupies its thread until Shutdown. The explicit launch policy matters: a deferred task
    // would not start before get(), and no request would be served.
    run = std::async(std::launch::async, [this] { return server->Run(); });
  }
  ~Frame() {
    // Shutdown must come before get(), which waits for Run to return; the other way round the
    // destructor would hang. Waiting here also keeps the members alive until the thread that uses
    // `this` is done.
    EXPECT_TRUE(server->Shutdown(core::Context::Background()).ok());
    EXPECT_TRUE(run.get().ok());
  }

  std::uint16_t Port() const { return server->Port(); }

  std::unique_ptr<Server> server;
  // Shared with the server so that a test can look at the counts while requests are being served.
  std::shared_ptr<StubLimiter> limiter;
  std::future<core::Status> run;

 private:
  void RegisterHandlers() {
    // Routes are registered without a prefix, but clients reach them under /v1, here as /v1/items.
    server->HandleProtected("GET", "/items", "ListItems",
                            [](RequestData& d) -> core::Task<core::Result<Reply>> {
                              auto params = d.PaginationParamsOrDefault();
                              if (!params.ok()) co_return params.error();
                              // There are 26 items, one more than the default limit of 25, so a
                              // default page is full and its page_count differs from total_count.
                              std::vector<int> items(26);
                              for (int i = 0; i < 26; ++i) items[i] = i;
                              co_return Reply(boost::json::value_from(
                                  NewOffsetPageFromSlice(items, params->first, params->second)));
                            });
    server->HandleProtected("POST", "/echo", "Echo",
                            [](RequestData& d) -> core::Task<core::Result<Reply>> {
                              EchoBody body;
                              // This one call covers two refusals with different names: a body
                              // that cannot be decoded gives payload_parse_error, and one that
                              // Validate rejects gives malformed_request. Both are 400.
                              if (auto st = d.RequireValidatedBodyJSON(body); !st.ok()) {
                                co_return st.error();
                              }
                              co_return Reply(object{{"name", body.name}});
                            });
    server->HandleProtected(
        "GET", "/whoami", "WhoAmI", [](RequestData& d) -> core::Task<core::Result<Reply>> {
          // The identity is dereferenced without a check because a route that requires one is
          // answered by Prepare when the context holds none. The credential itself is not echoed,
          // only whether it was present.
          co_return Reply(object{{"tenant", d.tenant_id},
                                 {"account", d.caller_identity->account_id},
                                 {"credential_seen", !d.raw_credential.empty()}});
        });
    server->HandleProtected(
        "DELETE", "/items/:id", "DeleteItem",
        [](RequestData& d) -> core::Task<core::Result<Reply>> {
          auto id = d.RequirePathParam("id");
          if (!id.ok()) co_return id.error();
          // The storage error keeps its meaning through the wrapping: the answer is 404 with the
          // whole chain as text, "failed to delete item: key not found: gone".
          if (*id == "gone") {
            co_return core::Wrap("failed to delete item",
                                 core::Error::WithDetail(storage::kErrKeyNotFound, *id));
          }
          // The same wrapping around an error with no known kind gives 500 with a fixed message,
          // while WriteError logs the full text.
          if (*id == "odd") {
            // What a transport says stays in the logs.
            co_return core::Wrap("failed to delete item",
                                 core::Error("Post \"http://10.1.2.3:8002/items\": connection "
                                             "refused"));
          }
          // An empty Reply makes AnswerReply send 204, with the body cleared and Content-Type
          // removed.
          co_return Reply();
        });
    server->HandleProtected(
        "GET", "/peer", "Peer", [](RequestData&) -> core::Task<core::Result<Reply>> {
          core::Error cause("peer refused");
          // The payload is what WriteError looks up with As<PeerError>(). That lookup makes it use
          // the peer's status and body instead of the envelope.
          co_return core::Error::WithPayload("teapot", std::make_shared<TeapotError>(), &cause);
        });
    // Registered on the protected router directly because the handler fills in the response
    // itself, which HandleProtected's reply-returning handlers do not do.
    server->Protected().Handle(
        "GET", "/later",
        MakeRawHandler("Later", true, server->Env(),
                       [](RequestData& d, http::Response& res) -> core::Task<core::Status> {
                         // Returning an error before writing anything leaves the answer to
                         // ServeRaw, which calls WriteError and so produces the 403 envelope.
                         if (d.request->Query("fail") == "1") co_return kErrForbidden.ToError();
                         // The answer is written after a wait on the loop.
                         if (auto st = co_await core::SleepFor(d.request->ctx, 5ms); !st.ok()) {
                           co_return st;
                         }
                         res.SetJson(200, object{{"late", true}});
                         co_return core::Ok();
                       }));
    server->HandleProtected("GET", "/boom", "Boom",
                            [](RequestData&) -> core::Task<core::Result<Reply>> {
                              throw std::runtime_error("boom");
                              // Never reached, but needed: the co_return makes this lambda a
                              // coroutine. Without it the throw would happen while the handler is
                              // being called, not while its task is awaited.
                              co_return Reply();
                            });
    // Handlers that outlive their route's deadline: one waits on the request's context, the
    // other on a timer that knows nothing of it.
    server->HandleProtected(
        "GET", "/slow", "Slow",
        [](RequestData& d) -> core::Task<core::Result<Reply>> {
          // The sleep watches the request's context, so the 50ms deadline ends it with an error
          // that the handler returns in the normal way. The client sees 504 request_timeout.
          if (auto st = co_await core::SleepFor(d.request->ctx, 1h); !st.ok()) co_return st.error();
          co_return Reply();
        },
        http::RouteOptions{.timeout = 50ms});
    server->HandleProtected(
        "GET", "/stuck", "Stuck",
        [](RequestData&) -> core::Task<core::Result<Reply>> {
          // The handler cannot notice its deadline here, so the 504 depends on the server
          // cancelling the coroutine. The wait then throws and the line below does not run.
          co_await AwaitLongTimer();
          co_return Reply();
        },
        http::RouteOptions{.timeout = 50ms});
  }
};

// Each header string ends with its own CRLF, so strings can be joined, as in kGood + kJson, and
// handed to the client as one block.
const std::string kGood = "Authorization: Bearer good\r\n";
const std::string kJson = "Content-Type: application/json\r\n";

TEST(ApiFrame, ProtectedChainRefusals) {
  Frame f;
  http::testing::Client c(f.Port());
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string headers;
    int status;
    const char* err_name;
    const char* message;
  };
  // The blank bearer is told apart from a missing header by its message. A known path with the
  // wrong method gives 404, not 405, with the same body as an unknown path.
  const Case cases[] = {
      {"no credential", "GET", "/v1/items", "", 401, "invalid_authorization",
       "Missing Authorization header"},
      {"blank bearer", "GET", "/v1/items", "Authorization: Bearer    \r\n", 401,
       "invalid_authorization", "Invalid Authorization header format"},
      {"refused credential", "GET", "/v1/items", "Authorization: Bearer nope\r\n", 401,
       "invalid_authorization", "Invalid API credentials"},
      {"rate limited", "GET", "/v1/items", "Authorization: Bearer limited\r\n", 429,
       "rate_limit_exceeded", "Kestro rate limit exceeded"},
      {"not json", "POST", "/v1/echo", kGood + "Content-Type: text/plain\r\n", 415,
       "unsupported_media_type", "Content-Type must be application/json"},
      {"no content type", "POST", "/v1/echo", kGood, 415, "unsupported_media_type",
       "Content-Type must be application/json"},
      {"known path, other method", "DELETE", "/v1/items", kGood, 404, "route_not_found",
       "requested route is not found or method is not allowed"},
      {"unknown route", "GET", "/v1/nothing", kGood, 404, "route_not_found",
       "requested route is not found or method is not allowed"},
  };
  for (const auto& tc : cases) {
    auto r = c.Request(tc.method, tc.target, "", tc.headers);
    ASSERT_TRUE(r.has_value()) << tc.name;
    EXPECT_EQ(r->status, tc.status) << tc.name;
    // Parsed values are compared instead of text, so the order of the keys does not matter.
    EXPECT_EQ(parse(r->body), (object{{"name", tc.err_name}, {"message", tc.message}}))
        << tc.name << ": " << r->body;
  }
  // Only the requests that passed the limiter were counted.
  std::lock_guard lock(f.limiter->mu);
  // The two 415 cases and the two 404 cases carry the good credential, yet they must leave no
  // entry either. A counted "a1" here would mean that a refused request had used up quota.
  EXPECT_TRUE(f.limiter->counted.empty());
}

TEST(ApiFrame, FactoryBuildsRequestDataAndAnswers) {
  Frame f;
  http::testing::Client c(f.Port());
  auto r = c.Request("GET", "/v1/whoami", "", kGood);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(parse(r->body),
            (object{{"tenant", "t1"}, {"account", "a1"}, {"credential_seen", true}}));
  {
    // The inner block releases the mutex before the requests below. Increase needs it on a server
    // thread, so holding it longer would leave the client waiting for an answer that cannot come.
    std::lock_guard lock(f.limiter->mu);
    EXPECT_EQ(f.limiter->counted, std::vector<std::string>{"a1"});
  }

  struct Case {
    const char* target;
    int status;
    std::string body;  // exact envelope, or "" for no body
  };
  const Case cases[] = {
      {"/v1/items/kept", 204, ""},
      {"/v1/items/gone", 404,
       R"({"name":"resource_not_found","message":"failed to delete item: key not found: gone"})"},
      {"/v1/items/odd", 500,
       R"({"name":"internal_error","message":"internal error, check logs for more details"})"},
      {"/v1/peer", 418, R"({"code":"teapot"})"},
      {"/v1/later", 200, R"({"late":true})"},
      {"/v1/later?fail=1", 403,
       R"({"name":"forbidden","message":"you do not have permission to perform this operation"})"},
      {"/v1/slow", 504,
       R"({"name":"request_timeout","message":"the request did not finish in time"})"},
      {"/v1/stuck", 504,
       R"({"name":"request_timeout","message":"the request did not finish in time"})"},
  };
  for (const auto& tc : cases) {
    // The method is derived from the path: "/v1/items/kept" is sent as DELETE, "/v1/later" as GET.
    // A new GET case under /v1/items/ would need its own method field.
    const bool is_delete = std::string_view(tc.target).starts_with("/v1/items/");
    r = c.Request(is_delete ? "DELETE" : "GET", tc.target, "", kGood);
    ASSERT_TRUE(r.has_value()) << tc.target;
    EXPECT_EQ(r->status, tc.status) << tc.target;
    // An empty string is not valid JSON and parse would throw on it, so a missing body is compared
    // as text.
    if (tc.body.empty()) {
      EXPECT_EQ(r->body, "") << tc.target;
    } else {
      EXPECT_EQ(parse(r->body), parse(tc.body)) << tc.target;
    }
  }
}

TEST(ApiFrame, BodyDecodingAndValidation) {
  Frame f;
  http::testing::Client c(f.Port());
  auto r = c.Request("POST", "/v1/echo", R"({"name":"ada"})", kGood + kJson);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(parse(r->body), (object{{"name", "ada"}}));

  // One case for each way decoding fails: broken syntax, a missing "name", and a "name" of the
  // wrong type. All three share one error name.
  for (const char* body : {"{", R"({"other":1})", R"({"name":5})"}) {
    r = c.Request("POST", "/v1/echo", body, kGood + kJson);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400) << body;
    auto v = parse(r->body).as_object();
    EXPECT_EQ(v.at("name"), "payload_parse_error") << body;
    // Only the prefix is checked, because the rest is the detail of the particular decoding
    // failure.
    EXPECT_TRUE(v.at("message").as_string().starts_with("Invalid request body: ")) << r->body;
  }
  r = c.Request("POST", "/v1/echo", R"({"name":"much too long"})", kGood + kJson);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(parse(r->body),
            (object{{"name", "malformed_request"}, {"message", "name is too long"}}));
}

TEST(ApiFrame, Pagination) {
  Frame f;
  http::testing::Client c(f.Port());
  const std::string limit_msg = "invalid limit parameter, must be between 1 and 1000";
  const std::string offset_msg = "invalid offset parameter, must be a non-negative integer";
  // The first element spells out std::pair so that the list's element type can be deduced; the
  // other braces convert to it. The values 0 and 1001 sit just outside the allowed range of 1 to
  // 1000.
  for (auto [query, message] : {std::pair{"?limit=0", limit_msg},
                                {"?limit=1001", limit_msg},
                                {"?limit=abc", limit_msg},
                                {"?offset=-1", offset_msg},
                                {"?offset=x", offset_msg}}) {
    auto r = c.Request("GET", std::string("/v1/items") + query, "", kGood);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400) << query;
    EXPECT_EQ(parse(r->body), (object{{"name", "malformed_request"}, {"message", message}}))
        << query;
  }
  auto r = c.Request("GET", "/v1/items", "", kGood);
  ASSERT_TRUE(r.has_value());
  auto page = parse(r->body).as_object();
  EXPECT_EQ(page.at("limit"), 25);
  EXPECT_EQ(page.at("offset"), 0);
  EXPECT_EQ(page.at("page_count"), 25);
  EXPECT_EQ(page.at("total_count"), 26);

  // An offset past the 26 items is not an error. It gives an empty array, not null, with
  // page_count 0 and the true total.
  r = c.Request("GET", "/v1/items?offset=30", "", kGood);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(parse(r->body), (object{{"items", boost::json::array{}},
                                    {"limit", 25},
                                    {"offset", 30},
                                    {"page_count", 0},
                                    {"total_count", 26}}));
}

TEST(ApiFrame, FaultInHandlerIsAnsweredAndServingGoesOn) {
  std::mutex mu;
  std::vector<std::string> spans;
  ServerDeps deps;
  // The sink runs on server threads and captures `mu` and `spans` by reference, so both are
  // declared before the Frame and outlive it.
  deps.span_sink = [&](const Span& s) {
    std::lock_guard lock(mu);
    // A span without an error has an empty status, so a good health check is recorded as
    // "/v1/health|".
    spans.push_back(s.Name() + "|" + s.Status());
  };
  {
    // The Frame lives in an inner block so that its destructor has stopped the server before the
    // recorded spans are examined.
    Frame f({}, deps);
    http::testing::Client c(f.Port());
    auto r = c.Request("GET", "/v1/boom", "", kGood);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(parse(r->body),
              (object{{"name", "unknown_error"},
                      {"message", "unexpected error, check logs for more details: boom"}}));
    // Same connection, next request.
    r = c.Request("GET", "/v1/health");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(f.server->HealthChecks(), 1u);
  }
  std::lock_guard lock(mu);
  // The server span of the faulty request carries the fault; the handler's span ended too.
  EXPECT_NE(std::find(spans.begin(), spans.end(), "/v1/boom|panic: boom"), spans.end());
  // The handler's span has no status because the exception skips WriteError in ServeRaw; only the
  // EndSpan guard runs as the stack unwinds.
  EXPECT_NE(std::find(spans.begin(), spans.end(), "Boom|"), spans.end());
  EXPECT_NE(std::find(spans.begin(), spans.end(), "/v1/health|"), spans.end());
}

TEST(ApiFrame, PublicRoutes) {
  ServerDeps deps;
  deps.dashboard.client_id = "dash";
  deps.dashboard.authority_uri = "http://h:1/v1/.auth";
  deps.dashboard.redirect_uri = "http://h:1/dashboard";
  deps.dashboard.coordinator_uri = "http://coord";
  deps.dashboard.directors.push_back({"default", true, 7});
  Frame f({}, deps);
  http::testing::Client c(f.Port());
  auto r = c.Request("GET", "/v1/config");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  // The request carries no credential. The option names turn into camelCase keys, and `directors`
  // ends up beside `dashboard`, not inside it.
  EXPECT_EQ(parse(r->body),
            parse(R"({"dashboard":{"clientId":"dash","authority":"http://h:1/v1/.auth",
                      "redirectUri":"http://h:1/dashboard","coordinatorUri":"http://coord"},
                      "directors":[{"id":"default","enabled":true,"maxTools":7}]})"));
  for (const char* target : {"/", "/dashboard", "/dashboard/settings/x"}) {
    r = c.Request("GET", target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << target;
    EXPECT_EQ(r->Header("Content-Type"), "text/html") << target;
  }
}

TEST(ApiFrame, CorsAsConfigured) {
  ServerOptions o;
  o.cors.allow_origins = {"https://app.example.com", "https://*.example.org",
                          "chrome-extension://abcdef", "wss://socket.example.com",
                          "tauri://localhost"};
  o.cors.custom_schemas = {"tauri"};
  o.cors.allow_headers = {"Authorization", "Content-Type"};
  o.cors.expose_headers = {"Idempotency-Key"};
  o.cors.options_response_status_code = 200;
  Frame f(o);
  http::testing::Client c(f.Port());

  // Preflight, also for protected and unknown routes: answered before any other middleware.
  for (const char* target : {"/v1/items", "/v1/nothing"}) {
    // Browsers send preflights without credentials, so none is given here. If authentication ran
    // first, a protected route could not be called from another origin.
    auto r = c.Request("OPTIONS", target, "",
                       "Origin: https://app.example.com\r\n"
                       "Access-Control-Request-Method: POST\r\n"
                       "Access-Control-Request-Private-Network: true\r\n");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200) << target;
    // The matching origin is echoed instead of "*", since browsers reject the wildcard together
    // with Allow-Credentials: true.
    EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "https://app.example.com");
    EXPECT_EQ(r->Header("Access-Control-Allow-Methods"), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    EXPECT_EQ(r->Header("Access-Control-Allow-Headers"), "Authorization,Content-Type");
    EXPECT_EQ(r->Header("Access-Control-Allow-Credentials"), "true");
    // In seconds, so 12 hours.
    EXPECT_EQ(r->Header("Access-Control-Max-Age"), "43200");
    EXPECT_EQ(r->Header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(r->body, "");
  }

  struct Case {
    const char* origin;
    bool allowed;
  };
  // The wildcard covers several labels, as in a.b.example.org, but not the bare example.org, which
  // lacks the dot before it. The scheme counts too: http does not match an https entry.
  const Case cases[] = {
      {"https://app.example.com", true},   {"https://a.b.example.org", true},
      {"chrome-extension://abcdef", true}, {"wss://socket.example.com", true},
      {"tauri://localhost", true},         {"https://evil.example.com", false},
      {"https://example.org", false},      {"http://app.example.com", false},
  };
  for (const auto& tc : cases) {
    // The health route needs no credential, so a 403 here can only come from the origin check.
    auto r = c.Request("GET", "/v1/health", "", std::string("Origin: ") + tc.origin + "\r\n");
    ASSERT_TRUE(r.has_value()) << tc.origin;
    if (tc.allowed) {
      EXPECT_EQ(r->status, 200) << tc.origin;
      EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), tc.origin);
      EXPECT_EQ(r->Header("Access-Control-Expose-Headers"), "Idempotency-Key");
      // The answer differs by origin, so a cache must not serve one origin's copy to another.
      EXPECT_EQ(r->Header("Vary"), "Origin");
    } else {
      EXPECT_EQ(r->status, 403) << tc.origin;
      EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "") << tc.origin;
    }
  }
  // Without an Origin there is nothing to do.
  auto r = c.Request("GET", "/v1/health");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  // Asks for presence, because a comparison with an empty string would not tell a missing header
  // from an empty one.
  EXPECT_FALSE(r->headers.Has("Access-Control-Allow-Origin"));
}

TEST(ApiFrame, CorsDefaultsAllowEveryOrigin) {
  Frame f;
  http::testing::Client c(f.Port());
  auto r = c.Request("OPTIONS", "/v1/tools", "",
                     "Origin: https://anywhere.test\r\nAccess-Control-Request-Method: GET\r\n");
  ASSERT_TRUE(r.has_value());
  // The default preflight status is 204; the test above got 200 only because it set
  // options_response_status_code.
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->Header("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(r->Header("Access-Control-Allow-Headers").find("x-kestro-retry-count"),
            std::string_view::npos);
}

TEST(ApiFrame, CorsRefusesOriginsTheSettingsDoNotPermit) {
  struct Case {
    const char* name;
    std::vector<std::string> origins;
    bool files, wildcard, extensions;
  };
  // Each of the first three rows switches off just the flag it names, so nothing else can explain
  // the refusal. The last two fail with every flag on.
  const Case cases[] = {
      {"file origin without allow_files", {"file://x"}, false, true, true},
      {"wildcard without allow_wildcard", {"https://*.a.com"}, true, false, true},
      {"extension without allow_browser_extensions", {"chrome-extension://x"}, true, true, false},
      {"unknown scheme", {"gopher://x"}, true, true, true},
      {"two wildcards", {"https://*.*.a.com"}, true, true, true},
  };
  for (const auto& tc : cases) {
    CorsOptions cors = DefaultCorsOptions();
    cors.allow_origins = tc.origins;
    cors.allow_files = tc.files;
    cors.allow_wildcard = tc.wildcard;
    cors.allow_browser_extensions = tc.extensions;
    auto mw = NewCorsMiddleware(cors);
    ASSERT_FALSE(mw.ok()) << tc.name;
    EXPECT_TRUE(mw.error().Message().starts_with("bad origin:")) << mw.error().Message();
  }
  CorsOptions files = DefaultCorsOptions();
  // The same origin as in the first case, now accepted, which shows that the flag decides and not
  // the form of the origin.
  files.allow_origins = {"file://x"};
  files.allow_files = true;
  EXPECT_TRUE(NewCorsMiddleware(files).ok());
}

// Grants "update" only, and everything to "installation-admin".
class StubPermissions : public identity::PermissionManager {
 public:
  core::Task<core::Result<bool>> CheckPermission(const core::Context&, std::string_view credential,
                                                 std::string_view operation) const override {
    // Stands for a check that could not be made, which callers must keep apart from a plain "no"
    // (false).
    if (credential == "broken") co_return core::Error("coordinator unavailable");
    if (credential == "installation-admin") co_return true;
    co_return operation == "update";
  }
};

TEST(RequestData, IsPermittedAndParams) {
  StubPermissions perms;
  http::Request req;
  req.ctx = core::Context::Background();
  req.query.Add("ids", " a, b ,c ");
  req.query.Add("n", " 12 ");
  req.query.Add("bad", "12x");
  req.query.Add("blank", "  ");
  req.params.Add("id", " ");
  // Filled in by hand instead of through NewRequestData, so each precondition can be added in
  // turn. It holds plain pointers, so `req` and `perms` must outlive it.
  RequestData d;
  d.request = &req;
  d.permissions = &perms;

  auto permitted = [&](std::string_view operation) {
    return core::RunSync(d.IsPermitted(operation));
  };
  auto err_of = [](const core::Status& st) {
    // Success maps to a blank error that equals no real refusal, so a permission granted by
    // mistake fails the comparisons below.
    return st.ok() ? Error(0, "", "") : ErrorForAnswer(st.error());
  };
  // The checks have an order: tenant, then credential, then the permission manager. Each assertion
  // supplies one more piece and expects the next check to answer.
  EXPECT_EQ(err_of(permitted("read")), kErrTenantRequired);
  d.tenant_id = "t1";
  EXPECT_EQ(err_of(permitted("read")),
            Error(400, "malformed_request",
                  "raw credential is required, is the order of middleware correct?"));
  d.raw_credential = "good";
  EXPECT_EQ(err_of(permitted("read")), kErrForbidden);
  EXPECT_TRUE(permitted("update").ok());
  d.raw_credential = "broken";
  // A failed check keeps its own message and does not turn into kErrForbidden.
  EXPECT_EQ(permitted("update").error().Message(), "coordinator unavailable");

  // Writing a static record asks for the installation administrator's permission; a tenant
  // record needs nothing beyond the route's own.
  struct WriteCase {
    const char* credential;
    binding::Binding target;
    std::optional<Error> refusal;  // none: permitted
  } writes[] = {
      {"good", binding::TenantBinding("t1"), std::nullopt},
      {"good", binding::StaticBinding(), kErrForbidden},
      {"installation-admin", binding::StaticBinding(), std::nullopt},
      {"broken", binding::TenantBinding("t1"), std::nullopt},
  };
  // The "broken" credential passes for a tenant record, so the manager is not asked there. "good"
  // fails for a static one although the stub grants "update", so a different operation is being
  // checked.
  for (const auto& w : writes) {
    SCOPED_TRACE(std::string(w.credential) + " " +
                 std::string(binding::BindingTypeName(w.target.Type())));
    d.raw_credential = w.credential;
    core::Status st = core::RunSync(d.IsPermittedToWrite(w.target));
    if (w.refusal) {
      EXPECT_EQ(err_of(st), *w.refusal);
    } else {
      EXPECT_TRUE(st.ok()) << st.error().Message();
    }
  }
  d.raw_credential = "broken";
  EXPECT_EQ(core::RunSync(d.IsPermittedToWrite(binding::StaticBinding())).error().Message(),
            "coordinator unavailable");

  EXPECT_EQ(d.QueryParamCSV("ids"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(d.QueryParamCSV("none").empty());
  EXPECT_EQ(*d.QueryParamIntOrDefault("n", 3), 12);
  EXPECT_EQ(*d.QueryParamIntOrDefault("blank", 3), 3);
  EXPECT_EQ(*d.QueryParamIntOrDefault("none", 3), 3);
  // Trailing characters make the value an error; it is neither cut to 12 nor replaced by the
  // default. Blank and absent values do take the default.
  EXPECT_FALSE(d.QueryParamIntOrDefault("bad", 3).ok());
  // The parameter exists but holds one space, which counts as missing.
  EXPECT_EQ(ErrorForAnswer(d.RequirePathParam("id").error()),
            Error(400, "malformed_request", "required path parameter 'id' is missing"));
  EXPECT_EQ(ErrorForAnswer(d.RequireQueryParam("blank").error()),
            Error(400, "malformed_request", "required query parameter 'blank' is missing"));
  // The blank check does not alter the value: the caller gets it with its spaces, unlike the
  // integer and CSV readers, which trim.
  EXPECT_EQ(*d.RequireQueryParam("n"), " 12 ");
}

}  // namespace
}  // namespace kestro::api
