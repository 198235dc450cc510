#include "config/provider.h"

#include <cctype>
#include <cstdio>

#include "core/co_result.h"
#include "core/strings.h"

namespace kestro::config {
namespace {

bool IsBlank(std::string_view s) { return core::Trim(s).empty(); }

// Replaces `placeholder` (compared without regard to case) in `text` by `value`.
std::string ReplaceFold(std::string_view text, std::string_view placeholder,
                        std::string_view value) {
  const std::string folded = core::Lower(text);
  const std::string needle = core::Lower(placeholder);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = folded.find(needle, pos);
    if (hit == std::string::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(value);
    pos = hit + needle.size();
  }
  out.append(text.substr(pos));
  return out;
}

void SubstituteHostPort(std::string& value, const std::string& host, int port) {
  if (value.find('$') == std::string::npos) return;
  value = ReplaceFold(value, "${cfg.host}", host);
  value = ReplaceFold(value, "${cfg.port}", std::to_string(port));
}

// `host` as the host part of a URL: an IPv6 address goes in brackets.
std::string URLHost(const std::string& host) {
  if (host.find(':') == std::string::npos || host.front() == '[') return host;
  return "[" + host + "]";
}

std::string FormatValidationErrors(const std::string& path,
                                   const std::vector<std::string>& messages) {
  std::string lines;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) lines += "\n";
    lines += "   \u2717 " + messages[i];
  }
  return "invalid config file '" + path + "':\n\n" + lines +
         "\n\nPlease make sure the config file at '" + path + "' is properly formatted";
}

}  // namespace

Provider::Provider(ProviderOptions options)
    : options_(std::move(options)), expander_(options_.home_dir) {}

std::unique_ptr<Provider> NewProvider(ProviderOptions options) {
  return std::make_unique<Provider>(std::move(options));
}

core::Status Provider::Load(std::string_view path) {
  config_path_ = std::string(path);
  auto raw = ReadFile(CleanPath(path));
  if (!raw.ok()) return core::Wrap("unable to read config file " + config_path_, raw.error());
  raw_config_ = std::move(*raw);

  std::string expanded = expander_.Expand(raw_config_);

  Config config = DefaultConfig();
  if (auto st = DecodeYAML(expanded, config); !st.ok()) {
    return core::Wrap("unable to parse config file " + config_path_, st.error());
  }

  // Placeholders take the host as written in the file: the host default comes after this.
  if (config.dashboard) {
    SubstituteHostPort(config.dashboard->authority_uri, config.server.host, config.server.port);
    SubstituteHostPort(config.dashboard->redirect_uri, config.server.host, config.server.port);
  }
  std::vector<std::string> messages = Validate(config);
  if (!messages.empty()) return core::Error(FormatValidationErrors(config_path_, messages));

  if (IsBlank(config.server.host)) {
    config.server.host = "0.0.0.0";
    std::string line = "No host specified, using default host " + config.server.host + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  // The engine's own coordinator lives on the address the engine listens on, its default host
  // included; an IPv6 host is bracketed as a URL wants it.
  if (config.cloud) {
    SubstituteHostPort(config.cloud->coordinator_url, URLHost(config.server.host),
                       config.server.port);
  }

  config_ = std::move(config);
  return core::Ok();
}

core::Task<core::Result<std::unique_ptr<Provider>>> Provider::NextUpdate(core::Context ctx,
                                                                         core::Logger logger) {
  if (last_seen_.empty()) last_seen_ = raw_config_;
  for (bool first = true;; first = false) {
    if (!first && options_.on_poll) options_.on_poll();
    KESTRO_CO_RETURN_IF_ERROR(co_await core::SleepFor(ctx, options_.poll_interval));

    // Named lambdas: a lambda built inside a co_await expression is destroyed twice by g++ 12.
    auto read = [path = CleanPath(config_path_)] { return ReadFile(path); };
    auto current = co_await core::Blocking(read);
    if (!current.ok()) {
      logger.Warn("Could not update engine, reusing previous config",
                  {{"error", core::Wrap("unable to read config file", current.error())}});
      continue;
    }
    if (*current == last_seen_ || *current == raw_config_) continue;

    std::unique_ptr<Provider> next = NewProvider(options_);
    auto load = [p = next.get(), path = config_path_] { return p->Load(path); };
    auto loaded = co_await core::Blocking(load);
    if (!loaded.ok()) {
      logger.Warn("Failed to create updated provider, reusing previous config",
                  {{"error", loaded.error()}});
      // Remember the broken content so that it is reported once, not on every poll.
      last_seen_ = std::move(*current);
      continue;
    }
    logger.Info("Configuration has been updated. Restarting engine...");
    co_return next;
  }
}

}  // namespace kestro::config
