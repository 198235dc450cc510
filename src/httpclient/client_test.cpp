#include "httpclient/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/log_capture.h"
#include "httpclient/sse_parser.h"
#include "httpclient/test_server.h"

namespace kestro::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::Connection;
using testing::ReceivedRequest;
using testing::Reply;
using testing::TestServer;

// Generous bound for exchanges that must end early by other means, so that a broken client fails
// the test instead of hanging it.
constexpr auto kSafety = 60s;

core::Context TestContext() { return core::Context::Background().WithTimeout(kSafety); }

Request Get(std::string url) { return Request{.method = "GET", .url = std::move(url)}; }

TEST(Client, SendsRequestAndReadsResponse) {
  TestServer server([](const ReceivedRequest& req, Connection& conn) {
    conn.Write(Reply(req.method == "POST" ? 201 : 500, "echo:" + req.body,
                     {{"X-Mixed-Case", "yes"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}));
  });
  Client client;
  Request request{.method = "POST", .url = server.URL("/worker/tools/invoke"), .body = "{\"a\":1}"};
  request.headers.Add("Content-Type", "application/json");
  request.headers.Add("X-Empty", "");

  auto res = client.Do(TestContext(), request);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "echo:{\"a\":1}");
  EXPECT_EQ(res->headers.Get("x-mixed-case"), "yes");
  EXPECT_EQ(res->headers.Values("SET-COOKIE").size(), 2u);

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/worker/tools/invoke");
  EXPECT_EQ(got[0].headers.Get("Content-Type"), "application/json");
  EXPECT_TRUE(got[0].headers.Has("X-Empty"));
  EXPECT_EQ(got[0].headers.Get("User-Agent"), "kestro-engine");
  EXPECT_FALSE(got[0].headers.Has("Expect"));
}

TEST(Client, MethodsAndBodies) {
  TestServer server([](const ReceivedRequest& req, Connection& conn) {
    conn.Write(Reply(200, req.method == "HEAD" ? "" : req.method + ":" + req.body,
                     {{"X-Method", req.method}}));
  });
  Client client;
  struct Case {
    std::string method;
    std::string body;
    std::string want_body;
  };
  for (const Case& c : std::vector<Case>{{"GET", "", "GET:"},
                                         {"POST", "", "POST:"},
                                         {"PUT", "x", "PUT:x"},
                                         {"PATCH", "y", "PATCH:y"},
                                         {"DELETE", "", "DELETE:"},
                                         {"HEAD", "", ""}}) {
    Request request{.method = c.method, .url = server.URL("/m"), .body = c.body};
    auto res = client.Do(TestContext(), request);
    ASSERT_TRUE(res.ok()) << c.method << ": " << res.error().Message();
    EXPECT_EQ(res->headers.Get("X-Method"), c.method);
    EXPECT_EQ(res->body, c.want_body) << c.method;
  }
  // A body sent without a content type goes without one rather than as a form.
  for (const auto& req : server.requests()) {
    EXPECT_FALSE(req.headers.Has("Content-Type")) << req.method;
  }
}

TEST(Client, RefusesRequestsItMustNotSend) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Write(Reply(200, "")); });
  Client client;
  struct Case {
    const char* name;
    Request request;
  };
  Request injected = Get(server.URL("/"));
  injected.headers.Add("X-Worker", "a\r\nX-Injected: 1");
  Request bad_name = Get(server.URL("/"));
  bad_name.headers.Add("Bad Name", "1");
  for (const Case& c : std::vector<Case>{
           {"file scheme", Get("file:///etc/passwd")},
           {"other scheme", Get("ftp://127.0.0.1/")},
           {"not a URL", Get("http://[::1")},
           {"no host", Get("http:///path")},
           {"line break in header value", injected},
           {"space in header name", bad_name},
           {"space in method", Request{.method = "GET /x", .url = server.URL("/")}},
       }) {
    auto res = client.Do(TestContext(), c.request);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_TRUE(core::Is(res.error(), kErrInvalidRequest))
        << c.name << ": " << res.error().Message();
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(Client, TimeLimits) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Hang(); });
  struct Case {
    const char* name;
    Options options;
    core::Context ctx;
    Overrides overrides;
  };
  const std::vector<Case> cases = {
      {"client time limit", Options{.timeout = 100ms}, TestContext(), {}},
      {"context deadline", Options{}, core::Context::Background().WithTimeout(100ms), {}},
      {"context deadline earlier than the client's",
       Options{.timeout = 1h},
       core::Context::Background().WithTimeout(100ms),
       {}},
      {"per-request limit", Options{.timeout = 1h}, TestContext(), Overrides{.timeout = 100ms}},
      {"context already ended", Options{}, core::Context::Background().WithTimeout(-1s), {}},
  };
  for (const Case& c : cases) {
    Client client(c.options);
    Request request{
        .method = "post", .url = server.URL("/slow?token=hidden"), .overrides = c.overrides};
    auto res = client.Do(c.ctx, request);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_TRUE(core::Is(res.error(), core::kErrDeadlineExceeded))
        << c.name << ": " << res.error().Message();
    EXPECT_TRUE(res.error().Message().starts_with("Post \"" + server.URL("/slow") + "\": "))
        << res.error().Message();
  }
}

