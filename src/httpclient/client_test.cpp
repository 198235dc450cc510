/*
 * Runs the client against in-process servers and checks both what the caller gets back and what
 * reached the server. Each test scripts a server handler, sends requests through DoOnce,
 * StreamOnce or its own coroutine, then compares the result with the server's record of requests
 * and connections. Handlers run on server threads while the client runs on the test's loop, so
 * data touched by both sides goes through Signal, a promise or an atomic. Connection pools belong
 * to a loop, so requests can share a connection when they run inside one RunSync call, while
 * separate DoOnce calls start with an empty pool.
 */
#include "httpclient/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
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

// As a default argument this is evaluated anew at each call, so each exchange gets its own full 60
// seconds rather than a share of one common deadline.
core::Context TestContext() { return core::Context::Background().WithTimeout(kSafety); }

// Fields not named here keep their defaults: no headers, no body and no overrides, so the client's
// own limits apply.
Request Get(std::string url) { return Request{.method = "GET", .url = std::move(url)}; }

// One exchange on a loop of its own (which ends, with its pooled connections, on return).
core::Result<Response> DoOnce(const Client& client, Request request,
                              core::Context ctx = TestContext()) {
  // The request arrives by value, so a caller that passes a named request keeps its own copy and
  // may change it and send it again, as RequestSizeLimit does.
  return core::RunSync(client.Do(std::move(ctx), std::move(request)));
}

// Either callback may be given as nullptr: tests that only care about the body pass no head
// callback, and the redirect test passes no chunk callback.
core::Result<Response> StreamOnce(const Client& client, Request request, HeadersCallback on_headers,
                                  ChunkCallback on_chunk, core::Context ctx = TestContext()) {
  return core::RunSync(client.Stream(std::move(ctx), std::move(request), std::move(on_headers),
                                     std::move(on_chunk)));
}

// A chunk callback that keeps everything and always wants more.
ChunkCallback Collect(std::string& out) {
  // Holds `out` by reference, so the string must outlive the exchange. The piece is copied into it
  // before the callback completes, because the view is not valid any longer than that.
  return [&out](std::string_view chunk) -> core::Task<bool> {
    out += chunk;
    co_return true;
  };
}

