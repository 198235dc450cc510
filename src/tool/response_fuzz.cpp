// Worker answers are outside input: decoding must never fault, and what we write must read back
// and write again to the same text (the first write may normalise, e.g. -0 to 0).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tool/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto response = kestro::tool::ParseResponse(text);
  if (!response.ok()) return 0;
  auto again = kestro::tool::ParseResponse(kestro::tool::ToJSONText(*response));
  if (!again.ok()) std::abort();
  std::string written = kestro::tool::ToJSONText(*again);
  auto third = kestro::tool::ParseResponse(written);
  if (!third.ok() || kestro::tool::ToJSONText(*third) != written) std::abort();
  return 0;
}
