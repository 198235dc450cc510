#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "core/wait_until.h"
#include "http/test_client.h"

namespace kestro::http {
namespace {

using namespace std::chrono_literals;
using core::Task;
using testing::Client;
namespace asio = boost::asio;

constexpr auto kWait = 20s;  // upper bound for waits that normally end at once

void Text(Response& res, std::string text) { res.SetText(200, text); }

// A handler from code that never waits.
Handler Sync(std::function<void(Request&, Response&)> fn) {
  // The returned lambda owns `fn`. A coroutine lambda reaches its captures through the closure and
  // does not copy them into its frame, so the closure has to outlive each run of the handler.
  return [fn = std::move(fn)](Request& q, Response& s) -> Task<void> {
    fn(q, s);
    // Makes the lambda a coroutine although it has nothing to wait for; without it the body would
    // have to build and return a Task itself.
    co_return;
  };
}

Handler Say(std::string text) {
  return Sync([text](Request&, Response& s) { Text(s, text); });
}

// Waits `d` on the handler's loop, holding no thread.
Task<void> Pause(core::Duration d) {
  // The timer is bound to the executor of the coroutine that awaits it, so the handler resumes on
  // the loop it was running on.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // With plain use_awaitable a cancelled wait throws instead of returning. A handler cut off here
  // unwinds at this point and the code after its Pause does not run; several tests below depend on
  // that.
  co_await timer.async_wait(asio::use_awaitable);
}

// Handlers wait at the gate, on their loops, until the test opens it.
class Gate {
 public:
  Task<void> Wait() {
    // A timer that does not expire in practice serves as a one-shot event: cancelling it is the
    // wake-up. It is shared because the cancel posted by Open may run after the waiting handler's
    // frame is gone.
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock that Open takes, so a handler either sees the open gate or is
      // in timers_ when Open walks the list. One that passes here is not counted as arrived.
      if (open_) co_return;
      timers_.push_back(timer);
      ++arrived_;
      cv_.notify_all();
    }
    boost::system::error_code ec;
    // The wake-up arrives as a cancellation error. Redirecting it into `ec` keeps it from being
    // thrown, so the handler simply goes on.
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    // The cancel is posted to the timer's own loop because a timer must not be used from two
    // threads at once. A loop has one thread, so the cancel runs there only after the handler has
    // suspended; it cannot fall between the registration and async_wait and get lost.
    for (auto& t : timers_) asio::post(t->get_executor(), [t] { t->cancel(); });
    timers_.clear();
  }

  // True once `n` handlers arrived.
  bool Arrived(int n) {
    std::unique_lock lock(mu_);
    // Gives up after kWait and returns false, so a missing handler fails the test instead of
    // hanging it. The count is cumulative: handlers that have left the gate still count.
    return cv_.wait_for(lock, kWait, [&] { return arrived_ >= n; });
  }

 private:
  // Guards the fields below, which are touched by the server's loops and by the test's thread.
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;
};

// Waits until `done` holds or kWait passes: for effects that only show from outside.
template <typename F>
bool Eventually(F done) {
  return core::testing::WaitUntil(std::move(done), kWait);
}

// parse throws on text that is not JSON, so a malformed body fails the test through the exception.
boost::json::value Json(const std::string& body) { return boost::json::parse(body); }

// Builds the whole error body for comparison: a missing or additional member makes the values
// unequal, while the order of members does not matter.
boost::json::value Envelope(std::string_view name, std::string_view message) {
  return boost::json::object{{"name", name}, {"message", message}};
}

// A server on 127.0.0.1, port 0, two loops, run on a background thread.
class ServerTest : public ::testing::Test {
 protected:
  // Routes are set up before Listen and Run, as the server requires. Listening here rather than
  // inside Run makes the port known when Start returns, and a client may connect even before the
  // background thread has reached Run. A failed assertion leaves only Start, with run_ still
  // invalid.
  void Start(const std::function<void(Router&)>& setup, ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    // A test may ask for its own number of loops; 0 would otherwise mean one per core and make
    // runs differ between machines.
    if (options.io_threads == 0) options.io_threads = 2;
    server_ = std::make_unique<Server>(std::move(options));
    setup(server_->GetRouter());
    auto st = server_->Listen();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
  }

  // Shutdown comes before run_.get(), because Run does not return until then, and the server is
  // destroyed last, because the background task still uses it. Tests that shut down by themselves
  // also end up here, which works since Shutdown may be repeated.
  void TearDown() override {
    if (!server_) return;
    (void)server_->Shutdown(core::Context::Background().WithTimeout(5s));
    // Invalid when Start failed early or when the test has already taken Run's result with get().
    if (run_.valid()) {
      auto st = run_.get();
      EXPECT_TRUE(st.ok()) << st.error().Message();
    }
    server_.reset();
  }

  std::uint16_t port() const { return server_->Port(); }

