#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "secure/rsa_key.h"

namespace kestro::secure {

// Token refusals. Callers test for them (an expired token is logged differently from a forged
// one); the texts never repeat the token or anything it carries.
inline constexpr core::Sentinel kErrJwtMalformed{"token is malformed"};
inline constexpr core::Sentinel kErrJwtAlgorithmNotAllowed{
    "token signing algorithm is not allowed"};
inline constexpr core::Sentinel kErrJwtKeyNotFound{"token key id not found in key set"};
inline constexpr core::Sentinel kErrJwtUnverifiable{"token is unverifiable"};
inline constexpr core::Sentinel kErrJwtSignatureInvalid{"token signature is invalid"};
inline constexpr core::Sentinel kErrJwtExpired{"token is expired"};
inline constexpr core::Sentinel kErrJwtNotValidYet{"token is not valid yet"};
inline constexpr core::Sentinel kErrJwtUsedBeforeIssued{"token used before issued"};
inline constexpr core::Sentinel kErrJwtMissingClaim{"token is missing a required claim"};
inline constexpr core::Sentinel kErrJwtInvalidClaim{"token has an invalid claim"};
inline constexpr core::Sentinel kErrJwtInvalidIssuer{"token has invalid issuer"};
inline constexpr core::Sentinel kErrJwtInvalidAudience{"token has invalid audience"};

// The signature algorithms this system signs and verifies. "none" is deliberately absent.
enum class JwtAlgorithm { kHS256, kRS256 };

// "HS256" or "RS256".
std::string_view JwtAlgorithmName(JwtAlgorithm alg);

// A key that verifies tokens of exactly one algorithm: an HMAC secret (HS256) or an RSA public
// key (RS256). A token whose header names the other algorithm is refused.
class JwtVerificationKey {
 public:
  static JwtVerificationKey Hmac(std::string secret);
  static JwtVerificationKey Rsa(RsaPublicKey key);

  JwtAlgorithm Algorithm() const;
  // Checks `signature` over `signing_input`.
  bool Verify(std::string_view signing_input, std::string_view signature) const;

 private:
  explicit JwtVerificationKey(std::variant<std::string, RsaPublicKey> key) : key_(std::move(key)) {}
  std::variant<std::string, RsaPublicKey> key_;
};

// Chooses the verification key for a token from its header (read before the signature is
// checked, so it must treat every member as untrusted).
using JwtKeyFunc =
    std::function<core::Result<JwtVerificationKey>(const boost::json::object& header)>;

// A key function that returns `key` for every token.
JwtKeyFunc StaticJwtKey(JwtVerificationKey key);

// What VerifyJwt checks beyond the signature. Time claims are checked only as asked.
struct JwtValidation {
  // Algorithms accepted in the header; a token naming any other is refused before its key is
  // looked up. Empty accepts nothing.
  std::vector<JwtAlgorithm> algorithms;
  // "exp" must be present.
  bool require_exp = false;
  // "exp" and "nbf" are enforced when present; "iat" (not in the future) only when asked.
  bool check_exp = true;
  bool check_nbf = true;
  bool check_iat = false;
  // "iss" must equal this text exactly, when set.
  std::optional<std::string> issuer;
  // "aud" (a text or a list of texts) must contain this text, when set.
  std::optional<std::string> audience;
  // Tolerated clock skew for the time claims.
  std::chrono::seconds leeway{0};
  // The current time; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// A decoded token: its header and claims.
struct Jwt {
  boost::json::object header;
  boost::json::object claims;
};

// Compact serialisation of a token signed with HMAC-SHA-256 under `secret` (its bytes as they
// are). The header holds "typ" "JWT", "alg" "HS256" and "kid" when `kid` is not empty.
core::Result<std::string> SignJwtHS256(const boost::json::object& claims, std::string_view secret,
                                       std::string_view kid = {});
// Compact serialisation of a token signed RS256 with `key`; header as above with "RS256".
core::Result<std::string> SignJwtRS256(const boost::json::object& claims, const RsaPrivateKey& key,
                                       std::string_view kid = {});

// Decodes a token without checking anything but its form. Only for reading claims that are
// not trusted (for example a subject to log after verification failed).
core::Result<Jwt> DecodeJwtUnverified(std::string_view token);

// Decodes a token and checks, in order: its form, the algorithm against `rules.algorithms`, the
// key chosen by `keys`, the signature, then the claims `rules` asks for.
core::Result<Jwt> VerifyJwt(std::string_view token, const JwtKeyFunc& keys,
                            const JwtValidation& rules);

}  // namespace kestro::secure
