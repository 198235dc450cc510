/*
 * Converts a ParameterMap to and from a JSON object; members are written in the map's sorted key
 * order.
 */
#include "tool/parameter_map.h"

#include "core/json_fields.h"
#include "tool/json_text.h"

namespace kestro::tool {

namespace json = boost::json;

std::string ParameterMap::ToJSON() const { return SerializeJSON(json::value_from(*this)); }

void tag_invoke(json::value_from_tag, json::value& jv, const ParameterMap& m) {
  json::object& o = jv.emplace_object();
  o.reserve(m.Items().size());
  for (const auto& [key, value] : m.Items()) o.emplace(key, value);
}

ParameterMap tag_invoke(json::value_to_tag<ParameterMap>, const json::value& jv) {
  ParameterMap m;
  // Null reads as an empty map, whereas other non-objects go to AsObject.
  if (jv.is_null()) return m;
  for (const auto& kv : core::jsonfields::AsObject(jv, "parameters")) {
    // Values are not converted: a number, for example, is reported under its key.
    if (!kv.value().is_string()) core::jsonfields::ThrowKind(kv.key(), "string", kv.value());
    m.Items().emplace(kv.key(), kv.value().get_string());
  }
  return m;
}

}  // namespace kestro::tool
