/*
 * Builds and checks compact JWTs, the form header.payload.signature with each segment in
 * base64url. Signing goes through Sign, which builds the text and hands it to an HMAC or RSA
 * callback. Verification runs the other way: Split decodes the segments, the header picks an
 * allowed algorithm and a key, the signature is checked over the received text, and only then does
 * CheckClaims look at times, issuer and audience. The first failed step ends the work, so this
 * order decides which error a token with several faults gets.
 */
#include "secure/jwt.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "secure/base64.h"
#include "secure/digest.h"
#include "secure/openssl_util.h"

namespace kestro::secure {
namespace {

namespace json = boost::json;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

std::string EncodeSegment(const json::object& obj) { return Base64URLEncode(json::serialize(obj)); }

json::object Header(JwtAlgorithm alg, std::string_view kid) {
  json::object header;
  header["typ"] = "JWT";
  header["alg"] = JwtAlgorithmName(alg);
  if (!kid.empty()) header["kid"] = kid;
  return header;
}

std::optional<JwtAlgorithm> ParseAlgorithm(std::string_view name) {
  if (name == "HS256") return JwtAlgorithm::kHS256;
  if (name == "RS256") return JwtAlgorithm::kRS256;
  return std::nullopt;
}

// EVP_DigestSign runs twice: with a null buffer it only reports the largest possible signature
// size, then the second call writes the signature and sets len to the size used, to which the
// string is cut.
core::Result<std::string> RsaSign(EVP_PKEY* key, std::string_view input) {
  internal::MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, Bytes(input), input.size()) != 1) {
    return core::Error("failed to sign token: " + internal::LastOpenSslError());
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(input),
                     input.size()) != 1) {
    return core::Error("failed to sign token: " + internal::LastOpenSslError());
  }
  sig.resize(len);
  return sig;
}

// A malformed signature, a mismatch and an OpenSSL failure all give false, so the caller cannot
// tell them apart. The && chain stops at the first failure, so a null ctx is never passed on.
bool RsaVerify(EVP_PKEY* key, std::string_view input, std::string_view sig) {
  internal::MdCtxPtr ctx(EVP_MD_CTX_new());
  bool ok =
      ctx &&
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
      EVP_DigestVerify(ctx.get(), Bytes(sig), sig.size(), Bytes(input), input.size()) == 1;
  if (!ok) internal::LastOpenSslError();  // leave no stale entries on the thread's error queue
  return ok;
}

// The MAC covers the encoded "header.claims" text without the second dot, which is added only
// after signing. Split cuts signing_input at the same place, so the two must change together.
core::Result<std::string> Sign(
    const json::object& claims, JwtAlgorithm alg, std::string_view kid,
    const std::function<core::Result<std::string>(std::string_view)>& mac) {
  std::string input = EncodeSegment(Header(alg, kid));
  input.push_back('.');
  input.append(EncodeSegment(claims));
  KESTRO_ASSIGN_OR_RETURN(std::string sig, mac(input));
  input.push_back('.');
  input.append(Base64URLEncode(sig));
  return input;
}

// A token split into its three segments, the first two decoded.
struct Parts {
  Jwt jwt;
  // A view into the caller's token, so that text must outlive the Parts. It keeps the characters
  // as received, because serialising the decoded JSON again could give other bytes than those
  // signed.
  std::string_view signing_input;
  std::string signature;
};

core::Result<json::object> DecodeObject(std::string_view segment, std::string_view what) {
  auto raw = Base64URLDecode(segment);
  if (!raw)
    return core::Error::WithDetail(kErrJwtMalformed, std::string(what) + " is not base64url");
  boost::system::error_code ec;
  json::value v = json::parse(*raw, ec);
  if (ec || !v.is_object()) {
    return core::Error::WithDetail(kErrJwtMalformed, std::string(what) + " is not a JSON object");
  }
  return std::move(v.as_object());
}

