#include "toolapi/formats.h"

#include <boost/json/value_from.hpp>

#include "api/errors.h"

namespace kestro::toolapi {
namespace {

namespace json = boost::json;

// {"type": "object", "properties": {...}, "required": [...]}: the parameters as the vendors'
// function-calling schemas expect them.
json::object ParameterObject(const tool::Definition& def) {
  json::object properties;
  json::array required;
  for (const auto& p : def.Input.Parameters) {
    json::object prop;
    prop["type"] = p.ValueSchema.ValType;
    prop["description"] = p.Description;
    json::array values;
    for (const auto& v : p.ValueSchema.Enum) values.emplace_back(v);
    if (!p.ValueSchema.InnerValType.empty()) {
      json::object items{{"type", p.ValueSchema.InnerValType}};
      if (!values.empty()) items["enum"] = std::move(values);
      prop["items"] = std::move(items);
    } else if (!values.empty()) {
      prop["enum"] = std::move(values);
    }
    properties[p.Name] = std::move(prop);
    if (p.Required) required.emplace_back(p.Name);
  }
  return json::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

std::string FunctionName(const tool::Definition& def) {
  return def.Toolkit.Name + "_" + def.ToolName;
}

}  // namespace

json::object BuildToolResponse(const tool::Definition& def) {
  json::object out = json::value_from(def).as_object();
  out["qualified_name"] = def.Toolkit.Name + "." + def.ToolName;
  if (auto* reqs = out.if_contains("requirements"); reqs && reqs->is_object()) {
    reqs->as_object().erase("metadata");
  }
  return out;
}

json::object OpenAITool(const tool::Definition& def) {
  json::object function{{"name", FunctionName(def)}};
  if (!def.Description.empty()) function["description"] = def.Description;
  function["parameters"] = ParameterObject(def);
  return json::object{{"type", "function"}, {"function", std::move(function)}};
}

json::object AnthropicTool(const tool::Definition& def) {
  json::object out{{"name", FunctionName(def)}};
  if (!def.Description.empty()) out["description"] = def.Description;
  out["input_schema"] = ParameterObject(def);
  return out;
}

core::Result<json::value> FormatTool(const tool::Definition& def, std::string_view format) {
  if (format.empty() || format == "kestro") return json::value(BuildToolResponse(def));
  if (format == "openai") return json::value(OpenAITool(def));
  if (format == "anthropic") return json::value(AnthropicTool(def));
  return api::MalformedRequest("invalid format parameter");
}

}  // namespace kestro::toolapi
