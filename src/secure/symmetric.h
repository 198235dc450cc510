#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "secure/key_store.h"

namespace kestro::secure {

// The only errors that encryption and decryption report; causes go to the log alone, so that no
// caller can learn why a value failed (or leak it onward).
inline constexpr core::Sentinel kErrUnableToEncrypt{"unable to encrypt data"};
inline constexpr core::Sentinel kErrUnableToDecrypt{"unable to decrypt data"};

// HKDF "info" for the per-value key of format version 1. Exactly 16 bytes. Every stored value
// depends on it: never change it.
inline constexpr std::string_view kKeyDerivationLabelV1 = "kestro-secure-v1";

// Leading fields of every value written by version 1 of the format.
inline constexpr std::string_view kEncryptedValuePrefix = "ENC$v1$AES256-GCM$";

// An encrypted text and the id of the root key it was sealed under.
struct EncryptedValue {
  std::string text;
  std::string key_id;
};

// Encrypts credentials for storage: AES-256-GCM under a key derived per value (HKDF-SHA-256 with
// a fresh salt) from a root key, written as "ENC$v1$AES256-GCM$salt$keyid$nonce$ciphertext".
// Stateless apart from the key store; safe for concurrent use.
class Symmetric {
 public:
  Symmetric(std::shared_ptr<const KeyStore> keys, core::Logger logger);

  // Seals `plaintext` under the default root key. Errors: kErrUnableToEncrypt.
  core::Result<EncryptedValue> Encrypt(std::string_view plaintext) const;
  // Opens a value written by Encrypt under any configured root key. Any fault in any field
  // gives kErrUnableToDecrypt.
  core::Result<std::string> Decrypt(std::string_view text) const;

 private:
  std::shared_ptr<const KeyStore> keys_;
  core::Logger logger_;
};

}  // namespace kestro::secure
