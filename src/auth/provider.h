#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "auth/options.h"
#include "auth/scopes.h"
#include "binding/binding.h"
#include "core/context.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "httpclient/client.h"
#include "storage/db.h"

// Auth providers: how the engine obtains a user's OAuth2 token from one external service. A
// provider is either written out in full (a custom OAuth2 provider) or based on one of the
// well-known providers, whose endpoints and request settings come from the built-in table.
namespace kestro::auth {

// ---- vocabulary

inline constexpr std::string_view kTypeOAuth2 = "oauth2";
inline constexpr std::string_view kTypeMock = "mock";
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusInactive = "inactive";
inline constexpr std::string_view kAuthMethodClientSecretBasic = "client_secret_basic";
inline constexpr std::string_view kAuthMethodBearerAccessToken = "bearer_access_token";
inline constexpr std::string_view kContentTypeForm = "application/x-www-form-urlencoded";
inline constexpr std::string_view kContentTypeJSON = "application/json";
inline constexpr std::string_view kCodeChallengeMethodS256 = "S256";
inline constexpr std::string_view kExpirationRelativeSeconds = "relative_seconds";
inline constexpr std::string_view kExpirationAbsoluteUnixTimestamp = "absolute_unix_timestamp";

// The API's prefix of a stored provider's id.
inline constexpr std::string_view kStoredProviderIDPrefix = "ap_";

inline constexpr core::Sentinel kErrUnsupportedAuthorizationProviderType{
    "unsupported authorization provider"};
inline constexpr core::Sentinel kErrInvalidAuthorizationChallenge{
    "invalid authorization challenge"};
inline constexpr core::Sentinel kErrMissingRefreshToken{"missing refresh token"};
inline constexpr core::Sentinel kErrRefreshDisabled{"refresh is disabled for this provider"};
// A refresh that the provider refused or answered unusably: the user must authorize again.
inline constexpr core::Sentinel kErrFailedToRefresh{"failed to refresh token"};

// The text if it is "oauth2" or "mock"; else kErrUnsupportedAuthorizationProviderType.
core::Result<std::string> ToType(std::string_view text);

// "ap_" followed by a KSUID gives that KSUID; anything else fails.
core::Result<core::KSUID> ParseProviderID(std::string_view text);

// ---- records

// What every provider carries.
struct ProviderMetadata {
  core::KSUID ksuid;  // all zero for a static provider
  std::string name;   // the provider's id
  std::optional<std::string> description;
  std::string status = std::string(kStatusInactive);
  binding::Binding binding;  // static for the configuration file, tenant for stored ones
  storage::TimePoint created_at{};
  storage::TimePoint updated_at{};
  std::string type;
  std::optional<std::string> provider_id;  // the well-known provider it is based on
};

// One resolved endpoint call. A disabled block is not used.
struct OAuth2RequestMetadata {
  bool enabled = false;
  std::string endpoint;
  std::string method;
  std::string auth_method;
  std::optional<std::map<std::string, std::string>> parameters;
  std::string request_content_type;
  std::string response_content_type;
  std::optional<std::map<std::string, std::string>> response_map;
  std::string expiration_format;
};

// A user-info or introspection call and when it runs.
struct TriggeredRequestMetadata {
  OAuth2RequestMetadata request;
  bool on_token_grant = false;
  bool on_token_refresh = false;
};

// The OAuth2 settings of a provider. The client secret and the allowed scopes are not part of
// the stored configuration text.
struct OAuth2Config {
  std::string client_id;
  std::string client_secret;
  std::string scope_delimiter = " ";
  bool use_pkce = false;
  std::string pkce_code_challenge_method;
  OAuth2RequestMetadata authorization_request;
  OAuth2RequestMetadata token_request;
  OAuth2RequestMetadata refresh_request;
  TriggeredRequestMetadata user_info_request;
  TriggeredRequestMetadata token_introspection_request;
  std::set<std::string> allowed_scopes;  // empty: no restriction
};

// A tool's need for user authorization.
struct AuthorizationRequirement {
  std::optional<std::string> id;           // provider name
  std::optional<std::string> provider_id;  // well-known provider id
  std::string provider_type;
  struct OAuth2Part {
    std::optional<std::vector<std::string>> scopes;
  };
  std::optional<OAuth2Part> oauth2;
};

struct PKCECodes {
  std::string code_verifier;
  std::string code_challenge;
  std::string method;
};

// 64 random bytes as the verifier, its SHA-256 as the challenge, both URL-safe Base64 without
// padding; method "S256".
PKCECodes NewPKCECodes();

// Where the provider sends the user back, who the user is, and the value that ties the callback
// to the stored request.
struct ChallengeParameters {
  std::string callback_url;
  std::string user_id;
  std::string state;
};

// What a started authorization needs stored: the consent URL, the scopes asked for (template
// scopes removed) and the PKCE codes, if any. The token manager stores it and waits.
struct AuthorizationStart {
  std::string url;
  std::string state;
  Scopes requested_scopes;
  std::optional<PKCECodes> pkce;
};

// The result of a code exchange or a refresh.
struct OAuth2TokenParsed {
  std::string access_token;
  std::optional<std::int64_t> expires_in;  // seconds from now
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> refresh_token_expires_in;  // never filled
  std::optional<std::string> token_type;
  auth::Scopes scopes;
  std::optional<boost::json::object> user_info;
};

// What a provider's calls need besides their arguments. The client must outlive the call.
struct FlowServices {
  const httpclient::Client* http = nullptr;
  core::Logger logger;
};

// The abstract provider. Providers are read-only once built; stored ones are loaded into fresh
// records per call, static ones are shared.
class Provider {
 public:
  explicit Provider(ProviderMetadata metadata) : metadata_(std::move(metadata)) {}
  virtual ~Provider() = default;