// Waits (on the current loop) for `d`.
core::Task<void> Pause(std::chrono::milliseconds d) {
  // The timer lives in the coroutine's frame and uses the awaiting coroutine's executor, so the
  // wait suspends only this coroutine and leaves the loop free to run others.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A condition the server's handler threads wait on until the test's client side moves on.
class Signal {
 public:
  // Counts up only, so a wait that was once satisfied stays satisfied and late waiters return at
  // once.
  void Add() {
    {
      std::lock_guard lock(mu_);
      ++count_;
    }
    // Notifies after the lock is released, so a woken thread does not block again on the mutex.
    // All waiters are woken because each may wait for a different count.
    cv_.notify_all();
  }
  // Waits until at least `n` were added; false after kSafety.
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    // The predicate is tested before sleeping and after each wake-up, so additions made before the
    // call count and spurious wake-ups do no harm.
    return cv_.wait_for(lock, kSafety, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;  // guarded by mu_
};

// One full round trip: method, target, headers and body must arrive as given, and status, headers
// and body must come back as sent.
TEST(Client, SendsRequestAndReadsResponse) {
  // The status depends on the method, so a 201 shows that POST really arrived. The two cookie
  // fields differ in case to test that header names are compared without regard to it.
  TestServer server([](const ReceivedRequest& req, Connection& conn) {
    conn.Write(Reply(req.method == "POST" ? 201 : 500, "echo:" + req.body,
                     {{"X-Mixed-Case", "yes"}, {"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}}));
  });
  Client client;
  Request request{
      .method = "POST", .url = server.URL("/worker/tools/invoke?x=1"), .body = "{\"a\":1}"};
  request.headers.Add("Content-Type", "application/json");
  request.headers.Add("X-Empty", "");

  auto res = DoOnce(client, request);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "echo:{\"a\":1}");
  EXPECT_EQ(res->headers.Get("x-mixed-case"), "yes");
  // Both fields must survive as separate values; a header store that merged or replaced repeated
  // names would yield one.
  EXPECT_EQ(res->headers.Values("SET-COOKIE").size(), 2u);

  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/worker/tools/invoke?x=1");
  // The port belongs in Host because the test server does not listen on the scheme's default port.
  EXPECT_EQ(got[0].headers.Get("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(got[0].headers.Get("Content-Type"), "application/json");
  // The body {"a":1} is seven bytes long.
  EXPECT_EQ(got[0].headers.Get("Content-Length"), "7");
  // A header with an empty value must still be sent, so the check is for its presence and not for
  // its value.
  EXPECT_TRUE(got[0].headers.Has("X-Empty"));
  EXPECT_EQ(got[0].headers.Get("User-Agent"), "kestro-engine");
  // Without an Expect header the body follows the head directly instead of waiting for an interim
  // 100 answer.
  EXPECT_FALSE(got[0].headers.Has("Expect"));

  // A User-Agent of the request's own replaces the client's.
  Request own = Get(server.URL("/"));
  own.headers.Add("User-Agent", "worker-probe/1");
  // The handler answers this GET with 500, yet the result is ok: any status counts as a response,
  // and only a failed exchange is an error.
  ASSERT_TRUE(DoOnce(client, own).ok());
  // Compares the whole list, so sending the client's default next to the request's own value would
  // fail as well.
  EXPECT_EQ(server.requests().back().headers.Values("User-Agent"),
            std::vector<std::string_view>{"worker-probe/1"});
}

// Checks how each method frames its body: when Content-Length is sent, and that a HEAD answer is
// complete without one.
TEST(Client, MethodsAndBodies) {
  TestServer server([](const ReceivedRequest& req, Connection& conn) {
    std::string body = req.method + ":" + req.body;
    // The client must know that no body follows a HEAD answer. If it waited for the 42 declared
    // bytes, the exchange would run into its deadline.
    if (req.method == "HEAD") {
      // The length a GET would have had, without a body.
      conn.Write("HTTP/1.1 200 OK\r\nX-Method: HEAD\r\nContent-Length: 42\r\n\r\n");
    } else {
      conn.Write(Reply(200, body, {{"X-Method", req.method}}));
    }
  });
  Client client;
  struct Case {
    std::string method;
    std::string body;
    std::string want_body;
    std::string_view want_length;  // "" when none must be sent
  };
  // A bodyless POST still declares a length of 0, whereas GET, DELETE and HEAD without a body send
  // no Content-Length at all. PUT and PATCH carry one byte and declare 1.
  const std::vector<Case> cases = {{"GET", "", "GET:", ""},       {"POST", "", "POST:", "0"},
                                   {"PUT", "x", "PUT:x", "1"},    {"PATCH", "y", "PATCH:y", "1"},
                                   {"DELETE", "", "DELETE:", ""}, {"HEAD", "", "", ""}};
  for (const Case& c : cases) {
    auto res = DoOnce(client, Request{.method = c.method, .url = server.URL("/m"), .body = c.body});
    ASSERT_TRUE(res.ok()) << c.method << ": " << res.error().Message();
    EXPECT_EQ(res->headers.Get("X-Method"), c.method);
    EXPECT_EQ(res->body, c.want_body) << c.method;
    const ReceivedRequest got = server.requests().back();
    // Find tells a missing header (nullopt) from a present one, which is the difference between
    // the GET and the POST case here.
    EXPECT_EQ(got.headers.Find("Content-Length"),
              c.want_length.empty() ? std::nullopt : std::optional(c.want_length))
        << c.method;
    // A body sent without a content type goes without one rather than as a form.
    EXPECT_FALSE(got.headers.Has("Content-Type")) << c.method;
  }
}

// Interim 1xx answers must be skipped until the final head, and chunk framing must be removed from
// the body.
TEST(Client, ReadsInterimAndChunkedResponses) {
  TestServer server([](const ReceivedRequest&, Connection& conn) {
    // Both interim heads arrive in one write, so the client has to parse several heads out of a
    // single read. The Link field belongs to the 103 answer and must not leak into the final
    // headers.
    conn.Write("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n");
    conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Final: yes\r\n\r\n");
    conn.Write(testing::Chunk("hello, "));
    conn.Write(testing::Chunk("world"));
    // The empty chunk marks the end of the body; without it the client would keep waiting for
    // more.
    conn.Write(testing::Chunk(""));
  });
  Client client;
  auto res = DoOnce(client, Get(server.URL("/")));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello, world");
  EXPECT_EQ(res->headers.Get("X-Final"), "yes");
  EXPECT_FALSE(res->headers.Has("Link"));
}

// Malformed requests must fail as kErrInvalidRequest before a connection is opened. A line break
// let through in a header or method would end that line on the wire and add fields of the caller's
// making.
TEST(Client, RefusesRequestsItMustNotSend) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Write(Reply(200, "")); });
  Client client;
  struct Case {
    const char* name;
    Request request;
  };
  // Builds an otherwise valid GET, so the one odd header is the only possible cause of the
  // refusal.
  auto with_header = [&](std::string name, std::string value) {
    Request r = Get(server.URL("/"));
    r.headers.Add(name, value);
    return r;
  };
  const std::vector<Case> cases = {
      {"file scheme", Get("file:///etc/passwd")},
      {"other scheme", Get("ftp://127.0.0.1/")},
      {"not a URL", Get("http://[::1")},
      {"no host", Get("http:///path")},
      {"bad port", Get("http://127.0.0.1:99999/")},
      {"line break in header value", with_header("X-Worker", "a\r\nX-Injected: 1")},
      {"bare line feed in header value", with_header("X-Worker", "a\nX-Injected: 1")},
      {"NUL in header value", with_header("X-Worker", std::string("a\0b", 3))},
      {"line break in header name", with_header("X-A\r\nX-Injected", "1")},
      {"space in header name", with_header("Bad Name", "1")},
      {"empty header name", with_header("", "1")},
      {"space in method", Request{.method = "GET /x", .url = server.URL("/")}},
      {"line break in method", Request{.method = "GET\r\n", .url = server.URL("/")}},
  };
  for (const Case& c : cases) {
    auto res = DoOnce(client, c.request);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_TRUE(core::Is(res.error(), kErrInvalidRequest))
        << c.name << ": " << res.error().Message();
  }
  // The server's connection count shows that the refusals came before any network use.
  EXPECT_EQ(server.connections(), 0);
}

// Covers each source of a time limit: client options, context and per-request override. The
// earliest one must end the call, since the handler never answers.
TEST(Client, TimeLimits) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Hang(); });
  struct Case {
    const char* name;
    Options options;
    core::Context ctx;
    Overrides overrides;
  };
  // With a client limit of one hour and a context of 100ms the context wins; with an override of
  // 100ms the one-hour client limit is replaced and no longer counts. The context of -1s has ended
  // before the call begins.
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
    // The lower-case method and the query are there for the message check below.
    Request request{
        .method = "post", .url = server.URL("/slow?token=hidden"), .overrides = c.overrides};
    auto res = DoOnce(client, request, c.ctx);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_TRUE(core::Is(res.error(), core::kErrDeadlineExceeded))
        << c.name << ": " << res.error().Message();
    // The message starts with the method spelled "Post" and the URL cut before "?token=hidden", so
    // a time-out cannot carry the token into a log.
    EXPECT_TRUE(res.error().Message().starts_with("Post \"" + server.URL("/slow") + "\": "))
        << res.error().Message();
  }
}

