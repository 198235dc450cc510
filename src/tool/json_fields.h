#pragma once

#include <boost/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// Field readers shared by the records' JSON conversions. A missing key or a null reads as the
// empty value, as our peers' encoders leave optional members out or write them as null; a value
// of the wrong kind is an error. Decoders throw JSONFieldError; the public Decode functions turn it
// into a core::Error, so nothing is thrown past this library.
namespace kestro::tool::jsonfields {

namespace json = boost::json;

// A JSON member of the wrong kind.
class JSONFieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void ThrowKind(std::string_view key, std::string_view want, const json::value& got);

// The member under `key`, or nullptr when absent or null.
inline const json::value* Find(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

const json::object& AsObject(const json::value& v, std::string_view what);
std::string String(const json::object& o, std::string_view key);
bool Bool(const json::object& o, std::string_view key);
std::vector<std::string> Strings(const json::object& o, std::string_view key);
// The object under `key`, or nullptr when absent or null.
const json::object* Object(const json::object& o, std::string_view key);
// The array under `key`, or nullptr when absent or null.
const json::array* Array(const json::object& o, std::string_view key);

// Runs a throwing decoder and returns its value or the error as a core::Error.
template <typename F>
auto Decode(F&& f) -> core::Result<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& e) {
    return core::Error(e.what());
  }
}

}  // namespace kestro::tool::jsonfields
