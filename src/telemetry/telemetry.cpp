#include "telemetry/telemetry.h"

#include <unistd.h>

namespace kestro::telemetry {

core::Result<std::shared_ptr<Telemetry>> NewTelemetry(const Settings& settings) {
  const core::Level level = settings.logging.level;
  const bool local = settings.environment == "local";
  // Outside the local environment records are exported; until the exporter exists they are
  // written as plain text lines so nothing is lost.
  auto sink =
      core::NewTextSink(stdout, core::TextSinkOptions{.min_level = level,
                                                      .color = local && isatty(fileno(stdout)) != 0,
                                                      .with_source = true});
  core::Logger logger(std::move(sink));
  return std::make_shared<Telemetry>(std::move(logger), settings.environment);
}

}  // namespace kestro::telemetry
