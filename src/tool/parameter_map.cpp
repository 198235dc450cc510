#include "tool/parameter_map.h"

#include <algorithm>

#include "tool/json_fields.h"
#include "tool/json_text.h"
#include "tool/text.h"

namespace kestro::tool {

namespace json = boost::json;

namespace {

// application/x-www-form-urlencoded: unreserved characters kept, space as "+".
void AppendFormEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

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

std::string ParameterMap::ToQueryString() const {
  std::string out;
  for (const auto& [key, value] : items_) {
    if (!out.empty()) out.push_back('&');
    AppendFormEscaped(out, key);
    out.push_back('=');
    AppendFormEscaped(out, value);
  }
  return out;
}

std::map<std::string, std::vector<std::string>> ParameterMap::ToFormValues() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [key, value] : items_) out[key].push_back(value);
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
  for (const auto& kv : jsonfields::AsObject(jv, "parameters")) {
    if (!kv.value().is_string()) jsonfields::ThrowKind(kv.key(), "string", kv.value());
    m.Items().emplace(kv.key(), kv.value().get_string());
  }
  return m;
}

}  // namespace kestro::tool
