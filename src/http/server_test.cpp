#include "http/server.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/test_client.h"

namespace kestro::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;

constexpr auto kWait = 20s;  // upper bound for waits that normally end at once

// A server on 127.0.0.1, port 0, served on a background thread.
class ServerTest : public ::testing::Test {
 protected:
  void Start(const std::function<void(Server&, Router&)>& setup, ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    if (options.handler_threads == ServerOptions{}.handler_threads) options.handler_threads = 4;
    server_ = std::make_unique<Server>(std::move(options));
    setup(*server_, server_->GetRouter());
    auto st = server_->Listen();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
  }

  void TearDown() override {
    if (!server_) return;
    (void)server_->Shutdown(core::Context::Background().WithTimeout(5s));
    if (run_.valid()) {
      auto st = run_.get();
      EXPECT_TRUE(st.ok()) << st.error().Message();
    }
    server_.reset();
  }

  std::uint16_t port() const { return server_->Port(); }

  static void Text(Response& res, std::string text) { res.SetText(200, text); }

  std::unique_ptr<Server> server_;
  std::future<core::Status> run_;
};

boost::json::value Json(const std::string& body) { return boost::json::parse(body); }

boost::json::value Envelope(std::string_view name, std::string_view message) {
  return boost::json::object{{"name", name}, {"message", message}};
}

TEST_F(ServerTest, RoutingTableOverOneKeepAliveConnection) {
  Start([](Server&, Router& r) {
    r.Use([](Request&, Response& res, Next next) {
      next();
      res.headers.Set("X-Global", "yes");
    });
    r.Get("/", [](Request&, Response& res) { Text(res, "root"); }, {Execution::kInline});
    r.Get("/v1/tools/:name",
          [](Request& q, Response& s) { Text(s, "tool:" + std::string(q.Param("name"))); });
    r.Get("/v1/workers/:id",
          [](Request& q, Response& s) { Text(s, "worker:" + std::string(q.Param("id"))); });
    r.Post("/v1/workers/test", [](Request&, Response& s) { Text(s, "test-worker"); });
    r.Get("/files/*path",
          [](Request& q, Response& s) { Text(s, "files:" + std::string(q.Param("path"))); });
    r.Get("/echo", [](Request& q, Response& s) {
      Text(s, "q=" + std::string(q.Query("q")) + "|x=" + std::string(q.Query("x")) + "|" + q.route);
    });
    auto admin = r.Group("/admin");
    admin.Get("/ping", [](Request&, Response& s) { Text(s, "pong"); });
    admin.Use([](Request& q, Response& s, Next next) {  // added after the route: still applies
      if (q.Header("x-key").empty()) return s.SetError(401, "invalid_authorization", "no key");
      next();
    });
  });

  struct Case {
    std::string method, target, headers;
    int status;
    std::string body;  // exact text, or "" to compare with the not-found envelope
  };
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
  Client c(port());
  ASSERT_TRUE(c.connected());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = c.Request(tc.method, tc.target, "", tc.headers);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, tc.status);
    EXPECT_EQ(r->Header("X-Global"), "yes");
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
  Start([](Server&, Router& r) {
    r.Get("/echo", [](Request& q, Response& s) {
      s.headers.Set("X-Echo", q.Query("v"));
      s.headers.Set("Bad Name", "x");
      s.headers.Set("Content-Length", "999");  // framing is the server's business
      Text(s, "ok");
    });
  });
  Client c(port());
  auto r = c.Request("GET", "/echo?v=a%0D%0AInjected:%20yes%0D%0A%0D%0Ab");
  ASSERT_TRUE(r.has_value());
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
  Start([](Server&, Router& r) {
    r.Get("/a", [](Request&, Response& s) {
      std::this_thread::sleep_for(20ms);
      Text(s, "a");
    });
    r.Get("/b", [](Request&, Response& s) { Text(s, "b"); }, {Execution::kInline});
    r.Post("/c", [](Request& q, Response& s) { Text(s, "c:" + q.body); });
  });
  Client c(port());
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
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTest, BodyLimitRefusesOversizedBodiesBeforeReadingThem) {
  std::atomic<int> calls{0};
  ServerOptions o;
  o.max_request_body_size = 1024;
  Start(
      [&](Server&, Router& r) {
        r.Post("/upload", [&](Request& q, Response& s) {
          ++calls;
          Text(s, std::to_string(q.body.size()));
        });
      },
      o);
  const auto too_large = Envelope("payload_too_large", "request body is too large");
  {
    // Declared length over the limit, body never sent: answered from the headers alone.
    Client c(port());
    ASSERT_TRUE(c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(Json(r->body), too_large);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed());
  }
  {
    Client c(port());
    std::string chunk(700, 'a');
    ASSERT_TRUE(
        c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "2bc\r\n" +
               chunk + "\r\n2bc\r\n" + chunk + "\r\n0\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(Json(r->body), too_large);
  }
  EXPECT_EQ(calls.load(), 0);
  {
    Client c(port());
    auto r = c.Request("POST", "/upload", std::string(1024, 'b'));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "1024");
    // A client that asks first gets "100 Continue" before it sends the body.
    ASSERT_TRUE(
        c.Send("POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
               "Content-Length: 5\r\n\r\n"));
    auto interim = c.ReadHead();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    ASSERT_TRUE(c.Send("hello"));
    r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "5");
  }
}

