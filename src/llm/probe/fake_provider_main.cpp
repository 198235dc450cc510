// llm-fake-provider: an OpenAI-compatible chat-completions endpoint with a fixed answer, for the
// load suite (bench/suite.py). It runs on the engine's own HTTP server, so that it serves many
// connections from few threads and a slow stream holds no thread: the provider must never be what
// limits a measurement of the engine or of nginx in front of it.
//
// POST /v1/chat/completions answers a fixed completion; with "stream": true it sends the same text
// as server-sent events, one event per piece, then a finishing chunk and "[DONE]", optionally
// pausing between pieces (a slow model). Nothing of the requests is kept.

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/task.h"
#include "http/server.h"
#include "tool/json_text.h"

namespace {

using namespace kestro;

struct Script {
  std::string reply = "Hello from the fake provider.";
  int chunks = 5;
  std::chrono::milliseconds pause{0};
};

std::string JSONText(std::string_view s) {
  std::string out;
  tool::AppendJSONString(out, s);
  return out;
}

std::string PlainAnswer(const Script& script) {
  return R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"gpt-4o","system_fingerprint":"fp_bench","choices":[{"index":0,"message":{"role":"assistant","content":)" +
         JSONText(script.reply) +
         R"(},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}})";
}

std::string ChunkEvent(std::string_view delta, std::string_view finish) {
  return R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1700000000,"model":"gpt-4o","choices":[{"index":0,"delta":)" +
         std::string(delta) + R"(,"logprobs":null,"finish_reason":)" + std::string(finish) +
         "}]}\n\n";
}

// The events of one stream: the role, the reply in `chunks` pieces (the last takes the rest),
// the finishing chunk and "[DONE]".
std::vector<std::string> StreamEvents(const Script& script) {
  std::vector<std::string> events;
  events.push_back(ChunkEvent(R"({"role":"assistant","content":""})", "null"));
  const int n = std::max(1, script.chunks);
  const std::size_t each = std::max<std::size_t>(1, script.reply.size() / n);
  for (int i = 0; i < n; ++i) {
    const std::size_t pos = std::min(script.reply.size(), each * i);
    const std::size_t len = i == n - 1 ? std::string::npos : each;
    events.push_back(
        ChunkEvent(R"({"content":)" + JSONText(script.reply.substr(pos, len)) + "}", "null"));
  }
  events.push_back(ChunkEvent("{}", R"("stop")"));
  events.push_back("data: [DONE]\n\n");
  return events;
}

core::Task<void> Serve(const Script& script, const std::string& plain,
                       const std::vector<std::string>& events, http::Request& req,
                       http::Response& res) {
  if (req.body.find("\"stream\":true") == std::string::npos) {
    res.status = 200;
    res.headers.Set("Content-Type", "application/json");
    res.body = plain;
    co_return;
  }
  res.status = 200;
  res.headers.Set("Content-Type", "text/event-stream");
  res.headers.Set("Cache-Control", "no-cache");
  auto stream = res.Stream();
  if (!stream.ok()) co_return;
  // The role and the first piece go out at once; a slow model then pauses before every further
  // piece and before the end, so that a stream of n pieces lasts n pauses.
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (script.pause.count() > 0 && i > 1 && i + 1 < events.size()) {
      auto slept = co_await core::SleepFor(req.ctx, script.pause);
      if (!slept.ok()) co_return;
    }
    auto written = co_await stream->Write(events[i]);
    if (!written.ok()) co_return;
  }
  (void)co_await stream->Close();
}

int Fatal(const std::string& message) {
  core::PrintStderr("llm-fake-provider: " + message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by one waiting thread; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::string host = "127.0.0.1";
  int port = 0;
  int io_threads = 1;
  int pause_ms = 0;
  Script script;
  CLI::App app{"An OpenAI-compatible chat endpoint with a fixed answer, for benchmarks.",
               "llm-fake-provider"};
  app.add_option("--host", host, "address to listen on")->capture_default_str();
  app.add_option("--port", port, "port to listen on (0 picks a free port)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--io-threads", io_threads, "threads serving connections")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  app.add_option("--reply", script.reply, "the answer's text")->capture_default_str();
  app.add_option("--chunks", script.chunks, "pieces of a streamed answer")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app.add_option("--chunk-pause-ms", pause_ms,
                 "pause before each piece after the first and before the end")
      ->check(CLI::Range(0, 3600000))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  script.pause = std::chrono::milliseconds(pause_ms);
  const std::string plain = PlainAnswer(script);
  const std::vector<std::string> events = StreamEvents(script);

  core::Logger logger = core::DefaultLogger();
  http::ServerOptions options;
  options.host = host;
  options.port = static_cast<std::uint16_t>(port);
  options.io_threads = io_threads;
  options.idle_timeout = std::chrono::hours(1);
  options.logger = logger;
  http::Server server(std::move(options));
  // A slow stream may last long; the route's deadline must not cut it.
  const core::Duration route_timeout =
      std::chrono::seconds(60) + script.pause * (static_cast<long>(events.size()) + 1);
  server.GetRouter().Post(
      "/v1/chat/completions",
      [&script, &plain, &events](http::Request& req, http::Response& res) {
        return Serve(script, plain, events, req, res);
      },
      http::RouteOptions{.timeout = route_timeout});
  if (auto st = server.Listen(); !st.ok()) return Fatal(st.error().Message());
  // One line for whoever started it: where it listens.
  std::printf("listening on %s:%u\n", host.c_str(), static_cast<unsigned>(server.Port()));
  std::fflush(stdout);

  std::thread waiter([&server, &signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    (void)server.Shutdown(core::Context::Background().WithTimeout(std::chrono::seconds(5)));
  });
  auto st = server.Run();
  if (!st.ok()) {
    waiter.detach();
    return Fatal(st.error().Message());
  }
  waiter.join();
  return 0;
}
