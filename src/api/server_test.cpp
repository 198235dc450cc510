/*
 * Drives real servers on loopback through their whole life: build, listen, serve, shut down. The
 * serving tests call Listen on the test thread, so that the port is known, and then Run on a
 * second thread, because Run blocks until Shutdown. The other two cover a bind failure surfacing
 * from Run and the way rate-limit settings choose a limiter.
 */
#include "api/server.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <future>

#include "http/test_client.h"

namespace kestro::api {
namespace {

using namespace std::chrono_literals;

TEST(ApiServer, ServesHealthAndNotFoundThenShutsDown) {
  ServerOptions o;
  o.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so tests do not collide; the real one is read from
  // Port() after Listen.
  o.port = 0;
  o.io_threads = 2;
  auto server = Server::NewServer(core::Context::Background(), o, core::DefaultLogger());
  ASSERT_TRUE(server.ok()) << server.error().Message();
  ASSERT_TRUE((*server)->Listen().ok());
  auto run = std::async(std::launch::async, [&] { return (*server)->Run(); });

  http::testing::Client c((*server)->Port());
  auto r = c.Request("GET", "/v1/health");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(boost::json::parse(r->body), (boost::json::object{{"healthy", true}}));
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");

  // The second pair uses a known path with the wrong method: it gets the same 404 and body as an
  // unknown path, not a 405.
  for (auto [method, target] : {std::pair{"GET", "/v1/nope"}, std::pair{"POST", "/v1/health"}}) {
    r = c.Request(method, target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(boost::json::parse(r->body),
              (boost::json::object{
                  {"name", "route_not_found"},
                  {"message", "requested route is not found or method is not allowed"}}));
  }

  auto st = (*server)->Shutdown(core::Context::Background());
  EXPECT_TRUE(st.ok()) << st.error().Message();
  // Run must also report success, since a planned shutdown is not a failure.
  EXPECT_TRUE(run.get().ok());
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ApiServer, ShutdownPastTheGraceReportsNoError) {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  auto server = Server::NewServer(core::Context::Background(), o, core::DefaultLogger());
  ASSERT_TRUE(server.ok());
  std::promise<void> started;
  (*server)->Router().Get("/stuck", [&](http::Request& q, http::Response& s) -> core::Task<void> {
    // A promise can be fulfilled only once, so this route must be requested a single time.
    started.set_value();
    (void)co_await core::SleepFor(q.ctx, std::chrono::hours(1));
    s.SetText(200, "late");
  });
  ASSERT_TRUE((*server)->Listen().ok());
  auto run = std::async(std::launch::async, [&] { return (*server)->Run(); });
  http::testing::Client c((*server)->Port());
  ASSERT_TRUE(c.SendRequest("GET", "/stuck"));
  // Waits until the handler is really running. Without this, Shutdown could begin with no request
  // in flight and finish before the deadline, leaving the timeout path untested.
  started.get_future().wait();
  // The caller's deadline is shorter than the 5 s grace; running out of time is not an error.
  EXPECT_TRUE((*server)->Shutdown(core::Context::Background().WithTimeout(50ms)).ok());
  EXPECT_TRUE(run.get().ok());
}

TEST(ApiServer, RunReportsBindErrors) {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.port = 0;
  auto first = Server::NewServer(core::Context::Background(), o, core::DefaultLogger());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE((*first)->Listen().ok());
  // Takes the port that `first` still holds, so the second bind has to fail.
  o.port = (*first)->Port();
  auto second = Server::NewServer(core::Context::Background(), o, core::DefaultLogger());
  ASSERT_TRUE(second.ok());
  // Listen was not called on this server, so Run does the binding itself and returns its error
  // without serving.
  auto st = (*second)->Run();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("failed to listen on"), std::string::npos);
}

TEST(ApiServer, RateLimitSettings) {
  // No rate-limit settings at all: the no-op limiter.
  ServerOptions defaults;
  EXPECT_EQ(defaults.port, 9099);
  auto server = Server::NewServer(core::Context::Background(), defaults, core::DefaultLogger());
  ASSERT_TRUE(server.ok()) << server.error().Message();
  EXPECT_EQ((*server)->RateLimiter().Type(), "noop");

  ServerOptions options;
  // Present but empty settings differ from absent ones: they are refused instead of falling back
  // to the no-op limiter.
  options.rate_limit = ratelimit::Config{};  // settings naming no limiter
  server = Server::NewServer(core::Context::Background(), options, core::DefaultLogger());
  ASSERT_FALSE(server.ok());
  EXPECT_EQ(server.error().Message(), "invalid rate limit config");

  ratelimit::RedisOptions redis;
  redis.limit = 7;
  // Filling in one choice makes the same options valid; the 7 reappears in "7req/m", which shows
  // that the settings reached the limiter.
  options.rate_limit->redis = redis;
  server = Server::NewServer(core::Context::Background(), options, core::DefaultLogger());
  ASSERT_TRUE(server.ok()) << server.error().Message();
  EXPECT_EQ((*server)->RateLimiter().Type(), "redis");
  EXPECT_EQ((*server)->RateLimiter().LimitDescription(), "7req/m");
}

}  // namespace
}  // namespace kestro::api