TEST(Client, ConnectTimeLimitCoversTheTLSHandshake) {
  // A plain server never answers the TLS greeting: the handshake waits until the limit.
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Hang(); });
  Client client(Options{.connect_timeout = 100ms});
  auto res = DoOnce(client, Get("https://127.0.0.1:" + std::to_string(server.port()) + "/"));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(core::Is(res.error(), core::kErrDeadlineExceeded)) << res.error().Message();
  // The error kind alone would be the same if the 60-second context had ended the call, so the
  // text is checked to show that the connect limit of 100ms did.
  EXPECT_NE(res.error().Message().find("connection not open after 100ms"), std::string::npos)
      << res.error().Message();
}

// Cancels a call whose request has arrived but has no answer, then tries one whose token was
// stopped beforehand.
TEST(Client, StopTokenCancelsWhileWaitingForTheAnswer) {
  // A promise may be set only once. That is enough here, since the second call is expected to end
  // without reaching the handler.
  std::promise<void> arrived;
  TestServer server([&](const ReceivedRequest&, Connection& conn) {
    arrived.set_value();
    conn.Hang();
  });
  Client client;
  std::stop_source stop;
  // Waits for the request to arrive before stopping, so the stop falls into the wait for the
  // answer and not into connecting. The thread is declared after the promise and the stop source,
  // so it is joined before they are destroyed.
  std::jthread canceller([&] {
    arrived.get_future().wait();
    stop.request_stop();
  });
  // Without the stop request, only the safety deadline would end this call.
  auto res = DoOnce(client, Get(server.URL("/")), TestContext().WithStopToken(stop.get_token()));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(core::Is(res.error(), core::kErrCanceled)) << res.error().Message();

  std::stop_source stopped;
  // With the token already stopped, the call must fail before connecting, which is why the
  // connection count stays at 1.
  stopped.request_stop();
  auto early =
      DoOnce(client, Get(server.URL("/")), TestContext().WithStopToken(stopped.get_token()));
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(core::Is(early.error(), core::kErrCanceled)) << early.error().Message();
  EXPECT_EQ(server.connections(), 1);
}

// Cancels between two reads of a body: what arrived before is still handed over, yet the exchange
// ends as an error.
TEST(Client, StopTokenCancelsMidBody) {
  TestServer server([](const ReceivedRequest&, Connection& conn) {
    // Declares 100 bytes but sends only the ten of "first part", so the client is left waiting for
    // the other 90.
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst part");
    conn.Hang();
  });
  Client client;
  std::stop_source stop;
  // Declared outside the callback because a jthread joins in its destructor: as a local it would
  // finish the stop before the callback returned. It comes after `stop`, so it is joined while the
  // stop source still exists.
  std::jthread stopper;
  std::string received;
  auto res = StreamOnce(
      client, Get(server.URL("/")), nullptr,
      [&](std::string_view chunk) -> core::Task<bool> {
        received += chunk;
        // Stopped from elsewhere while the rest is awaited.
        stopper = std::jthread([&] { stop.request_stop(); });
        co_return true;
      },
      TestContext().WithStopToken(stop.get_token()));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(core::Is(res.error(), core::kErrCanceled)) << res.error().Message();
  EXPECT_EQ(received, "first part");
}

// Twenty consecutive exchanges on one loop must share a single connection, even when they
// alternate between two clients.
TEST(Client, ReusesConnectionsOnOneLoop) {
  TestServer server(
      [](const ReceivedRequest& req, Connection& conn) { conn.Write(Reply(200, req.target)); });
  Client client;
  Client other;  // clients share their loop's pool
  core::RunSync([&]() -> core::Task<void> {
    for (int i = 0; i < 20; ++i) {
      const Client& c = i % 2 == 0 ? client : other;
      // Each exchange is awaited before the next begins, so the connection is back in the pool
      // when it is needed again.
      auto res = co_await c.Do(TestContext(), Get(server.URL("/n/" + std::to_string(i))));
      // Inside a coroutine only the EXPECT macros can be used: the ASSERT ones contain a plain
      // `return`, which a coroutine does not allow.
      EXPECT_TRUE(res.ok() && res->body == "/n/" + std::to_string(i))
          << (res.ok() ? res->body : res.error().Message());
    }
  });
  EXPECT_EQ(server.connections(), 1);
  // The pool ended with its loop, closing the connection it kept.
  EXPECT_TRUE(server.WaitForClosed(1, kSafety));
}

