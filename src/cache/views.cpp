/*
 * Turns typed records and JSON lists into text entries of a shared Store and back, with one small
 * view for each kind of entry. A write builds its key from the kind plus a hash or id, serializes
 * the value and hands the text to the store with the view's lifetime; a read parses that text and
 * checks its shape. Store errors, kErrKeyNotFound among them, pass through unchanged, so callers
 * can tell an absent entry from one that cannot be decoded. The views keep no state between calls
 * beyond the store, the lifetime and the optional codec.
 */
#include "cache/views.h"

#include <boost/json.hpp>
#include <utility>

#include "cache/errors.h"
#include "core/co_result.h"

namespace kestro::cache {

namespace json = boost::json;

namespace {

// The key is taken by value because the store only gets a view of it, which must stay valid until
// the awaited write ends. `v` is a reference, often to a temporary of the caller, so the returned
// task has to be awaited within the same expression and not kept for later.
core::Task<core::Status> WriteJson(Store& store, const core::Context& ctx, std::string key,
                                   const json::value& v, core::Duration ttl) {
  co_return co_await store.Set(ctx, key, json::serialize(v), ttl);
}

// For text that is valid JSON but has the wrong shape; ParseJson words its syntax errors the same
// way.
core::Error DecodeError(KeyKind kind, const core::Error& err) {
  return core::Wrap("failed to decode cached " + KindName(kind) + " entry", err);
}

// The entry's text as JSON.
core::Result<json::value> ParseJson(std::string_view text, KeyKind kind) {
  // With an error code the parser reports bad syntax here instead of throwing, so a broken entry
  // becomes an ordinary error result.
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) {
    return core::Error("failed to decode cached " + KindName(kind) + " entry: " + ec.message());
  }
  return v;
}

// The entry's text as a JSON list; null is kErrInvalidValue.
core::Result<json::array> ParseList(std::string_view text, KeyKind kind) {
  KESTRO_ASSIGN_OR_RETURN(json::value v, ParseJson(text, kind));
  // Tested before the list check so that null keeps its own error: "null" gives kErrInvalidValue,
  // "{}" gives a decode error and "[]" is a valid empty list.
  if (v.is_null()) return kErrInvalidValue;
  if (!v.is_array()) {
    return DecodeError(kind, core::Error("cannot unmarshal a non-list into a list"));
  }
  return std::move(v.get_array());
}

// A store error returns before any parsing. The key lives in this coroutine's frame while the
// store works with a view of it.
core::Task<core::Result<json::value>> ReadJson(Store& store, const core::Context& ctx,
                                               std::string key, KeyKind kind) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto text, co_await store.Get(ctx, key));
  co_return ParseJson(text, kind);
}

// A record view's read: the entry under `key`, decoded by `decode`.
template <typename T>
core::Task<core::Result<T>> ReadRecord(Store& store, const core::Context& ctx, std::string key,
                                       KeyKind kind,
                                       core::Result<T> (*decode)(const json::value&)) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto v, co_await ReadJson(store, ctx, std::move(key), kind));
  auto r = decode(v);
  // Reached only when the entry exists and parses; an identity entry of "[1]" fails here, and its
  // error names the kind.
  if (!r.ok()) co_return DecodeError(kind, r.error());
  co_return r;
}

}  // namespace

// --- APIKeyCache ---

APIKeyCache::APIKeyCache(std::shared_ptr<Store> store, core::Duration ttl)
    : store_(std::move(store)), ttl_(ttl) {}

// The digest is appended as raw bytes, which may include zero, so the key must travel with its
// length and not as a C string.
std::string APIKeyCache::Key(std::string_view api_key) {
  return MakeKey(KeyKind::kAPIKey, Sha256(api_key));
}

core::Task<core::Result<IdentityRecord>> APIKeyCache::Get(const core::Context& ctx,
                                                          std::string_view api_key) const {
  // Refused before hashing: an empty key has a valid digest too, and without this check all
  // callers lacking a key would share one entry.
  if (api_key.empty()) co_return kErrInvalidAPIKey;
  co_return co_await ReadRecord(*store_, ctx, Key(api_key), KeyKind::kAPIKey,
                                &IdentityRecordFromJson);
}

core::Task<core::Status> APIKeyCache::Set(const core::Context& ctx, std::string_view api_key,
                                          const IdentityRecord& identity) const {
  if (api_key.empty()) co_return kErrInvalidAPIKey;
  co_return co_await WriteJson(*store_, ctx, Key(api_key), ToJson(identity), ttl_);
}

// --- WorkerCache ---

WorkerCache::WorkerCache(std::shared_ptr<Store> store, core::Duration ttl,
                         std::shared_ptr<const WorkerEntryCodec> codec)
    : store_(std::move(store)), ttl_(ttl), codec_(std::move(codec)) {}

// Only the tenant id counts, so callers who differ in customer, project, account or user share one
// entry. The kind prefix keeps it apart from the same tenant's tool registry.
std::string WorkerCache::Key(const IdentityRecord& caller) {
  return MakeKey(KeyKind::kWorker, TenantHash(caller.tenant_id));
}

