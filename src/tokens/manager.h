#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/provider.h"
#include "auth/store.h"
#include "binding/binding.h"
#include "binding/caller_identity.h"
#include "cloud/coordinator.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "directors/services.h"
#include "httpclient/client.h"

// The engine's memory of which end user has authorized which auth provider: users' OAuth2
// credentials (refreshed when they near expiry), the authorization requests that wait for a user's
// consent, and the background tasks that wait for each started authorization to finish.
namespace kestro::tokens {

// ---- identifiers: a three-character prefix and the 27-character KSUID text

inline constexpr std::string_view kConnectionIDPrefix = "ac_";
inline constexpr std::string_view kRequestIDPrefix = "ar_";
inline constexpr std::string_view kTokenIDPrefix = "at_";

std::string FormatConnectionID(const core::KSUID& id);
std::string FormatRequestID(const core::KSUID& id);
std::string FormatTokenID(const core::KSUID& id);
// "ac_" + KSUID; otherwise "invalid user auth provider connection ID format: <text>" (a KSUID
// that does not parse gives the KSUID's own error).
core::Result<core::KSUID> ParseUserAuthProviderConnectionID(std::string_view text);
// "ar_" + KSUID; otherwise "invalid user auth provider request ID format: <text>".
core::Result<core::KSUID> ParseUserAuthProviderRequestID(std::string_view text);

// ---- vocabulary

inline constexpr std::string_view kRequestPending = "pending";
inline constexpr std::string_view kRequestCompleted = "completed";
// Nobody waits for the request any more (its time ran out, or the coordinator or the provider
// refused it): it is neither reused nor counted, and its state is no longer accepted.
inline constexpr std::string_view kRequestFailed = "failed";
inline constexpr std::string_view kConnectionPending = "pending";
inline constexpr std::string_view kConnectionActive = "active";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";

inline constexpr core::Sentinel kErrMultipleConnections{
    "multiple user connections found for user and provider"};
inline constexpr core::Sentinel kErrMultipleTokens{"multiple tokens found for user and provider"};
inline constexpr core::Sentinel kErrUnknownRequestStatus{"unknown request status"};
inline constexpr core::Sentinel kErrInvalidConnectionID{
    "invalid user auth provider connection ID format"};
inline constexpr core::Sentinel kErrInvalidRequestID{
    "invalid user auth provider request ID format"};
// A tenant has as many pending authorizations as it may; answered as a core::Fault of
// kResourceExhausted (retryable).
inline constexpr core::Sentinel kErrTooManyPendingAuthorizations{
    "too many pending authorizations for this tenant; try again later"};
// A directors::AuthProvider that this manager did not hand out.
inline constexpr core::Sentinel kErrForeignProvider{"provider was not issued by the token manager"};

// A token counts as expired this long before its expiry.
inline constexpr std::chrono::seconds kExpiryMargin{10};

// ---- records

// A user's OAuth2 credential as the engine uses it.
struct Token {
  std::string token;
  std::optional<std::chrono::system_clock::time_point> expiry;
  std::string refresh_token;  // empty: none
  std::vector<std::string> scopes;
  std::string token_type;  // empty: none
  boost::json::object user_info;

  // Non-blank, and without expiry or expiring more than kExpiryMargin after `now`.
  bool Valid(std::chrono::system_clock::time_point now) const;
};

// What a credential row held when it was read: its encrypted tokens. Every write encrypts
// afresh (new salt and nonce), so an unchanged stamp means nobody has written the credential
// since. Empty for credentials that were not read with their secrets.
struct CredentialStamp {
  std::optional<std::string> access;
  std::optional<std::string> refresh;

  bool operator==(const CredentialStamp&) const = default;
};

// A stored credential as read back. Listed credentials carry no token text.
struct ConnectedProviderToken {
  Token token;
  CredentialStamp stamp;
  core::KSUID id;
  core::KSUID connection_id;
  std::string connection_status;
  // The static provider's name, or "ap_" and the stored provider's KSUID.
  std::string provider_id;
  std::string user_id;
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point updated_at;
};

// A user connection with its credentials.
struct ConnectedProvider {
  core::KSUID id;
  std::string status;  // kConnectionPending or kConnectionActive
  std::string provider_id;
  std::string user_id;
  // Whose user it is: the identity the user row was stored under.
  std::string tenant_id;
  std::string project_id;
  std::string account_id;
  std::vector<ConnectedProviderToken> tokens;
};

// A stored credential without its secrets.
struct TokenMetadata {
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point updated_at;
  std::optional<std::chrono::system_clock::time_point> expiry;
  std::vector<std::string> scopes;
  std::string token_type;
  boost::json::object user_info;
};

// The state of an authorization as the status queries report it.
struct AuthorizationResult {
  std::string status;   // kStatusPending, kStatusCompleted or kStatusFailed
  std::string auth_id;  // "ar_..." or "ac_..."
  std::string user_id;
  std::string provider_id;
  std::vector<std::string> scopes;
  std::string token;  // empty: none
  boost::json::object user_info;
  // Whose authorization it is: the tenant, project and account the user was stored under.
  // Callers of other identities must not see it.
  std::string tenant_id;
  std::string project_id;
  std::string account_id;
};

// Which provider a connection names: a static provider by name, or a stored one by KSUID.
struct ProviderRef {
  std::string static_name;            // set for a static provider
  std::optional<core::KSUID> stored;  // set for a stored provider

