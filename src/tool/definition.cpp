/*
 * Converts tool definitions between their in-memory form and JSON, and answers questions about
 * what a tool requires. Boost.JSON finds the tag_invoke overloads by argument type, so value_from
 * and value_to on a Definition descend through its parameters, value schemas and requirements.
 * Text enters through ParseDefinitions, which parses it and hands the value to DecodeDefinitions;
 * that one runs the converters inside core::jsonfields::Decode and yields a Result. Each writer
 * and its reader share literal key names, so a key changed in one must change in the other.
 */
#include "tool/definition.h"

#include "core/json_fields.h"
#include "tool/json_text.h"

namespace kestro::tool {

namespace json = boost::json;
using core::jsonfields::AsObject;

namespace {

json::array StringArray(const std::vector<std::string>& items) {
  json::array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(s);
  return a;
}

// Gives an empty list when the lookup finds no array under the key. An exception from one element
// leaves the function, so no partial list is returned.
template <typename T>
std::vector<T> DecodeList(const json::object& o, std::string_view key) {
  std::vector<T> out;
  const json::array* a = core::jsonfields::Array(o, key);
  if (a == nullptr) return out;
  out.reserve(a->size());
  for (const auto& e : *a) out.push_back(json::value_to<T>(e));
  return out;
}

// Wraps each key in an object of its own: keys A and B become [{"key":"A"},{"key":"B"}].
// DecodeKeyList reads this shape back.
json::value KeyList(const auto& items) {
  json::array a;
  a.reserve(items.size());
  for (const auto& item : items) {
    json::object k;
    k.emplace("key", item.key);
    a.emplace_back(std::move(k));
  }
  return a;
}

// T must be brace-constructible from the key alone. Other members of an element are ignored, so
// they do not survive a decode and re-encode.
template <typename T>
std::vector<T> DecodeKeyList(const json::object& o, std::string_view key) {
  std::vector<T> out;
  const json::array* a = core::jsonfields::Array(o, key);
  if (a == nullptr) return out;
  out.reserve(a->size());
  for (const auto& e : *a) out.push_back(T{core::jsonfields::String(AsObject(e, key), "key")});
  return out;
}

}  // namespace

// Three answers: true, false, or nullopt for a key not known here. Callers must check for nullopt
// separately, since an optional holding false still tests as true in a condition.
std::optional<bool> MetadataKeyNeedsAuthorization(std::string_view key) {
  if (key == kMetadataKeyClientID) return true;
  if (key == kMetadataKeyCoordinatorURL) return false;
  return std::nullopt;
}

Name Definition::GetName() const { return Name{tool_name, toolkit.name, toolkit.version}; }

std::string Definition::FullyQualifiedName() const { return GetName().String(); }

// The callback derives the key from GetName, so it depends on the tool name, toolkit name and
// toolkit version and on nothing else in the definition.
const std::string& Definition::SortKey() const {
  return sort_key_.Get([this] { return GetName().Key(); });
}

// Only a non-empty id or provider_id counts. An authorization that carries just a provider_type or
// OAuth2 scopes gives false.
bool Definition::HasAuthorizationRequirement() const {
  return requirements && requirements->authorization &&
         (!requirements->authorization->id.empty() ||
          !requirements->authorization->provider_id.empty());
}

// A requirements object that is present but empty gives false, and so does one whose authorization
// names neither id nor provider_id when there are no secrets or metadata.
bool Definition::HasRequirements() const {
  return requirements && (HasAuthorizationRequirement() || !requirements->secrets.empty() ||
                          !requirements->metadata.empty());
}

void tag_invoke(json::value_from_tag, json::value& jv, const ValueSchema& v) {
  json::object& o = jv.emplace_object();
  o.emplace("val_type", v.val_type);
  if (!v.inner_val_type.empty()) o.emplace("inner_val_type", v.inner_val_type);
  // The JSON key is "enum" while the field is enum_values; the reader below uses the same key.
  if (!v.enum_values.empty()) o.emplace("enum", StringArray(v.enum_values));
}

ValueSchema tag_invoke(json::value_to_tag<ValueSchema>, const json::value& jv) {
  const json::object& o = AsObject(jv, "value_schema");
  return ValueSchema{core::jsonfields::String(o, "val_type"),
                     core::jsonfields::String(o, "inner_val_type"),
                     core::jsonfields::Strings(o, "enum")};
}

void tag_invoke(json::value_from_tag, json::value& jv, const Parameter& v) {
  json::object& o = jv.emplace_object();
  // Five is the most members this writer can emit, with the description included.
  o.reserve(5);
  o.emplace("name", v.name);
  o.emplace("required", v.required);
  if (!v.description.empty()) o.emplace("description", v.description);
  // Building the nested value on the storage of `o` lets it be moved in; with a different memory
  // resource Boost.JSON would copy it.
  o.emplace("value_schema", json::value_from(v.value_schema, o.storage()));
  o.emplace("inferrable", v.inferrable);
}

Parameter tag_invoke(json::value_to_tag<Parameter>, const json::value& jv) {
  const json::object& o = AsObject(jv, "parameters");
  Parameter p;
  p.name = core::jsonfields::String(o, "name");
  p.required = core::jsonfields::Bool(o, "required");
  p.description = core::jsonfields::String(o, "description");
  if (const json::value* vs = core::jsonfields::Find(o, "value_schema")) {
    p.value_schema = json::value_to<ValueSchema>(*vs);
  }
  p.inferrable = core::jsonfields::Bool(o, "inferrable");
  return p;
}

void tag_invoke(json::value_from_tag, json::value& jv, const Requirements& v) {
  json::object& o = jv.emplace_object();
  // Presence is kept apart from content: an authorization with all fields empty is still written,
  // as {}.
  if (v.authorization) {
    const AuthorizationRequirement& a = *v.authorization;
    json::object ao;
    if (!a.id.empty()) ao.emplace("id", a.id);
    if (!a.provider_id.empty()) ao.emplace("provider_id", a.provider_id);
    if (!a.provider_type.empty()) ao.emplace("provider_type", a.provider_type);
    if (a.oauth2) {
      json::object oo;
      if (!a.oauth2->scopes.empty()) oo.emplace("scopes", StringArray(a.oauth2->scopes));
      // Written even without scopes, so that an OAuth2 requirement with no scopes stays distinct
      // from having no OAuth2 requirement.
      ao.emplace("oauth2", std::move(oo));
    }
    o.emplace("authorization", std::move(ao));
  }
  if (!v.secrets.empty()) o.emplace("secrets", KeyList(v.secrets));
  if (!v.metadata.empty()) o.emplace("metadata", KeyList(v.metadata));
}

Requirements tag_invoke(json::value_to_tag<Requirements>, const json::value& jv) {
  const json::object& o = AsObject(jv, "requirements");
  Requirements r;
  if (const json::object* ao = core::jsonfields::Object(o, "authorization")) {
    AuthorizationRequirement a;
    a.id = core::jsonfields::String(*ao, "id");
    a.provider_id = core::jsonfields::String(*ao, "provider_id");
    a.provider_type = core::jsonfields::String(*ao, "provider_type");
    if (const json::object* oo = core::jsonfields::Object(*ao, "oauth2")) {
      a.oauth2 = OAuth2Requirement{core::jsonfields::Strings(*oo, "scopes")};
    }
    r.authorization = std::move(a);
  }
  r.secrets = DecodeKeyList<SecretRequirement>(o, "secrets");
  r.metadata = DecodeKeyList<MetadataRequirement>(o, "metadata");
  return r;
}

void tag_invoke(json::value_from_tag, json::value& jv, const Definition& v) {
  json::object& o = jv.emplace_object();
  // Room for all seven possible members: name, description, toolkit, input, output, requirements
  // and fully_qualified_name.
  o.reserve(7);
  o.emplace("name", v.tool_name);
  if (!v.description.empty()) o.emplace("description", v.description);

  json::object toolkit;
  toolkit.emplace("name", v.toolkit.name);
  if (!v.toolkit.description.empty()) toolkit.emplace("description", v.toolkit.description);
  toolkit.emplace("version", v.toolkit.version);
  o.emplace("toolkit", std::move(toolkit));

  json::array params;
  params.reserve(v.input.parameters.size());
  for (const auto& p : v.input.parameters) params.push_back(json::value_from(p, o.storage()));
  json::object input;
  input.emplace("parameters", std::move(params));
  // Input is written even for a tool without parameters, as {"parameters":[]}, whereas output and
  // requirements are left out when unset.
  o.emplace("input", std::move(input));

  if (v.output) {
    json::object out;
    out.emplace("available_modes", StringArray(v.output->available_modes));
    if (!v.output->description.empty()) out.emplace("description", v.output->description);
    if (v.output->value_schema) {
      out.emplace("value_schema", json::value_from(*v.output->value_schema, o.storage()));
    }
    o.emplace("output", std::move(out));
  }
  // Tests the optional itself, not HasRequirements, so requirements that are set but empty are
  // written as {} instead of disappearing.
  if (v.requirements) o.emplace("requirements", json::value_from(*v.requirements, o.storage()));
  o.emplace("fully_qualified_name", v.FullyQualifiedName());
}

Definition tag_invoke(json::value_to_tag<Definition>, const json::value& jv) {
  const json::object& o = AsObject(jv, "definition");
  Definition d;
  d.tool_name = core::jsonfields::String(o, "name");
  d.description = core::jsonfields::String(o, "description");
  if (const json::object* tk = core::jsonfields::Object(o, "toolkit")) {
    d.toolkit.name = core::jsonfields::String(*tk, "name");
    d.toolkit.description = core::jsonfields::String(*tk, "description");
    d.toolkit.version = core::jsonfields::String(*tk, "version");
  }
  if (const json::object* in = core::jsonfields::Object(o, "input")) {
    d.input.parameters = DecodeList<Parameter>(*in, "parameters");
  }
  // The output optional is set only when the object is found, so a definition without one stays
  // without one after decoding.
  if (const json::object* out = core::jsonfields::Object(o, "output")) {
    ToolOutput output;
    output.available_modes = core::jsonfields::Strings(*out, "available_modes");
    output.description = core::jsonfields::String(*out, "description");
    if (const json::value* vs = core::jsonfields::Find(*out, "value_schema")) {
      output.value_schema = json::value_to<ValueSchema>(*vs);
    }
    d.output = std::move(output);
  }
  if (const json::value* req = core::jsonfields::Find(o, "requirements")) {
    d.requirements = json::value_to<Requirements>(*req);
  }
  // "fully_qualified_name" is derived from the fields above and is not read back.
  return d;
}

// The converters return plain values and have no error result of their own, so the conversion has
// to run inside the Decode callback.
core::Result<Definition> DecodeDefinition(const json::value& jv) {
  return core::jsonfields::Decode([&] { return json::value_to<Definition>(jv); });
}

core::Result<std::vector<Definition>> DecodeDefinitions(const json::value& jv) {
  return core::jsonfields::Decode([&] {
    // Must come before get_array, which does not check the kind itself. A single definition object
    // that is not wrapped in an array is rejected here.
    if (!jv.is_array()) core::jsonfields::ThrowKind("definitions", "array", jv);
    std::vector<Definition> out;
    out.reserve(jv.get_array().size());
    // Keeps the input order. One element that fails to convert fails the whole call, and the
    // definitions decoded before it are dropped.
    for (const auto& e : jv.get_array()) out.push_back(json::value_to<Definition>(e));
    return out;
  });
}

core::Result<std::vector<Definition>> ParseDefinitions(std::string_view text) {
  // Declared before `jv` so that it is destroyed after it: the parsed tree lives in this resource,
  // which releases its memory in one go when the function returns. Nothing in the returned
  // definitions may point into that tree.
  json::monotonic_resource mr;
  KESTRO_ASSIGN_OR_RETURN(json::value jv, ParseJSON(text, &mr));
  return DecodeDefinitions(jv);
}

}  // namespace kestro::tool
