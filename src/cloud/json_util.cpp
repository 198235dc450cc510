#include "cloud/json_util.h"

#include <boost/json/parse.hpp>
#include <limits>
#include <system_error>

#include "httpclient/headers.h"

namespace kestro::cloud {

namespace json = boost::json;

core::Result<json::value> ParseJSON(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return core::Error("invalid JSON: " + ec.message());
  return v;
}

const json::value* FindIgnoreCase(const json::object& obj, std::string_view key) {
  const json::value* found = nullptr;
  for (const auto& member : obj) {
    if (httpclient::EqualsIgnoreCase(member.key(), key)) found = &member.value();
  }
  return found;
}

core::Result<std::optional<std::string>> OptionalString(const json::object& obj,
                                                        std::string_view key) {
  const json::value* v = FindIgnoreCase(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return core::Error("\"" + std::string(key) + "\" is not a string");
  return std::optional<std::string>(std::string(v->get_string()));
}

core::Result<std::optional<std::int64_t>> OptionalInteger(const json::object& obj,
                                                          std::string_view key) {
  const json::value* v = FindIgnoreCase(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>{};
  if (v->is_int64()) return std::optional<std::int64_t>(v->get_int64());
  if (v->is_uint64() &&
      v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v->get_uint64()));
  }
  return core::Error("\"" + std::string(key) + "\" is not an integer");
}

}  // namespace kestro::cloud
