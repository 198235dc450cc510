/*
 * Wraps OpenSSL's digest, MAC and comparison calls in functions that take and return plain byte
 * strings. Hashing returns its value directly and aborts on failure, while the MAC path reports
 * errors as a result. To check a MAC, compute the expected one with HmacSha256 and compare the two
 * through ConstantTimeEquals, as HS256 verification does.
 */
#include "secure/digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstdlib>

#include "core/ids.h"
#include "secure/openssl_util.h"

namespace kestro::secure {

std::string Sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  // SHA-256 over memory cannot fail short of a broken OpenSSL installation.
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len,
                 internal::Sha256Md(), nullptr) != 1 ||
      len != 32) {
    std::abort();
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return core::HexEncode(Sha256(data)); }

core::Result<std::string> HmacSha256(std::string_view key, std::string_view data) {
  internal::MacCtxPtr ctx(EVP_MAC_CTX_new(internal::HmacMac()));
  if (!ctx) return core::Error("hmac unavailable: " + internal::LastOpenSslError());
  char digest_name[] = "SHA256";
  // The parameter list stores a pointer to digest_name, not a copy, so the array must live until
  // EVP_MAC_init has read it.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // An empty key is passed as a one-byte buffer of length zero: OpenSSL refuses a null pointer.
  static const unsigned char kEmpty = 0;
  const auto* key_bytes =
      key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), key_bytes, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1) {
    return core::Error("hmac failed: " + internal::LastOpenSslError());
  }
  std::string out(32, '\0');
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) !=
          1 ||
      len != 32) {
    return core::Error("hmac failed: " + internal::LastOpenSslError());
  }
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // This check also keeps CRYPTO_memcmp from reading past the shorter buffer: for 32 and 31 bytes
  // the answer is false and no byte is read.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestro::secure
