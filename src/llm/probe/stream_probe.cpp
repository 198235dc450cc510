// Measures a streamed completion of 100 chunks from the fake OpenAI-compatible provider, read
// straight with the HTTP client and read through the engine's model client (parsing, chunk
// records, the model's measurements). Prints one RESULT line of medians in microseconds for the
// load suite (bench/suite.py): time to the first chunk and to the last.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/task.h"
#include "httpclient/client.h"
#include "httpclient/sse_parser.h"
#include "llm/fake_provider.h"
#include "llm/language_model.h"
#include "llm/openai.h"

namespace {

using namespace kestro;
using Clock = std::chrono::steady_clock;

constexpr int kChunks = 100;

struct Timing {
  double first_us = 0;
  double last_us = 0;
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

const char* kBody =
    R"({"model":"gpt-4o","messages":[{"role":"user","content":"count"}],"stream":true})";

// The stream read straight from the provider: the same client, events split, nothing decoded.
core::Task<Timing> Direct(const httpclient::Client& http, const std::string& url) {
  Timing t;
  const auto start = Clock::now();
  bool first = true;
  httpclient::SSEParser parser;
  std::vector<httpclient::SSEEvent> events;
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "text/event-stream");
  req.body = kBody;
  httpclient::HeadersCallback on_headers = [](const httpclient::Response&) { return true; };
  httpclient::ChunkCallback on_chunk = [&](std::string_view piece) -> core::Task<bool> {
    events.clear();
    parser.Feed(piece, events);
    for (const auto& ev : events) {
      if (ev.data == "[DONE]") {
        t.last_us = Micros(Clock::now() - start);
        co_return false;
      }
      if (first) {
        t.first_us = Micros(Clock::now() - start);
        first = false;
      }
    }
    co_return true;
  };
  auto done = co_await http.Stream(core::Context::Background(), std::move(req),
                                   std::move(on_headers), std::move(on_chunk));
  if (!done.ok()) std::fprintf(stderr, "direct stream failed: %s\n", done.error().what());
  co_return t;
}

// The stream through the engine's model (client, chunk records, latency and health tracking).
core::Task<Timing> ThroughEngine(llm::LanguageModel& model, const models::ChatContext& chat) {
  Timing t;
  const auto start = Clock::now();
  bool first = true;
  llm::ChunkSink sink = [&](models::ChatResponseChunk) -> core::Task<bool> {
    if (first) {
      t.first_us = Micros(Clock::now() - start);
      first = false;
    }
    co_return true;
  };
  llm::StreamEnd end = co_await model.ChatStream(core::Context::Background(), chat, sink);
  t.last_us = Micros(Clock::now() - start);
  if (!end.status.ok())
    std::fprintf(stderr, "engine stream failed: %s\n", end.status.error().what());
  co_return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  llm::testing::FakeProvider fake(llm::testing::Protocol::kOpenAI);
  fake.SetReply(std::string(kChunks * 8, 'x'));
  fake.SetChunks(kChunks);

  models::ModelOptions options;
  options.id = "probe";
  models::OpenAISettings settings;
  settings.api_key = "sk-probe";
  settings.base_url = fake.BaseURL();
  settings.model = "gpt-4o";
  options.provider = settings;
  llm::ClientDeps deps;
  deps.logger = core::Logger(core::NewTextSink(stderr, {core::Level::kError, false, false}));
  auto model = llm::LanguageModel::New(options, deps);
  if (!model.ok()) {
    std::fprintf(stderr, "%s\n", model.error().what());
    return 1;
  }
  auto chat_request = models::ChatRequest::Parse(kBody);
  models::ChatContext chat{{"c", "t", "p", "a", {}}, *chat_request};
  httpclient::Client http;
  const std::string url = models::ChatURL(settings.base_url, settings.chat_endpoint);

  std::vector<double> direct_first, direct_last, engine_first, engine_last;
  core::RunSync([&]() -> core::Task<void> {
    // Warm the connections of both paths, then alternate so that both see the same machine.
    co_await Direct(http, url);
    co_await ThroughEngine(**model, chat);
    for (int i = 0; i < runs; ++i) {
      Timing d = co_await Direct(http, url);
      Timing e = co_await ThroughEngine(**model, chat);
      direct_first.push_back(d.first_us);
      direct_last.push_back(d.last_us);
      engine_first.push_back(e.first_us);
      engine_last.push_back(e.last_us);
    }
  });
  std::printf(
      "RESULT runs=%d chunks=%d direct_first_us=%.0f direct_last_us=%.0f "
      "engine_first_us=%.0f engine_last_us=%.0f\n",
      runs, kChunks, Median(direct_first), Median(direct_last), Median(engine_first),
      Median(engine_last));
  return 0;
}