TEST_F(ServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  ServerOptions o;
  o.max_header_size = 4096;
  Start([](Server&, Router& r) { r.Get("/ok", [](Request&, Response& s) { Text(s, "ok"); }); }, o);
  struct Case {
    std::string name, raw;
    int status;
  };
  const std::vector<Case> cases = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET /ok HTTP/x.y\r\n\r\n", 400},
      {"header without colon", "GET /ok HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"bad escape in path", "GET /o%zzk HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad content length", "POST /ok HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"bad chunk size", "POST /ok HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"relative target", "GET ok HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"headers too large",
       "GET /ok HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(port());
    ASSERT_TRUE(c.Send(tc.raw));
    auto r = c.Read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, tc.status);
    EXPECT_FALSE(Json(r->body).as_object().at("name").as_string().empty());
    EXPECT_TRUE(c.WaitClosed());
  }
  Client c(port());
  auto r = c.Request("GET", "/ok");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, HandlerExceptionGives500AndServingContinues) {
  Start([](Server&, Router& r) {
    r.Get("/throw", [](Request&, Response&) { throw std::runtime_error("boom"); });
    r.Get("/throw-inline", [](Request&, Response&) { throw std::runtime_error("bang"); },
          {Execution::kInline});
    r.Get("/throw-odd", [](Request&, Response&) { throw 42; });
    r.Get("/ok", [](Request&, Response& s) { Text(s, "ok"); });
  });
  Client c(port());
  for (auto [target, message] : {std::pair{"/throw", "boom"}, std::pair{"/throw-inline", "bang"},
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

TEST_F(ServerTest, HeldLongPollsDoNotDelayOtherRequests) {
  constexpr int kPolls = 200;
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, Responder> held;  // by poll number
  ServerOptions o;
  o.handler_threads = 2;
  Start(
      [&](Server&, Router& r) {
        r.Get("/poll", [&](Request& q, Response& s) {
          auto responder = s.Defer();
          std::lock_guard lock(mu);
          held[std::stoi(std::string(q.Query("n")))] = responder;
          cv.notify_all();
        });
        r.Get("/prompt", [](Request&, Response& s) { Text(s, "prompt"); });
      },
      o);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kPolls; ++i) {
    clients.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(clients.back()->SendRequest("GET", "/poll?n=" + std::to_string(i)));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return held.size() == kPolls; }));
  }
  // Two handler threads, two hundred waiting answers: the pool is free all the same.
  Client prompt(port());
  auto r = prompt.Request("GET", "/prompt");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "prompt");

  for (int i = 0; i < kPolls; ++i) {
    EXPECT_FALSE(held[i].Canceled());
    ASSERT_TRUE(held[i].Send(Response::Json(200, boost::json::object{{"n", i}})).ok());
  }
  for (int i = 0; i < kPolls; ++i) {
    auto answer = clients[i]->Read();
    ASSERT_TRUE(answer.has_value()) << i;
    EXPECT_EQ(Json(answer->body), (boost::json::object{{"n", i}}));
  }
}

