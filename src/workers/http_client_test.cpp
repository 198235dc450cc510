#include "workers/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log_capture.h"
#include "httpclient/test_server.h"
#include "secure/jwt.h"
#include "tool/json_text.h"
#include "workers/errors.h"

namespace kestro::workers {
namespace {

using httpclient::testing::Connection;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;

constexpr std::string_view kSecret = "worker-signing-secret";

using core::testing::CaptureSink;

// A clock that moves one second per reading, so that consecutive tokens differ.
struct SteppingClock {
  std::chrono::system_clock::time_point start{std::chrono::seconds(1'700'000'000)};
  std::shared_ptr<std::atomic<int>> ticks = std::make_shared<std::atomic<int>>(0);
  std::chrono::system_clock::time_point operator()() const {
    return start + std::chrono::seconds(ticks->fetch_add(1));
  }
};

struct ClientFixture {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>(/*with_level=*/true);
  SteppingClock clock;
  ClientOptions options;

  ClientFixture() {
    options.telemetry =
        std::make_shared<telemetry::Telemetry>(core::Logger(sink), std::string("test"));
    options.now = clock;
  }

  std::unique_ptr<HTTPClient> Client(std::string uri, std::string secret = std::string(kSecret),
                                     std::int64_t timeout = 0) {
    HTTPConfig c;
    c.uri = ParseWorkerURI(uri).value();
    c.secret = std::move(secret);
    c.timeout = timeout;
    auto client = NewHTTPClient(c, options, "worker-1");
    EXPECT_TRUE(client.ok()) << client.error().Message();
    return std::move(client).value();
  }
};

// Verifies a request's bearer token with `secret` and returns its claims.
core::Result<boost::json::object> VerifiedClaims(const ReceivedRequest& req,
                                                 std::string_view secret) {
  std::string_view auth = req.headers.Get("Authorization");
  if (!auth.starts_with("Bearer ")) return core::Error("no bearer token");
  secure::JwtValidation rules;
  rules.algorithms = {secure::JwtAlgorithm::kHS256};
  rules.require_exp = true;
  rules.check_exp = false;  // the test clock is fixed in the past
  rules.audience = "worker";
  KESTRO_ASSIGN_OR_RETURN(
      secure::Jwt jwt,
      secure::VerifyJwt(auth.substr(7),
                        secure::StaticJwtKey(secure::JwtVerificationKey::Hmac(std::string(secret))),
                        rules));
  return jwt.claims;
}

constexpr std::string_view kToolsBody =
    R"([{"name":"Add","description":"adds","toolkit":{"name":"Math","version":"1.0.0"},)"
    R"("input":{"parameters":[{"name":"a","required":true,"value_schema":{"val_type":"integer"}}]}}])";

TEST(HTTPClient, SpeaksTheWorkerProtocolWithAFreshTokenPerRequest) {
  TestServer server([](const ReceivedRequest& req, Connection& conn) {
    if (req.target == "/worker/health") {
      conn.Write(Reply(200, ""));
    } else if (req.target == "/worker/tools") {
      conn.Write(Reply(200, kToolsBody));
    } else {
      conn.Write(Reply(200,
                       R"({"execution_id":"tc_1","duration":12.5,"success":true,)"
                       R"("output":{"value":{"sum":3}}})",
                       {{"Content-Type", "application/json"}}));
    }
  });
  ClientFixture f;
  auto client = f.Client(server.URL(""));
  core::Context ctx = core::Context::Background();

  ASSERT_TRUE(core::RunSync(client->HealthCheck(ctx)).ok());
  auto defs = core::RunSync(client->GetToolDefinitions(ctx));
  ASSERT_TRUE(defs.ok()) << defs.error().Message();
  ASSERT_EQ(defs->size(), 1u);
  EXPECT_EQ((*defs)[0].FullyQualifiedName(), "Math.Add@1.0.0");

  tool::Request request =
      tool::NewRequest(tool::Name{"Add", "Math", "1.0.0"}, boost::json::object{{"a", 1}, {"b", 2}});
  auto response = core::RunSync(client->SendToolRequest(ctx, request));
  ASSERT_TRUE(response.ok()) << response.error().Message();
  EXPECT_EQ(response->execution_id, "tc_1");
  EXPECT_EQ(response->duration, 12.5);
  EXPECT_TRUE(response->success);
  ASSERT_TRUE(response->output && response->output->value);
  EXPECT_EQ(tool::SerializeJSON(*response->output->value), R"({"sum":3})");
  // A field the worker left out stays empty.
  EXPECT_TRUE(response->finished_at.IsZero());

  auto received = server.requests();
  ASSERT_EQ(received.size(), 3u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/worker/health");
  EXPECT_EQ(received[1].method, "GET");
  EXPECT_EQ(received[1].target, "/worker/tools");
  EXPECT_EQ(received[2].method, "POST");
  EXPECT_EQ(received[2].target, "/worker/tools/invoke");
  EXPECT_EQ(received[2].headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(received[2].body, tool::ToJSONText(request));

  std::vector<std::int64_t> exps;
  for (std::size_t i = 0; i < received.size(); ++i) {
    auto claims = VerifiedClaims(received[i], kSecret);
    ASSERT_TRUE(claims.ok()) << "request " << i << ": " << claims.error().Message();
    EXPECT_EQ(claims->at("ver").as_string(), "1");
    EXPECT_EQ(claims->at("aud").as_string(), "worker");
    exps.push_back(claims->at("exp").as_int64());
    // Signed with anything but the worker's secret, the token does not verify.
    EXPECT_FALSE(VerifiedClaims(received[i], "another-secret").ok());
  }
  // One clock reading per token, 300 s ahead of it.
  EXPECT_EQ(exps, (std::vector<std::int64_t>{1'700'000'300, 1'700'000'301, 1'700'000'302}));

  // The inputs are the user's data: their names at INFO, their values at DEBUG only.
  EXPECT_TRUE(f.sink->Contains({"INFO Invoking tool", "parameters=[\"a\",\"b\"]"}));
  for (const auto& line : f.sink->Lines()) {
    if (line.find("parameters={") != std::string::npos) {
      EXPECT_EQ(line.rfind("DEBUG ", 0), 0u) << line;
    }
  }
  EXPECT_TRUE(f.sink->Contains({"DEBUG Tool inputs", "parameters={\"a\":1,\"b\":2}"}));
  EXPECT_TRUE(f.sink->Contains("Completed sending request to worker"));
  EXPECT_TRUE(f.sink->Contains("workerID=worker-1"));
  EXPECT_FALSE(f.sink->Contains(kSecret));
}

TEST(HTTPClient, Non200AnswersAreErrors) {
  TestServer server([](const ReceivedRequest& req, Connection& conn) {
    int status = req.target == "/worker/health" ? 503 : req.target == "/worker/tools" ? 401 : 500;
    conn.Write(Reply(status, R"({"execution_id":"x","success":true})"));
  });
  ClientFixture f;
  auto client = f.Client(server.URL(""));
  core::Context ctx = core::Context::Background();

  auto health = core::RunSync(client->HealthCheck(ctx));
  ASSERT_FALSE(health.ok());
  EXPECT_EQ(health.error().Message(), "received non-200 response: 503");
  auto defs = core::RunSync(client->GetToolDefinitions(ctx));
  ASSERT_FALSE(defs.ok());
  EXPECT_EQ(defs.error().Message(), "received non-200 response: 401");

  auto invoke =
      core::RunSync(client->SendToolRequest(ctx, tool::NewRequest(tool::Name{"t", "T", ""}, {})));
  ASSERT_FALSE(invoke.ok());  // the error body is not decoded
  EXPECT_EQ(invoke.error().Message(), "received non-200 response: 500");
  EXPECT_TRUE(f.sink->Contains("Non-200 response"));
}

TEST(HTTPClient, BadBodiesAreErrors) {
  TestServer server([](const ReceivedRequest& req, Connection& conn) {
    conn.Write(Reply(200, req.target == "/worker/tools" ? R"({"not":"a list"})" : "{oops"));
  });
  ClientFixture f;
  auto client = f.Client(server.URL(""));
  EXPECT_FALSE(core::RunSync(client->GetToolDefinitions(core::Context::Background())).ok());
  EXPECT_TRUE(f.sink->Contains("Failed to parse response"));
  EXPECT_FALSE(
      core::RunSync(client->SendToolRequest(core::Context::Background(),
                                            tool::NewRequest(tool::Name{"t", "T", ""}, {})))
          .ok());
}

TEST(HTTPClient, RefusesADeclaredLengthAboveTenMiB) {
  std::atomic<bool> oversized{true};
  TestServer server([&](const ReceivedRequest&, Connection& conn) {
    if (!oversized) {
      conn.Write(Reply(200, R"({"success":true})"));
      return;
    }
    // Declares one byte too many and sends none of them: the client must not wait for the body.
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxResponseBodySize + 1) +
               "\r\n\r\n");
    conn.Hang();
  });
  ClientFixture f;
  auto client = f.Client(server.URL(""));
  auto st = core::RunSync(client->SendToolRequest(core::Context::Background(),
                                                  tool::NewRequest(tool::Name{"t", "T", ""}, {})));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "response body is too large to decode");
  EXPECT_TRUE(core::Is(st.error(), kErrResponseTooLarge));

  oversized = false;
  EXPECT_TRUE(core::RunSync(client->SendToolRequest(core::Context::Background(),
                                                    tool::NewRequest(tool::Name{"t", "T", ""}, {})))
                  .ok());
  server.Stop();
}

TEST(HTTPClient, ConfiguredTimeoutEndsTheCall) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Hang(); });
  ClientFixture f;
  auto client = f.Client(server.URL(""), std::string(kSecret), /*timeout=*/1);
  auto st = core::RunSync(client->HealthCheck(core::Context::Background()));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(core::Is(st.error(), core::kErrDeadlineExceeded)) << st.error().Message();
  EXPECT_EQ(st.error().Message(), "worker 'worker-1' did not answer in time");
  EXPECT_TRUE(f.sink->Contains("Failed to send request"));
  server.Stop();
}

// Without a configured time-out a call still ends with the caller's context: a worker that never
// answers costs the call its deadline, and the error names the worker, not its address.
TEST(HTTPClient, DefaultTimeoutIsBoundedByTheContext) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Hang(); });
  ClientFixture f;
  auto client = f.Client(server.URL(""));
  const auto ctx = core::Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto st =
      core::RunSync(client->SendToolRequest(ctx, tool::NewRequest(tool::Name{"t", "T", ""}, {})));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(core::Is(st.error(), core::kErrDeadlineExceeded)) << st.error().Message();
  EXPECT_EQ(st.error().Message(), "worker 'worker-1' did not answer in time");
  EXPECT_TRUE(f.sink->Contains("Failed to send request"));
  server.Stop();
}

