// sample-worker: a small, fast tool server that speaks the engine's HTTP worker protocol. Used by
// the quick start, the end-to-end tests and the benchmarks.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "core/context.h"
#include "core/log.h"
#include "http/server.h"
#include "worker.h"

namespace {

using kestro::sample_worker::Worker;
using kestro::sample_worker::WorkerOptions;

constexpr const char* kSecretEnv = "KESTRO_WORKER_SECRET";
constexpr int kMaxGeneratedTools = 100000;

// Overwrites the secret's text in argv once it has been read, so that it no longer shows in the
// process list (/proc/<pid>/cmdline). It is visible there until this runs: prefer the
// environment variable.
void HideSecretArgument(int argc, char** argv) {
  constexpr std::string_view kFlag = "--secret";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    char* value = nullptr;
    if (arg == kFlag && i + 1 < argc) {
      value = argv[i + 1];
    } else if (arg.size() > kFlag.size() && arg.substr(0, kFlag.size() + 1) == "--secret=") {
      value = argv[i] + kFlag.size() + 1;
    }
    if (value != nullptr) std::memset(value, 'x', std::strlen(value));
  }
}

int Fatal(const std::string& message) {
  kestro::core::PrintStderr("sample-worker: " + message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by one waiting thread; block them before any thread starts so
  // that every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // A large tool listing is copied into every answer. Keep such buffers on the heap and the heap
  // untrimmed, so that each answer reuses memory instead of mapping and faulting in fresh pages.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);

  std::string host = "127.0.0.1";
  int port = 9098;
  std::string secret;
  bool insecure = false;
  int generated_tools = 0;
  int io_threads = 1;
  std::size_t token_cache_size = WorkerOptions{}.token_cache_capacity;

  CLI::App app{"A sample tool server for the engine's HTTP worker protocol.", "sample-worker"};
  app.add_option("--host", host, "address to listen on")->capture_default_str();
  app.add_option("--port", port, "port to listen on (0 picks a free port)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option(
      "--secret", secret,
      std::string("token signing secret shared with the engine (default: $") + kSecretEnv + ")");
  app.add_flag("--insecure-no-auth", insecure, "accept requests without checking their token");
  app.add_option("--generated-tools", generated_tools, "number of extra generated tools to offer")
      ->check(CLI::Range(0, kMaxGeneratedTools))
      ->capture_default_str();
  app.add_option("--io-threads", io_threads, "threads serving connections")
      ->check(CLI::Range(1, 64))
      ->capture_default_str();
  app.add_option("--token-cache-size", token_cache_size,
                 "verified tokens remembered until they expire (0 disables the cache)")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  HideSecretArgument(argc, argv);

  if (secret.empty()) {
    if (const char* env = std::getenv(kSecretEnv)) secret = env;
  }
  if (secret.empty() && !insecure) {
    return Fatal(std::string("no secret: pass --secret or set ") + kSecretEnv +
                 " (or --insecure-no-auth for local experiments)");
  }

  kestro::core::Logger logger = kestro::core::DefaultLogger();
  WorkerOptions options;
  options.secret = std::move(secret);
  options.insecure_no_auth = insecure;
  options.generated_tools = generated_tools;
  options.token_cache_capacity = token_cache_size;
  options.logger = logger;
  auto worker = Worker::New(std::move(options));
  if (!worker.ok()) return Fatal(worker.error().Message());

  kestro::http::ServerOptions server_options;
  server_options.host = host;
  server_options.port = static_cast<std::uint16_t>(port);
  server_options.io_threads = io_threads;
  server_options.logger = logger;
  kestro::http::Server server(std::move(server_options));
  (*worker)->Install(server.GetRouter());
  if (auto st = server.Listen(); !st.ok()) return Fatal(st.error().Message());

  logger.Info("Sample worker listening",
              {{"host", host},
               {"port", static_cast<int>(server.Port())},
               {"tools", static_cast<unsigned long>((*worker)->Tools().Definitions().size())},
               {"auth", insecure ? "disabled" : "hs256"}});
  if (insecure) logger.Warn("Token checks are disabled: every caller is trusted");

  std::thread waiter([&server, &signals, &logger] {
    int sig = 0;
    sigwait(&signals, &sig);
    logger.Info("Shutting down", {{"signal", sig}});
    (void)server.Shutdown(kestro::core::Context::Background().WithTimeout(std::chrono::seconds(5)));
  });
  auto st = server.Run();
  if (!st.ok()) {
    // The waiter would otherwise keep the process alive.
    waiter.detach();
    return Fatal(st.error().Message());
  }
  waiter.join();
  return 0;
}
