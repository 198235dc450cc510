#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/binding.h"
#include "binding/caller_identity.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/task.h"
#include "tool/definition.h"

// What a director asks of the services around it: auth providers and the tokens they hand out,
// the secret store and the usage reporter. The director holds them through these small
// interfaces; a service that is not there yet leaves its requirements unmet. Calls that may wait
// (on a database or a provider) are coroutines awaited on the caller's I/O loop: an
// implementation runs blocking library calls through core::Blocking.
namespace kestro::directors {

// The provider exists but is switched off; the API answers it with its own error name.
inline constexpr core::Sentinel kErrProviderNotActive{
    "provider is not active. Configure the provider (in the engine.yaml, or in the Kestro "
    "dashboard) and try again"};
// A tool's authorization requirement that its provider cannot satisfy; AuthProvider's
// ValidateChallenge refusals carry it (the API answers them 400 "malformed_request").
inline constexpr core::Sentinel kErrInvalidAuthorizationChallenge{
    "invalid authorization challenge"};

class TokenManager;

// A user authorization that a provider has begun: the stored request's id (27-character KSUID
// text) and the consent URL the user must visit.
struct AuthorizationStart {
  std::string request_id;
  std::string url;
};

// An auth provider as a director uses it.
class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  // The provider's id (its configured name).
  virtual std::string ID() const = 0;
  // The OAuth2 client id; none for a provider that is not an OAuth2 provider.
  virtual std::optional<std::string> OAuth2ClientID() const = 0;
  // Whether the requirement is one this provider can satisfy; a refusal carries
  // kErrInvalidAuthorizationChallenge.
  virtual core::Status ValidateChallenge(
      const tool::AuthorizationRequirement& requirement) const = 0;
  // Stores an authorization request for the user and builds its consent URL.
  virtual core::Task<core::Result<AuthorizationStart>> StartAuthorizationChallenge(
      const core::Context& ctx, const binding::CallerIdentity& caller, TokenManager& tokens,
      const tool::AuthorizationRequirement& requirement, std::string_view callback_url,
      std::string_view user_id, std::string_view state) = 0;
};

// A user's stored token; an empty access token means the user has not authorized yet.
struct StoredToken {
  std::string access_token;
  std::optional<std::chrono::system_clock::time_point> expiry;
  std::string refresh_token;
  std::vector<std::string> scopes;
  std::string token_type;
  boost::json::object user_info;
};

// The state of a user's authorization with a provider.
struct AuthorizationResult {
  // "completed", "failed", or anything else for none found.
  std::string status;
  std::string id;
  std::string provider_id;
  std::vector<std::string> scopes;
  std::string token;
  boost::json::object user_info;
};

// Auth providers and users' tokens.
class TokenManager {
 public:
  virtual ~TokenManager() = default;
  // The active provider with that id; kErrProviderNotActive when it is switched off.
  virtual core::Task<core::Result<std::shared_ptr<AuthProvider>>> FetchActiveProvider(
      const core::Context& ctx, std::string_view id,
      const std::vector<binding::Binding>& bindings) = 0;
  // The one active provider of a well-known kind ("google", "github", ...).
  virtual core::Task<core::Result<std::shared_ptr<AuthProvider>>>
  FetchSingleActiveProviderByProviderID(const core::Context& ctx, std::string_view provider_id,
                                        const std::vector<binding::Binding>& bindings) = 0;
  virtual core::Task<core::Result<StoredToken>> TryGetToken(
      const core::Context& ctx, const binding::CallerIdentity& caller, const AuthProvider& provider,
      std::string_view user_id, const std::vector<std::string>& scopes) = 0;
  virtual core::Task<core::Result<AuthorizationResult>> GetAuthorizationStatus(
      const core::Context& ctx, const binding::CallerIdentity& caller, const AuthProvider& provider,
      std::string_view user_id, const std::vector<std::string>& scopes) = 0;
};

// A stored secret as handed to a tool: its key as stored and the decrypted value.
struct SecretValue {
  std::string key;
  std::string value;
};

// The caller's stored secrets.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // storage::kErrKeyNotFound when the caller has no secret under `key`.
  virtual core::Task<core::Result<SecretValue>> GetSecretForCaller(
      const core::Context& ctx, const binding::CallerIdentity& caller, std::string_view key) = 0;
};

// Fire-and-forget usage events. Capture is called on an I/O loop and must not block: it queues
// the event and returns.
class UsageReporter {
 public:
  virtual ~UsageReporter() = default;
  virtual void Capture(std::string_view event, const binding::CallerIdentity& caller,
                       boost::json::object properties) = 0;
};

}  // namespace kestro::directors