core::Task<core::Result<std::string>> WorkerCache::GetSealed(const core::Context& ctx,
                                                             const IdentityRecord& caller) const {
  co_return co_await store_->Get(ctx, Key(caller));
}

// Works on the text alone, without touching the store, so it can be run later on text that
// GetSealed returned.
core::Result<json::array> WorkerCache::Open(std::string_view sealed) const {
  KESTRO_ASSIGN_OR_RETURN(json::array list, ParseList(sealed, KeyKind::kWorker));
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
  // Once a message has been gathered, the entries that did decode are dropped too: if the first
  // and third of three fail, the caller gets both messages on separate lines and no list.
  if (!errors.empty()) return core::Error(errors);
  return out;
}

core::Task<core::Result<json::array>> WorkerCache::Get(const core::Context& ctx,
                                                       const IdentityRecord& caller) const {
  KESTRO_CO_ASSIGN_OR_RETURN(auto sealed, co_await GetSealed(ctx, caller));
  co_return Open(sealed);
}

core::Task<core::Status> WorkerCache::Set(const core::Context& ctx, const IdentityRecord& caller,
                                          const json::value& list) const {
  // Also the precondition for get_array below, which does not check the type itself.
  if (!list.is_array()) co_return kErrInvalidValue;
  if (!codec_) co_return co_await WriteJson(*store_, ctx, Key(caller), list, ttl_);

  json::array cached;
  cached.reserve(list.get_array().size());
  for (const auto& entry : list.get_array()) {
    // Unlike Open, the first failure ends the call. Nothing has been written by then, so an
    // earlier entry stays as it was.
    KESTRO_CO_ASSIGN_OR_RETURN(auto c, codec_->ToCached(entry));
    cached.push_back(std::move(c));
  }
  co_return co_await WriteJson(*store_, ctx, Key(caller), cached, ttl_);
}

// --- ToolRegistryCache ---

ToolRegistryCache::ToolRegistryCache(std::shared_ptr<Store> store, core::Duration ttl)
    : store_(std::move(store)), ttl_(ttl) {}

std::string ToolRegistryCache::Key(const IdentityRecord& caller) {
  return MakeKey(KeyKind::kToolRegistry, TenantHash(caller.tenant_id));
}

core::Task<core::Result<json::array>> ToolRegistryCache::Get(const core::Context& ctx,
                                                             const IdentityRecord& caller) const {
  // Set lets only arrays through, so a null or non-list found here was put under the key by some
  // other writer.
  KESTRO_CO_ASSIGN_OR_RETURN(auto text, co_await store_->Get(ctx, Key(caller)));
  co_return ParseList(text, KeyKind::kToolRegistry);
}

core::Task<core::Status> ToolRegistryCache::Set(const core::Context& ctx,
                                                const IdentityRecord& caller,
                                                const json::value& definitions) const {
  if (!definitions.is_array()) co_return kErrInvalidValue;
  co_return co_await WriteJson(*store_, ctx, Key(caller), definitions, ttl_);
}

// --- MCPSessionCache ---

MCPSessionCache::MCPSessionCache(std::shared_ptr<Store> store, core::Duration ttl)
    : store_(std::move(store)), ttl_(ttl) {}

core::Task<core::Result<MCPSessionInfo>> MCPSessionCache::Get(const core::Context& ctx,
                                                              std::string_view session_id) const {
  co_return co_await ReadRecord(*store_, ctx, MakeKey(KeyKind::kMCPSession, session_id),
                                KeyKind::kMCPSession, &MCPSessionInfoFromJson);
}

core::Task<core::Status> MCPSessionCache::Set(const core::Context& ctx, std::string_view session_id,
                                              const MCPSessionInfo& info) const {
  // The key comes from the argument and not from `info.session_id`; nothing compares the two, so
  // callers must pass matching ids.
  co_return co_await WriteJson(*store_, ctx, MakeKey(KeyKind::kMCPSession, session_id),
                               ToJson(info), ttl_);
}

// --- PendingOAuthRequestCache ---

PendingOAuthRequestCache::PendingOAuthRequestCache(std::shared_ptr<Store> store, core::Duration ttl)
    : store_(std::move(store)), ttl_(ttl) {}

core::Task<core::Result<PendingOAuthRequest>> PendingOAuthRequestCache::Get(
    const core::Context& ctx, std::string_view request_id) const {
  // The record comes back without a look at its expires_at. The entry's own lifetime is ttl_, so a
  // caller to whom the request's expiry matters has to compare the time itself.
  co_return co_await ReadRecord(*store_, ctx, MakeKey(KeyKind::kPendingOAuthRequest, request_id),
                                KeyKind::kPendingOAuthRequest, &PendingOAuthRequestFromJson);
}

core::Task<core::Status> PendingOAuthRequestCache::Set(const core::Context& ctx,
                                                       std::string_view request_id,
                                                       const PendingOAuthRequest& request) const {
  co_return co_await WriteJson(*store_, ctx, MakeKey(KeyKind::kPendingOAuthRequest, request_id),
                               ToJson(request), ttl_);
}

}  // namespace kestro::cache
