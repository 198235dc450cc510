/*
 * Reads typed members out of a JSON object for the record decoders. The keyed readers look a
 * member up through Find, which folds an absent key and a null into nullptr, so both give an empty
 * result. A value of another kind ends in ThrowKind, which names the key, the wanted type and the
 * kind found.
 */
#include "tool/json_fields.h"

namespace kestro::tool::jsonfields {

namespace {

std::string_view KindName(const json::value& v) {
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

}  // namespace

// A number under "name" read as a string gives: json: cannot unmarshal number into "name" of type
// string.
void ThrowKind(std::string_view key, std::string_view want, const json::value& got) {
  throw JSONFieldError("json: cannot unmarshal " + std::string(KindName(got)) + " into \"" +
                       std::string(key) + "\" of type " + std::string(want));
}

const json::object& AsObject(const json::value& v, std::string_view what) {
  if (!v.is_object()) ThrowKind(what, "object", v);
  return v.get_object();
}

std::string String(const json::object& o, std::string_view key) {
  const json::value* v = Find(o, key);
  if (v == nullptr) return {};
  if (!v->is_string()) ThrowKind(key, "string", *v);
  return std::string(v->get_string());
}

bool Bool(const json::object& o, std::string_view key) {
  const json::value* v = Find(o, key);
  if (v == nullptr) return false;
  if (!v->is_bool()) ThrowKind(key, "bool", *v);
  return v->get_bool();
}

std::vector<std::string> Strings(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::array* a = Array(o, key);
  if (a == nullptr) return out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    // Elements do not go through Find, so a null inside the array is an error, unlike a null in
    // place of the array.
    if (!e.is_string()) ThrowKind(key, "[]string", e);
    out.emplace_back(e.get_string());
  }
  return out;
}

const json::object* Object(const json::object& o, std::string_view key) {
  const json::value* v = Find(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_object()) ThrowKind(key, "object", *v);
  // The pointer leads into the caller's object and must not be used after that object is changed
  // or destroyed.
  return &v->get_object();
}

const json::array* Array(const json::object& o, std::string_view key) {
  const json::value* v = Find(o, key);
  if (v == nullptr) return nullptr;
  if (!v->is_array()) ThrowKind(key, "array", *v);
  return &v->get_array();
}

}  // namespace kestro::tool::jsonfields