// A worker nobody listens for: the caller learns which worker, the log learns where.
TEST(HTTPClient, UnreachableWorkerIsNamedByItsID) {
  int port = 0;
  {
    TestServer closed([](const ReceivedRequest&, Connection&) {});
    port = closed.port();
  }  // the port is free again: connections are refused
  ClientFixture f;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto client = f.Client("http://" + address);
  const auto ctx = core::Context::Background();
  auto call =
      core::RunSync(client->SendToolRequest(ctx, tool::NewRequest(tool::Name{"t", "T", ""}, {})));
  auto list = core::RunSync(client->GetToolDefinitions(ctx));
  ASSERT_FALSE(call.ok());
  ASSERT_FALSE(list.ok());
  for (const core::Error& err : {call.error(), list.error()}) {
    EXPECT_TRUE(core::Is(err, kErrWorkerUnreachable)) << err.Message();
    EXPECT_EQ(err.Message(), "worker 'worker-1' is unreachable");
  }
  EXPECT_TRUE(f.sink->Contains({"Failed to send request", address}));
}

TEST(HTTPClient, URIIsUsedAsWritten) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Write(Reply(200, "")); });
  ClientFixture f;
  ASSERT_TRUE(
      core::RunSync(f.Client(server.URL("/"))->HealthCheck(core::Context::Background())).ok());
  ASSERT_TRUE(
      core::RunSync(f.Client(server.URL("/base"))->HealthCheck(core::Context::Background())).ok());
  auto received = server.requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].target, "//worker/health");
  EXPECT_EQ(received[1].target, "/base/worker/health");

  HTTPConfig empty;
  empty.secret = "s";
  auto client = NewHTTPClient(empty, f.options, "w").value();
  auto st = core::RunSync(client->SendToolRequest(core::Context::Background(),
                                                  tool::NewRequest(tool::Name{"t", "T", ""}, {})));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "missing or invalid client URI");
}

