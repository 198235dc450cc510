#include "engine/cli.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "config/dotenv.h"
#include "core/log.h"
#include "engine/database_check.h"
#include "engine/engine.h"
#include "engine/version.h"

namespace kestro::engine {

namespace {

constexpr const char* kShortDescription = "Kestro Engine is an LLM tool calling platform.";
constexpr const char* kBanner = R"(
  _  __        _               _____             _
 | |/ /___ ___| |_ _ __ ___   | ____|_ __   __ _(_)_ __   ___
 | ' // _ Y __| __| '__/ _ \  |  _| | '_ \ / _` | | '_ \ / _ \
 | . \  __|__ \ |_| | | (_) | | |___| | | | (_| | | | | |  __/
 |_|\_\___|___/\__|_|  \___/  |_____|_| |_|\__, |_|_| |_|\___|
                                           |___/
)";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int Fatal(const std::string& message) {
  core::PrintStderr(std::string(kDisplayName) + " has finished with error: " + message);
  return 1;
}

// Watches SIGINT and SIGTERM (blocked in every thread) while the engine starts; one that arrives
// ends the process at once with the fatal line. Stop() hands the signals over to the engine:
// a signal that arrives between the two stays pending and the engine reads it.
class StartupSignalWatcher {
 public:
  explicit StartupSignalWatcher(sigset_t set)
      : set_(set), thread_([this](std::stop_token stop) { Watch(stop); }) {}
  ~StartupSignalWatcher() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  void Watch(const std::stop_token& stop) {
    timespec poll{0, 50 * 1000 * 1000};
    while (!stop.stop_requested()) {
      int sig = sigtimedwait(&set_, nullptr, &poll);
      if (sig <= 0) continue;
      Fatal(std::string("received signal ") + (sig == SIGINT ? "interrupt" : "terminated") +
            " during start-up");
      std::_Exit(1);
    }
  }

  sigset_t set_;
  std::jthread thread_;
};

// Every connection, in and out, is a descriptor: raise the soft limit to the hard one (the
// connection cap of the API server is derived from it).
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t target = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
  if (limit.rlim_cur >= target) return;
  limit.rlim_cur = target;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

std::vector<std::string> ConfigSearchList() {
  return {Env("HOME") + "/.kestro/engine.yaml",
          Env("HOMEBREW_REPOSITORY") + "/etc/kestro-engine/engine.yaml",
          "/etc/kestro-ai/engine.yaml"};
}

std::vector<std::string> DotenvSearchList() {
  return {".env", Env("HOME") + "/.kestro/engine.env",
          Env("HOMEBREW_REPOSITORY") + "/etc/kestro-engine/engine.env",
          "/etc/kestro-ai/engine.env"};
}

std::string FirstExisting(const std::vector<std::string>& candidates, const std::string& fallback) {
  for (const auto& c : candidates) {
    if (Exists(c)) return c;
  }
  return fallback;
}

int RunCommand(int argc, char** argv) {
  // The engine reads signals from a descriptor, which needs them blocked: block them before any
  // thread starts so that every thread inherits the mask.
  // A shell starts background jobs with SIGINT ignored; an ignored signal is discarded instead of
  // queued, so restore the default before blocking to make sure the engine hears it.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Until the engine runs and takes signals itself, a signal ends the process at once: start-up
  // may wait on a database or a static worker that never answers.
  StartupSignalWatcher startup_signals(signals);
  RaiseDescriptorLimit();

  auto config_list = ConfigSearchList();
  std::string env_path = FirstExisting(DotenvSearchList(), ".env");
  std::string config_path = FirstExisting(config_list, config_list.front());
  bool migrate = true;
  bool show_version = false;

  CLI::App app{std::string(kShortDescription) + "\n" + kBanner + "\n" + kShortDescription,
               "kestro-engine"};
  app.allow_extras();  // positional arguments are ignored; unknown flags are refused below
  app.add_option("-e,--env", env_path, "dotenv file");
  app.add_option("-c,--config", config_path, "config file");
  app.add_flag("--migrate{true}", migrate, "apply database migrations automatically")
      ->default_str("true");
  app.add_flag("-v,--version", show_version, "version for kestro-engine");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError& e) {
    return Fatal(e.what());
  }
  // Extras are kept for positional arguments only: a flag the command does not know is an error.
  for (const std::string& extra : app.remaining()) {
    if (extra == "--") break;  // everything after it is positional
    if (extra.size() > 1 && extra.front() == '-') {
      return Fatal("unknown flag: " + extra.substr(0, extra.find('=')));
    }
  }
  if (show_version) {
    std::cout << FullVersion() << "\n";
    return 0;
  }

  // 1. The dotenv file.
  if (auto st = config::LoadDotenv(env_path); !st.ok()) {
    core::PrintStderr("failed to load dotenv file: " + st.error().Message());
  } else {
    core::PrintStderr("dot env file is loaded (" + env_path + ")");
  }

  // 2. The configuration path, made absolute where possible.
  std::error_code ec;
  auto abs = std::filesystem::absolute(config_path, ec);
  core::PrintStderr("Using configuration file path: " + (ec ? config_path : abs.string()));

  // 3. Load the configuration.
  auto provider = config::NewProvider();
  if (auto st = provider->Load(config_path); !st.ok()) return Fatal(st.error().Message());

  // 4. The database check.
  if (auto st = CheckDatabase(*provider->GetConfig(), migrate); !st.ok()) {
    return Fatal(st.error().Message());
  }

  // 5, 6. Build and run the engine.
  auto engine = NewEngine(std::move(provider));
  if (!engine.ok()) return Fatal(engine.error().Message());
  startup_signals.Stop();
  if (auto st = (*engine)->Run(core::Context::Background()); !st.ok()) {
    return Fatal(st.error().Message());
  }
  return 0;
}

}  // namespace kestro::engine
