#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "cache/keys.h"
#include "cache/records.h"
#include "cache/store.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/result.h"
#include "core/task.h"

namespace kestro::cache {

// Turns one worker configuration into the form kept in the cache and back; the owner of worker
// configurations supplies it so that secrets are encrypted before they are cached and decrypted
// after they are read.
class WorkerEntryCodec {
 public:
  virtual ~WorkerEntryCodec() = default;
  virtual core::Result<boost::json::value> ToCached(const boost::json::value& entry) const = 0;
  virtual core::Result<boost::json::value> FromCached(const boost::json::value& entry) const = 0;
};

// Validated API keys' caller identities, keyed by the SHA-256 digest of the key so that the
// cache never holds a key in the clear.
class APIKeyCache {
 public:
  APIKeyCache(std::shared_ptr<Store> store, core::Duration ttl);

  core::Task<core::Result<IdentityRecord>> Get(const core::Context& ctx,
                                               std::string_view api_key) const;
  core::Task<core::Status> Set(const core::Context& ctx, std::string_view api_key,
                               const IdentityRecord& identity) const;

  // "APIKey:" followed by the 32 raw digest bytes.
  static std::string Key(std::string_view api_key);

 private:
  std::shared_ptr<Store> store_;
  core::Duration ttl_;
};

// One tenant's worker configurations with their bindings, as a JSON list (one entry per worker,
// passed through the codec when one is given).
class WorkerCache {
 public:
  WorkerCache(std::shared_ptr<Store> store, core::Duration ttl,
              std::shared_ptr<const WorkerEntryCodec> codec);

  // The list, opened: GetSealed, then Open.
  core::Task<core::Result<boost::json::array>> Get(const core::Context& ctx,
                                                   const IdentityRecord& caller) const;
  // `list` must be a JSON array; anything else (null included) is kErrInvalidValue.
  core::Task<core::Status> Set(const core::Context& ctx, const IdentityRecord& caller,
                               const boost::json::value& list) const;

  // The entry's text as the store holds it (secrets sealed), read once. Sealing is randomised,
  // so the text changes whenever the entry is written again: a reader may keep what it opened
  // by this text and skip opening an unchanged entry.
  core::Task<core::Result<std::string>> GetSealed(const core::Context& ctx,
                                                  const IdentityRecord& caller) const;
  // Decodes a sealed entry and passes every item through the codec; the failures of all items
  // are reported together.
  core::Result<boost::json::array> Open(std::string_view sealed) const;

  // "Worker:" followed by the tenant hash.
  static std::string Key(const IdentityRecord& caller);

 private:
  std::shared_ptr<Store> store_;
  core::Duration ttl_;
  std::shared_ptr<const WorkerEntryCodec> codec_;
};

// One tenant's tool definitions, as a JSON list.
class ToolRegistryCache {
 public:
  ToolRegistryCache(std::shared_ptr<Store> store, core::Duration ttl);

  core::Task<core::Result<boost::json::array>> Get(const core::Context& ctx,
                                                   const IdentityRecord& caller) const;
  // `definitions` must be a JSON array; anything else (null included) is kErrInvalidValue.
  core::Task<core::Status> Set(const core::Context& ctx, const IdentityRecord& caller,
                               const boost::json::value& definitions) const;

  // "ToolRegistry:" followed by the tenant hash.
  static std::string Key(const IdentityRecord& caller);
  // How long an entry lives.
  core::Duration TTL() const { return ttl_; }

 private:
  std::shared_ptr<Store> store_;
  core::Duration ttl_;
};

// MCP gateway sessions by session id. Reads do not extend an entry's lifetime.
class MCPSessionCache {
 public:
  MCPSessionCache(std::shared_ptr<Store> store, core::Duration ttl);

  core::Task<core::Result<MCPSessionInfo>> Get(const core::Context& ctx,
                                               std::string_view session_id) const;
  core::Task<core::Status> Set(const core::Context& ctx, std::string_view session_id,
                               const MCPSessionInfo& info) const;

 private:
  std::shared_ptr<Store> store_;
  core::Duration ttl_;
};

// Pending authorization requests of the MCP OAuth server by request id.
class PendingOAuthRequestCache {
 public:
  PendingOAuthRequestCache(std::shared_ptr<Store> store, core::Duration ttl);

  core::Task<core::Result<PendingOAuthRequest>> Get(const core::Context& ctx,
                                                    std::string_view request_id) const;
  core::Task<core::Status> Set(const core::Context& ctx, std::string_view request_id,
                               const PendingOAuthRequest& request) const;

 private:
  std::shared_ptr<Store> store_;
  core::Duration ttl_;
};

}  // namespace kestro::cache