  const ProviderMetadata& Metadata() const { return metadata_; }
  ProviderMetadata& MutableMetadata() { return metadata_; }
  const binding::Binding& Binding() const { return metadata_.binding; }
  const std::string& ID() const { return metadata_.name; }
  const std::optional<std::string>& Description() const { return metadata_.description; }
  const std::string& Status() const { return metadata_.status; }
  const std::string& Type() const { return metadata_.type; }

  virtual bool CanRefresh() const = 0;
  // The stored configuration text (JSON).
  virtual core::Result<std::string> MarshalConfig() const = 0;
  // The secrets as JSON, or none when there is nothing secret to keep.
  virtual core::Result<std::optional<std::string>> MarshalSecrets() const = 0;
  virtual core::Status UnmarshalConfig(std::string_view text) = 0;
  virtual core::Status UnmarshalSecrets(std::string_view text) = 0;

  // Checks a tool's requirement against this provider; errors wrap
  // kErrInvalidAuthorizationChallenge. Run it before PrepareAuthorization.
  virtual core::Status ValidateChallenge(const AuthorizationRequirement& requirement) const = 0;
  // The consent URL and what must be stored for a new authorization. `existing` holds the
  // scopes of the user's current token for this provider, if the user has one.
  virtual core::Result<AuthorizationStart> PrepareAuthorization(
      const AuthorizationRequirement& requirement, const Scopes* existing,
      const ChallengeParameters& params) const = 0;
  // Exchanges an authorization code for a token. Bounded by `ctx` and 30 s.
  virtual core::Task<core::Result<OAuth2TokenParsed>> ExchangeCodeForToken(
      core::Context ctx, std::string code, std::string redirect_uri, std::optional<PKCECodes> pkce,
      std::optional<Scopes> requested, FlowServices services) const = 0;
  // Refreshes a token. Bounded by `ctx` and 30 s: a caller that must not cancel a refresh with
  // its request passes a context of its own.
  virtual core::Task<core::Result<OAuth2TokenParsed>> RefreshToken(core::Context ctx,
                                                                   std::string refresh_token,
                                                                   std::optional<Scopes> existing,
                                                                   FlowServices services) const = 0;

 private:
  ProviderMetadata metadata_;
};

// A provider of type "oauth2": every behaviour is data in its configuration.
class OAuth2Provider final : public Provider {
 public:
  OAuth2Provider(ProviderMetadata metadata, OAuth2Config config)
      : Provider(std::move(metadata)), config_(std::move(config)) {}

  const OAuth2Config& Config() const { return config_; }
  OAuth2Config& MutableConfig() { return config_; }

  bool CanRefresh() const override { return config_.refresh_request.enabled; }
  core::Result<std::string> MarshalConfig() const override;
  core::Result<std::optional<std::string>> MarshalSecrets() const override;
  core::Status UnmarshalConfig(std::string_view text) override;
  core::Status UnmarshalSecrets(std::string_view text) override;

