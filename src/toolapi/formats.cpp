/*
 * Turns a tool definition into one of three JSON shapes, the engine's record or a vendor's
 * function-calling schema, chosen by a format string. CheckFormat, FormatTool and
 * FormattedToolText first pass that string through FormOf and share one error when it names no
 * form. The latter two then hand the form to Render, which picks the builder. Both vendor builders
 * use FunctionName and ParameterObject, so a change to either helper shows in both shapes.
 */
#include "toolapi/formats.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <optional>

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
    // For an array the enum limits the elements, so it goes inside "items": inner type "string"
    // with x and y gives "items":{"type":"string","enum":["x","y"]}. Without an inner type it
    // stays on the property itself.
    if (!p.ValueSchema.InnerValType.empty()) {
      json::object items{{"type", p.ValueSchema.InnerValType}};
      if (!values.empty()) items["enum"] = std::move(values);
      prop["items"] = std::move(items);
    } else if (!values.empty()) {
      prop["enum"] = std::move(values);
    }
    // A repeated name overwrites the earlier property, yet "required" gains an entry for each
    // required occurrence.
    properties[p.Name] = std::move(prop);
    if (p.Required) required.emplace_back(p.Name);
  }
  return json::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

std::string FunctionName(const tool::Definition& def) {
  // The version is not part of the name, so two versions of a tool share it.
  return def.Toolkit.Name + "_" + def.ToolName;
}

std::optional<tool::PublishedForm> FormOf(std::string_view format) {
  // The comparison is exact: "OpenAI" matches nothing, and neither does "jtp".
  if (format.empty() || format == "kestro") return tool::PublishedForm::kRecord;
  if (format == "openai") return tool::PublishedForm::kOpenAI;
  if (format == "anthropic") return tool::PublishedForm::kAnthropic;
  return std::nullopt;
}

json::object Render(const tool::Definition& def, tool::PublishedForm form) {
  switch (form) {
    case tool::PublishedForm::kRecord:
      return BuildToolResponse(def);
    case tool::PublishedForm::kOpenAI:
      return OpenAITool(def);
    case tool::PublishedForm::kAnthropic:
      return AnthropicTool(def);
  }
  return {};
}

core::Error InvalidFormat() {
  return api::Error(400, "malformed_request", "invalid format parameter").ToError();
}

}  // namespace

json::object BuildToolResponse(const tool::Definition& def) {
  json::object out = json::value_from(def).as_object();
  out["qualified_name"] = def.Toolkit.Name + "." + def.ToolName;
  // Only "metadata" goes; a definition with no other requirements keeps an empty "requirements"
  // object.
  if (auto* reqs = out.if_contains("requirements"); reqs && reqs->is_object()) {
    reqs->as_object().erase("metadata");
  }
  return out;
}

json::object OpenAITool(const tool::Definition& def) {
  json::object function{{"name", FunctionName(def)}};
  // An empty tool description is left out, whereas ParameterObject writes "description" for each
  // parameter regardless.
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

core::Status CheckFormat(std::string_view format) {
  if (!FormOf(format)) return InvalidFormat();
  return core::Ok();
}

core::Result<json::value> FormatTool(const tool::Definition& def, std::string_view format) {
  const auto form = FormOf(format);
  if (!form) return InvalidFormat();
  return json::value(Render(def, *form));
}

core::Result<std::string_view> FormattedToolText(const tool::Definition& def,
                                                 std::string_view format) {
  const auto form = FormOf(format);
  if (!form) return InvalidFormat();
  // The lambda refers to the local `form`, so PublishedText must run it before returning, not
  // store it. The view needs the text to stay owned by `def`.
  return std::string_view(
      def.PublishedText(*form, [&] { return json::serialize(Render(def, *form)); }));
}

}  // namespace kestro::toolapi
