/*
 * Translates worker cache entries between the plain JSON used inside the process and the sealed
 * JSON the cache holds. Both directions pass through ConfigBinding: ToCached parses the plain
 * entry, seals it with the cipher and serializes the result, while FromCached decodes, opens and
 * rebuilds the plain entry. FromCached also keeps what it opened in a map guarded by a mutex, so a
 * repeated sealed entry skips the cipher.
 */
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
  out.uri = std::string(c.uri.buffer());
  out.timeout = c.timeout;
  out.retry = c.retry;
  out.secret = c.secret;
  return out;
}

template <typename C>
core::Result<C> FromPlainNetworked(const CachableClientConfig& p) {
  C out;
  KESTRO_ASSIGN_OR_RETURN(out.uri, ParseWorkerURI(p.uri));
  out.timeout = p.timeout;
  out.retry = p.retry;
  // An MCP secret is optional and its absence is kept; the other configurations hold a plain
  // string, so an absent secret becomes the empty string.
  if constexpr (std::is_same_v<C, MCPStreamableHTTPConfig>) {
    out.secret = p.secret;
  } else {
    out.secret = p.secret.value_or("");
  }
  return out;
}

}  // namespace

boost::json::value ToEntryJSON(const ConfigBinding& config) {
  CachableWorkerConfig plain;
  plain.id = config.config.id;
  plain.enabled = config.config.enabled;
  plain.binding = config.binding;
  const ClientConfig& c = config.config.config;
  if (const auto* http = std::get_if<HTTPConfig>(&c)) {
    plain.http = PlainNetworked(*http);
  } else if (const auto* mcp = std::get_if<MCPStreamableHTTPConfig>(&c)) {
    plain.mcp = PlainNetworked(*mcp);
  } else if (const auto* jtp = std::get_if<JTPConfig>(&c)) {
    plain.jtp = PlainNetworked(*jtp);
  } else if (const auto* mock = std::get_if<MockConfig>(&c)) {
    plain.mock = *mock;
  }
  return ToJSON(plain);
}

core::Result<ConfigBinding> FromEntryJSON(const boost::json::value& entry) {
  KESTRO_ASSIGN_OR_RETURN(CachableWorkerConfig plain, DecodeCachableWorkerConfig(entry));
  ConfigBinding out;
  out.config.id = plain.id;
  out.config.enabled = plain.enabled;
  out.binding = plain.binding;
  // The first section present wins, in the order http, mcp, mock, jtp; with none of them the
  // configuration keeps its default value.
  if (plain.http) {
    KESTRO_ASSIGN_OR_RETURN(out.config.config, FromPlainNetworked<HTTPConfig>(*plain.http));
  } else if (plain.mcp) {
    KESTRO_ASSIGN_OR_RETURN(out.config.config,
                            FromPlainNetworked<MCPStreamableHTTPConfig>(*plain.mcp));
  } else if (plain.mock) {
    out.config.config = *plain.mock;
  } else if (plain.jtp) {
    KESTRO_ASSIGN_OR_RETURN(out.config.config, FromPlainNetworked<JTPConfig>(*plain.jtp));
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
  // Opening runs without the lock, so a slow key derivation does not hold up other readers. Two
  // threads that miss on the same key may both open it, and emplace then keeps the entry stored
  // first. A failure returns early and is not remembered, so the next read tries again.
  KESTRO_ASSIGN_OR_RETURN(CachableWorkerConfig sealed, DecodeCachableWorkerConfig(entry));
  KESTRO_ASSIGN_OR_RETURN(ConfigBinding config, ToConfigBinding(sealed, *cipher_));
  boost::json::value opened = ToEntryJSON(config);
  std::lock_guard lock(opened_mu_);
  // A full map is emptied as a whole: with 1024 entries held, the next one stored leaves a map of
  // one.
  if (opened_.size() >= kMaxOpened) opened_.clear();
  opened_.emplace(std::move(key), opened);
  return opened;
}

std::shared_ptr<const cache::WorkerEntryCodec> NewWorkerEntryCodec(
    std::shared_ptr<const secure::Symmetric> cipher) {
  return std::make_shared<SealedWorkerEntryCodec>(std::move(cipher));
}

}  // namespace kestro::workers
