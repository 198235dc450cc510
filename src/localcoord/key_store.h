#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "binding/caller_identity.h"
#include "core/error.h"
#include "core/result.h"

namespace kestro::localcoord {

// The keys file cannot be read as the keys it should hold; it is never replaced silently.
inline constexpr core::Sentinel kErrCorruptKeysFile{"corrupt coordinator keys file"};

// What the holder of a key may do; the names of the coordinator's permission check.
inline constexpr std::string_view kPermissionRead = "read";
inline constexpr std::string_view kPermissionUpdate = "update";
// Administers the whole installation: may write the installation-wide ("static") records that
// every tenant's tools receive. The key created on first start holds it.
inline constexpr std::string_view kPermissionAdmin = "admin";

// Credentials with this prefix are API keys to the engine; any other text is taken for a JWT.
inline constexpr std::string_view kKeyPrefix = "kes_";

// The identity given to the admin key created on first start. Fixed values rather than random
// ones, so that a rotated key still sees what the tenant stored under the old one.
inline constexpr std::string_view kLocalIdentityValue = "local";

// One API key as stored: never the key itself, only its SHA-256 digest.
struct KeyRecord {
  std::string id;      // "key_" + KSUID, names the key without revealing it
  std::string sha256;  // lower-case hex digest of the key text
  binding::CallerIdentity identity;
  std::vector<std::string> permissions;
  std::string created_at;  // RFC 3339, UTC

  bool Permits(std::string_view operation) const;
};

// The result of opening a keys file.
struct OpenedKeys;

// The API keys of the local coordinator, kept as digests in one JSON file (mode 0600, replaced
// atomically on every change). Thread-safe.
class KeyStore {
 public:
  // Reads `path`. When the file does not exist or holds no key, an admin key with every
  // permission and the local identity is created and written; its text is returned once in
  // `OpenedKeys::created_key` and kept nowhere. A file that cannot be read as keys fails with
  // kErrCorruptKeysFile naming the path. A file of version 1 predates kPermissionAdmin: its keys
  // of the local identity that may update (the key created on first start) administer the
  // installation, as such a key does today.
  static core::Result<OpenedKeys> Open(std::string path);

  // The record whose digest matches `key`. Every stored digest is compared in constant time.
  std::optional<KeyRecord> Find(std::string_view key) const;

  // Creates a key for `identity` with `permissions` ("read", "update", "admin"), stores its
  // digest and returns the key text, which nothing else keeps. The identity's customer, tenant,
  // project and account must not be empty.
  core::Result<std::string> Add(binding::CallerIdentity identity,
                                std::vector<std::string> permissions);

  const std::string& path() const { return path_; }

 private:
  explicit KeyStore(std::string path) : path_(std::move(path)) {}

  // Writes `records` to the file; the caller holds `mu_` exclusively.
  core::Status Save(const std::vector<KeyRecord>& records) const;

  const std::string path_;
  mutable std::shared_mutex mu_;
  std::vector<KeyRecord> records_;  // guarded by mu_
};

struct OpenedKeys {
  std::unique_ptr<KeyStore> store;
  // The admin key created by this open, if any. Show it once; never log it.
  std::optional<std::string> created_key;
};

// "${XDG_DATA_HOME:-$HOME/.local/share}/kestro/coordinator-keys.json".
core::Result<std::string> DefaultKeysFile();

}  // namespace kestro::localcoord