// Sends two requests per case on one loop and derives from the connection count whether the first
// connection was reused.
TEST(Client, KeepsOnlyConnectionsThatCanServeAgain) {
  std::string big(200000, 'z');  // more than one read of the client
  TestServer server([&](const ReceivedRequest& req, Connection& conn) {
    if (req.target == "/close") {
      conn.Write(Reply(200, "x", {{"Connection", "close"}}));
    } else if (req.target == "/http10") {
      conn.Write("HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx");
    } else if (req.target == "/http10-keep-alive") {
      conn.Write("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx");
    } else if (req.target == "/until-close") {
      conn.Write("HTTP/1.1 200 OK\r\n\r\nx");
      conn.Close();
    } else if (req.target == "/big") {
      conn.Write(Reply(200, big));
    } else if (req.target == "/events") {
      // The last event and the body's end in one write, as event streams usually end.
      conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 testing::Chunk("data: [DONE]\n\n") + testing::Chunk(""));
    } else {
      conn.Write(Reply(200, "x"));
    }
  });
  // With two requests, one connection means that it was kept and two mean that it was discarded.
  struct Case {
    const char* name;
    std::string path;
    Options options;
    bool stream_one_piece;  // the caller stops after the first piece of the body
    int want_connections;
  };
  // HTTP/1.0 closes by default, so only an explicit keep-alive allows reuse. A body with neither
  // length nor chunking ends with its connection. Stopping early in "/big" leaves unread bytes
  // that would be taken for the next answer, whereas in "/events" the body's end came with the
  // first piece, so nothing is left over and the connection can be kept.
  const std::vector<Case> cases = {
      {"keep-alive", "/", {}, false, 1},
      {"answer with Connection: close", "/close", {}, false, 2},
      {"HTTP/1.0 answer", "/http10", {}, false, 2},
      {"HTTP/1.0 answer with keep-alive", "/http10-keep-alive", {}, false, 1},
      {"body ended by closing", "/until-close", {}, false, 2},
      {"body not read to its end", "/big", {}, true, 2},
      {"body read to its end", "/big", {}, false, 1},
      {"reading stopped once the body's end arrived", "/events", {}, true, 1},
      {"no idle connections kept", "/", Options{.max_idle_per_host = 0}, false, 2},
      {"idle time over", "/", Options{.idle_timeout = 1ns}, false, 2},
  };
  for (const Case& c : cases) {
    // The cases share one server, so each counts from where the previous one stopped. Its own
    // RunSync call gives each case a fresh loop and thus an empty pool.
    const int before = server.connections();
    Client client(c.options);
    core::RunSync([&]() -> core::Task<void> {
      for (int i = 0; i < 2; ++i) {
        // A starting value that either branch below overwrites.
        core::Result<Response> res = core::Error("not run");
        if (c.stream_one_piece) {
          // Returning false at the first piece ends the exchange without an error, so the result
          // is ok here too.
          res =
              co_await client.Stream(TestContext(), Get(server.URL(c.path)), nullptr,
                                     [](std::string_view) -> core::Task<bool> { co_return false; });
        } else {
          res = co_await client.Do(TestContext(), Get(server.URL(c.path)));
        }
        EXPECT_TRUE(res.ok()) << c.name << ": " << res.error().Message();
      }
    });
    EXPECT_EQ(server.connections() - before, c.want_connections) << c.name;
  }
}

// A pooled connection may be dead without the client knowing. Repeating is fine for a GET, but a
// POST the server may already have acted on must fail instead.
TEST(Client, RetriesAStalePooledConnectionOnlyWhenSafe) {
  // Atomic because server threads read and set it while the test's thread resets it between cases.
  std::atomic<bool> dropped{false};
  // The exchange returns the old value, so only the first "/drop-once" after a reset is dropped
  // and a retry of it gets an answer.
  TestServer server([&](const ReceivedRequest& req, Connection& conn) {
    // The pooled connection dies under the next request: read, then closed without an answer.
    if (req.target == "/drop-once" && !dropped.exchange(true)) return conn.Close();
    if (req.target == "/answer-then-close") {
      conn.Write(Reply(200, req.method));
      return conn.Close();
    }
    conn.Write(Reply(200, req.method));
  });
  struct Case {
    const char* name;
    std::string first;
    Request second;
    bool want_ok;
    std::size_t want_requests;
  };
  // The GET case counts three requests: "/", the dropped one and its repetition on a new
  // connection. The POST case stops at two, because the dropped one is not sent again. In the last
  // case the close precedes the POST, which therefore goes out once, on a new connection, for two
  // requests in all.
  const std::vector<Case> cases = {
      {"idempotent request retried", "/", Get(server.URL("/drop-once")), true, 3},
      {"POST not repeated", "/", Request{.method = "POST", .url = server.URL("/drop-once")}, false,
       2},
      {"peer closed the idle connection", "/answer-then-close",
       Request{.method = "POST", .url = server.URL("/")}, true, 2},
  };
  for (const Case& c : cases) {
    dropped = false;
    const std::size_t before = server.requests().size();
    const int connections_before = server.connections();
    Client client;
    const int closed_before = server.closed();
    core::RunSync([&]() -> core::Task<void> {
      auto first = co_await client.Do(TestContext(), Get(server.URL(c.first)));
      EXPECT_TRUE(first.ok()) << c.name << ": " << first.error().Message();
      if (c.first == "/answer-then-close") {
        // The pooled connection is closed before it is used again (the loop thread may block
        // here: nothing else runs on it).
        EXPECT_TRUE(server.WaitForClosed(closed_before + 1, kSafety));
      }
      auto second = co_await client.Do(TestContext(), c.second);
      EXPECT_EQ(second.ok(), c.want_ok)
          << c.name << ": " << (second.ok() ? "ok" : second.error().Message());
    });
    EXPECT_EQ(server.requests().size() - before, c.want_requests) << c.name;
    // Success takes a second connection in both cases that expect it; the refused repetition opens
    // none, leaving the first one alone.
    EXPECT_EQ(server.connections() - connections_before, c.want_ok ? 2 : 1) << c.name;
  }
}

