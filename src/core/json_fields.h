#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// Typed readers of a JSON object's members, shared by every record decoder. A missing member or
// a null reads as the empty value, as our peers' encoders leave optional members out or write
// them as null; a member of the wrong kind is an error whose text the caller chooses (peers and
// tests read those texts, and they differ between record families).
namespace kestro::core::jsonfields {

namespace json = boost::json;

// "null", "bool", "number", "string", "array" or "object".
std::string_view KindName(const json::value& v);

// A member of the wrong kind: its key, the kind the reader wanted ("string", "bool", "int",
// "[]string", "object", "array") and what it found.
struct KindMismatch {
  std::string_view key;
  std::string_view want;
  const json::value& got;
};

// The text of a mismatch; each record family passes its own.
using MismatchText = std::string (*)(const KindMismatch&);

// `json: cannot unmarshal <found kind> into "<key>" of type <want>` (tool and worker records).
std::string UnmarshalText(const KindMismatch& m);

// The member under `key`, or nullptr when absent or null.
inline const json::value* Find(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// The member under `key` when it is a string, else the empty text: for lenient reading of peers'
// answers, where a missing or odd member means "none".
inline std::string StringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The member whose key equals `key` ignoring ASCII case, null included; the last one wins when
// several match. nullptr when absent.
const json::value* FindFold(const json::object& o, std::string_view key);

// Readers of one member as found by Find or FindFold (nullptr or null: absent).
Result<std::optional<std::string>> ReadString(const json::value* v, std::string_view key,
                                              MismatchText text = UnmarshalText);
Result<std::optional<bool>> ReadBool(const json::value* v, std::string_view key,
                                     MismatchText text = UnmarshalText);
// An integer: int64, or uint64 within int64's range; fractions and texts are refused.
Result<std::optional<std::int64_t>> ReadInt(const json::value* v, std::string_view key,
                                            MismatchText text = UnmarshalText);

// ---- throwing readers, for decoders written as one expression per member --------------------

// A member of the wrong kind, thrown by the readers below with UnmarshalText's text.
class JSONFieldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

[[noreturn]] void ThrowKind(std::string_view key, std::string_view want, const json::value& got);

const json::object& AsObject(const json::value& v, std::string_view what);
std::string String(const json::object& o, std::string_view key);
bool Bool(const json::object& o, std::string_view key);
// Absent or null reads as 0.
std::int64_t Int(const json::object& o, std::string_view key);
// Absent or null reads as nullopt.
std::optional<std::int64_t> OptionalInt(const json::object& o, std::string_view key);
std::vector<std::string> Strings(const json::object& o, std::string_view key);
// The object under `key`, or nullptr when absent or null.
const json::object* Object(const json::object& o, std::string_view key);
// The array under `key`, or nullptr when absent or null.
const json::array* Array(const json::object& o, std::string_view key);

// Runs a throwing decoder and returns its value or the error as a core::Error.
template <typename F>
auto Decode(F&& f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace kestro::core::jsonfields