TEST(Client, StopTokenCancelsWhileWaitingForTheAnswer) {
  std::promise<void> arrived;
  TestServer server([&](const ReceivedRequest&, Connection& conn) {
    arrived.set_value();
    conn.Hang();
  });
  Client client;
  std::stop_source stop;
  std::jthread canceller([&] {
    arrived.get_future().wait();
    stop.request_stop();
  });
  auto res = client.Do(TestContext().WithStopToken(stop.get_token()), Get(server.URL("/")));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(core::Is(res.error(), core::kErrCanceled)) << res.error().Message();
}

TEST(Client, StopTokenCancelsMidBody) {
  TestServer server([](const ReceivedRequest&, Connection& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
    conn.Hang();
  });
  Client client;
  std::stop_source stop;
  std::jthread stopper;
  std::string received;
  auto res = client.Stream(TestContext().WithStopToken(stop.get_token()), Get(server.URL("/")),
                           nullptr, [&](std::string_view chunk) {
                             received += chunk;
                             // Stopped from elsewhere while the rest is awaited.
                             stopper = std::jthread([&] { stop.request_stop(); });
                             return true;
                           });
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(core::Is(res.error(), core::kErrCanceled)) << res.error().Message();
  EXPECT_EQ(received, "first part");
}

TEST(Client, ReusesOneConnectionPerThread) {
  TestServer server(
      [](const ReceivedRequest& req, Connection& conn) { conn.Write(Reply(200, req.target)); });
  Client client;
  for (int i = 0; i < 50; ++i) {
    auto res = client.Do(TestContext(), Get(server.URL("/n/" + std::to_string(i))));
    ASSERT_TRUE(res.ok()) << res.error().Message();
    ASSERT_EQ(res->body, "/n/" + std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST(Client, ServesManyThreadsAtOnce) {
  TestServer server([](const ReceivedRequest& req, Connection& conn) {
    conn.Write(Reply(200, req.target + "|" + req.body));
  });
  Client client;
  constexpr int kThreads = 6;
  constexpr int kRequests = 20;
  std::mutex mu;
  std::vector<std::string> failures;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRequests; ++i) {
          std::string id = std::to_string(t) + "-" + std::to_string(i);
          Request request{.method = "POST", .url = server.URL("/c/" + id), .body = id};
          auto res = client.Do(TestContext(), request);
          std::string want = "/c/" + id + "|" + id;
          if (!res.ok() || res->body != want) {
            std::lock_guard lock(mu);
            failures.push_back(id + ": " + (res.ok() ? res->body : res.error().Message()));
          }
        }
      });
    }
  }
  EXPECT_TRUE(failures.empty()) << failures.front();
  // Each thread keeps its own connection alive across its requests.
  EXPECT_EQ(server.connections(), kThreads);
}

// Code that makes a client per call must not pile up idle connections on its threads.
TEST(Client, ReleasesConnectionsOfDestroyedClients) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Write(Reply(200, "")); });
  for (int i = 0; i < 5; ++i) {
    Client client;
    ASSERT_TRUE(client.Do(TestContext(), Get(server.URL("/"))).ok());
  }
  EXPECT_EQ(server.connections(), 5);
  EXPECT_TRUE(server.WaitForClosed(4, 10s));
}

