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
  return std::move(sealed.text);
}

template <typename C>
core::Result<CachableClientConfig> SealNetworked(const C& c, const secure::Symmetric& cipher) {
  CachableClientConfig out;
  out.URI = std::string(c.URI.buffer());
  out.Timeout = c.Timeout;
  out.Retry = c.Retry;
  if constexpr (std::is_same_v<C, MCPStreamableHTTPConfig>) {
    if (c.Secret && !c.Secret->empty()) {
      KESTRO_ASSIGN_OR_RETURN(out.Secret, EncryptSecret(cipher, *c.Secret));
    }
  } else {
    // Encrypted even when empty, so that the cached form never tells whether a secret is set.
    KESTRO_ASSIGN_OR_RETURN(out.Secret, EncryptSecret(cipher, c.Secret));
  }
  return out;
}

template <typename C>
core::Result<C> OpenNetworked(const CachableClientConfig& cached, const secure::Symmetric& cipher) {
  C out;
  KESTRO_ASSIGN_OR_RETURN(out.URI, ParseWorkerURI(cached.URI));
  out.Timeout = cached.Timeout;
  out.Retry = cached.Retry;
  if (cached.Secret) {
    KESTRO_ASSIGN_OR_RETURN(out.Secret, cipher.Decrypt(*cached.Secret));
  }
  return out;
}

json::value NetworkedToJSON(const CachableClientConfig& c) {
  json::object o;
  o.emplace("uri", c.URI);
  o.emplace("timeout", c.Timeout);
  o.emplace("retry", c.Retry);
  if (c.Secret) {
    o.emplace("secret", *c.Secret);
  } else {
    o.emplace("secret", nullptr);
  }
  return o;
}

std::optional<CachableClientConfig> DecodeNetworked(const json::object& parent,
                                                    std::string_view key) {
  const json::object* o = core::jsonfields::Object(parent, key);
  if (o == nullptr) return std::nullopt;
  CachableClientConfig c;
  c.URI = core::jsonfields::String(*o, "uri");
  c.Timeout = core::jsonfields::Int(*o, "timeout");
  c.Retry = core::jsonfields::Int(*o, "retry");
  if (core::jsonfields::Find(*o, "secret") != nullptr)
    c.Secret = core::jsonfields::String(*o, "secret");
  return c;
}

}  // namespace

core::Result<CachableWorkerConfig> ToCachable(const WorkerConfig& config,
                                              const secure::Symmetric& cipher) {
  CachableWorkerConfig out;
  out.ID = config.ID;
  out.Enabled = config.Enabled;
  if (const auto* http = std::get_if<HTTPConfig>(&config.Config)) {
    KESTRO_ASSIGN_OR_RETURN(out.HTTP, SealNetworked(*http, cipher));
  } else if (const auto* mcp = std::get_if<MCPStreamableHTTPConfig>(&config.Config)) {
    KESTRO_ASSIGN_OR_RETURN(out.MCP, SealNetworked(*mcp, cipher));
  } else if (const auto* jtp = std::get_if<JTPConfig>(&config.Config)) {
    KESTRO_ASSIGN_OR_RETURN(out.JTP, SealNetworked(*jtp, cipher));
  } else if (const auto* mock = std::get_if<MockConfig>(&config.Config)) {
    out.Mock = *mock;
  }
  return out;
}

core::Result<CachableWorkerConfig> ToCachable(const ConfigBinding& config,
                                              const secure::Symmetric& cipher) {
  KESTRO_ASSIGN_OR_RETURN(CachableWorkerConfig out, ToCachable(config.Config, cipher));
  out.Binding = config.Binding;
  return out;
}

core::Result<WorkerConfig> ToWorkerConfig(const CachableWorkerConfig& cached,
                                          const secure::Symmetric& cipher) {
  WorkerConfig out;
  out.ID = cached.ID;
  out.Enabled = cached.Enabled;
  if (cached.HTTP) {
    KESTRO_ASSIGN_OR_RETURN(out.Config, OpenNetworked<HTTPConfig>(*cached.HTTP, cipher));
  } else if (cached.MCP) {
    KESTRO_ASSIGN_OR_RETURN(out.Config,
                            OpenNetworked<MCPStreamableHTTPConfig>(*cached.MCP, cipher));
  } else if (cached.Mock) {
    out.Config = *cached.Mock;
  } else if (cached.JTP) {
    KESTRO_ASSIGN_OR_RETURN(out.Config, OpenNetworked<JTPConfig>(*cached.JTP, cipher));
  }
  return out;
}

core::Result<ConfigBinding> ToConfigBinding(const CachableWorkerConfig& cached,
                                            const secure::Symmetric& cipher) {
  KESTRO_ASSIGN_OR_RETURN(WorkerConfig config, ToWorkerConfig(cached, cipher));
  return ConfigBinding{std::move(config), cached.Binding};
}

json::value ToJSON(const CachableWorkerConfig& cached) {
  json::object o;
  o.emplace("id", cached.ID);
  o.emplace("enabled", cached.Enabled);
  if (cached.HTTP) o.emplace("http", NetworkedToJSON(*cached.HTTP));
  if (cached.MCP) o.emplace("mcp", NetworkedToJSON(*cached.MCP));
  if (cached.Mock) o.emplace("mock", ToJSON(*cached.Mock));
  if (cached.JTP) o.emplace("jtp", NetworkedToJSON(*cached.JTP));
  o.emplace("binding_type", binding::BindingTypeName(cached.Binding.Type()));
  if (!cached.Binding.String().empty()) o.emplace("binding_value", cached.Binding.String());
  return o;
}

core::Result<CachableWorkerConfig> DecodeCachableWorkerConfig(const json::value& jv) {
  CachableWorkerConfig out;
  std::string binding_type;
  std::string binding_value;
  KESTRO_RETURN_IF_ERROR(core::jsonfields::Decode([&] {
    const json::object& o = core::jsonfields::AsObject(jv, "worker");
    out.ID = core::jsonfields::String(o, "id");
    out.Enabled = core::jsonfields::Bool(o, "enabled");
    out.HTTP = DecodeNetworked(o, "http");
    out.MCP = DecodeNetworked(o, "mcp");
    out.JTP = DecodeNetworked(o, "jtp");
    binding_type = core::jsonfields::String(o, "binding_type");
    binding_value = core::jsonfields::String(o, "binding_value");
    return true;
  }));
  if (const json::value* mock = jv.get_object().if_contains("mock");
      mock != nullptr && !mock->is_null()) {
    KESTRO_ASSIGN_OR_RETURN(out.Mock, DecodeMockConfig(*mock));
  }
  if (binding_type == binding::BindingTypeName(binding::BindingType::kStatic)) {
    out.Binding = binding::StaticBinding();
  } else if (binding_type == binding::BindingTypeName(binding::BindingType::kTenant)) {
    out.Binding = binding::TenantBinding(std::move(binding_value));
  } else {
    return core::Error::WithDetail(kErrUnsupportedBindingType, binding_type);
  }
  return out;
}

}  // namespace kestro::workers