TEST_F(ServerTest, DeferredAnswersFromTimersAndDroppedResponders) {
  std::promise<core::Status> second_send;
  Start([&](Server& server, Router& r) {
    r.Get("/later",
          [&](Request&, Response& s) {
            auto responder = s.Defer();
            server.After(10ms, [responder, &second_send] {
              (void)responder.Send(Response::Json(200, boost::json::object{{"late", true}}));
              second_send.set_value(responder.Send(Response()));
            });
          },
          {Execution::kInline});
    r.Get("/dropped", [](Request&, Response& s) { (void)s.Defer(); });
    r.Get("/cancelled", [&](Request&, Response& s) {
      auto responder = s.Defer();
      auto timer = server.After(10ms, [responder] {
        (void)responder.Send(Response::Error(500, "fired", "cancelled timer fired"));
      });
      timer.Cancel();
      server.After(20ms, [responder] { (void)responder.Send(Response::Json(200, "second")); });
    });
  });
  Client c(port());
  auto r = c.Request("GET", "/later");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Json(r->body), (boost::json::object{{"late", true}}));
  auto second = second_send.get_future().get();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(core::Is(second.error(), kErrAlreadyAnswered));

  r = c.Request("GET", "/dropped");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(Json(r->body), Envelope("unknown_error", "handler did not answer"));

  r = c.Request("GET", "/cancelled");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "\"second\"");
}

