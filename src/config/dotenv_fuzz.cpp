// A dotenv file is whatever the operator wrote: reading it must never fault, and what it reads
// must be usable as environment variables (a valid name, one entry per assignment).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/dotenv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto entries = kestro::config::ParseDotenv(text);
  if (!entries.ok()) return 0;
  for (const auto& e : *entries) {
    if (e.key.empty() || e.key.find_first_of("= \t\n") != std::string::npos) std::abort();
  }
  return 0;
}
