/*
 * Tests routing and request-target parsing without a server: requests are made by hand, matched,
 * and served by running the coroutine to its end with RunSync. The router tests cover middleware
 * order, match priority, repeated calls of next, faults and timeouts, and the last test checks
 * ParseTarget alone. Each router is fully set up before its first Match, because the middleware
 * chains are built then and not again.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log_capture.h"

namespace kestro::http {
namespace {

// Goes through ParseTarget because Match reads `raw_path`, not `target`. A refused target marks
// the test as failed but still returns the request.
Request Make(std::string method, std::string target) {
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  EXPECT_TRUE(ParseTarget(req.target, req).ok());
  return req;
}

TEST(Router, MiddlewareRunsGlobalThenOuterThenInnerGroupAndCanAnswer) {
  Router router;
  std::vector<std::string> order;
  // Records the name on the way in and "/" plus the name on the way out, so `order` shows the
  // nesting as well as the sequence.
  auto mark = [&](std::string name) {
    return [&order, name](Request&, Response&, Next next) -> core::Task<void> {
      order.push_back(name);
      co_await next();
      order.push_back("/" + name);
    };
  };
  auto v1 = router.Group("/v1");
  // The prefix has no leading slash on purpose; the route expected below shows that joining adds
  // it.
  auto admin = v1.Group("admin");
  admin.Get("/things/:id", [&](Request& req, Response& res) -> core::Task<void> {
    // Suspends once: the chain resumes around a handler that really waits.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    co_await timer.async_wait(boost::asio::use_awaitable);
    order.push_back("handler:" + std::string(req.Param("id")));
  });
  // Registered after the route on purpose: middleware applies whatever the order.
  admin.Use(mark("admin"));
  v1.Use(mark("v1"));
  router.Use(mark("global"));
  // Second in the v1 group, so it runs after mark("v1") and before anything from the nested group.
  v1.Use([](Request& req, Response& res, Next next) -> core::Task<void> {
    if (req.Header("X-Stop") == "1") {
      res.SetError(403, "forbidden", "stopped");
      co_return;
    }
    co_await next();
  });

  Request req = Make("GET", "/v1/admin/things/7");
  Response res;
  const Route& route = router.Match(req);
  EXPECT_EQ(req.route, "/v1/admin/things/:id");
  EXPECT_TRUE(core::RunSync(router.Serve(route, req, res)));
  EXPECT_EQ(order, (std::vector<std::string>{"global", "v1", "admin", "handler:7", "/admin", "/v1",
                                             "/global"}));

  order.clear();
  req.headers.Set("X-Stop", "1");
  Response stopped;
  // The route found earlier is served again without a new Match; it belongs to the router and
  // stays valid. Stopping the chain is a normal answer, so Serve still yields true.
  EXPECT_TRUE(core::RunSync(router.Serve(route, req, stopped)));
  EXPECT_EQ(stopped.status, 403);
  // The stop comes after "v1" was entered, so "admin" and the handler never run, while the
  // middlewares already entered still finish in reverse order.
  EXPECT_EQ(order, (std::vector<std::string>{"global", "v1", "/v1", "/global"}));

  // Unmatched requests pass the global middleware only.
  order.clear();
  // The path ends one segment short of ":id", at a node that has no route of its own.
  Request missing = Make("GET", "/v1/admin/things");
  Response not_found;
  EXPECT_TRUE(core::RunSync(router.Serve(router.Match(missing), missing, not_found)));
  EXPECT_EQ(not_found.status, 404);
  EXPECT_TRUE(missing.route.empty());
  EXPECT_EQ(order, (std::vector<std::string>{"global", "/global"}));
}

// The three patterns overlap below "/a", so each target shows which branch wins. For "/a/b/e" the
// static "b" has no child "e" and ":x" leads only to "d", so the search returns to the wildcard at
// "/a", which holds both remaining segments.
TEST(Router, StaticBeatsParamBeatsWildcardWithBacktracking) {
  Router router;
  auto named = [](std::string name) {
    return [name](Request& req, Response& res) -> core::Task<void> {
      res.body = name;
      co_return;
    };
  };
  router.Get("/a/b/c", named("static"));
  router.Get("/a/:x/d", named("param"));
  router.Get("/a/*rest", named("wildcard"));
  struct Case {
    std::string target, want, param;
  };
  for (const auto& tc : std::vector<Case>{
           {"/a/b/c", "static", ""},
           {"/a/b/d", "param", "b"},  // "b" is static but leads nowhere: backtrack to :x
           {"/a/b/e", "wildcard", "/b/e"},
           {"/a", "wildcard", ""},
       }) {
    Request req = Make("GET", tc.target);
    Response res;
    ASSERT_TRUE(core::RunSync(router.Serve(router.Match(req), req, res))) << tc.target;
    EXPECT_EQ(res.body, tc.want) << tc.target;
    if (tc.want == "param") {
      EXPECT_EQ(req.Param("x"), tc.param);
    }
    if (tc.want == "wildcard") {
      EXPECT_EQ(req.Param("rest"), tc.param) << tc.target;
    }
  }
}

// With two middlewares the shared index is 3 once the handler has run, which is past the end, so
// the second call of next in the outer middleware does nothing.
TEST(Router, AwaitingNextTwiceRunsTheRestOnce) {
  Router router;
  int handler_runs = 0;
  int inner_runs = 0;
  router.Use([](Request&, Response&, Next next) -> core::Task<void> {
    co_await next();
    co_await next();
  });
  router.Use([&](Request&, Response&, Next next) -> core::Task<void> {
    ++inner_runs;
    co_await next();
  });
  router.Get("/x", [&](Request&, Response& res) -> core::Task<void> {
    ++handler_runs;
    res.body = "x";
    co_return;
  });
  Request req = Make("GET", "/x");
  Response res;
  EXPECT_TRUE(core::RunSync(router.Serve(router.Match(req), req, res)));
  EXPECT_EQ(inner_runs, 1);
  EXPECT_EQ(handler_runs, 1);
  EXPECT_EQ(res.body, "x");
}

// Covers the places a fault can come from: a handler before and after a suspension, a thrown value
// that isn't a std::exception, and a middleware that fails before calling next. Each has to give
// the same kind of answer, a false result and a single log line.
TEST(Router, FaultsBecome500UnknownErrorLoggedOnce) {
  auto sink = std::make_shared<core::testing::CaptureSink>();
  Router router;
  router.SetLogger(core::Logger(sink));
  router.Use([](Request& req, Response& res, Next next) -> core::Task<void> {
    if (req.Header("X-Fail") == "middleware") throw std::runtime_error("middleware broke");
    res.headers.Set("X-Before", "1");
    co_await next();
  });
  router.Get("/sync", [](Request&, Response&) -> core::Task<void> {
    throw std::runtime_error("thrown before any wait");
    // Never reached, but a co_return makes the lambda a coroutine, so the exception surfaces when
    // the task is awaited.
    co_return;
  });
  router.Get("/async", [](Request&, Response&) -> core::Task<void> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    co_await timer.async_wait(boost::asio::use_awaitable);
    throw std::logic_error("thrown after a wait");
  });
  router.Get("/odd", [](Request&, Response&) -> core::Task<void> {
    // An int carries no text, so it lands in Serve's catch-all and is reported as "unknown
    // exception".
    throw 42;
    co_return;
  });
  struct Case {
    std::string target, header, message;
  };
  for (const auto& tc : std::vector<Case>{
           {"/sync", "", "thrown before any wait"},
           {"/async", "", "thrown after a wait"},
           {"/odd", "", "unknown exception"},
           {"/sync", "middleware", "middleware broke"},
       }) {
    SCOPED_TRACE(tc.target + " " + tc.header);
    Request req = Make("GET", tc.target);
    if (!tc.header.empty()) req.headers.Set("X-Fail", tc.header);
    Response res;
    EXPECT_FALSE(core::RunSync(router.Serve(router.Match(req), req, res)));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, ErrorEnvelope("unknown_error", tc.message));
    EXPECT_FALSE(res.headers.Has("X-Before"));  // the failed answer's headers are dropped
    int logged = 0;
    // The sink keeps the lines of earlier cases too. The messages differ from case to case, so
    // matching on the text counts only the current one.
    for (const auto& line : sink->Lines()) {
      if (line.find("handler failed") != std::string::npos &&
          line.find(tc.message) != std::string::npos) {
        ++logged;
      }
    }
    EXPECT_EQ(logged, 1);
  }
  // Four cases with one line each: nothing else may have been logged.
  EXPECT_EQ(sink->Lines().size(), 4u);
}

// A route registered without options reports zero, and an unmatched request gets the options given
// to SetNotFound.
TEST(Router, OptionsOfGivesTheRouteTimeout) {
  Router router;
  auto noop = [](Request&, Response&) -> core::Task<void> { co_return; };
  router.Get("/plain", noop);
  router.Get("/poll", noop, {std::chrono::minutes(5)});
  router.SetNotFound(noop, {std::chrono::seconds(1)});
  for (auto [target, want] : {std::pair<std::string, core::Duration>{"/plain", {}},
                              {"/poll", std::chrono::minutes(5)},
                              {"/missing", std::chrono::seconds(1)}}) {
    Request req = Make("GET", target);
    EXPECT_EQ(router.OptionsOf(router.Match(req)).timeout, want) << target;
  }
}

// Query parameters are compared as an ordered list of pairs, so repeated names and their order
// count: "a=1&a=2" must give two entries.
TEST(ParseTarget, DecodesPathAndQuery) {
  struct Case {
    std::string target, raw_path, path;
    std::vector<std::pair<std::string, std::string>> query;
    bool ok = true;
  };
  // In the second case '+' stays as it is in the path but turns into a space in the query, "flag"
  // gets an empty value, "=v" an empty name, and the broken "%zz" survives. The same kind of
  // broken escape in a path, as in "/bad%g1", refuses the target.
  for (const auto& tc : std::vector<Case>{
           {"/a/b", "/a/b", "/a/b", {}},
           {"/a%20b/c+d?x=1+2&y=%2F&flag&=v&z=%zz",
            "/a%20b/c+d",
            "/a b/c+d",
            {{"x", "1 2"}, {"y", "/"}, {"flag", ""}, {"", "v"}, {"z", "%zz"}}},
           {"/p?a=1&a=2", "/p", "/p", {{"a", "1"}, {"a", "2"}}},
           {"http://example.com:80/abs?q=1", "/abs", "/abs", {{"q", "1"}}},
           {"http://example.com", "/", "/", {}},
           {"*", "*", "*", {}},
           {"/bad%2", "", "", {}, false},
           {"/bad%g1", "", "", {}, false},
           {"relative", "", "", {}, false},
       }) {
    Request req;
    auto st = ParseTarget(tc.target, req);
    ASSERT_EQ(st.ok(), tc.ok) << tc.target;
    // For a refused target only the status is checked, so the empty strings in those rows say
    // nothing about the request's fields.
    if (!tc.ok) continue;
    EXPECT_EQ(req.raw_path, tc.raw_path) << tc.target;
    EXPECT_EQ(req.path, tc.path) << tc.target;
    std::vector<std::pair<std::string, std::string>> got(req.query.begin(), req.query.end());
    EXPECT_EQ(got, tc.query) << tc.target;
  }
}

}  // namespace
}  // namespace kestro::http