TEST_F(ServerTest, DeferredAnswerNoticesTheClientLeaving) {
  std::promise<Responder> deferred;
  Start([&](Server&, Router& r) {
    r.Get("/poll", [&](Request&, Response& s) { deferred.set_value(s.Defer()); });
  });
  Client c(port());
  ASSERT_TRUE(c.SendRequest("GET", "/poll"));
  auto future = deferred.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  Responder responder = future.get();
  EXPECT_FALSE(responder.Canceled());
  c.Close();
  auto until = std::chrono::steady_clock::now() + kWait;
  while (!responder.Canceled() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(responder.Canceled());
  auto st = responder.Send(Response::Json(200, "late"));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(core::Is(st.error(), kErrClientGone));
}

TEST_F(ServerTest, StreamDeliversChunksInOrderThenKeepsTheConnection) {
  Start([](Server&, Router& r) {
    r.Get("/events", [](Request&, Response& s) {
      s.headers.Set("Content-Type", "text/event-stream");
      auto w = s.Stream();
      if (!w.ok()) throw std::runtime_error(w.error().Message());
      for (int i = 0; i < 5; ++i) {
        if (!w->Write("data: " + std::to_string(i) + "\n\n").ok()) return;
      }
      (void)w->Close();
    });
    r.Get("/ok", [](Request&, Response& s) { Text(s, "ok"); });
  });
  Client c(port());
  ASSERT_TRUE(c.SendRequest("GET", "/events"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  for (int i = 0; i < 5; ++i) {
    auto chunk = c.ReadChunk();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(*chunk, "data: " + std::to_string(i) + "\n\n");
  }
  auto end = c.ReadChunk();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, "");
  auto r = c.Request("GET", "/ok");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ok");
}

TEST_F(ServerTest, StreamWriteBlocksAtTheLimitAndFailsOnceTheClientGoes) {
  constexpr std::size_t kLimit = 4096;
  const std::string chunk(64 * 1024, 'x');
  std::promise<core::Status> outcome;
  std::atomic<std::size_t> max_buffered{0};
  Start([&](Server&, Router& r) {
    r.Get("/firehose", [&](Request&, Response& s) {
      auto w = s.Stream(kLimit);
      for (int i = 0; i < 100000; ++i) {
        auto st = w->Write(chunk);
        max_buffered = std::max(max_buffered.load(), w->Buffered());
        if (!st.ok()) {
          outcome.set_value(st);
          return;
        }
      }
      outcome.set_value(core::Ok());
    });
  });
  Client c(port());
  ASSERT_TRUE(c.SendRequest("GET", "/firehose"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head.has_value());
  ASSERT_TRUE(c.ReadChunk().has_value());
  c.Reset();
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  auto st = future.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(core::Is(st.error(), kErrClientGone)) << st.error().Message();
  // Never more than the limit plus the one chunk that crossed it.
  EXPECT_LE(max_buffered.load(), kLimit + chunk.size() + 32);
}

TEST_F(ServerTest, StreamToAClientThatStopsReadingEndsAtTheWriteTimeout) {
  std::promise<core::Status> outcome;
  ServerOptions o;
  o.write_timeout = 100ms;
  Start(
      [&](Server&, Router& r) {
        r.Get("/firehose", [&](Request&, Response& s) {
          auto w = s.Stream(4096);
          const std::string chunk(64 * 1024, 'y');
          core::Status st;
          while ((st = w->Write(chunk)).ok()) {
          }
          outcome.set_value(st);
        });
      },
      o);
  Client c(port());
  ASSERT_TRUE(c.SendRequest("GET", "/firehose"));
  ASSERT_TRUE(c.ReadHead().has_value());
  // The client keeps the connection open but reads nothing more.
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(kWait), std::future_status::ready);
  auto st = future.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(core::Is(st.error(), kErrClientGone)) << st.error().Message();
}

TEST_F(ServerTest, InlineStreamUsesTryWriteAndOnWritable) {
  constexpr int kChunks = 300;
  Start([](Server&, Router& r) {
    r.Get("/pump",
          [](Request&, Response& s) {
            struct Pump {
              StreamWriter w;
              int next = 0;
              void Run(const std::shared_ptr<Pump>& self) {
                while (next < kChunks) {
                  std::string chunk = std::to_string(next) + ":" + std::string(1000, 'p') + "\n";
                  auto st = w.TryWrite(chunk);
                  if (!st.ok()) {
                    if (!core::Is(st.error(), kErrWouldBlock)) return;
                    w.OnWritable([self](core::Status ok) {
                      if (ok.ok()) self->Run(self);
                    });
                    return;
                  }
                  ++next;
                }
                (void)w.Close();
              }
            };
            auto pump = std::make_shared<Pump>();
            pump->w = std::move(s.Stream(8192).value());
            pump->Run(pump);
          },
          {Execution::kInline});
  });
  Client c(port());
  auto r = c.Request("GET", "/pump");
  ASSERT_TRUE(r.has_value());
  std::string want;
  for (int i = 0; i < kChunks; ++i) want += std::to_string(i) + ":" + std::string(1000, 'p') + "\n";
  EXPECT_EQ(r->body.size(), want.size());
  EXPECT_TRUE(r->body == want);
}

TEST_F(ServerTest, ShutdownWaitsForRequestsInFlightButNotForIdleConnections) {
  std::promise<void> started, release;
  auto release_future = release.get_future().share();
  Start([&](Server&, Router& r) {
    r.Get("/slow", [&](Request&, Response& s) {
      started.set_value();
      release_future.wait();
      Text(s, "slow done");
    });
    r.Get("/ok", [](Request&, Response& s) { Text(s, "ok"); });
  });
  Client idle(port());
  ASSERT_TRUE(idle.Request("GET", "/ok").has_value());
  Client busy(port());
  ASSERT_TRUE(busy.SendRequest("GET", "/slow"));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);

  auto shutdown = std::async(std::launch::async, [&] {
    return server_->Shutdown(core::Context::Background().WithTimeout(30s));
  });
  EXPECT_TRUE(idle.WaitClosed());  // at once, while /slow still runs
  EXPECT_NE(shutdown.wait_for(0s), std::future_status::ready);
  release.set_value();
  auto r = busy.Read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "slow done");
  EXPECT_EQ(r->Header("Connection"), "close");
  auto st = shutdown.get();
  EXPECT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(run_.get().ok());
  EXPECT_FALSE(Client(port()).connected());
}