  std::unique_ptr<Server> server_;
  // Declared after server_ and so destroyed before it: the destructor of a future from std::async
  // waits for its task, and that task is inside server_->Run().
  std::future<core::Status> run_;
};

TEST_F(ServerTest, RoutingTableOverOneKeepAliveConnection) {
  Start([](Router& r) {
    r.Use([](Request&, Response& res, Next next) -> Task<void> {
      // The header is added on the way back, after the rest of the chain has answered. The loop
      // below expects it on the 401 and 404 answers too, so this middleware also wraps requests
      // that match no route.
      co_await next();
      res.headers.Set("X-Global", "yes");
    });
    r.Get("/", Say("root"));
    r.Get("/v1/tools/:name",
          Sync([](Request& q, Response& s) { Text(s, "tool:" + std::string(q.Param("name"))); }));
    r.Get("/v1/workers/:id", [](Request& q, Response& s) -> Task<void> {
      co_await Pause(1ms);  // answers after a wait
      Text(s, "worker:" + std::string(q.Param("id")));
    });
    // Has the same path shape as the GET route above, but with a literal last segment and another
    // method. GET /v1/workers/test must still reach that route, with id "test", and only POST ends
    // here.
    r.Post("/v1/workers/test", Say("test-worker"));
    // The wildcard's value keeps its leading slash: /files/a/b.js gives "/a/b.js" and /files/
    // gives "/".
    r.Get("/files/*path",
          Sync([](Request& q, Response& s) { Text(s, "files:" + std::string(q.Param("path"))); }));
    // Shows query decoding: for q=a%20b&x=1+2 both the %20 and the plus sign come out as spaces,
    // giving "q=a b|x=1 2|/echo".
    r.Get("/echo", Sync([](Request& q, Response& s) {
            Text(s, "q=" + std::string(q.Query("q")) + "|x=" + std::string(q.Query("x")) + "|" +
                        q.route);
          }));
    auto admin = r.Group("/admin");
    admin.Get("/ping", Say("pong"));
    // Added after the route: still applies.
    admin.Use([](Request& q, Response& s, Next next) -> Task<void> {
      // Looked up in lower case while the client sends "X-Key", so the lookup must ignore case.
      if (q.Header("x-key").empty()) {
        // Returning without calling next() ends the chain here, so the /ping handler does not run.
        s.SetError(401, "invalid_authorization", "no key");
        co_return;
      }
      co_await next();
    });
  });

  struct Case {
    std::string method, target, headers;
    int status;
    std::string body;  // exact text, or "" to compare with the not-found envelope
  };
  // An escaped slash is decoded only after the path is split: /v1/tools/a%2Fb is one segment with
  // the value "a/b", whereas /v1/tools/a/b has two and matches nothing. An empty segment does not
  // match :name either. A known path with the wrong method, such as DELETE /v1/tools/x, gets the
  // same 404 as an unknown path.
  const std::vector<Case> cases = {
      {"GET", "/", "", 200, "root"},
      {"GET", "/v1/tools/Github.Star", "", 200, "tool:Github.Star"},
      {"GET", "/v1/tools/a%2Fb", "", 200, "tool:a/b"},
      {"GET", "/v1/workers/test", "", 200, "worker:test"},
      {"POST", "/v1/workers/test", "", 200, "test-worker"},
      {"GET", "/files/a/b.js", "", 200, "files:/a/b.js"},
      {"GET", "/files/", "", 200, "files:/"},
      {"GET", "/echo?q=a%20b&x=1+2", "", 200, "q=a b|x=1 2|/echo"},
      {"GET", "/admin/ping", "", 401, R"({"name":"invalid_authorization","message":"no key"})"},
      {"GET", "/admin/ping", "X-Key: k\r\n", 200, "pong"},
      {"GET", "/v1/tools", "", 404, ""},
      {"GET", "/v1/tools/a/b", "", 404, ""},
      {"GET", "/v1/tools/", "", 404, ""},
      {"DELETE", "/v1/tools/x", "", 404, ""},
      {"PATCH", "/nope", "", 404, ""},
  };
  // One connection carries all the cases, so the 401 and 404 answers must leave it usable and
  // correctly framed for the next request.
  Client c(port());
  ASSERT_TRUE(c.connected());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = c.Request(tc.method, tc.target, "", tc.headers);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Header("X-Global"), "yes");
    // HTTP/1.1 connections persist by default, so an answer that keeps the connection open carries
    // no Connection header.
    EXPECT_FALSE(r->headers.Has("Connection"));
    if (tc.body.empty()) {
      EXPECT_EQ(Json(r->body), Envelope("route_not_found",
                                        "requested route is not found or method is not allowed"));
      EXPECT_NE(r->Header("Content-Type").find("application/json"), std::string_view::npos);
    } else {
      EXPECT_EQ(r->body, tc.body);
    }
  }
}

TEST_F(ServerTest, HeaderValuesFromInputCannotAddHeadersOrSplitTheAnswer) {
  Start([](Router& r) {
    r.Get("/echo", Sync([](Request& q, Response& s) {
            s.headers.Set("X-Echo", q.Query("v"));
            // A space is not allowed in a field name. The whole field is expected to be dropped,
            // not repaired.
            s.headers.Set("Bad Name", "x");
            s.headers.Set("Content-Length", "999");  // framing is the server's business
            Text(s, "ok");
          }));
  });
  Client c(port());
  auto r = c.Request("GET", "/echo?v=a%0D%0AInjected:%20yes%0D%0A%0D%0Ab");
  ASSERT_TRUE(r.has_value());
  // The decoded query holds CR LF after "a" and CR LF CR LF before "b". Each of these characters
  // becomes one space, hence two spaces in the first gap and four in the second.
  EXPECT_EQ(r->Header("X-Echo"), "a  Injected: yes    b");
  EXPECT_FALSE(r->headers.Has("Injected"));
  EXPECT_FALSE(r->headers.Has("Bad Name"));
  EXPECT_EQ(r->Header("Content-Length"), "2");
  EXPECT_EQ(r->body, "ok");
  r = c.Request("GET", "/echo?v=1");  // the connection is still in step
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Header("X-Echo"), "1");
}