// Needs exactly two dots. For "aa.bbb.c", first is 2 and second is 6, so the segments start at 0,
// 3 and 7 and the signing input is "aa.bbb". With no dot at all, second takes npos from first, as
// npos + 1 would wrap to 0.
core::Result<Parts> Split(std::string_view token) {
  std::size_t first = token.find('.');
  std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return core::Error::WithDetail(kErrJwtMalformed, "token must have three segments");
  }
  Parts parts;
  KESTRO_ASSIGN_OR_RETURN(parts.jwt.header, DecodeObject(token.substr(0, first), "header"));
  KESTRO_ASSIGN_OR_RETURN(parts.jwt.claims,
                          DecodeObject(token.substr(first + 1, second - first - 1), "payload"));
  auto sig = Base64URLDecode(token.substr(second + 1));
  if (!sig) return core::Error::WithDetail(kErrJwtMalformed, "signature is not base64url");
  parts.signature = std::move(*sig);
  parts.signing_input = token.substr(0, second);
  return parts;
}

// A numeric date claim in seconds since the Unix epoch; absent gives nullopt.
core::Result<std::optional<double>> NumericDate(const json::object& claims, std::string_view name) {
  const json::value* v = claims.if_contains(name);
  if (v == nullptr) return std::optional<double>();
  if (v->is_int64()) return std::optional<double>(static_cast<double>(v->get_int64()));
  // Boost.JSON parses an integer above the int64 maximum as uint64, so that kind needs its own
  // branch.
  if (v->is_uint64()) return std::optional<double>(static_cast<double>(v->get_uint64()));
  if (v->is_double()) return std::optional<double>(v->get_double());
  return core::Error::WithDetail(kErrJwtInvalidClaim, name);
}

core::Status CheckClaims(const json::object& claims, const JwtValidation& rules) {
  auto now_tp = rules.now ? rules.now() : std::chrono::system_clock::now();
  double now = std::chrono::duration<double>(now_tp.time_since_epoch()).count();
  double leeway = static_cast<double>(rules.leeway.count());

  // NumericDate runs whatever the flags say, so an "exp" that is text gives kErrJwtInvalidClaim
  // even with check_exp off. The same holds for "nbf" and "iat" below.
  KESTRO_ASSIGN_OR_RETURN(auto exp, NumericDate(claims, "exp"));
  if (!exp && rules.require_exp) return core::Error::WithDetail(kErrJwtMissingClaim, "exp");
  // The expiry instant itself is too late: with exp 100 and leeway 30, a time of 129 passes and
  // 130 is refused.
  if (exp && rules.check_exp && !(now < *exp + leeway)) return kErrJwtExpired;

  KESTRO_ASSIGN_OR_RETURN(auto nbf, NumericDate(claims, "nbf"));
  // The starting instant itself is valid: with nbf 100 and leeway 30, a time of 70 passes and 69
  // is refused.
  if (nbf && rules.check_nbf && now + leeway < *nbf) return kErrJwtNotValidYet;

  KESTRO_ASSIGN_OR_RETURN(auto iat, NumericDate(claims, "iat"));
  if (iat && rules.check_iat && now + leeway < *iat) return kErrJwtUsedBeforeIssued;

  if (rules.issuer) {
    const json::value* iss = claims.if_contains("iss");
    if (iss == nullptr || !iss->is_string() || iss->get_string() != *rules.issuer) {
      return kErrJwtInvalidIssuer;
    }
  }
  if (rules.audience) {
    const json::value* aud = claims.if_contains("aud");
    bool match = false;
    if (aud != nullptr && aud->is_string()) {
      match = aud->get_string() == *rules.audience;
    } else if (aud != nullptr && aud->is_array()) {
      const auto& list = aud->get_array();
      // Entries that are not text are passed over, one equal entry is enough, and an empty list
      // matches nothing.
      match = std::any_of(list.begin(), list.end(), [&](const json::value& v) {
        return v.is_string() && v.get_string() == *rules.audience;
      });
    }
    if (!match) return kErrJwtInvalidAudience;
  }
  return core::Ok();
}

}  // namespace

std::string_view JwtAlgorithmName(JwtAlgorithm alg) {
  switch (alg) {
    case JwtAlgorithm::kHS256:
      return "HS256";
    case JwtAlgorithm::kRS256:
      return "RS256";
  }
  // Reached only for a value outside the enumerators. With no default case in the switch,
  // compilers can warn when a new enumerator is left out.
  return "";
}

JwtVerificationKey JwtVerificationKey::Hmac(std::string secret) {
  return JwtVerificationKey(std::move(secret));
}

JwtVerificationKey JwtVerificationKey::Rsa(RsaPublicKey key) {
  return JwtVerificationKey(std::move(key));
}

