/*
 * Turns JSON parse faults and members of the wrong kind into core::Error values, whose texts
 * callers can prefix with their own context.
 */
#include "cloud/json_util.h"

#include <boost/json/parse.hpp>
#include <system_error>

#include "core/json_fields.h"

namespace kestro::cloud {

namespace json = boost::json;

core::Result<json::value> ParseJSON(std::string_view body) {
  boost::system::error_code ec;
  // Passing `ec` selects the overload that reports syntax faults through it; the one without it
  // throws.
  json::value v = json::parse(body, ec);
  if (ec) return core::Error("invalid JSON: " + ec.message());
  return v;
}

namespace {

// Formats the error for both readers below. "int" is singled out for its article and wording; a
// `want` of "string" gives "\"id_token\" is not a string".
std::string NotAKind(const core::jsonfields::KindMismatch& m) {
  return "\"" + std::string(m.key) + "\" is not " +
         (m.want == "int" ? std::string("an integer") : "a " + std::string(m.want));
}

}  // namespace

core::Result<std::optional<std::string>> OptionalString(const json::object& obj,
                                                        std::string_view key) {
  return core::jsonfields::ReadString(core::jsonfields::FindFold(obj, key), key, NotAKind);
}

core::Result<std::optional<std::int64_t>> OptionalInteger(const json::object& obj,
                                                          std::string_view key) {
  return core::jsonfields::ReadInt(core::jsonfields::FindFold(obj, key), key, NotAKind);
}

}  // namespace kestro::cloud
