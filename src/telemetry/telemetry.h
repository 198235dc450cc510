#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "core/log.h"
#include "core/result.h"

namespace kestro::telemetry {

// Telemetry reads its settings straight from the `telemetry` section of the configuration file
// (the logging level, the environment, the version).
using Settings = config::TelemetryConfig;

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