TEST_F(ServerTest, ShutdownPastItsDeadlineClosesEverythingAndCancelsRequests) {
  std::promise<void> started;
  std::promise<bool> saw_cancel;
  Start([&](Server&, Router& r) {
    r.Get("/stuck", [&](Request& q, Response& s) {
      started.set_value();
      // Blocks until the request context is cancelled by the forced close.
      (void)q.ctx.SleepFor(std::chrono::hours(1));
      saw_cancel.set_value(q.ctx.StopToken().stop_requested());
      Text(s, "too late");
    });
  });
  Client busy(port());
  ASSERT_TRUE(busy.SendRequest("GET", "/stuck"));
  ASSERT_EQ(started.get_future().wait_for(kWait), std::future_status::ready);
  auto st = server_->Shutdown(core::Context::Background().WithTimeout(50ms));
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(core::Is(st.error(), core::kErrDeadlineExceeded));
  EXPECT_TRUE(busy.WaitClosed());
  auto cancelled = saw_cancel.get_future();
  ASSERT_EQ(cancelled.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(cancelled.get());
}

TEST_F(ServerTest, ReadAndIdleTimeoutsCloseConnections) {
  ServerOptions o;
  o.read_timeout = 100ms;
  o.idle_timeout = 100ms;
  Start([](Server&, Router& r) { r.Get("/ok", [](Request&, Response& s) { Text(s, "ok"); }); }, o);
  Client partial(port());
  ASSERT_TRUE(partial.Send("GET /ok HTTP/1.1\r\nHost: x\r\n"));
  Client idle(port());
  ASSERT_TRUE(idle.Request("GET", "/ok").has_value());
  EXPECT_TRUE(partial.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
}

TEST_F(ServerTest, SeveralIoThreadsServeConcurrentClients) {
  ServerOptions o;
  o.io_threads = 3;
  Start(
      [](Server& server, Router& r) {
        r.Get("/inline/:n", [](Request& q, Response& s) { Text(s, std::string(q.Param("n"))); },
              {Execution::kInline});
        r.Get("/pooled/:n", [](Request& q, Response& s) { Text(s, std::string(q.Param("n"))); });
        r.Get("/deferred/:n",
              [&server](Request& q, Response& s) {
                auto responder = s.Defer();
                server.After(1ms, [responder, n = std::string(q.Param("n"))] {
                  Response res;
                  res.SetText(200, n);
                  (void)responder.Send(std::move(res));
                });
              },
              {Execution::kInline});
      },
      o);
  std::vector<std::future<int>> clients;
  for (int t = 0; t < 8; ++t) {
    clients.push_back(std::async(std::launch::async, [this, t] {
      Client c(port());
      int good = 0;
      for (int i = 0; i < 60; ++i) {
        std::string n = std::to_string(t * 1000 + i);
        const char* kind = i % 3 == 0 ? "/inline/" : (i % 3 == 1 ? "/pooled/" : "/deferred/");
        auto r = c.Request("GET", kind + n);
        if (r && r->status == 200 && r->body == n) ++good;
      }
      return good;
    }));
  }
  for (auto& f : clients) EXPECT_EQ(f.get(), 60);
}

TEST(ServerListen, PortZeroPicksAPortAndBindErrorsAreReported) {
  ServerOptions o;
  o.host = "127.0.0.1";
  o.handler_threads = 1;
  Server first(o);
  ASSERT_TRUE(first.Listen().ok());
  ASSERT_NE(first.Port(), 0);
  o.port = first.Port();
  Server second(o);
  auto st = second.Listen();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message().rfind(
                "failed to listen on 127.0.0.1:" + std::to_string(o.port) + ": ", 0),
            0u)
      << st.error().Message();
  // Shutting down a server that never ran returns at once, and Run then ends immediately.
  EXPECT_TRUE(first.Shutdown(core::Context::Background()).ok());
  EXPECT_TRUE(first.Run().ok());
}

}  // namespace
}  // namespace kestro::http
