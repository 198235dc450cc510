/*
 * Checks bearer tokens and caches the ones that pass. CheckHeader strips the scheme and hands the
 * bare token to Check, which asks the cache first and otherwise runs VerifyUncached and stores the
 * result through Remember. Only successes are stored, so a refused token is verified afresh each
 * time it comes. The cache is shared between callers under mu_, which is not held during
 * verification.
 */
#include "token_verifier.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <utility>

#include "http/headers.h"

namespace kestro::sample_worker {

namespace {

constexpr std::string_view kAudience = "worker";
constexpr std::string_view kProtocolVersion = "1";
constexpr std::string_view kBearerPrefix = "Bearer ";
// 9999-12-31T23:59:59Z in seconds since the Unix epoch.
constexpr double kLatestExpiry = 253402300799.0;

}  // namespace

TokenVerifier::TokenVerifier(std::string secret, TokenVerifierOptions options)
    : options_(std::move(options)),
      keys_(secure::StaticJwtKey(secure::JwtVerificationKey::Hmac(std::move(secret)))) {
  rules_.algorithms = {secure::JwtAlgorithm::kHS256};
  rules_.require_exp = true;
  rules_.audience = std::string(kAudience);
  // The JWT rules and Now() get the same clock function, so a test clock moves both the expiry
  // check and the cache.
  rules_.now = options_.now;
}

TokenVerifier::TimePoint TokenVerifier::Now() const {
  return options_.now ? options_.now() : std::chrono::system_clock::now();
}

// "bearer abc" passes "abc" on; "Bearer" alone, or followed only by spaces, is refused as missing.
core::Status TokenVerifier::CheckHeader(std::string_view authorization) const {
  // The scheme name is case-insensitive (RFC 9110); the engine always writes "Bearer".
  if (authorization.size() <= kBearerPrefix.size() ||
      !http::EqualFold(authorization.substr(0, kBearerPrefix.size()), kBearerPrefix)) {
    return kErrMissingToken;
  }
  std::string_view token = authorization.substr(kBearerPrefix.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  if (token.empty()) return kErrMissingToken;
  return Check(token);
}

core::Status TokenVerifier::Check(std::string_view token) const {
  if (options_.cache_capacity > 0) {
    // The lock must end with this block: Remember takes mu_ again and would deadlock. Two threads
    // may therefore verify the same new token at once; the emplace in Remember then keeps the
    // first entry.
    std::lock_guard lock(mu_);
    auto it = verified_.find(token);
    if (it != verified_.end()) {
      if (Now() < it->second) return core::Ok();
      // Expired: fall through so that the answer carries the verifier's own refusal.
      verified_.erase(it);
    }
  }
  KESTRO_ASSIGN_OR_RETURN(TimePoint expiry, VerifyUncached(token));
  Remember(token, expiry);
  return core::Ok();
}

core::Result<TokenVerifier::TimePoint> TokenVerifier::VerifyUncached(std::string_view token) const {
  KESTRO_ASSIGN_OR_RETURN(secure::Jwt jwt, secure::VerifyJwt(token, keys_, rules_));
  const boost::json::value* ver = jwt.claims.if_contains("ver");
  if (ver == nullptr || !ver->is_string() || ver->get_string() != kProtocolVersion) {
    return kErrUnsupportedVersion;
  }
  // VerifyJwt required "exp" and checked that it is a number in the future.
  const boost::json::value& exp = jwt.claims.at("exp");
  // The parser stores a number as one of three kinds, and each getter fits only its own.
  double seconds = exp.is_double()  ? exp.get_double()
                   : exp.is_int64() ? static_cast<double>(exp.get_int64())
                                    : static_cast<double>(exp.get_uint64());
  // Far-future expiries are capped so that the conversion cannot overflow.
  seconds = std::min(seconds, kLatestExpiry);
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(seconds)));
}

void TokenVerifier::Remember(std::string_view token, TimePoint expiry) const {
  if (options_.cache_capacity == 0) return;
  std::lock_guard lock(mu_);
  if (verified_.size() >= options_.cache_capacity) {
    TimePoint now = Now();
    // An entry whose expiry equals now counts as expired, as in Check. If 4096 live tokens fill a
    // cache of 4096, all are dropped and the new one is stored alone; the others are verified
    // again on their next use.
    std::erase_if(verified_, [now](const auto& entry) { return !(now < entry.second); });
    if (verified_.size() >= options_.cache_capacity) verified_.clear();
  }
  verified_.emplace(std::string(token), expiry);
}

std::size_t TokenVerifier::CachedCount() const {
  std::lock_guard lock(mu_);
  return verified_.size();
}

}  // namespace kestro::sample_worker