JwtAlgorithm JwtVerificationKey::Algorithm() const {
  // The variant's alternative alone fixes the algorithm. A third alternative would be reported as
  // RS256 here and would make std::get in Verify throw, so both need a branch for it.
  return std::holds_alternative<std::string>(key_) ? JwtAlgorithm::kHS256 : JwtAlgorithm::kRS256;
}

bool JwtVerificationKey::Verify(std::string_view signing_input, std::string_view signature) const {
  if (const auto* secret = std::get_if<std::string>(&key_)) {
    // Anyone could forge a token under an empty secret.
    if (secret->empty()) return false;
    auto want = HmacSha256(*secret, signing_input);
    // A signature of any length but 32 bytes fails in ConstantTimeEquals, and the comparison time
    // does not show how many leading bytes matched.
    return want.ok() && ConstantTimeEquals(*want, signature);
  }
  return RsaVerify(std::get<RsaPublicKey>(key_).get(), signing_input, signature);
}

JwtKeyFunc StaticJwtKey(JwtVerificationKey key) {
  // The function owns the key and hands out a copy on each call, so it can outlive the caller's
  // key.
  return [key = std::move(key)](const json::object&) -> core::Result<JwtVerificationKey> {
    return key;
  };
}

core::Result<std::string> SignJwtHS256(const json::object& claims, std::string_view secret,
                                       std::string_view kid) {
  if (secret.empty()) return core::Error("failed to sign token: hmac key is empty");
  return Sign(claims, JwtAlgorithm::kHS256, kid,
              [&](std::string_view input) { return HmacSha256(secret, input); });
}

core::Result<std::string> SignJwtRS256(const json::object& claims, const RsaPrivateKey& key,
                                       std::string_view kid) {
  return Sign(claims, JwtAlgorithm::kRS256, kid,
              [&](std::string_view input) { return RsaSign(key.get(), input); });
}

// Split decodes the signature segment too, so a token whose signature is not base64url is refused
// here although nothing is verified.
core::Result<Jwt> DecodeJwtUnverified(std::string_view token) {
  KESTRO_ASSIGN_OR_RETURN(Parts parts, Split(token));
  return std::move(parts.jwt);
}

core::Result<Jwt> VerifyJwt(std::string_view token, const JwtKeyFunc& keys,
                            const JwtValidation& rules) {
  KESTRO_ASSIGN_OR_RETURN(Parts parts, Split(token));
  const json::object& header = parts.jwt.header;

  const json::value* alg_value = header.if_contains("alg");
  if (alg_value == nullptr || !alg_value->is_string()) {
    return core::Error::WithDetail(kErrJwtMalformed, "header has no algorithm");
  }
  auto alg = ParseAlgorithm(alg_value->get_string());
  if (!alg ||
      std::find(rules.algorithms.begin(), rules.algorithms.end(), *alg) == rules.algorithms.end()) {
    return kErrJwtAlgorithmNotAllowed;
  }
  // No header extension is understood, so a token that declares one critical is refused.
  if (header.contains("crit")) {
    return core::Error::WithDetail(kErrJwtUnverifiable, "unsupported critical header");
  }

  if (!keys) return core::Error::WithDetail(kErrJwtUnverifiable, "no key function");
  auto key = keys(header);
  if (!key.ok()) {
    // An unknown key id keeps its own error so that callers can test for it; other key failures
    // become kErrJwtUnverifiable with their message as detail.
    if (key.error().Is(kErrJwtKeyNotFound)) return std::move(key).error();
    return core::Error::WithDetail(kErrJwtUnverifiable, key.error().Message());
  }
  // The key decides the algorithm: an RSA public key is never used as an HMAC secret.
  if (key->Algorithm() != *alg) {
    return core::Error::WithDetail(kErrJwtUnverifiable, "key does not match the algorithm");
  }
  if (!key->Verify(parts.signing_input, parts.signature)) return kErrJwtSignatureInvalid;

  // Claims are judged only once the signature holds, so an expired token with a bad signature
  // gives kErrJwtSignatureInvalid, not kErrJwtExpired.
  KESTRO_RETURN_IF_ERROR(CheckClaims(parts.jwt.claims, rules));
  return std::move(parts.jwt);
}

}  // namespace kestro::secure
