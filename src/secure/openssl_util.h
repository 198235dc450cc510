#pragma once

// Internal helpers around OpenSSL handles; not part of the library's interface.

#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <string>

namespace kestro::secure::internal {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, KdfCtxFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Algorithms fetched once per process: fetching is costly and the fetched objects are immutable
// and safe to share between threads. Null only when the provider lacks the algorithm.
EVP_CIPHER* Aes256Gcm();
EVP_MD* Sha256Md();
EVP_MAC* HmacMac();
EVP_KDF* HkdfKdf();

// The reason of the most recent OpenSSL failure on this thread ("unknown error" when the queue is
// empty), clearing the queue. The texts name algorithms and reasons, never key material.
std::string LastOpenSslError();

}  // namespace kestro::secure::internal
