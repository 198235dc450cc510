#include "cache/views.h"

#include <boost/json.hpp>
#include <utility>

#include "cache/errors.h"

namespace kestro::cache {

namespace json = boost::json;

namespace {

core::Status WriteJson(Store& store, const core::Context& ctx, const std::string& key,
                       const json::value& v, core::Duration ttl) {
  return store.Set(ctx, key, json::serialize(v), ttl);
}

core::Result<json::value> ReadJson(Store& store, const core::Context& ctx, const std::string& key,
                                   KeyKind kind) {
  KESTRO_ASSIGN_OR_RETURN(std::string text, store.Get(ctx, key));
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    return core::Error("failed to decode cached " + KindName(kind) + " entry: " + ec.message());
  }
  return v;
}

core::Error DecodeError(KeyKind kind, const core::Error& err) {
  return core::Wrap("failed to decode cached " + KindName(kind) + " entry", err);
}

core::Result<json::array> ReadList(Store& store, const core::Context& ctx, const std::string& key,
                                   KeyKind kind) {
  KESTRO_ASSIGN_OR_RETURN(json::value v, ReadJson(store, ctx, key, kind));
  if (v.is_null()) return kErrInvalidValue;
  if (!v.is_array()) {
    return DecodeError(kind, core::Error("cannot unmarshal a non-list into a list"));
  }
  return std::move(v.get_array());
}

}  // namespace

// --- APIKeyCache ---

APIKeyCache::APIKeyCache(std::shared_ptr<Store> store, core::Duration ttl)
    : store_(std::move(store)), ttl_(ttl) {}

std::string APIKeyCache::Key(std::string_view api_key) {
  return MakeKey(KeyKind::kAPIKey, Sha256(api_key));
}

core::Result<IdentityRecord> APIKeyCache::Get(const core::Context& ctx,
                                              std::string_view api_key) const {
  if (api_key.empty()) return kErrInvalidAPIKey;
  KESTRO_ASSIGN_OR_RETURN(json::value v, ReadJson(*store_, ctx, Key(api_key), KeyKind::kAPIKey));
  auto r = IdentityRecordFromJson(v);
  if (!r.ok()) return DecodeError(KeyKind::kAPIKey, r.error());
  return r;
}

core::Status APIKeyCache::Set(const core::Context& ctx, std::string_view api_key,
                              const IdentityRecord& identity) const {
  if (api_key.empty()) return kErrInvalidAPIKey;
  return WriteJson(*store_, ctx, Key(api_key), ToJson(identity), ttl_);
}

// --- WorkerCache ---

WorkerCache::WorkerCache(std::shared_ptr<Store> store, core::Duration ttl,
                         std::shared_ptr<const WorkerEntryCodec> codec)
    : store_(std::move(store)), ttl_(ttl), codec_(std::move(codec)) {}

std::string WorkerCache::Key(const IdentityRecord& caller) {
  return MakeKey(KeyKind::kWorker, TenantHash(caller.tenant_id));
}

core::Result<json::array> WorkerCache::Get(const core::Context& ctx,
                                           const IdentityRecord& caller) const {
  KESTRO_ASSIGN_OR_RETURN(json::array list, ReadList(*store_, ctx, Key(caller), KeyKind::kWorker));
  if (!codec_) return list;

  // Every entry is decoded; the failures of all of them are reported together.
  json::array out;
  out.reserve(list.size());
  std::string errors;
  for (const auto& entry : list) {
    auto decoded = codec_->FromCached(entry);
    if (!decoded.ok()) {
      if (!errors.empty()) errors += "\n";
      errors += decoded.error().Message();
      continue;
    }
    out.push_back(std::move(decoded).value());
  }
  if (!errors.empty()) return core::Error(errors);
  return out;
}

core::Status WorkerCache::Set(const core::Context& ctx, const IdentityRecord& caller,
                              const json::value& list) const {
  if (!list.is_array()) return kErrInvalidValue;
  if (!codec_) return WriteJson(*store_, ctx, Key(caller), list, ttl_);

  json::array cached;
  cached.reserve(list.get_array().size());
  for (const auto& entry : list.get_array()) {
    KESTRO_ASSIGN_OR_RETURN(json::value c, codec_->ToCached(entry));
    cached.push_back(std::move(c));
  }
  return WriteJson(*store_, ctx, Key(caller), cached, ttl_);
}

// --- ToolRegistryCache ---

ToolRegistryCache::ToolRegistryCache(std::shared_ptr<Store> store, core::Duration ttl)
    : store_(std::move(store)), ttl_(ttl) {}

std::string ToolRegistryCache::Key(const IdentityRecord& caller) {
  return MakeKey(KeyKind::kToolRegistry, TenantHash(caller.tenant_id));
}

core::Result<json::array> ToolRegistryCache::Get(const core::Context& ctx,
                                                 const IdentityRecord& caller) const {
  return ReadList(*store_, ctx, Key(caller), KeyKind::kToolRegistry);
}

core::Status ToolRegistryCache::Set(const core::Context& ctx, const IdentityRecord& caller,
                                    const json::value& definitions) const {
  if (!definitions.is_array()) return kErrInvalidValue;
  return WriteJson(*store_, ctx, Key(caller), definitions, ttl_);
}

// --- MCPSessionCache ---

MCPSessionCache::MCPSessionCache(std::shared_ptr<Store> store, core::Duration ttl)
    : store_(std::move(store)), ttl_(ttl) {}

core::Result<MCPSessionInfo> MCPSessionCache::Get(const core::Context& ctx,
                                                  std::string_view session_id) const {
  KESTRO_ASSIGN_OR_RETURN(
      json::value v,
      ReadJson(*store_, ctx, MakeKey(KeyKind::kMCPSession, session_id), KeyKind::kMCPSession));
  auto r = MCPSessionInfoFromJson(v);
  if (!r.ok()) return DecodeError(KeyKind::kMCPSession, r.error());
  return r;
}

core::Status MCPSessionCache::Set(const core::Context& ctx, std::string_view session_id,
                                  const MCPSessionInfo& info) const {
  return WriteJson(*store_, ctx, MakeKey(KeyKind::kMCPSession, session_id), ToJson(info), ttl_);
}

// --- PendingOAuthRequestCache ---

PendingOAuthRequestCache::PendingOAuthRequestCache(std::shared_ptr<Store> store, core::Duration ttl)
    : store_(std::move(store)), ttl_(ttl) {}

core::Result<PendingOAuthRequest> PendingOAuthRequestCache::Get(const core::Context& ctx,
                                                                std::string_view request_id) const {
  KESTRO_ASSIGN_OR_RETURN(json::value v,
                          ReadJson(*store_, ctx, MakeKey(KeyKind::kPendingOAuthRequest, request_id),
                                   KeyKind::kPendingOAuthRequest));
  auto r = PendingOAuthRequestFromJson(v);
  if (!r.ok()) return DecodeError(KeyKind::kPendingOAuthRequest, r.error());
  return r;
}

core::Status PendingOAuthRequestCache::Set(const core::Context& ctx, std::string_view request_id,
                                           const PendingOAuthRequest& request) const {
  return WriteJson(*store_, ctx, MakeKey(KeyKind::kPendingOAuthRequest, request_id),
                   ToJson(request), ttl_);
}

}  // namespace kestro::cache
