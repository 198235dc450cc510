#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Readers of request-body members for the endpoints' JSON decoders (`tag_invoke`). A member of
// the wrong kind throws std::invalid_argument with a text naming it, which the frame answers as a
// body that cannot be parsed. Absent and null members read as none.
namespace kestro::api::body {

[[noreturn]] inline void Fail(std::string text) { throw std::invalid_argument(std::move(text)); }

// `jv` as an object; otherwise "<what> must be a JSON object".
inline const boost::json::object& ObjectOf(const boost::json::value& jv, std::string_view what) {
  if (!jv.is_object()) Fail(std::string(what) + " must be a JSON object");
  return jv.as_object();
}

inline std::optional<std::string> OptText(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) Fail("\"" + std::string(key) + "\" must be a string");
  return std::string(v->as_string());
}

inline std::optional<bool> OptBool(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_bool()) Fail("\"" + std::string(key) + "\" must be a boolean");
  return v->as_bool();
}

inline std::optional<double> OptNumber(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number()) Fail("\"" + std::string(key) + "\" must be a number");
  return v->to_number<double>();
}

}  // namespace kestro::api::body
