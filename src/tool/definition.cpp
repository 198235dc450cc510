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

template <typename T>
std::vector<T> DecodeList(const json::object& o, std::string_view key) {
  std::vector<T> out;
  const json::array* a = core::jsonfields::Array(o, key);
  if (a == nullptr) return out;
  out.reserve(a->size());
  for (const auto& e : *a) out.push_back(json::value_to<T>(e));
  return out;
}

json::value KeyList(const auto& items) {
  json::array a;
  a.reserve(items.size());
  for (const auto& item : items) {
    json::object k;
    k.emplace("key", item.Key);
    a.emplace_back(std::move(k));
  }
  return a;
}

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

std::optional<bool> MetadataKeyNeedsAuthorization(std::string_view key) {
  if (key == kMetadataKeyClientID) return true;
  if (key == kMetadataKeyCoordinatorURL) return false;
  return std::nullopt;
}

Name Definition::GetName() const { return Name{ToolName, Toolkit.Name, Toolkit.Version}; }

std::string Definition::FullyQualifiedName() const { return GetName().String(); }

const std::string& Definition::SortKey() const {
  return sort_key_.Get([this] { return GetName().Key(); });
}

bool Definition::HasAuthorizationRequirement() const {
  return Requirements && Requirements->Authorization &&
         (!Requirements->Authorization->ID.empty() ||
          !Requirements->Authorization->ProviderID.empty());
}

bool Definition::HasRequirements() const {
  return Requirements && (HasAuthorizationRequirement() || !Requirements->Secrets.empty() ||
                          !Requirements->Metadata.empty());
}

void tag_invoke(json::value_from_tag, json::value& jv, const ValueSchema& v) {
  json::object& o = jv.emplace_object();
  o.emplace("val_type", v.ValType);
  if (!v.InnerValType.empty()) o.emplace("inner_val_type", v.InnerValType);
  if (!v.Enum.empty()) o.emplace("enum", StringArray(v.Enum));
}

ValueSchema tag_invoke(json::value_to_tag<ValueSchema>, const json::value& jv) {
  const json::object& o = AsObject(jv, "value_schema");
  return ValueSchema{core::jsonfields::String(o, "val_type"),
                     core::jsonfields::String(o, "inner_val_type"),
                     core::jsonfields::Strings(o, "enum")};
}

void tag_invoke(json::value_from_tag, json::value& jv, const Parameter& v) {
  json::object& o = jv.emplace_object();
  o.reserve(5);
  o.emplace("name", v.Name);
  o.emplace("required", v.Required);
  if (!v.Description.empty()) o.emplace("description", v.Description);
  o.emplace("value_schema", json::value_from(v.ValueSchema, o.storage()));
  o.emplace("inferrable", v.Inferrable);
}

Parameter tag_invoke(json::value_to_tag<Parameter>, const json::value& jv) {
  const json::object& o = AsObject(jv, "parameters");
  Parameter p;
  p.Name = core::jsonfields::String(o, "name");
  p.Required = core::jsonfields::Bool(o, "required");
  p.Description = core::jsonfields::String(o, "description");
  if (const json::value* vs = core::jsonfields::Find(o, "value_schema")) {
    p.ValueSchema = json::value_to<ValueSchema>(*vs);
  }
  p.Inferrable = core::jsonfields::Bool(o, "inferrable");
  return p;
}

void tag_invoke(json::value_from_tag, json::value& jv, const Requirements& v) {
  json::object& o = jv.emplace_object();
  if (v.Authorization) {
    const AuthorizationRequirement& a = *v.Authorization;
    json::object ao;
    if (!a.ID.empty()) ao.emplace("id", a.ID);
    if (!a.ProviderID.empty()) ao.emplace("provider_id", a.ProviderID);
    if (!a.ProviderType.empty()) ao.emplace("provider_type", a.ProviderType);
    if (a.OAuth2) {
      json::object oo;
      if (!a.OAuth2->Scopes.empty()) oo.emplace("scopes", StringArray(a.OAuth2->Scopes));
      ao.emplace("oauth2", std::move(oo));
    }
    o.emplace("authorization", std::move(ao));
  }
  if (!v.Secrets.empty()) o.emplace("secrets", KeyList(v.Secrets));
  if (!v.Metadata.empty()) o.emplace("metadata", KeyList(v.Metadata));
}

