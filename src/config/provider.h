#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/expander.h"
#include "core/context.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"

namespace kestro::config {

// Settings of a provider; the defaults are those of the running engine.
struct ProviderOptions {
  // Source of the home directory for @KESTRO_HOME.
  HomeDirSource home_dir = UserHomeDir;
  // How often NextUpdate reads the file again.
  std::chrono::milliseconds poll_interval{1000};
  // Called by NextUpdate after each read of the file has been handled; lets tests wait for
  // polls instead of sleeping.
  std::function<void()> on_poll;
};

// One loaded generation of the configuration file: its expanded, decoded and validated
// `Config`, the bytes it came from, and the watch that yields the next generation when the file
// changes.
class Provider {
 public:
  explicit Provider(ProviderOptions options = {});

  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

  // Reads, expands, decodes over the defaults and validates the file at `path`.
  core::Status Load(std::string_view path);

  // The loaded configuration; absent until Load succeeds.
  const std::optional<Config>& GetConfig() const { return config_; }
  // The file's bytes exactly as read, before any expansion.
  const std::string& RawConfig() const { return raw_config_; }
  const std::string& ConfigPath() const { return config_path_; }

  // Reads the file every poll interval until it holds new content that loads, and yields the
  // provider of that content. A file that cannot be read, and content that does not load, are
  // logged (the same broken content once) and the watch goes on. Ends with ctx's error when ctx
  // ends. A task on the caller's loop: the reads and the load run on the blocking pool.
  core::Task<core::Result<std::unique_ptr<Provider>>> NextUpdate(core::Context ctx,
                                                                 core::Logger logger);

 private:
  ProviderOptions options_;
  Expander expander_;
  std::optional<Config> config_;
  std::string config_path_;
  std::string raw_config_;
  std::string last_seen_;  // the content NextUpdate read last (reported once when broken)
};

// A provider with a new expander and update queue and no configuration.
std::unique_ptr<Provider> NewProvider(ProviderOptions options = {});

}  // namespace kestro::config
