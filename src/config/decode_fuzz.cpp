// The decoder and the validator must turn any text into a configuration or an error, never a
// crash: a hand-edited file is reloaded while the engine runs.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kestro::config::Config config = kestro::config::DefaultConfig();
  if (kestro::config::DecodeYAML(text, config).ok()) {
    (void)kestro::config::Validate(config);
  }
  return 0;
}
