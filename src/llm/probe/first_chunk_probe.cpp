// llm-first-chunk-probe: the time to the first event and to the end of a streamed chat completion
// at any address (the fake provider, nginx in front of it, the engine), one request after the
// other over one keep-alive connection of the engine's outgoing HTTP client. For the load suite
// (bench/suite.py): prints one RESULT line with medians and 99th percentiles in microseconds.
//
// The request comes from a file in the load suite's format (bench/wrk.lua): the method on the
// first line, then header lines, a blank line and the body, so that no credential appears on a
// command line.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/task.h"
#include "httpclient/client.h"

namespace {

using namespace kestro;
using Clock = std::chrono::steady_clock;

struct Timing {
  bool ok = false;
  double first_us = 0;
  double last_us = 0;
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Reads a request file; false when it cannot be read.
bool ReadRequestFile(const std::string& path, httpclient::Request& req) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  const std::size_t split = text.find("\n\n");
  const std::string head = text.substr(0, split);
  req.body = split == std::string::npos ? std::string() : text.substr(split + 2);
  std::istringstream lines(head);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (first) {
      req.method = line;
      first = false;
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    req.headers.Set(line.substr(0, colon), value);
  }
  return !first;
}

core::Task<Timing> One(const httpclient::Client& http, httpclient::Request req) {
  Timing t;
  const auto start = Clock::now();
  bool seen = false;
  int status = 0;
  httpclient::HeadersCallback on_headers = [&status](const httpclient::Response& head) {
    status = head.status;
    return true;
  };
  // The first piece that carries an event's data is the first chunk a caller can show.
  httpclient::ChunkCallback on_chunk = [&](std::string_view piece) -> core::Task<bool> {
    if (!seen && piece.find("data:") != std::string_view::npos) {
      t.first_us = Micros(Clock::now() - start);
      seen = true;
    }
    co_return true;
  };
  const core::Context ctx = core::Context::Background().WithTimeout(std::chrono::minutes(1));
  auto done = co_await http.Stream(ctx, std::move(req), std::move(on_headers), std::move(on_chunk));
  t.last_us = Micros(Clock::now() - start);
  t.ok = done.ok() && status == 200 && seen;
  if (!done.ok()) std::fprintf(stderr, "stream failed: %s\n", done.error().what());
  co_return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: llm-first-chunk-probe URL REQUEST-FILE [RUNS]\n");
    return 2;
  }
  httpclient::Request base;
  base.url = argv[1];
  if (!ReadRequestFile(argv[2], base)) {
    std::fprintf(stderr, "llm-first-chunk-probe: cannot read %s\n", argv[2]);
    return 1;
  }
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;

  httpclient::Client http;
  std::vector<double> first, last;
  int errors = 0;
  core::RunSync([&]() -> core::Task<void> {
    // The first exchange opens the connection; it is not measured.
    httpclient::Request opening = base;
    (void)co_await One(http, std::move(opening));
    for (int i = 0; i < runs; ++i) {
      httpclient::Request req = base;
      Timing t = co_await One(http, std::move(req));
      if (!t.ok) {
        ++errors;
        continue;
      }
      first.push_back(t.first_us);
      last.push_back(t.last_us);
    }
  });
  std::printf(
      "RESULT runs=%d errors=%d first_p50_us=%.0f first_p99_us=%.0f last_p50_us=%.0f "
      "last_p99_us=%.0f\n",
      runs, errors, Percentile(first, 0.5), Percentile(first, 0.99), Percentile(last, 0.5),
      Percentile(last, 0.99));
  return errors == runs ? 1 : 0;
}
