// Micro-benchmarks of the per-call hot path: finding a definition, reading a tool name, and
// writing and reading the request and response envelopes of a typical call.
#include <benchmark/benchmark.h>

#include "tool/json_text.h"
#include "tool/name.h"
#include "tool/registry.h"
#include "tool/request.h"
#include "tool/response.h"

namespace kestro::tool {
namespace {

namespace json = boost::json;

// A registry the size of a busy tenant: 40 toolkits of 10 tools, two versions each.
Registry MakeRegistry() {
  // 40 × 10 × 2 gives 800 definitions. Tool names repeat in each toolkit ("Tool7" occurs in 40 of
  // them), so a lookup needs the toolkit to tell tools apart and the version to tell their two
  // releases apart.
  std::vector<Definition> defs;
  for (int k = 0; k < 40; ++k) {
    for (int t = 0; t < 10; ++t) {
      for (const char* version : {"1.0.0", "2.0.0"}) {
        Definition d;
        d.tool_name = "Tool" + std::to_string(t);
        d.toolkit.name = "Toolkit" + std::to_string(k);
        d.toolkit.version = version;
        defs.push_back(std::move(d));
      }
    }
  }
  return NewRegistry(std::move(defs));
}

void BM_RegistryGet(benchmark::State& state) {
  // Built before the loop, so its cost stays out of the measured time.
  Registry registry = MakeRegistry();
  // Spelled in another case than the registered "Tool7" and "Toolkit23", so the lookup meets that
  // difference too. Argument 0 leaves the version empty; argument 1 asks for "2.0.0", the second
  // version registered.
  Name name{"tool7", "TOOLKIT23", state.range(0) ? "2.0.0" : ""};
  for (auto _ : state) benchmark::DoNotOptimize(registry.Get(name));
}
BENCHMARK(BM_RegistryGet)->ArgName("versioned")->Arg(0)->Arg(1);

void BM_ParseName(benchmark::State& state) {
  // Arguments 0, 1 and 2 pick a dotted name with a version, a dotted name without one and an
  // underscore name. The label puts the chosen text in the report.
  const char* text = state.range(0) == 0   ? "Docs.CreatePage@1.2.0"
                     : state.range(0) == 1 ? "Docs.CreatePage"
                                           : "Docs_CreatePage";
  state.SetLabel(text);
  for (auto _ : state) benchmark::DoNotOptimize(ParseName(text));
}
BENCHMARK(BM_ParseName)->DenseRange(0, 2);

Request TypicalRequest() {
  Request r = NewRequest(Name{"CreatePage", "Docs", "1.2.0"},
                         json::parse(R"({"title":"Quarterly report","parent_id":"8f2c1a",
                           "tags":["finance","q3"],"public":false,"priority":2,"ratio":0.75})")
                             .as_object());
  // This line and the next dereference context.authorization, so they rely on NewRequest having
  // set it.
  r.context.authorization->token = std::string(180, 't');
  r.context.authorization->user_info["email"] = "user@example.com";
  r.context.secrets = {{"DOCS_API_KEY", std::string(40, 's')}};
  r.context.user_id = "user@example.com";
  return r;
}

constexpr const char* kTypicalResponse =
    R"({"execution_id":"tc_2ZCQ7XvYZ9m6BeJ9CkvTcCNuAwZ","finished_at":"2024-05-01T12:30:45Z",)"
    R"("duration":182.5,"success":true,"output":{"value":{"id":"page_91","url":)"
    R"("https://docs.example.com/p/91","title":"Quarterly report","created":true,"revision":3},)"
    R"("logs":[{"message":"created","level":"info"}]}})";

void BM_EncodeRequest(benchmark::State& state) {
  Request r = TypicalRequest();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ToJSONText(r);
    // The sum over the iterations becomes the bytes-per-second figure.
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeRequest);

void BM_DecodeRequest(benchmark::State& state) {
  // Encoded once before the loop, so that only ParseRequest is timed.
  std::string text = ToJSONText(TypicalRequest());
  for (auto _ : state) benchmark::DoNotOptimize(ParseRequest(text));
  // The input stays the same, so its length times the iterations replaces the running sum of
  // BM_EncodeRequest.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeRequest);

void BM_EncodeResponse(benchmark::State& state) {
  // Dereferenced without asking ok(), so an edit to kTypicalResponse must leave it decodable.
  Response r = *ParseResponse(kTypicalResponse);
  for (auto _ : state) benchmark::DoNotOptimize(ToJSONText(r));
}
BENCHMARK(BM_EncodeResponse);

void BM_DecodeResponse(benchmark::State& state) {
  // The view measures the literal once, outside the loop.
  std::string_view text = kTypicalResponse;
  for (auto _ : state) benchmark::DoNotOptimize(ParseResponse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeResponse);

}  // namespace
}  // namespace kestro::tool
