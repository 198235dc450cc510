// Cached entries are written by every engine that shares the Redis server: their decoders must
// cope with any text.

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cache/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)kestro::cache::ParseRFC3339(text);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return 0;
  (void)kestro::cache::IdentityRecordFromJson(v);
  (void)kestro::cache::MCPSessionInfoFromJson(v);
  if (auto r = kestro::cache::PendingOAuthRequestFromJson(v); r.ok()) {
    (void)kestro::cache::ToJson(*r);
  }
  return 0;
}