// Shows that waiting for an answer does not block the loop's thread: 200 exchanges must be open
// together before one is answered.
TEST(Client, ServesManyExchangesAtOnceFromOneLoopThread) {
  constexpr int kExchanges = 200;
  Signal arrived;
  TestServer server([&](const ReceivedRequest& req, Connection& conn) {
    // Every answer is held until all requests are in: only a client that keeps them all in
    // flight at once gets any answer.
    arrived.Add();
    if (!arrived.WaitFor(kExchanges)) return conn.Close();
    conn.Write(Reply(200, req.target));
  });
  Client client;
  // A loop run by hand rather than by RunSync, so that many coroutines can be started side by
  // side. The counter and the list below need no lock, since a single thread runs them all.
  boost::asio::io_context loop;
  int ok = 0;
  std::vector<std::string> failures;
  // Outlives every coroutine it starts: their frames refer to its captures.
  auto one = [&](int n) -> core::Task<void> {
    std::string path = "/c/" + std::to_string(n);
    auto res = co_await client.Do(TestContext(), Get(server.URL(path)));
    if (res.ok() && res->body == path) {
      ++ok;
    } else {
      failures.push_back(path + ": " + (res.ok() ? res->body : res.error().Message()));
    }
  };
  // Spawning only queues the coroutines; none of them runs before the loop does.
  for (int i = 0; i < kExchanges; ++i) boost::asio::co_spawn(loop, one(i), boost::asio::detached);
  loop.run();  // the test's own thread is the only one serving the loop
  EXPECT_EQ(ok, kExchanges);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first " << failures.front();
  // No exchange ends before all have arrived, so no connection is free for reuse and each needs
  // its own.
  EXPECT_EQ(server.connections(), kExchanges);
}

// Differs from the default sentinel, so the test can tell that the override's error was returned.
inline constexpr core::Sentinel kErrWorkerTooLarge{"response body is too large to decode"};

// Covers a body that is too large by its declaration, one that grows too large while it is read,
// and one exactly at the limit.
TEST(Client, ResponseSizeLimits) {
  std::string big(2000, 'x');
  TestServer server([&](const ReceivedRequest& req, Connection& conn) {
    if (req.target == "/declared") {
      // Declares more than the limit, then sends nothing: only a client that trusts the
      // declaration ends before its time limit.
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 10485761\r\n\r\n");
      conn.Hang();
    } else if (req.target == "/over-default") {
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: " +
                 std::to_string(kDefaultMaxResponseBody + 1) + "\r\n\r\n");
      conn.Hang();
    } else if (req.target == "/huge-declared") {
      // The number does not fit into 64 bits. It must be reported as too large, not wrap around or
      // fail as a malformed header.
      conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n");
      conn.Hang();
    } else if (req.target == "/chunked") {
      // No declared length: the body is cut off once it grows past the limit.
      conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      // Sends up to 40,000 bytes against a limit of 1024, so the very first chunk already passes
      // it.
      for (int i = 0; i < 20; ++i) conn.Write(testing::Chunk(big));
      conn.Hang();
    } else if (req.target == "/until-close") {
      // With neither a length nor chunks, the received byte count is all the client can measure.
      conn.Write("HTTP/1.1 200 OK\r\n\r\n");
      for (int i = 0; i < 20; ++i) conn.Write(big);
      conn.Hang();
    } else if (req.target == "/exact") {
      conn.Write(Reply(200, std::string(1024, 'y')));
    } else {
      conn.Write(Reply(200, ""));
    }
  });
  // A small cap for the whole table. An override lifts it to 10,485,760 in the second case, where
  // the declared 10,485,761 is one byte more.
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
      {"/until-close", {}, &kErrResponseTooLarge},
      {"/exact", {}, nullptr},
  };
  for (const Case& c : cases) {
    Request request = Get(server.URL(c.path));
    request.overrides = c.overrides;
    auto res = DoOnce(client, request);
    if (c.want == nullptr) {
      ASSERT_TRUE(res.ok()) << c.path << ": " << res.error().Message();
      // The limit is inclusive: 1024 bytes pass a cap of 1024.
      EXPECT_EQ(res->body.size(), 1024u);
      continue;
    }
    ASSERT_FALSE(res.ok()) << c.path;
    EXPECT_TRUE(core::Is(res.error(), *c.want)) << c.path << ": " << res.error().Message();
  }

  // A client that names no cap has the default one.
  auto res = DoOnce(Client(), Get(server.URL("/over-default")));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(core::Is(res.error(), kErrResponseTooLarge)) << res.error().Message();

  // The streamed form applies the same limit to what it hands over.
  std::string streamed;
  res = StreamOnce(client, Get(server.URL("/chunked")), nullptr, Collect(streamed));
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(core::Is(res.error(), kErrResponseTooLarge)) << res.error().Message();
  // Only an upper bound is checked, because how much is handed over before the limit is noticed
  // depends on how the bytes arrive.
  EXPECT_LE(streamed.size(), 1024u);
}