  static ProviderRef Of(const auth::Provider& provider);
  // The provider id text: the static name, or "ap_" and the KSUID.
  std::string Text() const;
};

// A pending or completed authorization request as stored.
struct StoredAuthorizationRequest {
  core::KSUID id;
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point updated_at;
  std::string user_customer_id;
  std::string user_tenant_id;
  std::string user_project_id;
  std::string user_account_id;
  std::string user_id;
  core::KSUID connection_id;
  std::string provider_id;  // provider id text
  ProviderRef provider;
  std::optional<std::chrono::system_clock::time_point> completed_at;
  std::string state;
  std::string redirect_uri;
  std::optional<std::string> pkce_code_verifier;
  std::string status;
  std::optional<std::string> url;
  std::vector<std::string> requested_scopes;
};

// What StoreAuthorizationRequest writes.
struct NewAuthorizationRequest {
  binding::CallerIdentity caller;
  ProviderRef provider;
  std::string user_id;
  std::string url;
  std::string state;
  std::vector<std::string> requested_scopes;
  std::optional<auth::PKCECodes> pkce;
  std::string redirect_uri;
};

// The filters of a connection page.
struct ConnectionPageQuery {
  std::int64_t limit = 25;
  std::int64_t offset = 0;
  std::optional<std::string> user_id;          // blank: every user
  std::optional<std::string> static_provider;  // blank: every provider
  std::optional<core::KSUID> stored_provider;  // nil: every provider
};

class Store;
class RefreshHold;

// ---- the manager

// How the manager reaches the coordinator and how long it waits there.
struct Options {
  std::string coordinator_url;
  std::string callback_path = "/oauth/callback";
  std::string finish_path = "/oauth/finish";
  // A pending request is waited for this long after it was stored; then it is failed.
  core::Duration wait_limit = std::chrono::minutes(10);
  // The pause after a failed or malformed poll (none after the coordinator's 408).
  core::Duration retry_pause = std::chrono::seconds(5);
  // One poll's own bound; longer than the coordinator's long-poll hold.
  core::Duration poll_limit = std::chrono::seconds(90);
  // Pending requests of one tenant still waited for (younger than wait_limit); a start past it
  // is refused with kErrTooManyPendingAuthorizations.
  std::int64_t max_pending_per_tenant = 1000;
  // The addresses a tenant's own provider may be fetched from (token, refresh, user info);
  // static providers of the configuration file are fetched unchecked. None checks nothing.
  std::shared_ptr<const httpclient::EgressPolicy> egress;
};

class TokenManager;

// An auth provider as the director sees it; starting a challenge stores the request and starts
// its waiting task on the manager.
class ProviderAdapter final : public directors::AuthProvider {
 public:
  ProviderAdapter(std::shared_ptr<const auth::Provider> provider,
                  std::shared_ptr<TokenManager> manager);

  const auth::Provider& provider() const { return *provider_; }
  const std::shared_ptr<const auth::Provider>& shared_provider() const { return provider_; }

  std::string ID() const override;
  std::optional<std::string> OAuth2ClientID() const override;
  core::Status ValidateChallenge(const tool::AuthorizationRequirement& requirement) const override;
  core::Task<core::Result<directors::AuthorizationStart>> StartAuthorizationChallenge(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      directors::TokenManager& tokens, const tool::AuthorizationRequirement& requirement,
      std::string_view callback_url, std::string_view user_id, std::string_view state) override;