TEST(HTTPClient, MissingSecret) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Write(Reply(200, "")); });
  HTTPConfig c;
  c.uri = ParseWorkerURI(server.URL("")).value();

  ClientFixture production;
  auto refused = NewHTTPClient(c, production.options, "no-secret-worker");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "worker \"no-secret-worker\" has no secret defined");

  ClientFixture development;
  development.options.development = true;
  development.options.development_secret = "dev-fallback-for-test";
  auto client = NewHTTPClient(c, development.options, "no-secret-worker");
  ASSERT_TRUE(client.ok()) << client.error().Message();
  ASSERT_TRUE(core::RunSync((*client)->HealthCheck(core::Context::Background())).ok());
  auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(VerifiedClaims(received[0], "dev-fallback-for-test").ok());
  EXPECT_TRUE(development.sink->Contains("no secret defined"));
  EXPECT_FALSE(development.sink->Contains("dev-fallback-for-test"));
}

TEST(HTTPClient, CredentialsInTheURIStayOutOfTheLogs) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Write(Reply(200, "")); });
  ClientFixture f;
  std::string uri = "http://user:uri-password@127.0.0.1:" + std::to_string(server.port());
  (void)core::RunSync(f.Client(uri)->SendToolRequest(
      core::Context::Background(), tool::NewRequest(tool::Name{"t", "T", ""}, {})));
  EXPECT_TRUE(f.sink->Contains("Invoking tool"));
  EXPECT_FALSE(f.sink->Contains("uri-password"));
}

}  // namespace
}  // namespace kestro::workers
