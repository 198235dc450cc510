#pragma once

#include <memory>
#include <string>

#include "core/log.h"
#include "core/result.h"

namespace kestro::telemetry {

// What the logger is built from (the `telemetry` section).
struct Settings {
  core::Level level = core::Level::kDebug;  // minimum level
  std::string environment;  // "local" writes coloured text lines with source locations
  std::string version;
};

// The logger, tracer and meter handed to every component of one engine generation.
class Telemetry {
 public:
  explicit Telemetry(core::Logger logger, std::string environment)
      : logger_(std::move(logger)), environment_(std::move(environment)) {}

  const core::Logger& Logger() const { return logger_; }
  // A logger that names the component in every record ("component" attribute).
  core::Logger ComponentLogger(std::string_view component) const {
    return logger_.With({{"component", component}});
  }
  const std::string& Environment() const { return environment_; }

 private:
  core::Logger logger_;
  std::string environment_;
};

// Builds the telemetry bundle; an unknown level is an error.
core::Result<std::shared_ptr<Telemetry>> NewTelemetry(const Settings& settings);

}  // namespace kestro::telemetry
