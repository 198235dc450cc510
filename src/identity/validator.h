#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "binding/caller_identity.h"
#include "cache/views.h"
#include "cloud/coordinator.h"
#include "core/context.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "identity/key_source.h"

namespace kestro::identity {

// Credentials that begin with this text are API keys (case-sensitive); all others are JWTs.
inline constexpr std::string_view kAPIKeyPrefix = "kes_";

// Settings of a Validator besides its services.
struct ValidatorOptions {
  // The only accepted "iss" of access tokens: the cloud section's `identity_url` as it stands.
  std::string issuer;
  // When set, access tokens must name it in "aud" (a text or a list of texts); when empty, "aud"
  // is not checked.
  std::string audience;
  // The current time for the tokens' time claims; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
  std::optional<core::Logger> logger{};
};

// Turns the credential of a request into the caller's identity: API keys through the API-key
// cache and the coordinator, access tokens locally against the identity service's key set.
// Every failure is logged here with its reason; callers answer 401 "invalid_authorization".
// The calls are coroutines on the caller's I/O loop and never block it. Safe for concurrent use,
// from any number of loops.
class Validator {
 public:
  // The services are owned by the engine generation and outlive the validator. `coordinator` is
  // the hosted coordinator's client or the local coordinator itself.
  Validator(const cloud::CoordinatorService& coordinator, const cache::APIKeyCache& api_keys,
            KeySource& keys, ValidatorOptions options);
  ~Validator();

  // Picks the path by the credential's prefix. Failures carry the unauthenticated fault
  // "invalid_authorization" / "Invalid API credentials" around the detailed error.
  core::Task<core::Result<binding::CallerIdentity>> Validate(const core::Context& ctx,
                                                             std::string_view credential) const;

  // The API-key path: the cache, else the coordinator and a cache write. Concurrent first uses
  // of one key share one coordinator call: the others wait for it without holding a thread,
  // each bounded by its own context. Every failure is kErrInvalidAPIKey (the cause is logged).
  core::Task<core::Result<binding::CallerIdentity>> TryCachedAPIKey(const core::Context& ctx,
                                                                    std::string_view api_key) const;

  // The coordinator's validation and the cache write, without reading the cache.
  core::Task<core::Result<binding::CallerIdentity>> ValidateAndCacheAPIKey(
      const core::Context& ctx, std::string_view api_key) const;

  // The JWT path: RS256 only, "exp" required, "iss" exactly the issuer, "aud" holding the
  // audience when one is set, then the "ext" claims.
  // Nothing is cached and the coordinator is not asked. The signature is checked inline (one
  // RS256 verification costs tens of microseconds); only a key-set fetch is awaited.
  core::Task<core::Result<binding::CallerIdentity>> ValidateAPIToken(const core::Context& ctx,
                                                                     std::string_view token) const;

  // Validations in progress by API key; shared with the coroutines that lead them.
  struct Flights;

 private:
  const cloud::CoordinatorService& coordinator_;
  const cache::APIKeyCache& api_keys_;
  KeySource& keys_;
  ValidatorOptions options_;
  core::Logger logger_;
  std::shared_ptr<Flights> flights_;
};

}  // namespace kestro::identity