TEST_F(ServerTest, PipelinedRequestsAnsweredInOrderAndCloseHonoured) {
  Start([](Router& r) {
    r.Get("/a", [](Request&, Response& s) -> Task<void> {
      // Holds back the first answer while the next request, which needs no wait, is already at the
      // server. If requests were answered as they became ready, "b" would come first.
      co_await Pause(20ms);
      Text(s, "a");
    });
    r.Get("/b", Say("b"));
    r.Post("/c", Sync([](Request& q, Response& s) { Text(s, "c:" + q.body); }));
  });
  Client c(port());
  // The requests go out in one write, so the server has to find the boundaries itself:
  // Content-Length 3 covers exactly "xyz", and the last GET starts at the byte after it.
  ASSERT_TRUE(
      c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"
             "POST /c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
             "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  for (std::string want : {"a", "b", "c:xyz", "b"}) {
    auto r = c.Read();
    ASSERT_TRUE(r.has_value()) << want;
    EXPECT_EQ(r->body, want);
  }
  // Only the last request asks for close, so the connection must survive the first three answers
  // and end after the fourth.
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTest, BodyLimitIsEnforcedWhileReading) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.max_request_body_size = 1024;
  Start(
      [&](Router& r) {
        r.Post("/upload", Sync([&](Request& q, Response& s) {
                 ++calls;
                 Text(s, std::to_string(q.body.size()));
               }));
      },
      o);
  const auto too_large = Envelope("request_entity_too_large", "request body is too large");
  {
    // A declared length over the limit is answered from the header alone; no body is sent.
    Client c(port());
    ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(Json(r->body), too_large);
    // The body was refused unread. On a connection kept open, its bytes would be taken for the
    // next request.
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    // A chunked body stops being read once it grows past the limit.
    Client c(port());
    // 700 bytes is 2bc in hexadecimal, the chunk size sent below. One chunk fits in the limit of
    // 1024; the second brings the body to 1400, so the limit is crossed only part way through.
    std::string chunk(700, 'a');
    ASSERT_TRUE(
        c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "2bc\r\n" +
               chunk + "\r\n2bc\r\n" + chunk + "\r\n0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(Json(r->body), too_large);
    EXPECT_TRUE(c.WaitClosed());
  }
  // Neither refused upload reached the handler: it runs only once a complete body has been read.
  EXPECT_EQ(calls.load(), 0);
  {
    Client c(port());
    // The limit is inclusive: a body of exactly 1024 bytes passes.
    auto r = c.Request("POST", "/upload", std::string(1024, 'b'));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "1024");
    // A client that asks first gets "100 Continue" before it sends the body.
    ASSERT_TRUE(
        c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
               "Content-Length: 5\r\n\r\n"));
    // Only a head is read, because a 100 answer has no body; the final answer to the same request
    // follows once "hello" has been sent.
    auto interim = c.ReadHead();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.Send("hello"));
    r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "5");
  }
}

