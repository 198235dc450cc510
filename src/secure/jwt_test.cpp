/*
 * Tests signing, decoding and verification of JWTs against fixed keys and a fixed clock, so
 * results do not depend on the real date. A published example checks agreement with tokens made
 * elsewhere, and two round trips check that signed claims come back through a static HMAC key and
 * through a key set. RefusalsTable then feeds VerifyJwt one token per row, with the key function
 * and rules for that row, and names the exact sentinel wanted. The helpers at the top supply
 * rules, keys and hand-made tokens.
 */
#include "secure/jwt.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "secure/base64.h"
#include "secure/digest.h"
#include "secure/jwks.h"
#include "secure/test_keys.h"

namespace kestro::secure {
namespace {

namespace json = boost::json;
using std::chrono::seconds;
using std::chrono::system_clock;

// The clock reading that Rules installs; time claims in the tests are offsets from it, which puts
// them at known distances from the limits.
constexpr std::int64_t kNow = 1'700'000'000;

std::function<system_clock::time_point()> FixedClock(std::int64_t unix_seconds) {
  return [unix_seconds] { return system_clock::time_point(seconds(unix_seconds)); };
}

// Other fields keep their defaults: "exp" and "nbf" are enforced when present, while "iat", issuer
// and audience are not checked. Each test then changes what it needs.
JwtValidation Rules(std::vector<JwtAlgorithm> algs) {
  JwtValidation rules;
  rules.algorithms = std::move(algs);
  rules.now = FixedClock(kNow);
  return rules;
}

// A token with the given header and claims texts and signature bytes, encoded as they are.
std::string RawToken(std::string_view header, std::string_view claims, std::string_view sig) {
  // Nothing is parsed or signed, so this can build tokens that the signing functions would never
  // write, such as one with the header "{" or the claims "[1]".
  return Base64URLEncode(header) + "." + Base64URLEncode(claims) + "." + Base64URLEncode(sig);
}

RsaPrivateKey Key1() { return RsaPrivateKey::FromPem(testing::kRsaKey1Pem).value(); }
RsaPrivateKey Key2() { return RsaPrivateKey::FromPem(testing::kRsaKey2Pem).value(); }

JwtKeyFunc KeySet() {
  // The keys pass through their JSON form on the way, so tests using this set also exercise ToJwk
  // and FromJson.
  return ToKeyFunc({{"key1", true, std::string(testing::kRsaKey1Pem)},
                    {"key2", false, std::string(testing::kRsaKey2Pem)}})
      .value();
}

// The HMAC example of RFC 7515 (appendix A.1), verified with its published key.
TEST(Jwt, VerifiesThePublishedHS256Example) {
  const std::string token =
      "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVl"
      "fQ."
      "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  auto key = *Base64URLDecode(
      "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow");
  auto rules = Rules({JwtAlgorithm::kHS256});
  // One second before the expiry of 1300819380, the last whole second at which the token passes
  // with zero leeway.
  rules.now = FixedClock(1300819379);
  auto got = VerifyJwt(token, StaticJwtKey(JwtVerificationKey::Hmac(key)), rules);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->claims.at("iss"), "joe");
  EXPECT_EQ(got->claims.at("http://example.com/is_root"), true);

  rules.now = FixedClock(1300819380);  // the expiry instant itself is too late
  EXPECT_TRUE(VerifyJwt(token, StaticJwtKey(JwtVerificationKey::Hmac(key)), rules)
                  .error()
                  .Is(kErrJwtExpired));
}

TEST(Jwt, HS256RoundTrip) {
  json::object claims{{"ver", "1"}, {"aud", "worker"}, {"exp", kNow + 300}};
  auto token = SignJwtHS256(claims, "worker-secret");
  ASSERT_TRUE(token.ok());
  auto header = json::parse(*Base64URLDecode(token->substr(0, token->find('.'))));
  // Boost.JSON compares objects without regard to member order, so this pins the members, and the
  // absence of "kid", but not their order.
  EXPECT_EQ(header, json::parse(R"({"typ":"JWT","alg":"HS256"})"));

  auto rules = Rules({JwtAlgorithm::kHS256});
  rules.require_exp = true;
  rules.audience = "worker";
  auto got = VerifyJwt(*token, StaticJwtKey(JwtVerificationKey::Hmac("worker-secret")), rules);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->claims, claims);

  EXPECT_FALSE(SignJwtHS256(claims, "").ok());
}

