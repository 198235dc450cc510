#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "secure/config.h"

namespace kestro::secure {

// Read-only access to the configured root keys. Implementations are immutable after
// construction and safe for concurrent use.
class KeyStore {
 public:
  virtual ~KeyStore() = default;

  // The default key's value.
  virtual std::string CurrentKey() const = 0;
  // The default key's id.
  virtual std::string GetCurrentKeyID() const = 0;
  // The value of the key with `id`, or kErrKeyNotFound.
  virtual core::Result<std::string> GetKeyByID(std::string_view id) const = 0;
};

// Builds the key store from the configured root keys (after SecurityConfig::Validate). A later
// entry with the same id replaces an earlier one.
core::Result<std::unique_ptr<KeyStore>> NewKeyStore(const std::vector<RootKeyConfig>& keys);

}  // namespace kestro::secure
