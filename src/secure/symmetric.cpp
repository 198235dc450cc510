#include "secure/symmetric.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

#include "secure/base64.h"
#include "secure/openssl_util.h"

namespace kestro::secure {
namespace {

constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::string_view kAlgorithmLabel = "AES256-GCM";

static_assert(kKeyDerivationLabelV1.size() == 16);

// A derived AES key, wiped when it goes out of scope.
struct DerivedKey {
  std::array<unsigned char, kKeySize> bytes{};
  ~DerivedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* Bytes(std::string_view s) {
  // Never hand OpenSSL a null pointer, even for empty input.
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

core::Status DeriveKey(std::string_view root_key, std::string_view salt, DerivedKey& out) {
  internal::KdfCtxPtr ctx(EVP_KDF_CTX_new(internal::HkdfKdf()));
  if (!ctx) return core::Error(internal::LastOpenSslError());
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(
          OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(Bytes(root_key)), root_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<unsigned char*>(Bytes(salt)), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<unsigned char*>(Bytes(kKeyDerivationLabelV1)),
                                        kKeyDerivationLabelV1.size()),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_KDF_derive(ctx.get(), out.bytes.data(), out.bytes.size(), params) != 1) {
    return core::Error(internal::LastOpenSslError());
  }
  return core::Ok();
}

core::Result<internal::CipherCtxPtr> NewCipher() {
  internal::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || internal::Aes256Gcm() == nullptr) return core::Error(internal::LastOpenSslError());
  return ctx;
}

core::Result<std::string> Seal(EVP_CIPHER_CTX* ctx, const DerivedKey& key, std::string_view nonce,
                               std::string_view plaintext) {
  if (EVP_EncryptInit_ex2(ctx, internal::Aes256Gcm(), key.bytes.data(), Bytes(nonce), nullptr) !=
      1) {
    return core::Error(internal::LastOpenSslError());
  }
  std::string out(plaintext.size() + kTagSize, '\0');
  int len = 0;
  int final_len = 0;
  if (EVP_EncryptUpdate(ctx, Bytes(out), &len, Bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, Bytes(out) + len, &final_len) != 1) {
    return core::Error(internal::LastOpenSslError());
  }
  std::size_t sealed = static_cast<std::size_t>(len + final_len);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, Bytes(out) + sealed, kTagSize),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_CIPHER_CTX_get_params(ctx, params) != 1) return core::Error(internal::LastOpenSslError());
  out.resize(sealed + kTagSize);
  return out;
}

core::Result<std::string> Open(EVP_CIPHER_CTX* ctx, const DerivedKey& key, std::string_view nonce,
                               std::string_view sealed) {
  if (sealed.size() < kTagSize) return core::Error("ciphertext shorter than the tag");
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(body.size()));
  if (EVP_DecryptInit_ex2(ctx, internal::Aes256Gcm(), key.bytes.data(), Bytes(nonce), nullptr) !=
      1) {
    return core::Error(internal::LastOpenSslError());
  }
  std::string out(body.size(), '\0');
  int len = 0;
  if (EVP_DecryptUpdate(ctx, Bytes(out), &len, Bytes(body), static_cast<int>(body.size())) != 1) {
    return core::Error(internal::LastOpenSslError());
  }
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, Bytes(tag), kTagSize),
      OSSL_PARAM_construct_end(),
  };
  int final_len = 0;
  if (EVP_CIPHER_CTX_set_params(ctx, params) != 1 ||
      EVP_DecryptFinal_ex(ctx, Bytes(out) + len, &final_len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return core::Error("message authentication failed");
  }
  out.resize(static_cast<std::size_t>(len + final_len));
  return out;
}

core::Result<std::string> RandomString(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(Bytes(out), static_cast<int>(n)) != 1) {
    return core::Error(internal::LastOpenSslError());
  }
  return out;
}

}  // namespace

Symmetric::Symmetric(std::shared_ptr<const KeyStore> keys, core::Logger logger)
    : keys_(std::move(keys)), logger_(logger.With({{"component", "secure.Symmetric"}})) {}

