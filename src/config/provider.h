#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/config.h"
#include "config/expander.h"
#include "core/context.h"
#include "core/log.h"
#include "core/result.h"

namespace kestro::config {

// The watcher has delivered its one provider (or was never started); no more will come.
inline constexpr core::Sentinel kErrUpdatesClosed{"configuration updates closed"};

// Settings of a provider; the defaults are those of the running engine.
struct ProviderOptions {
  // Source of the home directory for @KESTRO_HOME.
  HomeDirSource home_dir = UserHomeDir;
  // How often the watcher reads the file again.
  std::chrono::milliseconds poll_interval{1000};
  // Called by the watcher after each read of the file has been handled; lets tests wait for
  // polls instead of sleeping.
  std::function<void()> on_poll;
};

// One loaded generation of the configuration file: its expanded, decoded and validated
// `Config`, the bytes it came from, and the watcher that hands the next generation to the
// reload loop when the file changes.
class Provider {
 public:
  explicit Provider(ProviderOptions options = {});
  ~Provider();  // stops the watcher and waits for it

  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Reads, expands, decodes over the defaults and validates the file at `path`.
  core::Status Load(std::string_view path);

  // The loaded configuration; absent until Load succeeds.
  const std::optional<Config>& GetConfig() const { return config_; }
  // The file's bytes exactly as read, before any expansion.
  const std::string& RawConfig() const { return raw_config_; }
  const std::string& ConfigPath() const { return config_path_; }

  // Starts the watcher task: the file is read every poll interval, and the first changed
  // content that loads becomes a new provider delivered through WaitForUpdate.
  void WatchForUpdates(core::Logger logger);

  // Blocks until the watcher delivers the new provider, or `ctx` ends (its error), or no
  // provider can come any more (kErrUpdatesClosed).
  core::Result<std::unique_ptr<Provider>> WaitForUpdate(const core::Context& ctx);

 private:
  void Watch(std::stop_token stop, core::Logger logger);

  ProviderOptions options_;
  Expander expander_;
  std::optional<Config> config_;
  std::string config_path_;
  std::string raw_config_;

  // The unbuffered update queue: the watcher places one provider and waits until it is taken.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unique_ptr<Provider> pending_;  // guarded by mu_
  bool taken_ = false;                 // guarded by mu_
  bool closed_ = true;                 // guarded by mu_; open while a watcher runs

  std::jthread watcher_;  // last: stopped and joined before the members above go away
};

// A provider with a new expander and update queue and no configuration.
std::unique_ptr<Provider> NewProvider(ProviderOptions options = {});

}  // namespace kestro::config