Requirements tag_invoke(json::value_to_tag<Requirements>, const json::value& jv) {
  const json::object& o = AsObject(jv, "requirements");
  Requirements r;
  if (const json::object* ao = core::jsonfields::Object(o, "authorization")) {
    AuthorizationRequirement a;
    a.ID = core::jsonfields::String(*ao, "id");
    a.ProviderID = core::jsonfields::String(*ao, "provider_id");
    a.ProviderType = core::jsonfields::String(*ao, "provider_type");
    if (const json::object* oo = core::jsonfields::Object(*ao, "oauth2")) {
      a.OAuth2 = OAuth2Requirement{core::jsonfields::Strings(*oo, "scopes")};
    }
    r.Authorization = std::move(a);
  }
  r.Secrets = DecodeKeyList<SecretRequirement>(o, "secrets");
  r.Metadata = DecodeKeyList<MetadataRequirement>(o, "metadata");
  return r;
}

void tag_invoke(json::value_from_tag, json::value& jv, const Definition& v) {
  json::object& o = jv.emplace_object();
  o.reserve(7);
  o.emplace("name", v.ToolName);
  if (!v.Description.empty()) o.emplace("description", v.Description);

  json::object toolkit;
  toolkit.emplace("name", v.Toolkit.Name);
  if (!v.Toolkit.Description.empty()) toolkit.emplace("description", v.Toolkit.Description);
  toolkit.emplace("version", v.Toolkit.Version);
  o.emplace("toolkit", std::move(toolkit));

  json::array params;
  params.reserve(v.Input.Parameters.size());
  for (const auto& p : v.Input.Parameters) params.push_back(json::value_from(p, o.storage()));
  json::object input;
  input.emplace("parameters", std::move(params));
  o.emplace("input", std::move(input));

  if (v.Output) {
    json::object out;
    out.emplace("available_modes", StringArray(v.Output->AvailableModes));
    if (!v.Output->Description.empty()) out.emplace("description", v.Output->Description);
    if (v.Output->ValueSchema) {
      out.emplace("value_schema", json::value_from(*v.Output->ValueSchema, o.storage()));
    }
    o.emplace("output", std::move(out));
  }
  if (v.Requirements) o.emplace("requirements", json::value_from(*v.Requirements, o.storage()));
  o.emplace("fully_qualified_name", v.FullyQualifiedName());
}

Definition tag_invoke(json::value_to_tag<Definition>, const json::value& jv) {
  const json::object& o = AsObject(jv, "definition");
  Definition d;
  d.ToolName = core::jsonfields::String(o, "name");
  d.Description = core::jsonfields::String(o, "description");
  if (const json::object* tk = core::jsonfields::Object(o, "toolkit")) {
    d.Toolkit.Name = core::jsonfields::String(*tk, "name");
    d.Toolkit.Description = core::jsonfields::String(*tk, "description");
    d.Toolkit.Version = core::jsonfields::String(*tk, "version");
  }
  if (const json::object* in = core::jsonfields::Object(o, "input")) {
    d.Input.Parameters = DecodeList<Parameter>(*in, "parameters");
  }
  if (const json::object* out = core::jsonfields::Object(o, "output")) {
    ToolOutput output;
    output.AvailableModes = core::jsonfields::Strings(*out, "available_modes");
    output.Description = core::jsonfields::String(*out, "description");
    if (const json::value* vs = core::jsonfields::Find(*out, "value_schema")) {
      output.ValueSchema = json::value_to<ValueSchema>(*vs);
    }
    d.Output = std::move(output);
  }
  if (const json::value* req = core::jsonfields::Find(o, "requirements")) {
    d.Requirements = json::value_to<Requirements>(*req);
  }
  // "fully_qualified_name" is derived from the fields above and is not read back.
  return d;
}

core::Result<Definition> DecodeDefinition(const json::value& jv) {
  return core::jsonfields::Decode([&] { return json::value_to<Definition>(jv); });
}

core::Result<std::vector<Definition>> DecodeDefinitions(const json::value& jv) {
  return core::jsonfields::Decode([&] {
    if (!jv.is_array()) core::jsonfields::ThrowKind("definitions", "array", jv);
    std::vector<Definition> out;
    out.reserve(jv.get_array().size());
    for (const auto& e : jv.get_array()) out.push_back(json::value_to<Definition>(e));
    return out;
  });
}

core::Result<std::vector<Definition>> ParseDefinitions(std::string_view text) {
  json::monotonic_resource mr;
  KESTRO_ASSIGN_OR_RETURN(json::value jv, ParseJSON(text, &mr));
  return DecodeDefinitions(jv);
}

}  // namespace kestro::tool
