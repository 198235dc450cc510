/*
 * Reads members in two layers. The Result readers take a found value and sort it into three
 * outcomes: empty for absent or null, a value for the right kind, an error for the rest. The
 * throwing readers look the member up with Find, call those readers or check the kind themselves,
 * and raise JSONFieldError, which Decode turns back into an Error with the same text. Pointers and
 * references returned lead into the caller's document and live no longer than it.
 */
#include "core/json_fields.h"

#include <limits>

#include "core/strings.h"

namespace kestro::core::jsonfields {

std::string_view KindName(const json::value& v) {
  // No default case, so a compiler can warn when a kind is not handled.
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

std::string UnmarshalText(const KindMismatch& m) {
  return "json: cannot unmarshal " + std::string(KindName(m.got)) + " into \"" +
         std::string(m.key) + "\" of type " + std::string(m.want);
}

const json::value* FindFold(const json::object& o, std::string_view key) {
  const json::value* found = nullptr;
  for (const auto& member : o) {
    // No early exit: a later match must replace an earlier one, so {"Key":1,"KEY":2} yields 2.
    if (EqualFold(member.key(), key)) found = &member.value();
  }
  return found;
}

Result<std::optional<std::string>> ReadString(const json::value* v, std::string_view key,
                                              MismatchText text) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Error(text({key, "string", *v}));
  return std::optional<std::string>(std::string(v->get_string()));
}

Result<std::optional<bool>> ReadBool(const json::value* v, std::string_view key,
                                     MismatchText text) {
  if (v == nullptr || v->is_null()) return std::optional<bool>();
  if (!v->is_bool()) return Error(text({key, "bool", *v}));
  return std::optional<bool>(v->get_bool());
}

Result<std::optional<std::int64_t>> ReadInt(const json::value* v, std::string_view key,
                                            MismatchText text) {
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>();
  if (v->is_int64()) return std::optional<std::int64_t>(v->get_int64());
  // The range is checked before the cast, which would otherwise turn 18446744073709551615 into -1.
  if (v->is_uint64() &&
      v->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::optional<std::int64_t>(static_cast<std::int64_t>(v->get_uint64()));
  }
  return Error(text({key, "int", *v}));
}

void ThrowKind(std::string_view key, std::string_view want, const json::value& got) {
  throw JSONFieldError(UnmarshalText({key, want, got}));
}

namespace {

// The value of a Result-returning reader, or its error thrown as JSONFieldError.
template <typename T>
T OrThrow(Result<T> r) {
  // The reader's text is passed on unchanged, so both layers report alike.
  if (!r.ok()) throw JSONFieldError(r.error().Message());
  return std::move(r).value();
}

}  // namespace

const json::object& AsObject(const json::value& v, std::string_view what) {
  // `what` stands where a member's key would in the error text.
  if (!v.is_object()) ThrowKind(what, "object", v);
  return v.get_object();
}

std::string String(const json::object& o, std::string_view key) {
  // Absent, null and "" become indistinguishable here; ReadString keeps the first two apart from
  // the last.
  return OrThrow(ReadString(Find(o, key), key)).value_or(std::string());
}

bool Bool(const json::object& o, std::string_view key) {
  return OrThrow(ReadBool(Find(o, key), key)).value_or(false);
}

std::int64_t Int(const json::object& o, std::string_view key) {
  return OrThrow(ReadInt(Find(o, key), key)).value_or(0);
}

std::optional<std::int64_t> OptionalInt(const json::object& o, std::string_view key) {
  return OrThrow(ReadInt(Find(o, key), key));
}

std::vector<std::string> Strings(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::array* a = Array(o, key);
  if (a == nullptr) return out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    // One bad element fails the whole list, and the text sets the element's kind against the
    // list's type. Null elements are refused too, though a null list reads as empty.
    if (!e.is_string()) ThrowKind(key, "[]string", e);
    out.emplace_back(e.get_string());
  }
  return out;
}

const json::object* Object(const json::object& o, std::string_view key) {
  const json::value* v = Find(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) ThrowKind(key, "object", *v);
  return &v->get_object();
}

const json::array* Array(const json::object& o, std::string_view key) {
  const json::value* v = Find(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) ThrowKind(key, "array", *v);
  return &v->get_array();
}

}  // namespace kestro::core::jsonfields
