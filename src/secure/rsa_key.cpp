#include "secure/rsa_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <optional>

#include "secure/base64.h"
#include "secure/openssl_util.h"

namespace kestro::secure {
namespace {

constexpr std::string_view kPkcs8Header = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPkcs8Footer = "-----END PRIVATE KEY-----";

struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

std::shared_ptr<EVP_PKEY> Share(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, internal::PkeyFree());
}

// Restores the line breaks of a PEM block that was flattened onto one line (single spaces for
// line breaks, with or without the PKCS#8 armour lines) and wraps the text in that armour.
std::string NormalizePem(std::string_view pem) {
  std::string text(pem);
  std::string header_sp = std::string(kPkcs8Header) + " ";
  if (auto pos = text.find(header_sp); pos != std::string::npos) text.erase(pos, header_sp.size());
  std::string footer_sp = " " + std::string(kPkcs8Footer);
  if (auto pos = text.find(footer_sp); pos != std::string::npos) text.erase(pos, footer_sp.size());
  for (char& c : text) {
    if (c == ' ') c = '\n';
  }
  std::string out;
  out.reserve(text.size() + kPkcs8Header.size() + kPkcs8Footer.size() + 2);
  out.append(kPkcs8Header).append("\n").append(text).append("\n").append(kPkcs8Footer);
  return out;
}

// The bytes of the first well-formed PEM block in `text`: a "-----BEGIN <type>-----" line, a
// Base64 body and the matching END line. Malformed candidates are skipped.
std::optional<std::string> FirstPemBlock(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::size_t pos = 0;
  while (true) {
    std::size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) return std::nullopt;
    pos = begin + kBegin.size();
    std::size_t type_end = text.find(kDashes, pos);
    if (type_end == std::string_view::npos) return std::nullopt;
    std::string_view type = text.substr(pos, type_end - pos);
    if (type.find('\n') != std::string_view::npos) continue;
    std::size_t body_start = type_end + kDashes.size();
    if (body_start < text.size() && text[body_start] == '\r') ++body_start;
    if (body_start >= text.size() || text[body_start] != '\n') continue;
    ++body_start;
    std::string end_line = "-----END " + std::string(type) + "-----";
    std::size_t end = text.find(end_line, body_start);
    if (end == std::string_view::npos) continue;
    std::string body;
    body.reserve(end - body_start);
    for (char c : text.substr(body_start, end - body_start)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body.push_back(c);
    }
    if (auto der = Base64Decode(body); der && !der->empty()) return der;
  }
}

std::string BnParam(EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return {};
  BnPtr bn(raw);
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn.get())), '\0');
  BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

}  // namespace

core::Result<RsaPublicKey> RsaPublicKey::FromComponents(std::string_view modulus,
                                                        std::string_view exponent) {
  if (modulus.empty() || exponent.empty()) return core::Error("invalid RSA public key");
  BnPtr n(BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()),
                    static_cast<int>(modulus.size()), nullptr));
  BnPtr e(BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.data()),
                    static_cast<int>(exponent.size()), nullptr));
  if (!n || !e || BN_is_zero(e.get()) || !BN_is_odd(n.get())) {
    return core::Error("invalid RSA public key");
  }
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(),
                                                                      &OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return core::Error("invalid RSA public key: " + internal::LastOpenSslError());
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()),
                                                                 &OSSL_PARAM_free);
  internal::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return core::Error("invalid RSA public key: " + internal::LastOpenSslError());
  }
  return RsaPublicKey(Share(key));
}

std::string RsaPublicKey::Modulus() const { return BnParam(key_.get(), OSSL_PKEY_PARAM_RSA_N); }

std::string RsaPublicKey::PublicExponent() const {
  return BnParam(key_.get(), OSSL_PKEY_PARAM_RSA_E);
}

int RsaPublicKey::Bits() const { return EVP_PKEY_get_bits(key_.get()); }

core::Result<RsaPrivateKey> RsaPrivateKey::FromPem(std::string_view pem) {
  // The text as given first: flattening would also break the spaces inside the armour lines of
  // a well-formed multi-line block ("BEGIN PRIVATE KEY").
  auto der = FirstPemBlock(pem);
  if (!der) der = FirstPemBlock(NormalizePem(pem));
  if (!der) return kErrPemBlockNotFound;

  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  const unsigned char* end = p + der->size();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  if (info == nullptr) {
    return core::Error("failed to parse PKCS#8 private key: " + internal::LastOpenSslError());
  }
  EVP_PKEY* raw = p == end ? EVP_PKCS82PKEY(info) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(info);
  OPENSSL_cleanse(der->data(), der->size());
  if (raw == nullptr) {
    return core::Error("failed to parse PKCS#8 private key: " +
                       (p == end ? internal::LastOpenSslError() : std::string("trailing data")));
  }
  auto key = Share(raw);
  if (!EVP_PKEY_is_a(key.get(), "RSA")) return kErrNotRsaKey;
  return RsaPrivateKey(std::move(key));
}

core::Result<RsaPrivateKey> ParseRsaKey(const RsaKeyConfig& config) {
  if (IsBlank(config.pem)) return core::Error::WithDetail(kErrInvalidKeyValue, config.id);
  return RsaPrivateKey::FromPem(config.pem);
}

}  // namespace kestro::secure
