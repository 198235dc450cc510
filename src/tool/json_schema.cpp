/*
 * Translates tool parameters to a JSON Schema object and back. Writing turns the value type "json"
 * into "object" and reading turns it back, while the other known types keep their names. Reading
 * tolerates odd input: a member of an unexpected kind is skipped or falls back to a default, so
 * the rest of the schema still yields parameters. No state is kept between calls.
 */
#include "tool/json_schema.h"

#include <algorithm>

#include "tool/json_text.h"

namespace kestro::tool {

namespace json = boost::json;

namespace {

std::string_view SchemaType(std::string_view val_type) {
  return val_type == kValTypeJSON ? std::string_view("object") : val_type;
}

// Maps a JSON Schema "type" to a value type; anything unknown or absent is "string".
std::string_view ValTypeOf(const json::value* type) {
  // A type list such as ["string", "null"] is itself not a string, so it reads as "string" too.
  if (type == nullptr || !type->is_string()) return kValTypeString;
  std::string_view t = type->get_string();
  if (t == kValTypeString || t == kValTypeNumber || t == kValTypeInteger || t == kValTypeBoolean ||
      t == kValTypeArray) {
    return t;
  }
  if (t == "object") return kValTypeJSON;
  return kValTypeString;
}

}  // namespace

json::object ToJSONSchemaString(const std::vector<Parameter>& params) {
  json::object properties;
  properties.reserve(params.size());
  json::array required;
  for (const auto& p : params) {
    json::object prop;
    if (!p.description.empty()) prop.emplace("description", p.description);
    prop.emplace("type", SchemaType(p.value_schema.val_type));
    if (!p.value_schema.enum_values.empty()) {
      json::array e;
      e.reserve(p.value_schema.enum_values.size());
      for (const auto& s : p.value_schema.enum_values) e.emplace_back(s);
      prop.emplace("enum", std::move(e));
    }
    // Without an inner type, items is left out, and an inner type on a non-array is ignored.
    if (p.value_schema.val_type == kValTypeArray && !p.value_schema.inner_val_type.empty()) {
      json::object items;
      items.emplace("type", SchemaType(p.value_schema.inner_val_type));
      prop.emplace("items", std::move(items));
    }
    // A repeated name keeps one property, as a map would.
    properties.insert_or_assign(p.name, std::move(prop));
    if (p.required) required.emplace_back(p.name);
  }
  json::object schema;
  schema.emplace("type", "object");
  schema.emplace("properties", std::move(properties));
  if (!required.empty()) schema.emplace("required", std::move(required));
  return schema;
}

std::vector<Parameter> FromJSONSchemaString(const json::object& schema) {
  std::vector<Parameter> params;
  const json::value* props = schema.if_contains("properties");
  if (props == nullptr || !props->is_object()) return params;

  // These views point into schema, which must stay unchanged until the loop below is done.
  std::vector<std::string_view> required;
  if (const json::value* req = schema.if_contains("required"); req && req->is_array()) {
    for (const auto& r : req->get_array()) {
      if (r.is_string()) required.push_back(r.get_string());
    }
  }

  params.reserve(props->get_object().size());
  for (const auto& kv : props->get_object()) {
    // A property given as true or false is dropped, not read as a string parameter.
    if (!kv.value().is_object()) continue;
    const json::object& prop = kv.value().get_object();
    Parameter p;
    p.name = kv.key();
    if (const json::value* d = prop.if_contains("description"); d && d->is_string()) {
      p.description = d->get_string();
    }
    p.required = std::find(required.begin(), required.end(), kv.key()) != required.end();
    p.inferrable = true;
    p.value_schema.val_type = ValTypeOf(prop.if_contains("type"));
    if (const json::value* e = prop.if_contains("enum"); e && e->is_array()) {
      for (const auto& item : e->get_array()) {
        // Enum values are kept as text, so 2.5 becomes "2.5" and null becomes "null"; written
        // again, they are JSON strings.
        p.value_schema.enum_values.push_back(item.is_string() ? std::string(item.get_string())
                                                              : SerializeJSON(item));
      }
    }
    if (p.value_schema.val_type == kValTypeArray) {
      if (const json::value* items = prop.if_contains("items"); items && items->is_object()) {
        const json::value* t = items->get_object().if_contains("type");
        // The check for a string comes before ValTypeOf, which would turn a missing or listed type
        // into "string"; here the inner type stays empty instead.
        if (t != nullptr && t->is_string()) p.value_schema.inner_val_type = ValTypeOf(t);
      }
    }
    params.push_back(std::move(p));
  }
  return params;
}

}  // namespace kestro::tool
