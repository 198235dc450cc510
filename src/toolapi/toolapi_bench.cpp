// The tool listing as a client sees it: one keep-alive connection to a real server frame on
// loopback, one director whose worker offers N tools shaped like the sample worker's generated
// ones, and GET /v1/tools?limit=1000 (or a vendor format) timed per whole request.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "http/test_client.h"
#include "toolapi/routes.h"

namespace kestro::toolapi {
namespace {

namespace json = boost::json;

// Stands in for real authentication: whatever credential arrives, the caller is the same fixed
// identity, so the bearer value that Run sends is accepted and all requests come from one caller.
class AnyKey : public api::Authenticator {
 public:
  core::Task<core::Result<binding::CallerIdentity>> Authenticate(const core::Context&,
                                                                 std::string_view) override {
    co_return binding::CallerIdentity{"c", "t", "p", "a", {}};
  }
};

// `count` definitions in the shape of the sample worker's Gen.ToolNNNN.
json::array GeneratedDefinitions(int count) {
  json::array out;
  for (int n = 1; n <= count; ++n) {
    std::string digits = std::to_string(n);
    // Pads the number to four digits: 7 becomes "0007", while 1000 gets nothing. The size test
    // comes first because 4 - size() is unsigned and would wrap to a huge count for five digits or
    // more.
    digits.insert(0, digits.size() < 4 ? 4 - digits.size() : 0, '0');
    out.push_back(json::parse(
        R"({"name":"Tool)" + digits + R"(","description":"Generated tool number )" +
        std::to_string(n) +
        R"(; answers with its input.","toolkit":{"name":"Gen","description":)"
        R"("Generated tools for listing benchmarks.","version":"1.0.0"},)"
        R"("input":{"parameters":[{"name":"input","required":true,"description":"Any text.",)"
        R"("value_schema":{"val_type":"string"}}]},"output":{"available_modes":["value","error"],)"
        R"("description":"The input text.","value_schema":{"val_type":"string"}}})"));
  }
  return out;
}

// A server frame with the tool routes over one director of one mock worker.
class Listing {
 public:
  explicit Listing(int tools) {
    directors::DirectorOptions d;
    d.id = "default";
    workers::WorkerConfig mock;
    mock.id = "mock";
    workers::MockConfig mock_client;
    mock_client.enabled = true;
    mock_client.definitions =
        tool::DecodeDefinitions(boost::json::value(GeneratedDefinitions(tools))).value();
    mock.config = std::move(mock_client);
    d.workers.push_back(mock);
    std::vector<directors::DirectorOptions> all;
    all.push_back(d);
    directors::Services ds;
    ds.development = true;
    auto dm = core::RunSync(directors::NewManager(core::Context::Background(), all, ds));
    if (!dm.ok()) throw std::runtime_error(dm.error().Message());

    api::ServerOptions o;
    o.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so the benchmark cannot collide with a running
    // server; clients must ask Port() for the real one.
    o.port = 0;
    o.io_threads = 1;
    api::ServerDeps deps;
    deps.authenticator = std::make_shared<AnyKey>();
    auto built =
        api::Server::NewServer(core::Context::Background(), o, deps, core::DefaultLogger());
    if (!built.ok()) throw std::runtime_error(built.error().Message());
    server_ = std::move(*built);
    RegisterRoutes(*server_, std::shared_ptr<directors::DirectorManager>(std::move(*dm)), {});
    // Listening happens on this thread, before Run starts, so a failure throws from the
    // constructor and the port is settled when the caller asks for it.
    if (!server_->Listen().ok()) throw std::runtime_error("listen failed");
    // The launch policy forces a thread of its own; a deferred Run would not start until get().
    // The lambda keeps this, so the object must stay where it was built.
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
  }
  // Shutdown has to come first: get() blocks until Run returns, and server_ may be destroyed only
  // after that.
  ~Listing() {
    (void)server_->Shutdown(core::Context::Background());
    (void)run_.get();
  }
  std::uint16_t Port() const { return server_->Port(); }

 private:
  std::unique_ptr<api::Server> server_;
  std::future<core::Status> run_;
};

// CPU time of the whole process (client and server threads), in seconds: on a shared, loaded
// machine it varies far less than the wall-clock time.
double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Run(benchmark::State& state, const std::string& target) {
  Listing listing(static_cast<int>(state.range(0)));
  http::testing::Client client(listing.Port());
  std::size_t bytes = 0;
  std::vector<double> wall_us;
  // Read after the server and its tools are built, so the setup cost stays out of the per-request
  // figure.
  const double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Request("GET", target, {}, "Authorization: Bearer k\r\n");
    wall_us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    // SkipWithError does not leave the loop by itself, hence the break.
    if (!r || r->status != 200) {
      state.SkipWithError("the listing failed");
      break;
    }
    bytes = r->body.size();
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  if (!wall_us.empty()) {
    // Places the median without sorting everything; with 4 samples it is index 2, the upper of the
    // two middle ones. The guard above keeps an empty vector from being indexed.
    std::nth_element(wall_us.begin(), wall_us.begin() + wall_us.size() / 2, wall_us.end());
    state.counters["p50_us"] = wall_us[wall_us.size() / 2];
  }
  // kAvgIterations divides the total by the iteration count: 0.5 s of CPU over 100 requests is
  // reported as 5000.
  state.counters["process_cpu_us"] = benchmark::Counter((ProcessCPUSeconds() - cpu_start) * 1e6,
                                                        benchmark::Counter::kAvgIterations);
}

void BM_ListTools(benchmark::State& state) { Run(state, "/v1/tools?limit=1000"); }
// Real time decides the iteration count, because much of the work runs on the server's threads and
// the default clock counts the benchmark thread's CPU time.
BENCHMARK(BM_ListTools)->ArgName("tools")->Arg(10)->Arg(1000)->UseRealTime()->MinTime(2);

void BM_ListFormattedTools(benchmark::State& state) {
  Run(state, "/v1/formatted_tools?limit=1000&format=openai");
}
BENCHMARK(BM_ListFormattedTools)->ArgName("tools")->Arg(1000)->UseRealTime()->MinTime(2);

void BM_ListToolsWithFormats(benchmark::State& state) {
  Run(state, "/v1/tools?limit=1000&include_format=openai,anthropic");
}
BENCHMARK(BM_ListToolsWithFormats)->ArgName("tools")->Arg(1000)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace kestro::toolapi