// With a limit of four bytes, five are refused before connecting and four are sent.
TEST(Client, RequestSizeLimit) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Write(Reply(200, "")); });
  Client client(Options{.max_request_body = 4});
  Request request{.method = "POST", .url = server.URL("/"), .body = "12345"};
  auto res = DoOnce(client, request);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(core::Is(res.error(), kErrRequestTooLarge)) << res.error().Message();
  EXPECT_EQ(server.connections(), 0);

  request.body = "1234";
  EXPECT_TRUE(DoOnce(client, request).ok());
}

// Server and client move in lockstep, so the test completes only if each piece is passed on before
// the next one exists.
TEST(Client, StreamsServerSentEventsAsTheyArrive) {
  // The cuts fall between an event's lines and inside the field name "data", so the parser has to
  // keep incomplete input from one call to the next.
  const std::vector<std::string_view> pieces = {"data: one\n", "\nevent: two\nda",
                                                "ta: a\ndata: b\n\n", ": keep-alive\n\n",
                                                "id: 3\ndata: three\n\n"};
  Signal handed_on;
  TestServer server([&](const ReceivedRequest&, Connection& conn) {
    conn.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    // Each piece is sent only once the client handed the previous ones on: a client that
    // waited for the whole body would wait forever.
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      conn.Write(testing::Chunk(pieces[i]));
      // After piece i the server waits for i + 1 callbacks; for the first piece that is one.
      if (!handed_on.WaitFor(static_cast<int>(i + 1))) return conn.Close();
    }
    conn.Write("0\r\nX-Checksum: abc\r\n\r\n");  // the end, with a trailer field
  });
  Client client;
  SSEParser parser;
  std::vector<SSEEvent> events;
  int head_calls = 0;
  auto res = StreamOnce(
      client, Get(server.URL("/events")),
      [&](const Response& head) {
        ++head_calls;
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.headers.Get("content-type"), "text/event-stream");
        return true;
      },
      [&](std::string_view chunk) -> core::Task<bool> {
        // Appends the events completed by this piece and keeps the rest for the next call. The
        // count is raised only afterwards, so the server's next piece follows a finished parse.
        parser.Feed(chunk, events);
        handed_on.Add();
        co_return true;
      });
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.Get("content-type"), "text/event-stream");
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(head_calls, 1);
  // Five pieces make three events: the comment line yields none, and the two data lines of "two"
  // are joined by a line feed.
  EXPECT_EQ(events,
            (std::vector<SSEEvent>{
                {.data = "one"}, {.event = "two", .data = "a\nb"}, {.data = "three", .id = "3"}}));
}

// The next piece must wait until the callback has completed, even when that callback suspends.
TEST(Client, SlowChunkCallbackReceivesTheWholeBodyInOrder) {
  std::string sent;
  // The leading numbers make each stretch distinct, so a lost or swapped piece changes the result.
  // The total is 64,118 bytes, sent as sixteen chunks of 4000 and one of 118.
  for (int i = 0; i < 64; ++i) sent += std::to_string(i) + std::string(1000, 'a' + i % 26);
  TestServer server([&](const ReceivedRequest&, Connection& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (std::size_t at = 0; at < sent.size(); at += 4000)
      conn.Write(testing::Chunk(sent.substr(at, 4000)));
    conn.Write(testing::Chunk(""));
  });
  Client client;
  std::string received;
  bool in_callback = false;
  int overlaps = 0;
  auto res = StreamOnce(client, Get(server.URL("/")), nullptr,
                        [&](std::string_view chunk) -> core::Task<bool> {
                          // If a second call started while the first is paused, the flag would
                          // still be set. A plain bool is enough because all callbacks run on one
                          // loop.
                          if (in_callback) ++overlaps;
                          in_callback = true;
                          std::string copy(chunk);  // the view ends with the callback
                          // Suspending hands control back to the loop, which gives a client
                          // without back-pressure the chance to deliver the next piece too soon.
                          co_await Pause(2ms);
                          received += copy;
                          in_callback = false;
                          co_return true;
                        });
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(received, sent);
}

