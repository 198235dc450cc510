#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "core/result.h"

namespace kestro::secure {

// Root-key value that sample configurations carry. Accepted as the default key only in
// development mode, so that a copied sample never protects production data. Fixed forever.
inline constexpr std::string_view kPlaceholderRootKeyValue = "kestro-sample-key";

inline constexpr core::Sentinel kErrNoRootKeys{
    "no root keys are defined (config section: security.root_keys[])"};
inline constexpr core::Sentinel kErrNoDefaultKey{
    "no default key found in the key store (config section: security.root_keys[])"};
inline constexpr core::Sentinel kErrMultipleDefaultKeys{
    "multiple default keys are defined (config section: security.root_keys[])"};
inline constexpr core::Sentinel kErrInvalidKeyValue{
    "key value cannot be empty or whitespace (config section: security.root_keys[])"};
inline constexpr core::Sentinel kErrDefaultKeyInProduction{
    "default keys are not allowed in production mode (config section: security.root_keys[])"};
inline constexpr core::Sentinel kErrInvalidKeyID{
    "key id cannot contain \"$\" (config section: security.root_keys[])"};
// A key id the key store does not hold; storage and the cache have their own "key not found".
inline constexpr core::Sentinel kErrKeyNotFound{"key not found"};

// One root key of the `security` section.
struct RootKeyConfig {
  std::string id;
  bool is_default = false;
  // The key material: its bytes as written are the key-derivation input.
  std::string value;
};

// One RSA private key of the `security` section (PKCS#8 PEM, possibly flattened onto one line).
struct RsaKeyConfig {
  std::string id;
  bool is_default = false;
  std::string pem;
};

// The `security` section: root keys for stored values and RSA keys for issued tokens.
struct SecurityConfig {
  std::vector<RootKeyConfig> root_keys;
  std::vector<RsaKeyConfig> private_rsa_keys;

  // Checks the root keys before anything is built from them. With `development` set, the
  // placeholder value is allowed on the default key. The first failure is returned.
  core::Status Validate(bool development) const;
};

// Root keys shorter than this are accepted but weak: their bytes are the key-derivation input of
// every stored secret and the signing key of exchanged user tokens.
inline constexpr std::size_t kMinRootKeyBytes = 32;

// Logs one warning naming the root keys shorter than kMinRootKeyBytes, by id only; nothing when
// every key is long enough.
void WarnAboutShortRootKeys(const std::vector<RootKeyConfig>& keys, const core::Logger& log);

// True when `s` is empty or holds only white space.
bool IsBlank(std::string_view s);

}  // namespace kestro::secure