// A callback that calls the same client from the same thread gets a handle of its own.
TEST(Client, CallbackMayUseTheSameClient) {
  TestServer server(
      [](const ReceivedRequest& req, Connection& conn) { conn.Write(Reply(200, req.target)); });
  Client client;
  std::string inner;
  auto res =
      client.Stream(TestContext(), Get(server.URL("/outer")), nullptr, [&](std::string_view) {
        auto r = client.Do(TestContext(), Get(server.URL("/inner")));
        inner = r.ok() ? r->body : r.error().Message();
        return true;
      });
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(inner, "/inner");
}

inline constexpr core::Sentinel kErrWorkerTooLarge{"response body is too large to decode"};

TEST(Client, ResponseSizeLimits) {
  std::string big(2000, 'x');
  TestServer server([&](const ReceivedRequest& req, Connection& conn) {
    if (req.target == "/declared") {
      // Declares more than the limit, then sends nothing: only a client that trusts the
      // declaration ends before its time limit.
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\n");
      conn.Hang();
    } else if (req.target == "/huge-declared") {
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n");
      conn.Hang();
    } else if (req.target == "/chunked") {
      // No declared length: the body is cut off once it grows past the limit.
      conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (int i = 0; i < 20; ++i) conn.Write(testing::Chunk(big));
      conn.Hang();
    } else if (req.target == "/exact") {
      conn.Write(Reply(200, std::string(1024, 'y')));
    } else {
      conn.Write(Reply(200, ""));
    }
  });
  Client client(Options{.max_response_body = 1024});
  struct Case {
    const char* path;
    Overrides overrides;
    const core::Sentinel* want;  // nullptr: success
  };
  const std::vector<Case> cases = {
      {"/declared", {}, &kErrResponseTooLarge},
      {"/declared",
       Overrides{.max_response_body = 10 * 1024 * 1024, .response_too_large = &kErrWorkerTooLarge},
       &kErrWorkerTooLarge},
      {"/huge-declared", {}, &kErrResponseTooLarge},
      {"/chunked", {}, &kErrResponseTooLarge},
      {"/exact", {}, nullptr},
  };
  for (const Case& c : cases) {
    Request request = Get(server.URL(c.path));
    request.overrides = c.overrides;
    auto res = client.Do(TestContext(), request);
    if (c.want == nullptr) {
      ASSERT_TRUE(res.ok()) << c.path << ": " << res.error().Message();
      EXPECT_EQ(res->body.size(), 1024u);
      continue;
    }
    ASSERT_FALSE(res.ok()) << c.path;
    EXPECT_TRUE(core::Is(res.error(), *c.want)) << c.path << ": " << res.error().Message();
  }

  // The streamed form applies the same limit to what it hands over.
  std::size_t streamed = 0;
  auto res = client.Stream(TestContext(), Get(server.URL("/chunked")), nullptr,
                           [&](std::string_view chunk) {
                             streamed += chunk.size();
                             return true;
                           });
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(core::Is(res.error(), kErrResponseTooLarge)) << res.error().Message();
  EXPECT_LE(streamed, 1024u);
}

TEST(Client, RequestSizeLimit) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Write(Reply(200, "")); });
  Client client(Options{.max_request_body = 4});
  Request request{.method = "POST", .url = server.URL("/"), .body = "12345"};
  auto res = client.Do(TestContext(), request);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(core::Is(res.error(), kErrRequestTooLarge)) << res.error().Message();
  EXPECT_EQ(server.connections(), 0);

  request.body = "1234";
  EXPECT_TRUE(client.Do(TestContext(), request).ok());
}

TEST(Client, StreamsServerSentEvents) {
  TestServer server([](const ReceivedRequest&, Connection& conn) {
    conn.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Events split across chunks, with pauses so that they arrive as separate reads.
    for (std::string_view piece : {"data: one\n", "\nevent: two\nda", "ta: a\ndata: b\n\n",
                                   ": keep-alive\n\n", "id: 3\ndata: three\n\n"}) {
      conn.Write(testing::Chunk(piece));
      conn.Sleep(20ms);
    }
    conn.Write("0\r\nX-Checksum: abc\r\n\r\n");  // the end, with a trailer field
  });
  Client client;
  SSEParser parser;
  std::vector<SSEEvent> events;
  int head_calls = 0;
  auto res = client.Stream(
      TestContext(), Get(server.URL("/events")),
      [&](const Response& head) {
        ++head_calls;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.headers.Get("content-type"), "text/event-stream");
        return true;
      },
      [&](std::string_view chunk) {
        parser.Feed(chunk, events);
        return true;
      });
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(head_calls, 1);
  EXPECT_EQ(events,
            (std::vector<SSEEvent>{
                {.data = "one"}, {.event = "two", .data = "a\nb"}, {.data = "three", .id = "3"}}));
}

