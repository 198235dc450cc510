#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "secure/config.h"

namespace kestro::secure {

inline constexpr core::Sentinel kErrPemBlockNotFound{"failed to parse PEM block"};
inline constexpr core::Sentinel kErrNotRsaKey{"private key is not an RSA key"};

// An RSA public key. Immutable; copies share the key.
class RsaPublicKey {
 public:
  // Builds a key from its modulus and public exponent (big-endian bytes).
  static core::Result<RsaPublicKey> FromComponents(std::string_view modulus,
                                                   std::string_view exponent);

  // Minimal big-endian bytes of the modulus and of the public exponent.
  std::string Modulus() const;
  std::string PublicExponent() const;
  int Bits() const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  friend class RsaPrivateKey;
  explicit RsaPublicKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// An RSA private key. Immutable; copies share the key.
class RsaPrivateKey {
 public:
  // Parses a PEM text holding an unencrypted PKCS#8 RSA private key. Also accepts the block
  // flattened onto one line with single spaces for line breaks, as environment variables carry
  // it. Errors: kErrPemBlockNotFound, a parse error, kErrNotRsaKey.
  static core::Result<RsaPrivateKey> FromPem(std::string_view pem);

  // The public half (shares the key object; OpenSSL only reads its public components).
  RsaPublicKey PublicKey() const { return RsaPublicKey(key_); }
  std::string Modulus() const { return PublicKey().Modulus(); }
  std::string PublicExponent() const { return PublicKey().PublicExponent(); }

  EVP_PKEY* get() const { return key_.get(); }

 private:
  explicit RsaPrivateKey(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// Parses one configured RSA key. A blank `pem` fails with kErrInvalidKeyValue and the key's id.
core::Result<RsaPrivateKey> ParseRsaKey(const RsaKeyConfig& config);

}  // namespace kestro::secure
