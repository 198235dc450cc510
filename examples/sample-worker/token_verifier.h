#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.h"
#include "core/result.h"
#include "secure/jwt.h"

namespace kestro::sample_worker {

// The "Authorization" header is absent or does not hold a bearer token.
inline constexpr core::Sentinel kErrMissingToken{"missing bearer token"};
// The token's "ver" claim is absent or not the protocol version this worker speaks.
inline constexpr core::Sentinel kErrUnsupportedVersion{"unsupported token version"};

// Settings of a TokenVerifier.
struct TokenVerifierOptions {
  // Tokens remembered as verified. When full, expired ones are dropped first and, if that frees
  // nothing, all of them. 0 disables the cache.
  std::size_t cache_capacity = 4096;
  // The current time; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

// Checks the engine's per-request worker tokens: HS256 under the worker's secret, audience
// "worker", an expiry in the future and protocol version "1". The engine signs tokens with
// whole-second expiries, so every call it makes within one second carries the same token; a
// verified token is remembered until it expires so that those calls skip the HMAC and the
// JSON decoding. Safe for concurrent use.
class TokenVerifier {
 public:
  TokenVerifier(std::string secret, TokenVerifierOptions options = {});

  // Checks the value of an "Authorization" header ("Bearer <token>").
  core::Status CheckHeader(std::string_view authorization) const;
  // Checks one compact token.
  core::Status Check(std::string_view token) const;

  // Tokens currently remembered (for tests and diagnostics).
  std::size_t CachedCount() const;

 private:
  using TimePoint = std::chrono::system_clock::time_point;

  // Lets the cache be searched with the header's text without copying it.
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  TimePoint Now() const;
  // Verifies signature and claims; on success returns the token's expiry.
  core::Result<TimePoint> VerifyUncached(std::string_view token) const;
  void Remember(std::string_view token, TimePoint expiry) const;

  TokenVerifierOptions options_;
  secure::JwtKeyFunc keys_;
  secure::JwtValidation rules_;

  mutable std::mutex mu_;
  // Verified token text -> its expiry. Guarded by mu_.
  mutable std::unordered_map<std::string, TimePoint, StringHash, std::equal_to<>> verified_;
};

}  // namespace kestro::sample_worker