  core::Status ValidateChallenge(const AuthorizationRequirement& requirement) const override;
  core::Result<AuthorizationStart> PrepareAuthorization(
      const AuthorizationRequirement& requirement, const Scopes* existing,
      const ChallengeParameters& params) const override;
  core::Task<core::Result<OAuth2TokenParsed>> ExchangeCodeForToken(
      core::Context ctx, std::string code, std::string redirect_uri, std::optional<PKCECodes> pkce,
      std::optional<Scopes> requested, FlowServices services) const override;
  core::Task<core::Result<OAuth2TokenParsed>> RefreshToken(core::Context ctx,
                                                           std::string refresh_token,
                                                           std::optional<Scopes> existing,
                                                           FlowServices services) const override;

  // The consent URL for `requested` scopes, with `existing` ones kept, `state` and PKCE codes.
  core::Result<std::string> AuthorizationURL(const Scopes& requested, const Scopes& existing,
                                             std::string_view redirect_uri, std::string_view state,
                                             const PKCECodes* pkce) const;

  // The user-info call and the introspection call (run by the triggers of the exchange and the
  // refresh; public so that callers and tests can run them alone).
  core::Task<core::Result<boost::json::object>> GetUserInfo(core::Context ctx,
                                                            std::string access_token,
                                                            FlowServices services) const;
  core::Task<core::Result<boost::json::object>> GetTokenIntrospection(core::Context ctx,
                                                                      std::string access_token,
                                                                      FlowServices services) const;
  // Updates scopes and expiry of `token` from an introspection answer, by the response map.
  core::Status UpdateFromIntrospection(const boost::json::object& introspection,
                                       OAuth2TokenParsed& token) const;

 private:
  // User info and introspection after a grant or a refresh; failures are only logged.
  core::Task<void> RunTriggers(core::Context ctx, bool on_grant, OAuth2TokenParsed& token,
                               const FlowServices& services) const;

  OAuth2Config config_;
};

// A test double of type "mock" that answers every flow operation with fixed values.
class MockProvider final : public Provider {
 public:
  static constexpr std::string_view kState = "mock-state";
  static constexpr std::string_view kURL = "https://mock-provider.invalid/authorize";

  explicit MockProvider(ProviderMetadata metadata, std::optional<core::Error> challenge_error = {})
      : Provider(std::move(metadata)), challenge_error_(std::move(challenge_error)) {}

  bool CanRefresh() const override { return false; }
  core::Result<std::string> MarshalConfig() const override { return std::string("{}"); }
  core::Result<std::optional<std::string>> MarshalSecrets() const override {
    return std::optional<std::string>();
  }
  core::Status UnmarshalConfig(std::string_view) override { return core::Ok(); }
  core::Status UnmarshalSecrets(std::string_view) override { return core::Ok(); }
  core::Status ValidateChallenge(const AuthorizationRequirement&) const override {
    if (challenge_error_) return *challenge_error_;
    return core::Ok();
  }
  core::Result<AuthorizationStart> PrepareAuthorization(const AuthorizationRequirement&,
                                                        const Scopes*,
                                                        const ChallengeParameters&) const override;
  core::Task<core::Result<OAuth2TokenParsed>> ExchangeCodeForToken(core::Context, std::string,
                                                                   std::string,
                                                                   std::optional<PKCECodes>,
                                                                   std::optional<Scopes>,
                                                                   FlowServices) const override;
  core::Task<core::Result<OAuth2TokenParsed>> RefreshToken(core::Context, std::string,
                                                           std::optional<Scopes>,
                                                           FlowServices) const override;

 private:
  std::optional<core::Error> challenge_error_;
};

// ---- building providers

// A static provider from one configuration entry (validated first).
core::Result<std::shared_ptr<Provider>> FromStaticConfig(const ProviderConfig& entry);
// A static "oauth2" provider from one entry (validated first; the type must be lower case).
core::Result<std::shared_ptr<OAuth2Provider>> NewOAuth2Provider(const ProviderConfig& entry);

// Checks an entry of type "oauth2"; the first failure wins, with its exact message.
core::Status ValidateProviderConfig(const ProviderConfig& entry);

// Replaces the endpoints and request settings of `provider` by those of the well-known
// provider `provider_id`.
core::Status ApplyWellKnownProvider(Provider& provider, std::string_view provider_id);
core::Status ApplyWellKnownConfig(Provider& provider, const Provider& well_known);

}  // namespace kestro::auth
