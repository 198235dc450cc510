/*
 * Converts worker configurations between their live form and a cached form in which secrets are
 * encrypted, and reads and writes that cached form as JSON. On the way out, ToCachable seals the
 * secret and ToJSON renders the result. On the way back, DecodeCachableWorkerConfig rebuilds the
 * struct without touching the cipher, and ToWorkerConfig or ToConfigBinding then parses the URI
 * and decrypts. A failed step returns its error at once, so callers get no half-converted
 * configuration. The cipher used for reading must be able to open what the one used for writing
 * sealed.
 */
#include "workers/cachable.h"

#include <boost/json.hpp>
#include <type_traits>
#include <utility>

#include "core/json_fields.h"
#include "workers/errors.h"

namespace kestro::workers {

namespace json = boost::json;

namespace {

core::Result<std::string> EncryptSecret(const secure::Symmetric& cipher, std::string_view secret) {
  KESTRO_ASSIGN_OR_RETURN(secure::EncryptedValue sealed, cipher.Encrypt(secret));
  // A member of a local is not moved implicitly on return, so without the explicit move the text
  // would be copied.
  return std::move(sealed.text);
}

// Shared by the three networked types, which differ here only in how they hold the secret:
// optional for MCP, a plain string for the others.
template <typename C>
core::Result<CachableClientConfig> SealNetworked(const C& c, const secure::Symmetric& cipher) {
  CachableClientConfig out;
  out.uri = std::string(c.uri.buffer());
  out.timeout = c.timeout;
  out.retry = c.retry;
  // The branch must be chosen at compile time, since dereferencing the secret compiles only where
  // it is optional.
  if constexpr (std::is_same_v<C, MCPStreamableHTTPConfig>) {
    // A secret that is set but empty counts as unset, so an MCP secret of "" comes back as no
    // secret at all.
    if (c.secret && !c.secret->empty()) {
      KESTRO_ASSIGN_OR_RETURN(out.secret, EncryptSecret(cipher, *c.secret));
    }
  } else {
    // Encrypted even when empty, so that the cached form never tells whether a secret is set.
    KESTRO_ASSIGN_OR_RETURN(out.secret, EncryptSecret(cipher, c.secret));
  }
  return out;
}

// C appears only in the return type, so callers must name it explicitly.
template <typename C>
core::Result<C> OpenNetworked(const CachableClientConfig& cached, const secure::Symmetric& cipher) {
  C out;
  KESTRO_ASSIGN_OR_RETURN(out.uri, ParseWorkerURI(cached.uri));
  out.timeout = cached.timeout;
  out.retry = cached.retry;
  // Without a cached secret, the field keeps the value a default-constructed C gives it, and the
  // cipher is not called.
  if (cached.secret) {
    KESTRO_ASSIGN_OR_RETURN(out.secret, cipher.Decrypt(*cached.secret));
  }
  return out;
}

json::value NetworkedToJSON(const CachableClientConfig& c) {
  json::object o;
  o.emplace("uri", c.uri);
  o.emplace("timeout", c.timeout);
  o.emplace("retry", c.retry);
  if (c.secret) {
    o.emplace("secret", *c.secret);
  } else {
    o.emplace("secret", nullptr);
  }
  return o;
}

std::optional<CachableClientConfig> DecodeNetworked(const json::object& parent,
                                                    std::string_view key) {
  const json::object* o = core::jsonfields::Object(parent, key);
  // An absent type stays nullopt, which is how ToWorkerConfig knows to pass over it.
  if (o == nullptr) return std::nullopt;
  CachableClientConfig c;
  c.uri = core::jsonfields::String(*o, "uri");
  c.timeout = core::jsonfields::Int(*o, "timeout");
  c.retry = core::jsonfields::Int(*o, "retry");
  // Keeps "no secret" apart from an empty string: an engaged optional, whatever its content, would
  // send OpenNetworked to the cipher.
  if (core::jsonfields::Find(*o, "secret") != nullptr)
    c.secret = core::jsonfields::String(*o, "secret");
  return c;
}

}  // namespace

core::Result<CachableWorkerConfig> ToCachable(const WorkerConfig& config,
                                              const secure::Symmetric& cipher) {
  CachableWorkerConfig out;
  out.id = config.id;
  out.enabled = config.enabled;
  // The variant holds one alternative, so at most one of the four optionals gets filled.
  if (const auto* http = std::get_if<HTTPConfig>(&config.config)) {
    KESTRO_ASSIGN_OR_RETURN(out.http, SealNetworked(*http, cipher));
  } else if (const auto* mcp = std::get_if<MCPStreamableHTTPConfig>(&config.config)) {
    KESTRO_ASSIGN_OR_RETURN(out.mcp, SealNetworked(*mcp, cipher));
  } else if (const auto* jtp = std::get_if<JTPConfig>(&config.config)) {
    KESTRO_ASSIGN_OR_RETURN(out.jtp, SealNetworked(*jtp, cipher));
  } else if (const auto* mock = std::get_if<MockConfig>(&config.config)) {
    out.mock = *mock;
  }
  return out;
}

core::Result<CachableWorkerConfig> ToCachable(const ConfigBinding& config,
                                              const secure::Symmetric& cipher) {
  // The inner configuration is a WorkerConfig, so this calls the overload above and does not
  // recurse.
  KESTRO_ASSIGN_OR_RETURN(CachableWorkerConfig out, ToCachable(config.config, cipher));
  out.binding = config.binding;
  return out;
}

core::Result<WorkerConfig> ToWorkerConfig(const CachableWorkerConfig& cached,
                                          const secure::Symmetric& cipher) {
  WorkerConfig out;
  out.id = cached.id;
  out.enabled = cached.enabled;
  // The order decides when several are present: with both "http" and "jtp" set, "http" wins. With
  // none set, the configuration keeps its default.
  if (cached.http) {
    KESTRO_ASSIGN_OR_RETURN(out.config, OpenNetworked<HTTPConfig>(*cached.http, cipher));
  } else if (cached.mcp) {
    KESTRO_ASSIGN_OR_RETURN(out.config,
                            OpenNetworked<MCPStreamableHTTPConfig>(*cached.mcp, cipher));
  } else if (cached.mock) {
    out.config = *cached.mock;
  } else if (cached.jtp) {
    KESTRO_ASSIGN_OR_RETURN(out.config, OpenNetworked<JTPConfig>(*cached.jtp, cipher));
  }
  return out;
}

core::Result<ConfigBinding> ToConfigBinding(const CachableWorkerConfig& cached,
                                            const secure::Symmetric& cipher) {
  KESTRO_ASSIGN_OR_RETURN(WorkerConfig config, ToWorkerConfig(cached, cipher));
  return ConfigBinding{std::move(config), cached.binding};
}

json::value ToJSON(const CachableWorkerConfig& cached) {
  json::object o;
  o.emplace("id", cached.id);
  o.emplace("enabled", cached.enabled);
  if (cached.http) o.emplace("http", NetworkedToJSON(*cached.http));
  if (cached.mcp) o.emplace("mcp", NetworkedToJSON(*cached.mcp));
  if (cached.mock) o.emplace("mock", ToJSON(*cached.mock));
  if (cached.jtp) o.emplace("jtp", NetworkedToJSON(*cached.jtp));
  o.emplace("binding_type", binding::BindingTypeName(cached.binding.Type()));
  // A static binding writes no value, while a tenant binding for "tenant-7" writes "tenant-7".
  if (!cached.binding.String().empty()) o.emplace("binding_value", cached.binding.String());
  return o;
}

core::Result<CachableWorkerConfig> DecodeCachableWorkerConfig(const json::value& jv) {
  CachableWorkerConfig out;
  // Declared outside the lambda because the binding is resolved only after the field reads have
  // succeeded.
  std::string binding_type;
  std::string binding_value;
  KESTRO_RETURN_IF_ERROR(core::jsonfields::Decode([&] {
    const json::object& o = core::jsonfields::AsObject(jv, "worker");
    out.id = core::jsonfields::String(o, "id");
    out.enabled = core::jsonfields::Bool(o, "enabled");
    out.http = DecodeNetworked(o, "http");
    out.mcp = DecodeNetworked(o, "mcp");
    out.jtp = DecodeNetworked(o, "jtp");
    binding_type = core::jsonfields::String(o, "binding_type");
    binding_value = core::jsonfields::String(o, "binding_value");
    return true;
  }));
  // get_object requires an object and does not check for one, so this must stay after the AsObject
  // read above. The mock is decoded out here because DecodeMockConfig reports failure through a
  // Result, which the lambda, returning bool, could not pass on.
  if (const json::value* mock = jv.get_object().if_contains("mock");
      mock != nullptr && !mock->is_null()) {
    KESTRO_ASSIGN_OR_RETURN(out.mock, DecodeMockConfig(*mock));
  }
  // Compared with the same names ToJSON writes, so both directions stay in step.
  if (binding_type == binding::BindingTypeName(binding::BindingType::kStatic)) {
    out.binding = binding::StaticBinding();
  } else if (binding_type == binding::BindingTypeName(binding::BindingType::kTenant)) {
    out.binding = binding::TenantBinding(std::move(binding_value));
  } else {
    return core::Error::WithDetail(kErrUnsupportedBindingType, binding_type);
  }
  return out;
}

}  // namespace kestro::workers
