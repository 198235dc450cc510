/*
 * Renders a tool definition as JSON in the shapes the API publishes. FormOf turns a format name
 * into a PublishedForm and Render picks the builder for it; CheckFormat, FormatTool and
 * FormattedToolText all start from FormOf, so they accept the same names. FormatTool builds a new
 * value on each call, while FormattedToolText keeps the serialized text with the definition.
 * JTPTool stands apart: FormOf knows no name for it, and it follows its own schema rules instead
 * of those in ParameterObject.
 */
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
  for (const auto& p : def.input.parameters) {
    json::object prop;
    prop["type"] = p.value_schema.val_type;
    prop["description"] = p.description;
    json::array values;
    for (const auto& v : p.value_schema.enum_values) values.emplace_back(v);
    // With an element type, the allowed values restrict the elements and not the array, so they go
    // inside "items": an array of strings limited to a and b gives
    // {"type":"array","items":{"type":"string","enum":["a","b"]}}.
    if (!p.value_schema.inner_val_type.empty()) {
      json::object items{{"type", p.value_schema.inner_val_type}};
      if (!values.empty()) items["enum"] = std::move(values);
      prop["items"] = std::move(items);
    } else if (!values.empty()) {
      prop["enum"] = std::move(values);
    }
    properties[p.name] = std::move(prop);
    if (p.required) required.emplace_back(p.name);
  }
  // "required" is written even when no parameter is required, as an empty array; JTPTool leaves
  // the key out in that case.
  return json::object{
      {"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

std::string FunctionName(const Definition& def) { return def.toolkit.name + "_" + def.tool_name; }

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
  // Reached only for a value outside the enumeration. Without a default label, compilers can warn
  // when a new form has no case.
  return {};
}

core::Error InvalidFormat() { return kErrInvalidFormat; }

}  // namespace

json::object BuildToolResponse(const Definition& def) {
  json::object out = json::value_from(def).as_object();
  out["qualified_name"] = def.toolkit.name + "." + def.tool_name;
  // Only the output object is changed, so the definition keeps its metadata requirements. The
  // "requirements" key itself stays, even if metadata was all it held.
  if (auto* reqs = out.if_contains("requirements"); reqs && reqs->is_object()) {
    reqs->as_object().erase("metadata");
  }
  return out;
}

json::object OpenAITool(const Definition& def) {
  json::object function{{"name", FunctionName(def)}};
  if (!def.description.empty()) function["description"] = def.description;
  function["parameters"] = ParameterObject(def);
  return json::object{{"type", "function"}, {"function", std::move(function)}};
}

json::object AnthropicTool(const Definition& def) {
  json::object out{{"name", FunctionName(def)}};
  if (!def.description.empty()) out["description"] = def.description;
  out["input_schema"] = ParameterObject(def);
  return out;
}

namespace {

// An engine value type as a JSON Schema type.
std::string_view JSONSchemaType(std::string_view val_type) {
  if (val_type == kValTypeJSON) return "object";
  // Integers are published as plain numbers here, unlike in ParameterObject, which writes val_type
  // unchanged. Names not mapped are returned as a view of the argument, so the result must not
  // outlive it.
  if (val_type == kValTypeInteger) return "number";
  return val_type;
}

json::object JTPSchemaOf(const ValueSchema& v) {
  json::object out{{"type", JSONSchemaType(v.val_type)}};
  if (v.val_type == kValTypeArray) {
    // An array without an element type gets items of any type.
    out["items"] = v.inner_val_type.empty()
                       ? json::object()
                       : json::object{{"type", JSONSchemaType(v.inner_val_type)}};
  }
  return out;
}

}  // namespace

json::object JTPTool(const Definition& def) {
  json::object out;
  out["id"] = def.GetName().String();
  out["name"] = FunctionName(def);
  out["description"] = def.description.empty() ? "No description provided" : def.description;
  out["version"] = def.toolkit.version;

  json::object input;
  // A tool without parameters gets {} as its "input_schema", not an object schema with empty
  // "properties".
  if (!def.input.parameters.empty()) {
    json::object properties;
    json::array required;
    for (const Parameter& p : def.input.parameters) {
      json::object prop = JTPSchemaOf(p.value_schema);
      if (!p.description.empty()) prop["description"] = p.description;
      // Allowed values are put on the property itself even for arrays, where ParameterObject would
      // move them into "items".
      if (!p.value_schema.enum_values.empty()) {
        json::array values;
        for (const auto& e : p.value_schema.enum_values) values.emplace_back(e);
        prop["enum"] = std::move(values);
      }
      properties[p.name] = std::move(prop);
      if (p.required) required.emplace_back(p.name);
    }
    input["type"] = "object";
    input["properties"] = std::move(properties);
    if (!required.empty()) input["required"] = std::move(required);
  }
  out["input_schema"] = std::move(input);

  // Only a mode list of exactly ["null"] suppresses the schema. ["value","null"] or an empty list
  // still yields an object, possibly an empty one, whereas a missing output yields null.
  const bool only_null = def.output && def.output->available_modes.size() == 1 &&
                         def.output->available_modes.front() == "null";
  if (def.output && !only_null) {
    json::object schema;
    if (!def.output->description.empty()) schema["description"] = def.output->description;
    if (def.output->value_schema) {
      // Copies "type" and, for arrays, "items" in beside the description, so that the output
      // schema stays one flat object.
      for (auto& field : JTPSchemaOf(*def.output->value_schema)) {
        schema[field.key()] = field.value();
      }
    }
    out["output_schema"] = std::move(schema);
  } else {
    out["output_schema"] = nullptr;
  }

  json::object requirements;
  if (def.requirements) {
    const Requirements& r = *def.requirements;
    if (r.authorization) {
      const AuthorizationRequirement& a = *r.authorization;
      // The provider id stands in when no id is given: an empty id with provider id "google" is
      // published as "google". The item is then wrapped in a one-element array.
      json::object item{{"id", a.id.empty() ? a.provider_id : a.id}};
      if (a.oauth2 && !a.oauth2->scopes.empty()) {
        json::array scopes;
        for (const auto& s : a.oauth2->scopes) scopes.emplace_back(s);
        item["oauth2"] = json::object{{"scopes", std::move(scopes)}};
      }
      requirements["authorization"] = json::array{std::move(item)};
    }
    if (!r.secrets.empty()) {
      json::array secrets;
      for (const auto& s : r.secrets) secrets.push_back(json::object{{"id", s.key}});
      requirements["secrets"] = std::move(secrets);
    }
    // A user is asked for only along with an authorization; a tool that needs nothing but secrets
    // has no "user_id" key.
    if (r.authorization) requirements["user_id"] = true;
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
  // The lambda runs only while the slot for this form is still unfilled. Slots go by form, not by
  // name, so an empty format and "kestro" share one text. The returned view points into that slot.
  return std::string_view(
      def.PublishedText(*form, [&] { return SerializeJSON(Render(def, *form)); }));
}

}  // namespace kestro::tool