TEST(Client, StreamCallbacksEndTheExchangeEarly) {
  TestServer server([](const ReceivedRequest&, Connection& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    conn.Write(testing::Chunk("data: first\n\n"));
    conn.Hang();  // the rest never comes: only the caller can end this exchange
  });
  Client client;
  int chunks = 0;
  auto res = client.Stream(TestContext(), Get(server.URL("/")), nullptr, [&](std::string_view) {
    ++chunks;
    return false;
  });
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(chunks, 1);

  auto head_only = client.Stream(
      TestContext(), Get(server.URL("/")), [](const Response&) { return false; },
      [&](std::string_view) {
        ADD_FAILURE() << "body read after the head callback declined it";
        return true;
      });
  ASSERT_TRUE(head_only.ok()) << head_only.error().Message();
  EXPECT_EQ(head_only->status, 200);
}

TEST(Client, FollowsRedirectsUnlessToldNotTo) {
  TestServer server([](const ReceivedRequest& req, Connection& conn) {
    if (req.target == "/old") {
      conn.Write(Reply(302, "moved", {{"Location", "/new"}}));
    } else {
      conn.Write(Reply(200, "new"));
    }
  });
  int heads = 0;
  auto res = Client().Stream(
      TestContext(), Get(server.URL("/old")),
      [&](const Response& head) {
        ++heads;
        EXPECT_EQ(head.status, 200);
        return true;
      },
      nullptr);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(heads, 1);

  auto direct =
      Client(Options{.follow_redirects = false}).Do(TestContext(), Get(server.URL("/old")));
  ASSERT_TRUE(direct.ok()) << direct.error().Message();
  EXPECT_EQ(direct->status, 302);
  EXPECT_EQ(direct->body, "moved");
}

using CapturingSink = core::testing::CaptureSink;

TEST(Client, NeverLogsSecrets) {
  TestServer server([](const ReceivedRequest& req, Connection& conn) {
    if (req.target.starts_with("/slow")) return conn.Hang();
    conn.Write(Reply(200, "response-secret", {{"Set-Cookie", "sid=cookie-secret"}}));
  });
  auto sink = std::make_shared<CapturingSink>();
  Client client(Options{.timeout = 100ms, .logger = core::Logger(sink)});

  std::string base = server.URL("/");
  std::string with_user = "http://user:password-secret@" + base.substr(7);
  std::vector<std::string> errors;
  for (std::string path : {"ok?token=query-secret", "slow?token=query-secret"}) {
    Request request{.method = "POST", .url = with_user + path, .body = "body-secret"};
    request.headers.Add("Authorization", "Bearer header-secret");
    request.headers.Add("Cookie", "sid=cookie-secret");
    auto res = client.Do(TestContext(), request);
    if (!res.ok()) errors.push_back(res.error().Message());
  }
  ASSERT_EQ(errors.size(), 1u);
  // The credentials did reach the server.
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests()[0].headers.Get("Authorization"), "Bearer header-secret");

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("url=" + base + "ok"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("status=200"), std::string::npos) << lines[0];
  lines.insert(lines.end(), errors.begin(), errors.end());
  for (const std::string& line : lines) {
    for (const char* secret : {"query-secret", "password-secret", "header-secret", "cookie-secret",
                               "body-secret", "response-secret", "Bearer"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in: " << line;
    }
  }
}

TEST(RedactURL, DropsUserInformationQueryAndFragment) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"http://host/path", "http://host/path"},
           {"https://u:p@host:8080/a/b?x=1#frag", "https://host:8080/a/b"},
           {"http://u@host?x", "http://host"},
           {"http://host/p@th?q=a@b", "http://host/p@th"},
           {"http://a@b@host/", "http://host/"},
           {"not a url ?secret", "not a url "},
       }) {
    EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kestro::httpclient
