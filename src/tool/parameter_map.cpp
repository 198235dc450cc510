#include "tool/parameter_map.h"

#include <algorithm>

#include "core/json_fields.h"
#include "tool/json_text.h"
#include "tool/text.h"

namespace kestro::tool {

namespace json = boost::json;

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
}

}  // namespace

void ParameterMap::FillPlaceholders(const std::map<std::string, std::string>& values) {
  std::string placeholder;
  for (const auto& [name, value] : values) {
    placeholder.assign("{{").append(name).append("}}");
    for (auto& [key, entry] : items_) {
      if (entry.find(placeholder) == std::string::npos) continue;
      ReplaceAll(entry, placeholder, value);
      entry = std::string(TrimSpace(entry));
    }
  }
}

std::vector<std::string> ParameterMap::GetUnfilledPlaceholders() const {
  std::vector<std::string> out;
  for (const auto& [key, entry] : items_) {
    auto open = entry.find("{{");
    if (open == std::string::npos) continue;
    auto close = entry.find("}}", open);
    if (close == std::string::npos) continue;
    out.push_back(entry.substr(open, close + 2 - open));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string ParameterMap::ToJSON() const { return SerializeJSON(json::value_from(*this)); }

void tag_invoke(json::value_from_tag, json::value& jv, const ParameterMap& m) {
  json::object& o = jv.emplace_object();
  o.reserve(m.Items().size());
  for (const auto& [key, value] : m.Items()) o.emplace(key, value);
}

ParameterMap tag_invoke(json::value_to_tag<ParameterMap>, const json::value& jv) {
  ParameterMap m;
  if (jv.is_null()) return m;
  for (const auto& kv : core::jsonfields::AsObject(jv, "parameters")) {
    if (!kv.value().is_string()) core::jsonfields::ThrowKind(kv.key(), "string", kv.value());
    m.Items().emplace(kv.key(), kv.value().get_string());
  }
  return m;
}

}  // namespace kestro::tool