core::Result<EncryptedValue> Symmetric::Encrypt(std::string_view plaintext) const {
  auto fail = [&](std::string_view what, const core::Error& cause) -> core::Error {
    logger_.Error(what, {{"error", cause}});
    return kErrUnableToEncrypt;
  };

  std::string key_id = keys_->GetCurrentKeyID();
  auto root_key = keys_->GetKeyByID(key_id);
  if (!root_key.ok()) return fail("failed to retrieve key", root_key.error());
  auto salt = RandomString(kSaltSize);
  if (!salt.ok()) return fail("failed to generate salt", salt.error());
  DerivedKey key;
  if (auto st = DeriveKey(*root_key, *salt, key); !st.ok()) {
    return fail("failed to derive key", st.error());
  }
  auto ctx = NewCipher();
  if (!ctx.ok()) return fail("failed to create cipher", ctx.error());
  auto nonce = RandomString(kNonceSize);
  if (!nonce.ok()) return fail("failed to generate nonce", nonce.error());
  auto sealed = Seal(ctx->get(), key, *nonce, plaintext);
  if (!sealed.ok()) return fail("failed to encrypt data", sealed.error());

  EncryptedValue out;
  out.text.reserve(kEncryptedValuePrefix.size() + 24 + key_id.size() + 16 +
                   (sealed->size() + 2) / 3 * 4 + 3);
  out.text.append(kEncryptedValuePrefix)
      .append(Base64Encode(*salt))
      .append("$")
      .append(key_id)
      .append("$")
      .append(Base64Encode(*nonce))
      .append("$")
      .append(Base64Encode(*sealed));
  out.key_id = std::move(key_id);
  return out;
}

core::Result<std::string> Symmetric::Decrypt(std::string_view text) const {
  // Log entries name the failing step only: the input, or any part of it, is never logged.
  auto fail = [&](std::string_view what,
                  std::initializer_list<core::Attr> attrs = {}) -> core::Error {
    logger_.Error(what, attrs);
    return kErrUnableToDecrypt;
  };

  std::vector<std::string_view> fields;
  fields.reserve(7);
  for (std::size_t start = 0;;) {
    std::size_t end = text.find('$', start);
    if (end == std::string_view::npos) {
      fields.push_back(text.substr(start));
      break;
    }
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
    if (fields.size() > 7) break;
  }
  if (fields.size() != 7 || fields[0] != "ENC") return fail("invalid encrypted text format");
  if (fields[1] != "v1") return fail("unsupported encryption version", {{"version", fields[1]}});
  // The label is not authenticated by the cipher, so it is checked here: a value whose
  // fields were altered in any way is refused.
  if (fields[2] != kAlgorithmLabel) return fail("unsupported encryption algorithm");

  auto salt = Base64Decode(fields[3]);
  if (!salt) return fail("failed to extract salt", {{"error", "illegal base64 data"}});
  if (salt->size() != kSaltSize)
    return fail("invalid salt length", {{"salt_length", salt->size()}});

  auto root_key = keys_->GetKeyByID(fields[4]);
  if (!root_key.ok()) return fail("failed to retrieve key", {{"error", root_key.error()}});
  DerivedKey key;
  if (auto st = DeriveKey(*root_key, *salt, key); !st.ok()) {
    return fail("failed to derive key", {{"error", st.error()}});
  }
  auto ctx = NewCipher();
  if (!ctx.ok()) return fail("failed to create cipher", {{"error", ctx.error()}});

  auto nonce = Base64Decode(fields[5]);
  if (!nonce) return fail("failed to extract nonce", {{"error", "illegal base64 data"}});
  if (nonce->size() != kNonceSize) {
    return fail("invalid nonce length", {{"nonce_length", nonce->size()}});
  }
  auto sealed = Base64Decode(fields[6]);
  if (!sealed) return fail("failed to extract ciphertext", {{"error", "illegal base64 data"}});

  auto plaintext = Open(ctx->get(), key, *nonce, *sealed);
  if (!plaintext.ok()) return fail("failed to decrypt data", {{"error", plaintext.error()}});
  return std::move(plaintext).value();
}

}  // namespace kestro::secure