// Either callback can end a stream that the server leaves open, and the result is still a success.
TEST(Client, StreamCallbacksEndTheExchangeEarly) {
  TestServer server([](const ReceivedRequest&, Connection& conn) {
    conn.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    conn.Write(testing::Chunk("data: first\n\n"));
    conn.Hang();  // the rest never comes: only the caller can end this exchange
  });
  Client client;
  int chunks = 0;
  auto res =
      StreamOnce(client, Get(server.URL("/")), nullptr, [&](std::string_view) -> core::Task<bool> {
        ++chunks;
        co_return false;
      });
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(chunks, 1);

  // Declining at the head must skip the body altogether, although its first piece may already have
  // arrived together with the head.
  auto head_only = StreamOnce(
      client, Get(server.URL("/")), [](const Response&) { return false; },
      [&](std::string_view) -> core::Task<bool> {
        ADD_FAILURE() << "body read after the head callback declined it";
        co_return true;
      });
  ASSERT_TRUE(head_only.ok()) << head_only.error().Message();
  EXPECT_EQ(head_only->status, 200);
}

// The outer exchange is still suspended in its callback while the inner one runs from start to
// end. A client that held a lock or allowed one exchange at a time would block itself here.
TEST(Client, CallbackMayUseTheSameClient) {
  TestServer server(
      [](const ReceivedRequest& req, Connection& conn) { conn.Write(Reply(200, req.target)); });
  Client client;
  std::string inner;
  auto res = StreamOnce(client, Get(server.URL("/outer")), nullptr,
                        [&](std::string_view) -> core::Task<bool> {
                          auto r = co_await client.Do(TestContext(), Get(server.URL("/inner")));
                          inner = r.ok() ? r->body : r.error().Message();
                          co_return true;
                        });
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(inner, "/inner");
}

// The task must own or share whatever it needs, since the client object is gone before the task is
// run.
TEST(Client, TaskOutlivesItsClient) {
  TestServer server([](const ReceivedRequest&, Connection& conn) { conn.Write(Reply(200, "ok")); });
  // The lambda is called on the spot, and its local client is destroyed when it returns the task.
  core::Task<core::Result<Response>> task = [&] {
    Client client;
    return client.Do(TestContext(), Get(server.URL("/")));
  }();
  auto res = core::RunSync(std::move(task));
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->body, "ok");
}

// By default a 302 is handed back with its body and Location; with following enabled the caller
// sees only the final answer.
TEST(Client, RedirectsAreReturnedUnlessFollowingIsAsked) {
  TestServer server([](const ReceivedRequest& req, Connection& conn) {
    conn.Write(req.target == "/old" ? Reply(302, "moved", {{"Location", "/new"}})
                                    : Reply(200, "new"));
  });
  // This call has a loop of its own, so it accounts for one of the two connections counted at the
  // end.
  auto direct = DoOnce(Client(), Get(server.URL("/old")));
  ASSERT_TRUE(direct.ok()) << direct.error().Message();
  EXPECT_EQ(direct->status, 302);
  EXPECT_EQ(direct->body, "moved");
  EXPECT_EQ(direct->headers.Get("Location"), "/new");

  int heads = 0;
  auto followed = StreamOnce(
      Client(Options{.follow_redirects = true}), Get(server.URL("/old")),
      [&](const Response& head) {
        // The callback must not run for the 302 in between, only for the 200 that ends the chain.
        ++heads;
        EXPECT_EQ(head.status, 200);
        return true;
      },
      nullptr);
  ASSERT_TRUE(followed.ok()) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(heads, 1);
  // The redirect's body was read to its end, so one connection served both requests.
  EXPECT_EQ(server.connections(), 2);
}