 private:
  std::shared_ptr<const auth::Provider> provider_;
  std::shared_ptr<TokenManager> manager_;
};

// Users' tokens and authorizations. Safe for concurrent use. Owns one background loop and
// thread on which every waiting task runs; Stop() (or the destructor) ends them.
class TokenManager final : public directors::TokenManager,
                           public std::enable_shared_from_this<TokenManager> {
 public:
  using ProviderPtr = std::shared_ptr<const auth::Provider>;
  using Bindings = std::vector<binding::Binding>;

  // `usage` may be null.
  static std::shared_ptr<TokenManager> New(
      std::shared_ptr<Store> store, std::shared_ptr<auth::ProviderStore> providers,
      std::shared_ptr<const cloud::CoordinatorService> coordinator,
      std::shared_ptr<directors::UsageReporter> usage, Options options, core::Logger logger);
  ~TokenManager() override;
  TokenManager(const TokenManager&) = delete;
  TokenManager& operator=(const TokenManager&) = delete;

  const Options& options() const { return options_; }

  // ---- directors::TokenManager (the returned providers are ProviderAdapter)
  core::Task<core::Result<std::shared_ptr<directors::AuthProvider>>> FetchActiveProvider(
      const core::Context& ctx, std::string_view id, const Bindings& bindings) override;
  core::Task<core::Result<std::shared_ptr<directors::AuthProvider>>>
  FetchSingleActiveProviderByProviderID(const core::Context& ctx, std::string_view provider_id,
                                        const Bindings& bindings) override;
  core::Task<core::Result<directors::StoredToken>> TryGetToken(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      const directors::AuthProvider& provider, std::string_view user_id,
      const std::vector<std::string>& scopes) override;
  core::Task<core::Result<directors::AuthorizationResult>> GetAuthorizationStatus(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      const directors::AuthProvider& provider, std::string_view user_id,
      const std::vector<std::string>& scopes) override;

  // The same over an auth provider directly. No usable token gives an empty token text.
  core::Task<core::Result<Token>> TryGetProviderToken(const core::Context& ctx,
                                                      const binding::CallerIdentity& caller,
                                                      const auth::Provider& provider,
                                                      std::string_view user_id,
                                                      const std::vector<std::string>& scopes);
  core::Task<core::Result<directors::AuthorizationResult>> GetProviderAuthorizationStatus(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      const auth::Provider& provider, std::string_view user_id,
      const std::vector<std::string>& scopes);

  // ---- provider lookups
  core::Task<core::Result<std::vector<ProviderPtr>>> FetchProviders(const core::Context& ctx,
                                                                    std::vector<std::string> names,
                                                                    Bindings bindings);
  core::Task<core::Result<std::map<std::string, ProviderPtr>>> FetchProvidersByIDs(
      const core::Context& ctx, std::vector<std::string> ids, Bindings bindings);

  // ---- status and connections
  // None when the user has no active credential for the provider.
  core::Task<core::Result<std::optional<TokenMetadata>>> GetTokenMetadata(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      const auth::Provider& provider, std::string_view user_id);
  core::Task<core::Result<AuthorizationResult>> GetRequestByID(const core::Context& ctx,
                                                               const core::KSUID& id);
  core::Task<core::Result<AuthorizationResult>> GetConnectionByID(const core::Context& ctx,
                                                                  const core::KSUID& id);
  // Credentials of the caller's active connections, newest first, without token text.
  core::Task<core::Result<std::vector<ConnectedProviderToken>>> ListConnections(
      const core::Context& ctx, const binding::CallerIdentity& caller, std::int64_t limit,
      std::int64_t offset, std::optional<std::string> user_id,
      std::optional<std::string> static_provider, std::optional<core::KSUID> stored_provider);
  core::Task<core::Status> DeleteConnection(const core::Context& ctx, const core::KSUID& id);

  // ---- authorizations
  // Starts a user authorization with `provider` (the provider adapter's challenge): builds the
  // consent URL (keeping the scopes of the user's current token), stores the pending request and
  // starts its waiting task. A pending request of the same user, provider and scope set that is
  // still waited for is answered instead (its id and URL). kErrTooManyPendingAuthorizations when
  // the tenant has Options::max_pending_per_tenant such requests. A "mock" provider stores
  // nothing and answers its fixed URL.
  core::Task<core::Result<directors::AuthorizationStart>> StartAuthorization(
      const core::Context& ctx, const binding::CallerIdentity& caller, ProviderPtr provider,
      const auth::AuthorizationRequirement& requirement, std::string callback_url,
      std::string user_id, std::string state);
  // Stores a pending request (creating the user and the connection when new).
  core::Task<core::Result<StoredAuthorizationRequest>> StoreAuthorizationRequest(
      const core::Context& ctx, NewAuthorizationRequest request);
  // Starts the waiting task of a stored request on the manager's loop; it polls the coordinator
  // for the authorization code and completes the request, until Options::wait_limit after
  // `stored_at` (the request's creation), when it marks the request failed. Returns at once.
  void WaitForAuthorization(
      const binding::CallerIdentity& caller, std::string user_id, ProviderPtr provider,
      std::string state,
      std::chrono::system_clock::time_point stored_at = std::chrono::system_clock::now());
  // Marks every pending request older than the wait limit failed, and starts the waiting task of
  // each younger one for the rest of its time. Only a database failure is an error; a request
  // whose provider is gone or inactive is logged and failed.
  core::Task<core::Status> ResumePendingAuthorizationRequests(const core::Context& ctx);
  // Whether `state` is the state of a pending request this engine stored.
  core::Task<core::Result<bool>> IsPendingState(const core::Context& ctx, std::string_view state);

  // Ends every waiting task now and joins the loop's thread; idempotent.
  void Stop();
  // Waiting tasks running now.
  std::size_t WaitingCount() const;

 private:
  struct RefreshFlight;

  TokenManager(std::shared_ptr<Store> store, std::shared_ptr<auth::ProviderStore> providers,
               std::shared_ptr<const cloud::CoordinatorService> coordinator,
               std::shared_ptr<directors::UsageReporter> usage, Options options,
               core::Logger logger);

  // The user's credential if it has the scopes and is valid or could be refreshed; none when a
  // new authorization is needed.
  core::Task<core::Result<std::optional<ConnectedProviderToken>>> UsableToken(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      const auth::Provider& provider, std::string_view user_id,
      const std::vector<std::string>& scopes);
  // Refreshes `stored` once for all concurrent callers; none when the provider refused.
  core::Task<core::Result<std::optional<Token>>> Refresh(const core::Context& ctx,
                                                         const binding::CallerIdentity& caller,
                                                         const auth::Provider& provider,
                                                         const ConnectedProviderToken& stored);
  // Refreshes `stored` holding its refresh lock, and writes the result only over the credential
  // it was made from; when someone else wrote or deleted it meanwhile, what is stored now wins.
  core::Task<core::Result<std::optional<Token>>> RefreshNow(const binding::CallerIdentity& caller,
                                                            const auth::Provider& provider,
                                                            const ConnectedProviderToken& stored);
  // What a held refresh found: a token to use, none (the grant is gone or cannot be refreshed),
  // or that the stored credential must be read again once the hold is released.
  struct HeldRefresh {
    enum Kind { kNone, kUse, kReread };
    Kind kind = kNone;
    std::optional<Token> token;
  };
  core::Task<core::Result<HeldRefresh>> RefreshHeld(const core::Context& ctx, RefreshHold& hold,
                                                    const auth::Provider& provider,
                                                    const ConnectedProviderToken& stored);
  bool HasScopes(const Token& token, const std::vector<std::string>& scopes) const;
  core::Task<core::Result<ProviderPtr>> ActiveProviderByName(const core::Context& ctx,
                                                             std::string_view name,
                                                             const Bindings& bindings);
  core::Task<void> Wait(binding::CallerIdentity caller, std::string user_id, ProviderPtr provider,
                        std::string state, core::Clock::time_point deadline, std::stop_token stop);
  // Marks the request of `state` failed (if still pending); a failure is only logged.
  core::Task<void> MarkFailed(const core::Context& ctx, std::string state);
  core::Task<bool> Complete(const core::Context& ctx, const binding::CallerIdentity& caller,
                            const auth::Provider& provider, std::string_view state,
                            std::string code);
  void Capture(std::string_view event, const binding::CallerIdentity& caller,
               boost::json::object properties) const;

  std::shared_ptr<Store> store_;
  std::shared_ptr<auth::ProviderStore> providers_;
  std::shared_ptr<const cloud::CoordinatorService> coordinator_;
  std::shared_ptr<directors::UsageReporter> usage_;
  Options options_;
  core::Logger logger_;
  httpclient::Client http_;         // for the configuration file's providers
  httpclient::Client tenant_http_;  // for the tenants' providers, under options_.egress

  // The client a provider's endpoints are fetched with.
  const httpclient::Client& ClientFor(const auth::Provider& provider) const;

  // The waiting tasks' loop; runs on thread_ until Stop().
  boost::asio::io_context loop_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::stop_source stop_;
  std::thread thread_;

  mutable std::mutex mu_;
  bool stopped_ = false;                                           // guarded by mu_
  std::size_t waiting_ = 0;                                        // guarded by mu_
  std::map<core::KSUID, std::shared_ptr<RefreshFlight>> flights_;  // guarded by mu_
};

}  // namespace kestro::tokens
