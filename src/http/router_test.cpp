#include "http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::http {
namespace {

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
  auto mark = [&](std::string name) {
    return [&order, name](Request&, Response&, Next next) {
      order.push_back(name);
      next();
      order.push_back("/" + name);
    };
  };
  auto v1 = router.Group("/v1");
  auto admin = v1.Group("admin");
  admin.Get("/things/:id", [&](Request& req, Response& res) {
    order.push_back("handler:" + std::string(req.Param("id")));
  });
  // Registered after the route on purpose: middleware applies whatever the order.
  admin.Use(mark("admin"));
  v1.Use(mark("v1"));
  router.Use(mark("global"));
  v1.Use([](Request& req, Response& res, Next next) {
    if (req.Header("X-Stop") == "1") return res.SetError(403, "forbidden", "stopped");
    next();
  });

  Request req = Make("GET", "/v1/admin/things/7");
  Response res;
  const Route& route = router.Match(req);
  EXPECT_EQ(req.route, "/v1/admin/things/:id");
  EXPECT_TRUE(router.Serve(route, req, res));
  EXPECT_EQ(order, (std::vector<std::string>{"global", "v1", "admin", "handler:7", "/admin", "/v1",
                                             "/global"}));

  order.clear();
  req.headers.Set("X-Stop", "1");
  Response stopped;
  EXPECT_TRUE(router.Serve(route, req, stopped));
  EXPECT_EQ(stopped.status, 403);
  EXPECT_EQ(order, (std::vector<std::string>{"global", "v1", "/v1", "/global"}));

  // Unmatched requests pass the global middleware only.
  order.clear();
  Request missing = Make("GET", "/v1/admin/things");
  Response not_found;
  EXPECT_TRUE(router.Serve(router.Match(missing), missing, not_found));
  EXPECT_EQ(not_found.status, 404);
  EXPECT_TRUE(missing.route.empty());
  EXPECT_EQ(order, (std::vector<std::string>{"global", "/global"}));
}

TEST(Router, StaticBeatsParamBeatsWildcardWithBacktracking) {
  Router router;
  auto named = [](std::string name) {
    return [name](Request& req, Response& res) { res.body = name; };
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
    ASSERT_TRUE(router.Serve(router.Match(req), req, res)) << tc.target;
    EXPECT_EQ(res.body, tc.want) << tc.target;
    if (tc.want == "param") {
      EXPECT_EQ(req.Param("x"), tc.param);
    }
    if (tc.want == "wildcard") {
      EXPECT_EQ(req.Param("rest"), tc.param) << tc.target;
    }
  }
}

TEST(ParseTarget, DecodesPathAndQuery) {
  struct Case {
    std::string target, raw_path, path;
    std::vector<std::pair<std::string, std::string>> query;
    bool ok = true;
  };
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
    if (!tc.ok) continue;
    EXPECT_EQ(req.raw_path, tc.raw_path) << tc.target;
    EXPECT_EQ(req.path, tc.path) << tc.target;
    std::vector<std::pair<std::string, std::string>> got(req.query.begin(), req.query.end());
    EXPECT_EQ(got, tc.query) << tc.target;
  }
}

}  // namespace
}  // namespace kestro::http