// Checks what a followed redirect keeps and drops: method, body, content type and credentials.
TEST(Client, FollowsRedirectsWhenAsked) {
  TestServer other([](const ReceivedRequest& req, Connection& conn) {
    conn.Write(Reply(200, "other:" + req.method + ":" + req.body));
  });
  TestServer server([&](const ReceivedRequest& req, Connection& conn) {
    // For "/to/302//done" the status is "302" and the location is "/done", since one slash after
    // the status is a separator.
    if (req.target.starts_with("/to/")) {
      // "/to/<status>/<location>"
      std::string rest = req.target.substr(4);
      std::string status = rest.substr(0, 3);
      std::string location = rest.substr(4);
      // "other/x" becomes the URL of "/x" on the second server. Both servers share a host and
      // differ only in port, which is already enough to make another origin.
      if (location.starts_with("other")) location = other.URL(location.substr(5));
      conn.Write(Reply(std::stoi(status), "", {{"Location", location}}));
      return;
    }
    // "/loop" redirects to itself without end, so only the redirect limit can stop it.
    conn.Write(req.target == "/loop" ? Reply(302, "", {{"Location", "/loop"}})
                                     : Reply(200, req.method + ":" + req.body));
  });
  struct Case {
    const char* name;
    Request request;
    std::string want_body;  // "" when an error is expected
    // False where the redirect leaves the origin, as credentials must not follow it there.
    bool want_authorization = true;
  };
  auto post = [&](std::string path) {
    Request r{.method = "POST", .url = server.URL(path), .body = "payload"};
    r.headers.Add("Content-Type", "text/plain");
    r.headers.Add("Authorization", "Bearer t");
    return r;
  };
  Request get_with_credentials = Get(server.URL("/to/301/other/y"));
  get_with_credentials.headers.Add("Authorization", "Bearer t");
  // After a POST, 301, 302 and 303 continue as a GET without a body, while 307 and 308 repeat
  // method and body unchanged, even towards another origin.
  const std::vector<Case> cases = {
      {"302 after POST becomes GET", post("/to/302//done"), "GET:"},
      {"301 after POST becomes GET", post("/to/301//done"), "GET:"},
      {"303 becomes GET", post("/to/303//done"), "GET:"},
      {"307 keeps method and body", post("/to/307//done"), "POST:payload"},
      {"308 keeps method and body", post("/to/308//done"), "POST:payload"},
      {"relative location", Get(server.URL("/to/302/../../done")), "GET:"},
      {"to another origin", post("/to/307/other/x"), "other:POST:payload", false},
      {"credentials stay on their origin", get_with_credentials, "other:GET:", false},
      {"unsupported scheme", Get(server.URL("/to/302/ftp:%2F%2Fexample.com/")), ""},
      {"too many", Get(server.URL("/loop")), ""},
  };
  Client client(Options{.follow_redirects = true, .max_redirects = 3});
  for (const Case& c : cases) {
    auto res = DoOnce(client, c.request);
    if (c.want_body.empty()) {
      EXPECT_FALSE(res.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->status, 200) << c.name;
    EXPECT_EQ(res->body, c.want_body) << c.name;
    // Looks at the server that answered last, because the headers of the final request are the
    // ones that matter.
    const ReceivedRequest last =
        c.want_body.starts_with("other:") ? other.requests().back() : server.requests().back();
    // Cases that sent no Authorization in the first place expect none at the end either.
    EXPECT_EQ(last.headers.Has("Authorization"),
              c.want_authorization && c.request.headers.Has("Authorization"))
        << c.name;
    // Once the body is dropped, the Content-Type that described it has to go too.
    if (last.method == "GET") {
      EXPECT_FALSE(last.headers.Has("Content-Type")) << c.name;
    }
  }
}

// Shares one set of test certificates among the TLS tests. It is created before the first of them
// and deleted after the last, so Identity and the file paths are usable only in between.
class ClientTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testing::TestPKI(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static testing::TLSIdentity Identity() { return {pki_->cert_file(), pki_->key_file()}; }

  static testing::TestPKI* pki_;
};
testing::TestPKI* ClientTLS::pki_ = nullptr;

// A connection is accepted only if both checks pass: the authority is trusted and the certificate
// carries the requested host name.
TEST_F(ClientTLS, VerifiesTheCertificateAndTheHostName) {
  TestServer server(
      [](const ReceivedRequest& req, Connection& conn) { conn.Write(Reply(200, req.target)); },
      Identity());
  struct Case {
    const char* name;
    std::string ca_file;
    std::string host;
    bool want_ok;
  };
  const std::vector<Case> cases = {
      {"trusted authority, matching name", pki_->ca_file(), "localhost", true},
      {"name the certificate does not carry", pki_->ca_file(), "127.0.0.1", false},
      {"authority not trusted", "", "localhost", false},
  };
  for (const Case& c : cases) {
    Client client(Options{.ca_file = c.ca_file});
    auto res = DoOnce(client, Get(server.URL("/secure", c.host)));
    EXPECT_EQ(res.ok(), c.want_ok)
        << c.name << ": " << (res.ok() ? "succeeded" : res.error().Message());
    if (res.ok()) {
      EXPECT_EQ(res->body, "/secure");
    }
  }
}

// Three requests on one loop need one connection, so a connection that passed verification is
// pooled like a plain one.
TEST_F(ClientTLS, ReusesVerifiedConnections) {
  TestServer server(
      [](const ReceivedRequest& req, Connection& conn) { conn.Write(Reply(200, req.target)); },
      Identity());
  Client client(Options{.ca_file = pki_->ca_file()});
  core::RunSync([&]() -> core::Task<void> {
    for (int i = 0; i < 3; ++i) {
      auto res =
          co_await client.Do(TestContext(), Get(server.URL("/" + std::to_string(i), "localhost")));
      EXPECT_TRUE(res.ok()) << res.error().Message();
    }
  });
  EXPECT_EQ(server.connections(), 1);
}

// The error must name the missing file, which distinguishes it from a failure to connect.
TEST_F(ClientTLS, MissingAuthorityFileIsAnError) {
  Client client(Options{.ca_file = "/nonexistent/ca.pem"});
  auto res = DoOnce(client, Get("https://localhost:1/"));
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("/nonexistent/ca.pem"), std::string::npos)
      << res.error().Message();
}

using CapturingSink = core::testing::CaptureSink;

// Plants a distinct secret in each part of an exchange and searches the log lines and error
// messages for all of them.
TEST(Client, NeverLogsSecrets) {
  TestServer server([](const ReceivedRequest& req, Connection& conn) {
    // Leaves the second request to the 100ms limit, so that an error message is produced and
    // searched as well.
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
    auto res = DoOnce(client, request);
    if (!res.ok()) errors.push_back(res.error().Message());
  }
  // Only the "slow" request fails; the "ok" one contributes nothing but its log line.
  ASSERT_EQ(errors.size(), 1u);
  // The credentials did reach the server.
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests()[0].headers.Get("Authorization"), "Bearer header-secret");

  auto lines = sink->Lines();
  // One line for each exchange, whether it succeeded or timed out.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("url=" + base + "ok"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("status=200"), std::string::npos) << lines[0];
  // Errors join the log lines so that one search covers both.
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
  // In "a@b@host" the user information reaches up to the last "@" before the path, while an "@"
  // inside the path is kept. Text that is not a URL is still cut at the "?", so its query does not
  // get through either.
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
