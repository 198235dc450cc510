#include "workers/cache_codec.h"

#include <boost/json/serialize.hpp>
#include <type_traits>
#include <utility>

#include "workers/cachable.h"

namespace kestro::workers {

namespace {

template <typename C>
CachableClientConfig PlainNetworked(const C& c) {
  CachableClientConfig out;
  out.URI = std::string(c.URI.buffer());
  out.Timeout = c.Timeout;
  out.Retry = c.Retry;
  out.Secret = c.Secret;
  return out;
}

template <typename C>
core::Result<C> FromPlainNetworked(const CachableClientConfig& p) {
  C out;
  KESTRO_ASSIGN_OR_RETURN(out.URI, ParseWorkerURI(p.URI));
  out.Timeout = p.Timeout;
  out.Retry = p.Retry;
  if constexpr (std::is_same_v<C, MCPStreamableHTTPConfig>) {
    out.Secret = p.Secret;
  } else {
    out.Secret = p.Secret.value_or("");
  }
  return out;
}

}  // namespace

boost::json::value ToEntryJSON(const ConfigBinding& config) {
  CachableWorkerConfig plain;
  plain.ID = config.Config.ID;
  plain.Enabled = config.Config.Enabled;
  plain.Binding = config.Binding;
  const ClientConfig& c = config.Config.Config;
  if (const auto* http = std::get_if<HTTPConfig>(&c)) {
    plain.HTTP = PlainNetworked(*http);
  } else if (const auto* mcp = std::get_if<MCPStreamableHTTPConfig>(&c)) {
    plain.MCP = PlainNetworked(*mcp);
  } else if (const auto* jtp = std::get_if<JTPConfig>(&c)) {
    plain.JTP = PlainNetworked(*jtp);
  } else if (const auto* mock = std::get_if<MockConfig>(&c)) {
    plain.Mock = *mock;
  }
  return ToJSON(plain);
}

core::Result<ConfigBinding> FromEntryJSON(const boost::json::value& entry) {
  KESTRO_ASSIGN_OR_RETURN(CachableWorkerConfig plain, DecodeCachableWorkerConfig(entry));
  ConfigBinding out;
  out.Config.ID = plain.ID;
  out.Config.Enabled = plain.Enabled;
  out.Binding = plain.Binding;
  if (plain.HTTP) {
    KESTRO_ASSIGN_OR_RETURN(out.Config.Config, FromPlainNetworked<HTTPConfig>(*plain.HTTP));
  } else if (plain.MCP) {
    KESTRO_ASSIGN_OR_RETURN(out.Config.Config,
                            FromPlainNetworked<MCPStreamableHTTPConfig>(*plain.MCP));
  } else if (plain.Mock) {
    out.Config.Config = *plain.Mock;
  } else if (plain.JTP) {
    KESTRO_ASSIGN_OR_RETURN(out.Config.Config, FromPlainNetworked<JTPConfig>(*plain.JTP));
  }
  return out;
}

core::Result<boost::json::value> SealedWorkerEntryCodec::ToCached(
    const boost::json::value& entry) const {
  KESTRO_ASSIGN_OR_RETURN(ConfigBinding config, FromEntryJSON(entry));
  KESTRO_ASSIGN_OR_RETURN(CachableWorkerConfig sealed, ToCachable(config, *cipher_));
  return ToJSON(sealed);
}

core::Result<boost::json::value> SealedWorkerEntryCodec::FromCached(
    const boost::json::value& entry) const {
  constexpr std::size_t kMaxOpened = 1024;
  std::string key = boost::json::serialize(entry);
  {
    std::lock_guard lock(opened_mu_);
    if (auto it = opened_.find(key); it != opened_.end()) return it->second;
  }
  KESTRO_ASSIGN_OR_RETURN(CachableWorkerConfig sealed, DecodeCachableWorkerConfig(entry));
  KESTRO_ASSIGN_OR_RETURN(ConfigBinding config, ToConfigBinding(sealed, *cipher_));
  boost::json::value opened = ToEntryJSON(config);
  std::lock_guard lock(opened_mu_);
  if (opened_.size() >= kMaxOpened) opened_.clear();
  opened_.emplace(std::move(key), opened);
  return opened;
}

std::shared_ptr<const cache::WorkerEntryCodec> NewWorkerEntryCodec(
    std::shared_ptr<const secure::Symmetric> cipher) {
  return std::make_shared<SealedWorkerEntryCodec>(std::move(cipher));
}

}  // namespace kestro::workers
