#include "tool/formats.h"

#include <boost/json/value_from.hpp>
#include <optional>

#include "tool/json_text.h"

namespace kestro::tool {
namespace {

namespace json = boost::json;

// {"type": "object", "properties": {...}, "required": [...]}: the parameters as the vendors'
// function-calling schemas expect them.
json::object ParameterObject(const Definition& def) {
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

std::string FunctionName(const Definition& def) { return def.Toolkit.Name + "_" + def.ToolName; }

std::optional<PublishedForm> FormOf(std::string_view format) {
  if (format.empty() || format == "kestro") return PublishedForm::kRecord;
  if (format == "openai") return PublishedForm::kOpenAI;
  if (format == "anthropic") return PublishedForm::kAnthropic;
  return std::nullopt;
}

json::object Render(const Definition& def, PublishedForm form) {
  switch (form) {
    case PublishedForm::kRecord:
      return BuildToolResponse(def);
    case PublishedForm::kOpenAI:
      return OpenAITool(def);
    case PublishedForm::kAnthropic:
      return AnthropicTool(def);
  }
  return {};
}

core::Error InvalidFormat() { return kErrInvalidFormat; }

}  // namespace

json::object BuildToolResponse(const Definition& def) {
  json::object out = json::value_from(def).as_object();
  out["qualified_name"] = def.Toolkit.Name + "." + def.ToolName;
  if (auto* reqs = out.if_contains("requirements"); reqs && reqs->is_object()) {
    reqs->as_object().erase("metadata");
  }
  return out;
}

json::object OpenAITool(const Definition& def) {
  json::object function{{"name", FunctionName(def)}};
  if (!def.Description.empty()) function["description"] = def.Description;
  function["parameters"] = ParameterObject(def);
  return json::object{{"type", "function"}, {"function", std::move(function)}};
}

json::object AnthropicTool(const Definition& def) {
  json::object out{{"name", FunctionName(def)}};
  if (!def.Description.empty()) out["description"] = def.Description;
  out["input_schema"] = ParameterObject(def);
  return out;
}

namespace {

// An engine value type as a JSON Schema type.
std::string_view JSONSchemaType(std::string_view val_type) {
  if (val_type == kValTypeJSON) return "object";
  if (val_type == kValTypeInteger) return "number";
  return val_type;
}

json::object JTPSchemaOf(const ValueSchema& v) {
  json::object out{{"type", JSONSchemaType(v.ValType)}};
  if (v.ValType == kValTypeArray) {
    // An array without an element type gets items of any type.
    out["items"] = v.InnerValType.empty() ? json::object()
                                          : json::object{{"type", JSONSchemaType(v.InnerValType)}};
  }
  return out;
}

}  // namespace

json::object JTPTool(const Definition& def) {
  json::object out;
  out["id"] = def.GetName().String();
  out["name"] = FunctionName(def);
  out["description"] = def.Description.empty() ? "No description provided" : def.Description;
  out["version"] = def.Toolkit.Version;

  json::object input;
  if (!def.Input.Parameters.empty()) {
    json::object properties;
    json::array required;
    for (const Parameter& p : def.Input.Parameters) {
      json::object prop = JTPSchemaOf(p.ValueSchema);
      if (!p.Description.empty()) prop["description"] = p.Description;
      if (!p.ValueSchema.Enum.empty()) {
        json::array values;
        for (const auto& e : p.ValueSchema.Enum) values.emplace_back(e);
        prop["enum"] = std::move(values);
      }
      properties[p.Name] = std::move(prop);
      if (p.Required) required.emplace_back(p.Name);
    }
    input["type"] = "object";
    input["properties"] = std::move(properties);
    if (!required.empty()) input["required"] = std::move(required);
  }
  out["input_schema"] = std::move(input);

  const bool only_null = def.Output && def.Output->AvailableModes.size() == 1 &&
                         def.Output->AvailableModes.front() == "null";
  if (def.Output && !only_null) {
    json::object schema;
    if (!def.Output->Description.empty()) schema["description"] = def.Output->Description;
    if (def.Output->ValueSchema) {
      for (auto& field : JTPSchemaOf(*def.Output->ValueSchema)) {
        schema[field.key()] = field.value();
      }
    }
    out["output_schema"] = std::move(schema);
  } else {
    out["output_schema"] = nullptr;
  }

  json::object requirements;
  if (def.Requirements) {
    const Requirements& r = *def.Requirements;
    if (r.Authorization) {
      const AuthorizationRequirement& a = *r.Authorization;
      json::object item{{"id", a.ID.empty() ? a.ProviderID : a.ID}};
      if (a.OAuth2 && !a.OAuth2->Scopes.empty()) {
        json::array scopes;
        for (const auto& s : a.OAuth2->Scopes) scopes.emplace_back(s);
        item["oauth2"] = json::object{{"scopes", std::move(scopes)}};
      }
      requirements["authorization"] = json::array{std::move(item)};
    }
    if (!r.Secrets.empty()) {
      json::array secrets;
      for (const auto& s : r.Secrets) secrets.push_back(json::object{{"id", s.Key}});
      requirements["secrets"] = std::move(secrets);
    }
    if (r.Authorization) requirements["user_id"] = true;
  }
  out["requirements"] = std::move(requirements);
  return out;
}

core::Status CheckFormat(std::string_view format) {
  if (!FormOf(format)) return InvalidFormat();
  return core::Ok();
}

core::Result<json::value> FormatTool(const Definition& def, std::string_view format) {
  const auto form = FormOf(format);
  if (!form) return InvalidFormat();
  return json::value(Render(def, *form));
}

core::Result<std::string_view> FormattedToolText(const Definition& def, std::string_view format) {
  const auto form = FormOf(format);
  if (!form) return InvalidFormat();
  return std::string_view(
      def.PublishedText(*form, [&] { return SerializeJSON(Render(def, *form)); }));
}

}  // namespace kestro::tool