TEST_F(ServerTest, MalformedRequestsGetAnErrorEnvelopeAndTheConnectionCloses) {
  ServerOptions o;
  // Counts the request line and the fields together. The last two cases exceed it in different
  // ways: one by a single field of 8000 bytes, the other by the sum of many short ones.
  o.max_header_size = 4096;
  Start([](Router& r) { r.Get("/ok", Say("ok")); }, o);
  struct Case {
    std::string name, raw;
    int status;
    std::string error_name;
  };
  // Several cases POST to /ok, which has only a GET route. Their 400 instead of 404 shows that a
  // malformed request is refused before routing. A request with both Content-Length and chunked
  // makes two claims about where its body ends, and is refused instead of one being picked.
  const std::vector<Case> cases = {
      {"garbage", "GARBAGE\r\n\r\n", 400, "malformed_request"},
      {"bad version", "GET /ok HTTP/x.y\r\n\r\n", 400, "malformed_request"},
      {"header without colon", "GET /ok HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400,
       "malformed_request"},
      {"bad escape in path", "GET /o%zzk HTTP/1.1\r\nHost: x\r\n\r\n", 400, "malformed_request"},
      {"bad content length", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400,
       "malformed_request"},
      {"length and chunked",
       "POST /ok HTTP/1.1\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "malformed_request"},
      {"bad chunk size", "POST /ok HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
       "malformed_request"},
      {"relative target", "GET ok HTTP/1.1\r\nHost: x\r\n\r\n", 400, "malformed_request"},
      {"header fields too large",
       "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431,
       "request_header_fields_too_large"},
      {"many small header fields",
       [] {
         // Each field takes 9 to 11 bytes: 10 of 9, 90 of 10 and 400 of 11 make 5390 bytes, past
         // the limit of 4096.
         std::string raw = "GET /ok HTTP/1.1\r\n";
         for (int i = 0; i < 500; ++i) raw += "X-F" + std::to_string(i) + ": v\r\n";
         return raw + "\r\n";
       }(),
       431, "request_header_fields_too_large"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case needs a new connection, since the server closes it after the error.
    Client c(port());
    ASSERT_TRUE(c.Send(tc.raw));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(Json(r->body).as_object().at("name").as_string(), tc.error_name);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  // After all the malformed input a new client is still served.
  Client c(port());
  auto r = c.Request("GET", "/ok");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, TransferEncodingOtherThanPlainChunkedIsRefused) {
  std::atomic<int> calls{0};
  Start([&](Router& r) {
    r.Post("/echo", Sync([&](Request& q, Response& s) {
             ++calls;
             Text(s, "got:" + q.body);
           }));
  });
  struct Case {
    std::string name, fields;
    bool served;
  };
  // Served only when there is one Transfer-Encoding field and its whole value is "chunked", in
  // either case of letters. A list, a repeated field or another coding is refused, even where
  // chunked is the last one named.
  const std::vector<Case> cases = {
      {"gzip", "Transfer-Encoding: gzip\r\n", false},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", false},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", false},
      {"identity", "Transfer-Encoding: identity\r\n", false},
      {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", false},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", false},
      {"chunked", "Transfer-Encoding: chunked\r\n", true},
      {"CHUNKED", "Transfer-Encoding: CHUNKED\r\n", true},
  };
  int want_calls = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    // The body is the same well-formed chunked "hello" in each case, so the outcome depends on the
    // header fields alone.
    ASSERT_TRUE(
        c.Send("POST /echo HTTP/1.1\r\nHost: x\r\n" + tc.fields + "\r\n5\r\nhello\r\n0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    if (tc.served) {
      ++want_calls;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, "got:hello");
    } else {
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(Json(r->body), Envelope("malformed_request", "unsupported Transfer-Encoding"));
      EXPECT_TRUE(c.WaitClosed());
    }
  }
  // Equal counts show that the refused requests did not reach the handler.
  EXPECT_EQ(calls.load(), want_calls);
}

TEST_F(ServerTest, HandlerExceptionGives500AndServingContinues) {
  Start([](Router& r) {
    r.Get("/throw", [](Request&, Response&) -> Task<void> {
      throw std::runtime_error("boom");
      // Not reached, but its presence makes the lambda a coroutine, so the exception is thrown
      // while the task runs and not while the handler is being called.
      co_return;
    });
    r.Get("/throw-after-wait", [](Request&, Response&) -> Task<void> {
      co_await Pause(1ms);
      throw std::runtime_error("bang");
    });
    r.Get("/throw-odd", [](Request&, Response&) -> Task<void> {
      // Not derived from std::exception, so there is no what() to report and the answer carries
      // the fixed text "unknown exception".
      throw 42;
      co_return;
    });
    r.Get("/ok", Say("ok"));
  });
  Client c(port());
  // One connection serves the whole loop: a 500 does not close it, and the /ok after each failure
  // is answered on it.
  for (auto [target, message] :
       {std::pair{"/throw", "boom"}, std::pair{"/throw-after-wait", "bang"},
        std::pair{"/throw-odd", "unknown exception"}}) {
    auto r = c.Request("GET", target);
    ASSERT_TRUE(r.has_value()) << target;
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(Json(r->body), Envelope("unknown_error", message));
    r = c.Request("GET", "/ok");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
}

// Runs `fn` when the handler's frame goes, however it ends.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() { fn(); }
};

TEST_F(ServerTest, HandlerPastItsDeadlineGets504AndItsContextEnds) {
  std::promise<core::Status> timer_ctx;
  std::promise<core::Status> sleep_result;
  ServerOptions o;
  o.handler_timeout = 200ms;
  // Shorter than the server's 200 ms, so the routes that name it end after 50 ms and only /default
  // runs into the server's own limit.
  const RouteOptions short_deadline{50ms};
  Start(
      [&](Router& r) {
        // Only Asio's per-operation cancellation ends this wait.
        r.Get(
            "/timer",
            [&](Request& q, Response& s) -> Task<void> {
              // The cancelled Pause throws, so nothing after it runs. A destructor is the one
              // place that can still report the context's state as the frame unwinds.
              OnExit report{[&] { timer_ctx.set_value(q.ctx.Err()); }};
              co_await Pause(1h);
              Text(s, "too late");
            },
            short_deadline);
        // A success answer after the deadline does not count.
        r.Get(
            "/sleep",
            [&](Request& q, Response& s) -> Task<void> {
              // Unlike Pause, SleepFor watches the context and hands its end back as a status. The
              // handler therefore resumes and sets a 200, which must still reach the client as
              // 504.
              sleep_result.set_value(co_await core::SleepFor(q.ctx, 1h));
              Text(s, "slept");
            },
            short_deadline);
        // An error answer of the handler's own is kept.
        r.Get(
            "/own-error",
            [](Request& q, Response& s) -> Task<void> {
              auto st = co_await core::SleepFor(q.ctx, 1h);
              s.SetError(503, "upstream_timeout", st.error().Message());
            },
            short_deadline);
        // The server's handler_timeout applies where the route names none.
        r.Get("/default", [](Request&, Response& s) -> Task<void> {
          co_await Pause(1h);
          Text(s, "too late");
        });
        r.Get("/ok", [](Request&, Response& s) -> Task<void> {
          // Makes this route sensitive to a cancellation left over from the previous request on
          // the connection: the wait would throw and the answer would not be 200.
          co_await Pause(1ms);
          Text(s, "ok");
        });
      },
      o);
  for (std::string target : {"/timer", "/sleep", "/default"}) {
    SCOPED_TRACE(target);
    // Each target gets its own connection because the 504 closes it.
    Client c(port());
    auto r = c.Request("GET", target);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 504);
    EXPECT_EQ(Json(r->body), Envelope("request_timeout", "the request did not finish in time"));
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  // The contexts ended, and a handler resuming from its cancelled wait reads the deadline.
  auto timer_status = timer_ctx.get_future().get();
  ASSERT_FALSE(timer_status.ok());
  auto slept = sleep_result.get_future().get();
  ASSERT_FALSE(slept.ok());
  EXPECT_TRUE(core::Is(slept.error(), core::kErrDeadlineExceeded)) << slept.error().Message();

  Client c(port());
  auto r = c.Request("GET", "/own-error");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(Json(r->body), Envelope("upstream_timeout", core::kErrDeadlineExceeded.text));
  r = c.Request("GET", "/ok");  // the connection stays usable
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, ClientLeavingCancelsItsRequest) {
  std::promise<void> started;
  std::promise<core::Status> seen;
  std::atomic<int> pipelined_calls{0};
  Start([&](Router& r) {
    r.Get("/wait", [&](Request& q, Response& s) -> Task<void> {
      // A promise can be set only once, so this route may be requested a single time in the test;
      // a second call would throw here.
      started.set_value();
      seen.set_value(co_await core::WaitDone(q.ctx));
      Text(s, "never written");
    });
    // A pipelined request behind a waiting one is no departure.
    r.Get("/pipelined", [&](Request& q, Response& s) -> Task<void> {
      // Keeps the first request running while the second one is already waiting at the server.
      // Bytes arriving during a handler must not be mistaken for the client closing.
      co_await Pause(50ms);
      ++pipelined_calls;
      Text(s, q.ctx.Done() ? "cancelled" : "fine");
    });
  });
  {
    Client c(port());
    ASSERT_TRUE(c.SendRequest("GET", "/pipelined"));
    ASSERT_TRUE(c.SendRequest("GET", "/pipelined"));
    for (int i = 0; i < 2; ++i) {
      auto r = c.Read();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->body, "fine");
    }
  }
  Client c(port());
  ASSERT_TRUE(c.SendRequest("GET", "/wait"));
  // The client leaves only after the handler has started; otherwise the connection could go before
  // the request was ever handled.
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  c.Close();
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  auto st = future.get();
  ASSERT_FALSE(st.ok());
  // Cancelled, not past its deadline: the default handler timeout is 60 s, while the test waits at
  // most 20 s for this result.
  EXPECT_TRUE(core::Is(st.error(), core::kErrCanceled)) << st.error().Message();
  EXPECT_TRUE(Eventually([&] { return server_->OpenConnections() == 0; }));
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.max_connections = 2;
  Start(
      [&](Router& r) {
        r.Get("/ok", Sync([&](Request&, Response& s) {
                ++calls;
                Text(s, "ok");
              }));
      },
      o);
  // Held by pointer so that it can be destroyed in mid-test, which frees one of the two slots.
  auto first = std::make_unique<Client>(port());
  Client second(port());
  // An answer from each client proves that the server has accepted it. A mere connect could be
  // completed by the kernel before the server counts it.
  for (Client* c : {first.get(), &second}) {
    auto r = c->Request("GET", "/ok");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(server_->OpenConnections(), 2u);
  {
    Client third(port());
    ASSERT_TRUE(third.connected());  // the kernel completes the handshake; the server closes
    (void)third.SendRequest("GET", "/ok");
    auto r = third.Read();
    // Both outcomes are allowed: the connection may simply end, or the short 503 may get through
    // first. The result of sending is ignored for the same reason, as the server may already have
    // closed.
    if (r.has_value()) {
      EXPECT_EQ(r->status, 503);  // at most the short refusal, never an answer
      EXPECT_TRUE(third.WaitClosed());
    }
  }
  EXPECT_EQ(calls.load(), 2);
  first.reset();
  // The server learns of the departure only when its loop notices it. Connecting the fourth client
  // before that could still hit the cap.
  ASSERT_TRUE(Eventually([&] { return server_->OpenConnections() == 1; }));
  Client fourth(port());
  auto r = fourth.Request("GET", "/ok");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(ServerTest, StreamDeliversChunksInOrderThenKeepsTheConnection) {
  std::promise<Response> finished;
  std::atomic<bool> second_stream_refused{false};
  Start([&](Router& r) {
    r.Get("/events", [&](Request&, Response& s) -> Task<void> {
      // Hands the response, as it stands at the end of the stream, to the test's thread, which
      // checks its status and headers there.
      s.OnFinish([&](const Response& final_response) { finished.set_value(final_response); });
      s.headers.Set("Content-Type", "text/event-stream");
      auto w = s.Stream();
      if (!w.ok()) throw std::runtime_error(w.error().Message());
      auto again = s.Stream();
      // An answer can have one stream only; asking again is an error and leaves the first writer
      // working.
      second_stream_refused = !again.ok() && core::Is(again.error(), kErrAlreadyAnswered);
      for (int i = 0; i < 5; ++i) {
        // Odd events come after a suspension and even ones directly, so the order is checked for
        // both kinds of write.
        if (i % 2 == 1) co_await Pause(1ms);
        std::string event = "data: " + std::to_string(i) + "\n\n";
        auto st = co_await w->Write(event);
        if (!st.ok()) co_return;
      }
      auto st = co_await w->Close();
      if (!st.ok()) throw std::runtime_error(st.error().Message());
      st = co_await w->Write("after close");
      if (st.ok() || !core::Is(st.error(), kErrStreamClosed)) throw std::runtime_error("open");
    });
    // The writer goes with the handler's frame, unclosed: the server ends the body.
    r.Get("/unclosed", [](Request&, Response& s) -> Task<void> {
      auto w = s.Stream();
      (void)co_await w->Write("one");
      (void)co_await w->Write("two");
    });
    r.Get("/ok", Say("ok"));
  });
  Client c(port());
  ASSERT_TRUE(c.SendRequest("GET", "/events"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  // Each Write arrives as a chunk of its own, with its text intact and in the order written.
  for (int i = 0; i < 5; ++i) {
    auto chunk = c.ReadChunk();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(*chunk, "data: " + std::to_string(i) + "\n\n");
  }
  auto end = c.ReadChunk();
  ASSERT_TRUE(end.has_value());
  // The zero-length chunk that ends a chunked body is read as an empty string.
  EXPECT_EQ(*end, "");
  auto hooked = finished.get_future();
  // The client may see the end of the body before the OnFinish hook has run, so the result is
  // waited for.
  ASSERT_EQ(hooked.wait_for(kWait), std::future_status::ready);
  auto final_response = hooked.get();
  EXPECT_EQ(final_response.status, 200);
  EXPECT_EQ(final_response.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_TRUE(second_stream_refused.load());

  auto r = c.Request("GET", "/unclosed");
  ASSERT_TRUE(r.has_value());
  // Read joins the chunks "one" and "two" and succeeds only on a complete body, so the server must
  // have sent the last chunk itself.
  EXPECT_EQ(r->body, "onetwo");
  r = c.Request("GET", "/ok");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ok");
}

TEST_F(ServerTest, StreamWriteSuspendsWhileASlowClientLagsBehind) {
  constexpr std::size_t kLimit = 16 * 1024;
  constexpr int kChunks = 400;
  // Twice the limit, so a single Write already goes past it and has to wait for the client. The
  // 400 chunks come to about 12.5 MiB.
  const std::string payload(32 * 1024, 'x');
  std::atomic<bool> above_limit_after_write{false};
  std::atomic<std::size_t> max_buffered{0};
  Start([&](Router& r) {
    r.Get("/firehose", [&](Request&, Response& s) -> Task<void> {
      auto w = s.Stream(kLimit);
      for (int i = 0; i < kChunks; ++i) {
        // The index in front makes a lost, repeated or reordered chunk show up as a mismatch.
        std::string chunk = std::to_string(i) + ":" + payload;
        auto st = co_await w->Write(chunk);
        if (!st.ok()) throw std::runtime_error(st.error().Message());
        // Write returns only once the unsent bytes are below the limit again.
        if (w->Buffered() >= kLimit) above_limit_after_write = true;
        // Load and store are separate steps, which is enough here because the test makes one
        // request and its handler is the only writer.
        max_buffered = std::max(max_buffered.load(), w->Buffered());
      }
      (void)co_await w->Close();
    });
  });
  // A small receive window: the client takes the stream more slowly than the server writes it.
  Client c(port(), 10, 4096);
  ASSERT_TRUE(c.SendRequest("GET", "/firehose"));
  ASSERT_TRUE(c.ReadHead().has_value());
  for (int i = 0; i < kChunks; ++i) {
    auto chunk = c.ReadChunk();
    ASSERT_TRUE(chunk.has_value()) << i;
    ASSERT_EQ(*chunk, std::to_string(i) + ":" + payload) << i;
  }
  auto end = c.ReadChunk();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, "");
  EXPECT_FALSE(above_limit_after_write.load());
  EXPECT_LT(max_buffered.load(), kLimit);
}

TEST_F(ServerTest, StreamWritesFailOnceTheClientIsGone) {
  // Sixteen times the stream limit of 4096 used below, so a Write cannot return until most of its
  // bytes have been passed on.
  const std::string chunk(64 * 1024, 'x');
  std::promise<core::Status> after_reset;
  std::promise<core::Status> after_timeout;
  ServerOptions o;
  o.write_timeout = 200ms;
  Start(
      [&](Router& r) {
        r.Get("/reset", [&](Request&, Response& s) -> Task<void> {
          auto w = s.Stream(4096);
          core::Status st;
          // A failing Write is the only way out of this loop. If a departed client went unnoticed,
          // the promise would stay unset and the test's wait would time out.
          do {
            st = co_await w->Write(chunk);
          } while (st.ok());
          after_reset.set_value(st);
        });
        r.Get("/stalled", [&](Request&, Response& s) -> Task<void> {
          auto w = s.Stream(4096);
          core::Status st;
          do {
            st = co_await w->Write(chunk);
          } while (st.ok());
          after_timeout.set_value(st);
        });
      },
      o);
  {
    Client c(port());
    ASSERT_TRUE(c.SendRequest("GET", "/reset"));
    ASSERT_TRUE(c.ReadHead().has_value());
    // Reading a chunk first makes sure that the stream is under way when the connection is reset.
    ASSERT_TRUE(c.ReadChunk().has_value());
    c.Reset();
    auto future = after_reset.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    auto st = future.get();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(core::Is(st.error(), kErrClientGone)) << st.error().Message();
  }
  {
    // The client keeps the connection open but stops reading: the write timeout ends it.
    Client c(port());
    ASSERT_TRUE(c.SendRequest("GET", "/stalled"));
    ASSERT_TRUE(c.ReadHead().has_value());
    // The client must stay open until the result is there: closing it would give the same error by
    // another route and the timeout would go untested.
    auto future = after_timeout.get_future();
    ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
    auto st = future.get();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(core::Is(st.error(), kErrClientGone)) << st.error().Message();
  }
}

TEST_F(ServerTest, BrokenStreamsAreCutShort) {
  Start([](Router& r) {
    r.Get("/abort", [](Request&, Response& s) -> Task<void> {
      auto w = s.Stream();
      (void)co_await w->Write("partial");
      w->Abort();
      // After Abort the writer reports the client as gone, although the client is still connected.
      auto st = co_await w->Write("more");
      if (st.ok() || !core::Is(st.error(), kErrClientGone)) throw std::runtime_error("written");
    });
    r.Get("/throw", [](Request&, Response& s) -> Task<void> {
      auto w = s.Stream();
      (void)co_await w->Write("partial");
      // The head with status 200 has been sent, so this cannot become a 500 any more. Cutting the
      // body short is the remaining way to tell the client.
      throw std::runtime_error("broke mid-stream");
    });
  });
  for (std::string target : {"/abort", "/throw"}) {
    SCOPED_TRACE(target);
    Client c(port());
    ASSERT_TRUE(c.SendRequest("GET", target));
    EXPECT_FALSE(c.Read().has_value());  // no last chunk: the body is truncated
    EXPECT_TRUE(c.WaitClosed());
  }
}

TEST_F(ServerTest, ManySuspendedHandlersShareTwoLoops) {
  constexpr int kClients = 200;
  Gate gate;
  Start([&](Router& r) {
    r.Get("/held/:n", [&](Request& q, Response& s) -> Task<void> {
      co_await gate.Wait();
      // Each answer names its own client, so a mix-up between the suspended requests would be
      // seen.
      Text(s, std::string(q.Param("n")));
    });
    r.Get("/prompt", Say("prompt"));
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(clients.back()->SendRequest("GET", "/held/" + std::to_string(i)));
  }
  // Passes only when 200 handlers are waiting at the same time. If a waiting handler held its
  // thread, two loops would let no more than two arrive and this would time out.
  ASSERT_TRUE(gate.Arrived(kClients));
  // Two hundred handlers wait on two loops, and other requests are still answered at once.
  Client prompt(port());
  auto r = prompt.Request("GET", "/prompt");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "prompt");
  gate.Open();
  for (int i = 0; i < kClients; ++i) {
    auto answer = clients[i]->Read();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(answer->body, std::to_string(i));
  }
}

TEST_F(ServerTest, ShutdownWaitsForRequestsInFlightButNotForIdleConnections) {
  Gate gate;
  Start([&](Router& r) {
    r.Get("/slow", [&](Request&, Response& s) -> Task<void> {
      co_await gate.Wait();
      Text(s, "slow done");
    });
    r.Get("/ok", Say("ok"));
  });
  Client idle(port());
  // A complete exchange puts this connection into its keep-alive wait, which is what the shutdown
  // treats as idle.
  ASSERT_TRUE(idle.Request("GET", "/ok").has_value());
  Client busy(port());
  ASSERT_TRUE(busy.SendRequest("GET", "/slow"));
  ASSERT_TRUE(gate.Arrived(1));

  // Shutdown blocks until the gate is opened further down, so it needs a thread of its own.
  auto shutdown = std::async(std::launch::async, [&] {
    return server_->Shutdown(core::Context::Background().WithTimeout(30s));
  });
  EXPECT_TRUE(idle.WaitClosed());            // at once, while /slow still runs
  EXPECT_FALSE(Client(port()).connected());  // the listening socket is closed first
  // A poll without waiting: Shutdown must still be pending while /slow is held at the gate.
  EXPECT_NE(shutdown.wait_for(0s), std::future_status::ready);
  gate.Open();
  auto r = busy.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "slow done");
  // The client did not ask for this; a server that is shutting down announces that no further
  // request will be served on the connection.
  EXPECT_EQ(r->Header("Connection"), "close");
  auto st = shutdown.get();
  EXPECT_TRUE(st.ok()) << st.error().Message();
  // Takes the result out of run_, so TearDown finds it invalid and does not read it again.
  EXPECT_TRUE(run_.get().ok());
}

TEST_F(ServerTest, ShutdownPastItsDeadlineCancelsAndClosesEverything) {
  std::promise<bool> ctx_stopped;
  std::promise<void> timer_unwound;
  std::atomic<int> started{0};
  Start([&](Router& r) {
    r.Get("/ctx", [&](Request& q, Response& s) -> Task<void> {
      ++started;
      (void)co_await core::WaitDone(q.ctx);
      // Checks the stop token as well as the context's end, for code that watches only the token.
      ctx_stopped.set_value(q.ctx.StopToken().stop_requested());
      Text(s, "too late");
    });
    r.Get("/timer", [&](Request&, Response& s) -> Task<void> {
      // Pause knows nothing of the context, so this handler ends only by its wait being cancelled.
      // The destructor then proves that the frame was unwound and not left suspended.
      OnExit report{[&] { timer_unwound.set_value(); }};
      ++started;
      co_await Pause(1h);
      Text(s, "too late");
    });
  });
  Client by_ctx(port());
  Client by_timer(port());
  ASSERT_TRUE(by_ctx.SendRequest("GET", "/ctx"));
  ASSERT_TRUE(by_timer.SendRequest("GET", "/timer"));
  // Both handlers must be running, or Shutdown would have nothing to cut short and would succeed.
  ASSERT_TRUE(Eventually([&] { return started.load() == 2; }));
  auto st = server_->Shutdown(core::Context::Background().WithTimeout(50ms));
  ASSERT_FALSE(st.ok());
  // The error comes from the context given to Shutdown, whose 50 ms ran out. Run below still
  // counts this as a planned end and returns success.
  EXPECT_TRUE(core::Is(st.error(), core::kErrDeadlineExceeded));
  EXPECT_TRUE(by_ctx.WaitClosed());
  EXPECT_TRUE(by_timer.WaitClosed());
  auto stopped = ctx_stopped.get_future();
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(timer_unwound.get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(run_.get().ok());
}

TEST_F(ServerTest, RootContextEndingStopsRequestsInFlight) {
  std::stop_source root;
  std::promise<void> started;
  ServerOptions o;
  // Request contexts derive from this one, so stopping `root` reaches handlers already running,
  // without Shutdown being called.
  o.root_context = core::Context::Background().WithStopToken(root.get_token());
  Start(
      [&](Router& r) {
        r.Get("/wait", [&](Request& q, Response& s) -> Task<void> {
          started.set_value();
          auto st = co_await core::WaitDone(q.ctx);
          // The connection is still open after the root context ends, so the handler can write its
          // own answer and the client receives this 503.
          s.SetError(503, "stopping", st.error().Message());
        });
      },
      o);
  Client c(port());
  ASSERT_TRUE(c.SendRequest("GET", "/wait"));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  root.request_stop();
  auto r = c.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(Json(r->body), Envelope("stopping", core::kErrCanceled.text));
}

TEST_F(ServerTest, ReadAndIdleTimeoutsCloseConnections) {
  ServerOptions o;
  o.read_timeout = 100ms;
  o.idle_timeout = 100ms;
  Start([](Router& r) { r.Get("/ok", Say("ok")); }, o);
  Client partial(port());
  // The empty line that ends the header is missing, so the request stays half read and the read
  // timeout applies. The other two clients have no request pending: one has had its answer, the
  // other has sent nothing.
  ASSERT_TRUE(partial.Send("GET /ok HTTP/1.1\r\nHost: x\r\n"));
  Client idle(port());
  ASSERT_TRUE(idle.Request("GET", "/ok").has_value());
  Client silent(port());
  EXPECT_TRUE(partial.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  EXPECT_TRUE(silent.WaitClosed());
}

TEST(ServerRestart, ShutdownFreesThePortForANewServerAtOnce) {
  // Starts at 0, so the first round gets a free port; its number is kept, and the rounds after it
  // bind the same one although connections on it have only just been closed.
  std::uint16_t port = 0;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ServerOptions o;
    o.host = "127.0.0.1";
    o.port = port;
    o.io_threads = 2;
    Server server(o);
    server.GetRouter().Get("/ok", Say("ok"));
    std::atomic<bool> slow_started{false};
    server.GetRouter().Get("/slow", [&slow_started](Request&, Response& s) -> Task<void> {
      slow_started = true;
      co_await Pause(30ms);
      Text(s, "slow");
    });
    auto listened = server.Listen();
    ASSERT_TRUE(listened.ok()) << listened.error().Message();
    port = server.Port();
    auto run = std::async(std::launch::async, [&] { return server.Run(); });
    // Connections of every kind are open when the server goes: idle after an answer, silent,
    // and one with a request in flight.
    Client idle(port);
    ASSERT_TRUE(idle.Request("GET", "/ok").has_value());
    Client silent(port);
    Client busy(port);
    ASSERT_TRUE(busy.SendRequest("GET", "/slow"));
    // In flight means its handler runs: a request still unread when the server goes is on a
    // connection that is closed like an idle one.
    ASSERT_TRUE(Eventually([&] { return server.OpenConnections() == 3 && slow_started.load(); }));
    // `server` stays in scope until the round ends, so the port has to be released by this call
    // and not by the destructor. Ten seconds leave ample room for the 30 ms request.
    auto st = server.Shutdown(core::Context::Background().WithTimeout(10s));
    EXPECT_TRUE(st.ok()) << st.error().Message();
    EXPECT_TRUE(run.get().ok());
    // Read only after the shutdown has finished: the answer was written before the connection
    // closed and is waiting in the client's socket.
    auto r = busy.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "slow");
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_TRUE(silent.WaitClosed());
    // The next server binds the same port straight away.
    Server next(o);
    auto again = next.Listen();
    ASSERT_TRUE(again.ok()) << again.error().Message();
    // This server never runs, yet it must let go of the port, which the next round needs.
    EXPECT_TRUE(next.Shutdown(core::Context::Background()).ok());
  }
}

TEST(ServerListen, PortZeroPicksAPortAndBindErrorsAreReported) {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.io_threads = 1;
  Server first(o);
  ASSERT_TRUE(first.Listen().ok());
  ASSERT_NE(first.Port(), 0);
  // The first server still listens on this port, so binding it again must fail.
  o.port = first.Port();
  Server second(o);
  auto st = second.Listen();
  ASSERT_FALSE(st.ok());
  // rfind with position 0 matches only at the start, so this tests the prefix. The cause after it
  // comes from the system and is left open.
  EXPECT_EQ(st.error().Message().rfind(
                "failed to listen on 127.0.0.1:" + std::to_string(o.port) + ": ", 0),
            0u)
      << st.error().Message();
  // Shutting down a server that never ran returns at once (twice), and Run then ends at once.
  EXPECT_TRUE(first.Shutdown(core::Context::Background()).ok());
  EXPECT_TRUE(first.Shutdown(core::Context::Background()).ok());
  // A Run that comes after Shutdown ends with success and does not start to serve.
  EXPECT_TRUE(first.Run().ok());
  // The same object failed to listen before, so a failed Listen may be tried again.
  EXPECT_TRUE(second.Listen().ok());  // the port was released
}

TEST(ServerListen, ShutdownFromAnotherThreadEndsRun) {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.io_threads = 3;
  Server server(o);
  server.GetRouter().Get("/ok", Say("ok"));
  std::promise<core::Status> ran;
  std::thread runner([&] { ran.set_value(server.Run()); });  // Run listens by itself
  // Listen happens on the runner's thread, so the port turning non-zero is the signal that clients
  // can connect.
  ASSERT_TRUE(Eventually([&] { return server.Port() != 0; }));
  {
    Client c(server.Port());
    auto r = c.Request("GET", "/ok");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "ok");
  }
  // The background context has no deadline, so this would wait for a request in flight as long as
  // it took. There is none: the only client has had its answer and is gone.
  EXPECT_TRUE(server.Shutdown(core::Context::Background()).ok());
  EXPECT_TRUE(server.Shutdown(core::Context::Background()).ok());
  runner.join();
  EXPECT_TRUE(ran.get_future().get().ok());
}

}  // namespace
}  // namespace kestro::http