TEST(Jwt, RS256RoundTripThroughTheKeySet) {
  json::object claims{{"sub", "acct"}, {"iss", "https://id.example"}, {"exp", kNow + 60}};
  // Signed with the second key of the set, so verification succeeds only if the lookup really goes
  // by "kid" and does not just take the first entry.
  auto token = SignJwtRS256(claims, Key2(), "key2");
  ASSERT_TRUE(token.ok()) << token.error().Message();
  auto rules = Rules({JwtAlgorithm::kRS256});
  rules.require_exp = true;
  rules.issuer = "https://id.example";
  auto got = VerifyJwt(*token, KeySet(), rules);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->claims.at("sub"), "acct");
  EXPECT_EQ(got->header.at("kid"), "key2");

  // Decoding takes neither key nor rules, yet must give the same claims as verification.
  auto decoded = DecodeJwtUnverified(*token);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->claims, claims);
}

TEST(Jwt, RefusalsTable) {
  const std::string secret = "shared-secret";
  const auto key1_public = Key1().PublicKey();
  // Signs without a "kid", which is why the HS256 token sent to the key set ends in
  // kErrJwtKeyNotFound.
  auto hs = [&](json::object claims) { return *SignJwtHS256(claims, secret); };
  auto rs = [&](json::object claims, const RsaPrivateKey& key, std::string_view kid) {
    return *SignJwtRS256(claims, key, kid);
  };
  const json::object fresh{{"sub", "a"}, {"exp", kNow + 60}};
  const std::string fresh_text = json::serialize(fresh);
  const std::string valid_rs = rs(fresh, Key1(), "key1");
  std::string bad_sig = valid_rs;
  // The last character of an unpadded segment may hold spare bits, so a change there could break
  // decoding. The fifth from the end lies in a full group of four: the text still decodes, but to
  // other bytes. Picking 'B' when it is already 'A' ensures a real change.
  bad_sig[bad_sig.size() - 5] = bad_sig[bad_sig.size() - 5] == 'A' ? 'B' : 'A';
  // An HS256 token keyed with the RSA public key's bytes must not pass as RS256-verified.
  std::string confused = *SignJwtHS256(fresh, key1_public.Modulus(), "key1");
  // The empty signature has to get through Split, so that the refusal comes from the algorithm
  // check and not from the token's form.
  std::string none = RawToken(R"({"alg":"none","typ":"JWT"})", fresh_text, "");
  // Algorithm names are compared exactly, so a variant in letter case is just another unknown name
  // and gets the same refusal.
  std::string none_upper = RawToken(R"({"alg":"None","kid":"key1"})", fresh_text, "");

  auto hs_rules = Rules({JwtAlgorithm::kHS256});
  auto rs_rules = Rules({JwtAlgorithm::kRS256});
  auto both_rules = Rules({JwtAlgorithm::kHS256, JwtAlgorithm::kRS256});
  auto strict = rs_rules;
  // CheckClaims takes these in the order expiry, issuer, audience. A row that tests a later one
  // must satisfy those before it: the missing-audience row carries a valid "exp" and "iss".
  strict.require_exp = true;
  strict.issuer = "https://id.example";
  strict.audience = "client";
  auto with_iat = hs_rules;
  // An "iat" of kNow + 10 is refused under these rules and accepted under hs_rules, which shows
  // that the check is off by default.
  with_iat.check_iat = true;
  auto lenient = hs_rules;
  // With 30 seconds, an "exp" of kNow - 1 passes because kNow is below kNow + 29, and an "nbf" of
  // kNow + 10 passes because kNow + 30 is not below it.
  lenient.leeway = seconds(30);
  auto no_nbf = hs_rules;
  no_nbf.check_nbf = false;
  auto no_exp = hs_rules;
  no_exp.check_exp = false;

  // The rows hold pointers to these functions and to the rules above, so they must be named
  // variables that live until the loop ends.
  const JwtKeyFunc hmac = StaticJwtKey(JwtVerificationKey::Hmac(secret));
  // Returns the RSA key whatever the header says, so the HS256 token made from its modulus gets
  // past key lookup and must be stopped by the comparison of key and header algorithm.
  const JwtKeyFunc rsa_static = StaticJwtKey(JwtVerificationKey::Rsa(key1_public));
  const JwtKeyFunc set = KeySet();
  const JwtKeyFunc empty_hmac = StaticJwtKey(JwtVerificationKey::Hmac(""));

  // A row names the sentinel it wants and not just failure, because a token refused for another
  // reason would hide a check that no longer works.
  struct Case {
    const char* name;
    std::string token;
    const JwtKeyFunc* keys;
    const JwtValidation* rules;
    const core::Sentinel* want;  // nullptr: accepted
  } cases[] = {
      {"valid RS256", valid_rs, &set, &rs_rules, nullptr},
      {"alg none", none, &set, &both_rules, &kErrJwtAlgorithmNotAllowed},
      {"alg None", none_upper, &set, &both_rules, &kErrJwtAlgorithmNotAllowed},
      {"HS256 where only RS256 is allowed", hs(fresh), &hmac, &rs_rules,
       &kErrJwtAlgorithmNotAllowed},
      {"RS256 where only HS256 is allowed", valid_rs, &set, &hs_rules, &kErrJwtAlgorithmNotAllowed},
      {"nothing allowed", valid_rs, &set, &hs_rules, &kErrJwtAlgorithmNotAllowed},
      {"HS256 keyed with the RSA public key", confused, &rsa_static, &both_rules,
       &kErrJwtUnverifiable},
      {"HS256 against a key set", hs(fresh), &set, &both_rules, &kErrJwtKeyNotFound},
      {"bad RS256 signature", bad_sig, &set, &rs_rules, &kErrJwtSignatureInvalid},
      {"signed by another key under key1's id", rs(fresh, Key2(), "key1"), &set, &rs_rules,
       &kErrJwtSignatureInvalid},
      {"unknown kid", rs(fresh, Key1(), "key9"), &set, &rs_rules, &kErrJwtKeyNotFound},
      {"no kid", rs(fresh, Key1(), ""), &set, &rs_rules, &kErrJwtKeyNotFound},
      {"wrong HMAC secret", *SignJwtHS256(fresh, "other"), &hmac, &hs_rules,
       &kErrJwtSignatureInvalid},
      {"empty HMAC secret", RawToken(R"({"alg":"HS256"})", fresh_text, *HmacSha256("", "x")),
       &empty_hmac, &hs_rules, &kErrJwtSignatureInvalid},
      {"expired", hs({{"exp", kNow - 1}}), &hmac, &hs_rules, &kErrJwtExpired},
      {"expired within leeway", hs({{"exp", kNow - 1}}), &hmac, &lenient, nullptr},
      {"expired, expiry not checked", hs({{"exp", kNow - 1}}), &hmac, &no_exp, nullptr},
      {"fractional exp in the past", hs({{"exp", kNow - 0.5}}), &hmac, &hs_rules, &kErrJwtExpired},
      {"exp not a number", hs({{"exp", "soon"}}), &hmac, &hs_rules, &kErrJwtInvalidClaim},
      {"not valid yet", hs({{"nbf", kNow + 10}}), &hmac, &hs_rules, &kErrJwtNotValidYet},
      {"nbf not checked", hs({{"nbf", kNow + 10}}), &hmac, &no_nbf, nullptr},
      {"nbf within leeway", hs({{"nbf", kNow + 10}}), &hmac, &lenient, nullptr},
      {"issued in the future", hs({{"iat", kNow + 10}}), &hmac, &with_iat,
       &kErrJwtUsedBeforeIssued},
      {"iat not checked by default", hs({{"iat", kNow + 10}}), &hmac, &hs_rules, nullptr},
      {"no claims needed", hs({}), &hmac, &hs_rules, nullptr},
      {"missing exp when required",
       rs({{"iss", "https://id.example"}, {"aud", "client"}}, Key1(), "key1"), &set, &strict,
       &kErrJwtMissingClaim},
      {"issuer with trailing slash",
       rs({{"exp", kNow + 5}, {"iss", "https://id.example/"}, {"aud", "client"}}, Key1(), "key1"),
       &set, &strict, &kErrJwtInvalidIssuer},
      {"audience missing", rs({{"exp", kNow + 5}, {"iss", "https://id.example"}}, Key1(), "key1"),
       &set, &strict, &kErrJwtInvalidAudience},
      {"audience in a list",
       rs({{"exp", kNow + 5}, {"iss", "https://id.example"}, {"aud", json::array{"x", "client"}}},
          Key1(), "key1"),
       &set, &strict, nullptr},
      {"two segments", valid_rs.substr(0, valid_rs.rfind('.')), &set, &rs_rules, &kErrJwtMalformed},
      {"four segments", valid_rs + ".x", &set, &rs_rules, &kErrJwtMalformed},
      {"padded segment", valid_rs + "=", &set, &rs_rules, &kErrJwtMalformed},
      {"header not JSON", RawToken("{", fresh_text, "x"), &set, &rs_rules, &kErrJwtMalformed},
      {"claims not an object", RawToken(R"({"alg":"HS256"})", "[1]", "x"), &hmac, &hs_rules,
       &kErrJwtMalformed},
      {"no alg", RawToken(R"({"typ":"JWT"})", fresh_text, "x"), &hmac, &hs_rules,
       &kErrJwtMalformed},
      {"critical header", RawToken(R"({"alg":"HS256","crit":["b64"]})", fresh_text, "x"), &hmac,
       &hs_rules, &kErrJwtUnverifiable},
  };
  for (const auto& c : cases) {
    auto got = VerifyJwt(c.token, *c.keys, *c.rules);
    if (c.want == nullptr) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // called on an accepted token.
      EXPECT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    } else {
      // An assertion, not an expectation, as the next line calls error() and needs a failed
      // result. A wrongly accepted token therefore ends the whole test, and the rows after it do
      // not run.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Message();
    }
  }
}

}  // namespace
}  // namespace kestro::secure
