// Worker configurations arrive from the cache (written by other instances): reading them must
// never fault, and a cached form that reads must write back to a form that reads again the same
// way.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tool/json_text.h"
#include "workers/cachable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto jv = kestro::tool::ParseJSON(text);
  if (!jv.ok()) return 0;
  auto cached = kestro::workers::DecodeCachableWorkerConfig(*jv);
  if (!cached.ok()) return 0;
  std::string written = kestro::tool::SerializeJSON(kestro::workers::ToJSON(*cached));
  auto again =
      kestro::workers::DecodeCachableWorkerConfig(kestro::tool::ParseJSON(written).value());
  if (!again.ok()) std::abort();
  if (kestro::tool::SerializeJSON(kestro::workers::ToJSON(*again)) != written) std::abort();
  return 0;
}
