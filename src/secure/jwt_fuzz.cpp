// Token decoding and verification see raw credentials from callers: never crash, and never
// accept a token that was not signed with a configured key.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "secure/jwks.h"
#include "secure/jwt.h"
#include "secure/test_keys.h"

namespace {

using namespace kestro::secure;

const JwtKeyFunc& Keys() {
  static const JwtKeyFunc keys = [] {
    auto set = ToKeyFunc({{"key1", true, std::string(testing::kRsaKey1Pem)}}).value();
    auto hmac = StaticJwtKey(JwtVerificationKey::Hmac("fuzz-secret"));
    return JwtKeyFunc([set, hmac](const boost::json::object& header) {
      return header.contains("kid") ? set(header) : hmac(header);
    });
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view token(reinterpret_cast<const char*>(data), size);
  (void)DecodeJwtUnverified(token);
  JwtValidation rules;
  rules.algorithms = {JwtAlgorithm::kHS256, JwtAlgorithm::kRS256};
  rules.check_iat = true;
  rules.issuer = "iss";
  rules.audience = "aud";
  rules.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); };
  auto got = VerifyJwt(token, Keys(), rules);
  // A forgery from random bytes would mean the signature check is broken.
  if (got.ok()) std::abort();
  return 0;
}
