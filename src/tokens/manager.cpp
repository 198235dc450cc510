/*
 * Obtains, refreshes and reports the credentials that users grant to auth providers, and drives
 * the authorizations that produce them. A token lookup goes through UsableToken, which reads the
 * store and, for a stale token, joins or starts one shared refresh. A new authorization is stored
 * first; then a task on the manager's own loop thread polls the coordinator, exchanges the code it
 * gets and stores the token. mu_ guards the refresh flights, the waiting count and the stop flag.
 * Stop ends the tasks without failing their requests, so ResumePendingAuthorizationRequests can
 * take them up again.
 */
#include "tokens/manager.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <span>
#include <utility>

#include "core/co_result.h"
#include "core/fault.h"
#include "core/strings.h"
#include "storage/errors.h"
#include "tokens/store.h"

namespace kestro::tokens {

namespace {

using SysClock = std::chrono::system_clock;

// A finished refresh is shared with callers that read the same stale token this long.
constexpr auto kFinishedFlightKept = std::chrono::seconds(30);
// The bound of a refresh: waiting for another instance's refresh of the same credential, the
// provider call (which bounds itself to 30 s) and the write of its result.
constexpr auto kRefreshLimit = std::chrono::seconds(60);

// Only a missing prefix is reported as wrong_format, with the whole text as detail. When the
// prefix matches but the rest is no KSUID, the caller gets the error of KSUID::Parse instead.
core::Result<core::KSUID> ParsePrefixed(std::string_view text, std::string_view prefix,
                                        const core::Sentinel& wrong_format) {
  if (!text.starts_with(prefix)) return core::Error::WithDetail(wrong_format, text);
  return core::KSUID::Parse(text.substr(prefix.size()));
}

// The tool side marks an absent id or provider_id with an empty string, the auth side with an
// unset optional. Empty strings are therefore left unset and not copied.
auth::AuthorizationRequirement ToAuthRequirement(const tool::AuthorizationRequirement& r) {
  auth::AuthorizationRequirement out;
  if (!r.id.empty()) out.id = r.id;
  if (!r.provider_id.empty()) out.provider_id = r.provider_id;
  out.provider_type = r.provider_type;
  if (r.oauth2) out.oauth2 = auth::AuthorizationRequirement::OAuth2Part{r.oauth2->scopes};
  return out;
}

boost::json::array JSONStrings(const std::vector<std::string>& items) {
  boost::json::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

// A token as the flow returned it, with an absolute expiry.
Token FromParsed(auth::OAuth2TokenParsed parsed) {
  Token t;
  t.token = std::move(parsed.access_token);
  // The reply gives a lifetime, the store needs a point in time: 3600 received at 12:00:00 becomes
  // 13:00:00. Without a lifetime expiry stays unset, which Token::Valid takes as not expiring.
  if (parsed.expires_in) t.expiry = SysClock::now() + std::chrono::seconds(*parsed.expires_in);
  // Fields missing from the reply become empty strings here; RefreshHeld relies on that to tell
  // what it has to fill in from the stored token.
  t.refresh_token = parsed.refresh_token.value_or("");
  t.scopes = parsed.scopes.ToStringArray();
  t.token_type = parsed.token_type.value_or("");
  if (parsed.user_info) t.user_info = std::move(*parsed.user_info);
  return t;
}

// Yields null for a provider that is not a ProviderAdapter. The director-facing methods turn that
// into kErrForeignProvider, because they need the auth::Provider inside the adapter.
const ProviderAdapter* AsAdapter(const directors::AuthProvider& provider) {
  return dynamic_cast<const ProviderAdapter*>(&provider);
}

}  // namespace

// ---- identifiers

std::string FormatConnectionID(const core::KSUID& id) {
  return std::string(kConnectionIDPrefix) + id.String();
}
std::string FormatRequestID(const core::KSUID& id) {
  return std::string(kRequestIDPrefix) + id.String();
}
std::string FormatTokenID(const core::KSUID& id) {
  return std::string(kTokenIDPrefix) + id.String();
}
core::Result<core::KSUID> ParseUserAuthProviderConnectionID(std::string_view text) {
  return ParsePrefixed(text, kConnectionIDPrefix, kErrInvalidConnectionID);
}
core::Result<core::KSUID> ParseUserAuthProviderRequestID(std::string_view text) {
  return ParsePrefixed(text, kRequestIDPrefix, kErrInvalidRequestID);
}

// ---- records

bool Token::Valid(std::chrono::system_clock::time_point now) const {
  // A token of nothing but blanks counts as missing, whatever its expiry says.
  if (core::Trim(token).empty()) return false;
  // A token counts as expired kExpiryMargin ahead of its real end, so that it does not run out
  // while the caller is using it. One that ends exactly at the margin is already invalid.
  return !expiry || *expiry > now + kExpiryMargin;
}

// Sets just one of the two fields: a provider without a KSUID is known by its static name, any
// other by its KSUID. Token lookups use this reference as their key, so both kinds must keep being
// told apart in the same way.
ProviderRef ProviderRef::Of(const auth::Provider& provider) {
  ProviderRef ref;
  if (provider.Metadata().ksuid.IsNil()) {
    ref.static_name = provider.ID();
  } else {
    ref.stored = provider.Metadata().ksuid;
  }
  return ref;
}

std::string ProviderRef::Text() const {
  if (stored) return std::string(auth::kStoredProviderIDPrefix) + stored->String();
  return static_name;
}

// ---- the provider adapter

ProviderAdapter::ProviderAdapter(std::shared_ptr<const auth::Provider> provider,
                                 std::shared_ptr<TokenManager> manager)
    : provider_(std::move(provider)), manager_(std::move(manager)) {}

std::string ProviderAdapter::ID() const { return provider_->ID(); }

std::optional<std::string> ProviderAdapter::OAuth2ClientID() const {
  // Only OAuth2 providers have a client ID; for other kinds the cast gives null and the result is
  // absent.
  if (const auto* oauth2 = dynamic_cast<const auth::OAuth2Provider*>(provider_.get())) {
    return oauth2->Config().client_id;
  }
  return std::nullopt;
}

core::Status ProviderAdapter::ValidateChallenge(
    const tool::AuthorizationRequirement& requirement) const {
  core::Status valid = provider_->ValidateChallenge(ToAuthRequirement(requirement));
  // Success and errors of any other kind pass through unchanged; just the refusal of a challenge
  // is translated.
  if (valid.ok() || !valid.error().Is(auth::kErrInvalidAuthorizationChallenge)) return valid;
  // The director and the tool endpoints recognise a refusal by the director's sentinel; the text
  // stays the provider's.
  const core::Error refusal(directors::kErrInvalidAuthorizationChallenge);
  return core::Error::WithPayload(valid.error().Message(), nullptr, &refusal);
}

core::Task<core::Result<directors::AuthorizationStart>>
ProviderAdapter::StartAuthorizationChallenge(const core::Context& ctx,
                                             const binding::CallerIdentity& caller,
                                             directors::TokenManager&,
                                             const tool::AuthorizationRequirement& requirement,
                                             std::string_view callback_url,
                                             std::string_view user_id, std::string_view state) {
  // Arguments are named first: GCC 12 destroys some temporaries of an await expression twice.
  auth::AuthorizationRequirement converted = ToAuthRequirement(requirement);
  // The views are copied into strings owned by this coroutine's frame, since the text they point
  // to need not outlive a suspension.
  std::string callback(callback_url), user(user_id), state_text(state);
  auto started =
      co_await manager_->StartAuthorization(ctx, caller, provider_, converted, std::move(callback),
                                            std::move(user), std::move(state_text));
  co_return started;
}

// ---- the manager

// One refresh of one credential, shared by every caller that holds the same stale token.
// Callers other than the one refreshing park on a channel bound to their own loop; the refresh
// closes the channels when it is done.
struct TokenManager::RefreshFlight {
  struct Waiter {
    // The channel has no buffer and nothing is ever sent on it. Closing it is the signal, and that
    // also wakes a receiver that starts waiting after the close.
    explicit Waiter(const boost::asio::any_io_executor& executor) : wake(executor, 0) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  };

  std::string from_token;  // the access token being replaced; never logged
  // All guarded by TokenManager::mu_.
  std::optional<core::Result<std::optional<Token>>> result;
  // Means something only once result is set; Refresh looks at the result before it reads this.
  core::Clock::time_point finished_at{};
  std::vector<std::shared_ptr<Waiter>> waiters;
};

std::shared_ptr<TokenManager> TokenManager::New(
    std::shared_ptr<Store> store, std::shared_ptr<auth::ProviderStore> providers,
    std::shared_ptr<const cloud::CoordinatorService> coordinator,
    std::shared_ptr<directors::UsageReporter> usage, Options options, core::Logger logger) {
  // The manager has to be owned by a shared_ptr, because the provider lookups hand
  // shared_from_this() to the adapters they create.
  return std::shared_ptr<TokenManager>(new TokenManager(std::move(store), std::move(providers),
                                                        std::move(coordinator), std::move(usage),
                                                        std::move(options), std::move(logger)));
}

TokenManager::TokenManager(std::shared_ptr<Store> store,
                           std::shared_ptr<auth::ProviderStore> providers,
                           std::shared_ptr<const cloud::CoordinatorService> coordinator,
                           std::shared_ptr<directors::UsageReporter> usage, Options options,
                           core::Logger logger)
    : store_(std::move(store)),
      providers_(std::move(providers)),
      coordinator_(std::move(coordinator)),
      usage_(std::move(usage)),
      options_(std::move(options)),
      logger_(logger.With({{"tokenManagerID", "default"}})),
      tenant_http_([&] {
        httpclient::Options o;
        o.egress = options_.egress;
        return o;
      }()) {
  // The work guard keeps run() from returning while no task is waiting. It must exist before the
  // thread starts, or the loop could end at once.
  work_.emplace(loop_.get_executor());
  thread_ = std::thread([this] { loop_.run(); });
}

TokenManager::~TokenManager() { Stop(); }

// Picks the client for calls to a provider: statically bound providers use http_, all others the
// client that carries the egress options. Both the refresh and the code exchange choose through
// here, so the two follow the same rule.
const httpclient::Client& TokenManager::ClientFor(const auth::Provider& provider) const {
  return provider.Binding().Type() == binding::BindingType::kStatic ? http_ : tenant_http_;
}

void TokenManager::Stop() {
  {
    std::lock_guard lock(mu_);
    // Makes Stop repeatable, as the destructor calls it again after an explicit stop. A second
    // caller returns at once and does not wait for the first one's join.
    if (stopped_) return;
    stopped_ = true;
  }
  // Every waiting task waits under a context tied to stop_: each ends at its next wait, and the
  // loop runs out of work once the last one has.
  stop_.request_stop();
  work_.reset();
  if (!thread_.joinable()) return;
  // Stop may run on the loop's own thread, for example when a task there drops the last reference
  // to the manager. A thread cannot join itself, so it is detached in that case.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

std::size_t TokenManager::WaitingCount() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void TokenManager::Capture(std::string_view event, const binding::CallerIdentity& caller,
                           boost::json::object properties) const {
  // Usage reporting is optional: without a reporter the event is dropped.
  if (usage_) usage_->Capture(event, caller, std::move(properties));
}

// ---- provider lookups

core::Task<core::Result<TokenManager::ProviderPtr>> TokenManager::ActiveProviderByName(
    const core::Context& ctx, std::string_view name, const Bindings& bindings) {
  // Lookup errors, including a missing provider, go to the caller as they are.
  // ResumePendingAuthorizationRequests depends on telling "not found" and "not active" from other
  // failures.
  KESTRO_CO_ASSIGN_OR_RETURN(auto found,
                             co_await providers_->FetchProviderByName(ctx, name, bindings));
  if (found->Status() != auth::kStatusActive) {
    co_return core::Error::WithDetail(directors::kErrProviderNotActive,
                                      "ID '" + std::string(name) + "'");
  }
  co_return std::move(found);
}

core::Task<core::Result<std::shared_ptr<directors::AuthProvider>>>
TokenManager::FetchActiveProvider(const core::Context& ctx, std::string_view id,
                                  const Bindings& bindings) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto found, co_await ActiveProviderByName(ctx, id, bindings));
  // The adapter keeps both the provider and this manager alive for as long as the director holds
  // it.
  co_return std::make_shared<ProviderAdapter>(std::move(found), shared_from_this());
}

core::Task<core::Result<std::shared_ptr<directors::AuthProvider>>>
TokenManager::FetchSingleActiveProviderByProviderID(const core::Context& ctx,
                                                    std::string_view provider_id,
                                                    const Bindings& bindings) {
  const std::string id(provider_id);
  KESTRO_CO_ASSIGN_OR_RETURN(auto all,
                             co_await providers_->FetchProvidersByProviderID(ctx, id, bindings));
  if (all.empty()) co_return core::Error("provider not found with provider ID: '" + id + "'");
  // Several providers may share a provider ID under different bindings, and the reduction picks
  // among them. All are compared under their provider ID, with an empty string standing in for a
  // missing one.
  auto reduced = binding::OnlyMostGranularBy<ProviderPtr>(
      std::span<const ProviderPtr>(all), [](const ProviderPtr& p) { return p->Binding(); },
      [](const ProviderPtr& p) { return p->Metadata().provider_id.value_or(""); });
  if (!reduced) {
    // Two candidates with the same binding leave no rule for choosing between them, so this is
    // reported as an error and not settled by list order.
    if (reduced.error().Is(binding::kErrDuplicateBinding)) {
      co_return core::Error("multiple providers found with the same provider ID and binding: '" +
                            id + "'");
    }
    co_return std::move(reduced).error();
  }
  if (reduced->size() > 1) {
    co_return core::Error("unexpectedly found multiple providers with the same provider ID: '" +
                          id + "'");
  }
  ProviderPtr provider = reduced->front();
  // The status is checked after the choice. An inactive provider that wins the reduction is
  // therefore an error; the lookup does not fall back to an active one that lost.
  if (provider->Status() != auth::kStatusActive) {
    co_return core::Error::WithDetail(directors::kErrProviderNotActive, "Provider ID '" + id + "'");
  }
  co_return std::make_shared<ProviderAdapter>(std::move(provider), shared_from_this());
}

core::Task<core::Result<std::vector<TokenManager::ProviderPtr>>> TokenManager::FetchProviders(
    const core::Context& ctx, std::vector<std::string> names, Bindings bindings) {
  auto found = co_await providers_->FetchProvidersByNames(ctx, std::move(names), bindings);
  co_return found;
}

core::Task<core::Result<std::map<std::string, TokenManager::ProviderPtr>>>
TokenManager::FetchProvidersByIDs(const core::Context& ctx, std::vector<std::string> ids,
                                  Bindings bindings) {
  auto found = co_await providers_->FetchProvidersByIDs(ctx, std::move(ids), bindings);
  co_return found;
}

// ---- tokens

bool TokenManager::HasScopes(const Token& token, const std::vector<std::string>& scopes) const {
  const auto& have = token.scopes;
  // Scopes are compared as exact strings and order does not matter. With "a" and "b" granted,
  // asking for "b" and "c" fails at "c"; asking for nothing succeeds for any token.
  for (const auto& want : scopes) {
    if (std::find(have.begin(), have.end(), want) == have.end()) {
      logger_.Debug(
          "Token is missing some required scopes",
          {{"existingScopes", core::Join(have, ",")}, {"requiredScopes", core::Join(scopes, ",")}});
      return false;
    }
  }
  return true;
}

// The common path of the token lookups, with three outcomes: an error when the store or the
// refresh breaks, an empty optional when the user has to authorize, and a token that has the
// scopes and can be used now. Callers must keep the first two apart, because a storage failure
// does not mean that consent is missing.
core::Task<core::Result<std::optional<ConnectedProviderToken>>> TokenManager::UsableToken(
    const core::Context& ctx, const binding::CallerIdentity& caller, const auth::Provider& provider,
    std::string_view user_id, const std::vector<std::string>& scopes) {
  using Out = std::optional<ConnectedProviderToken>;
  ProviderRef ref = ProviderRef::Of(provider);
  std::string user(user_id);
  auto stored = co_await store_->FetchToken(ctx, caller, std::move(ref), std::move(user));
  if (!stored) {
    if (stored.error().Is(storage::kErrKeyNotFound)) co_return Out();
    co_return std::move(stored).error();
  }
  // Scopes come before expiry: a token that lacks some leads to a new authorization, and no
  // refresh is spent on it.
  if (!HasScopes(stored->token, scopes)) co_return Out();
  if (stored->token.Valid(SysClock::now())) co_return std::move(*stored);
  // A stale token can be saved only if the provider supports refreshing and a refresh token was
  // stored.
  if (!provider.CanRefresh() || stored->token.refresh_token.empty()) co_return Out();
  KESTRO_CO_ASSIGN_OR_RETURN(auto refreshed, co_await Refresh(ctx, caller, provider, *stored));
  if (!refreshed) co_return Out();
  // Only the token is replaced; the connection ID and the other fields are still those read at the
  // start.
  stored->token = std::move(*refreshed);
  // The token may come from a newer grant than the one checked above.
  if (!HasScopes(stored->token, scopes)) co_return Out();
  co_return std::move(*stored);
}

core::Task<core::Result<Token>> TokenManager::TryGetProviderToken(
    const core::Context& ctx, const binding::CallerIdentity& caller, const auth::Provider& provider,
    std::string_view user_id, const std::vector<std::string>& scopes) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto usable,
                             co_await UsableToken(ctx, caller, provider, user_id, scopes));
  // No usable token is not an error here: the caller gets an empty Token, which Token::Valid
  // rejects.
  if (!usable) co_return Token{};
  co_return std::move(usable->token);
}

core::Task<core::Result<directors::StoredToken>> TokenManager::TryGetToken(
    const core::Context& ctx, const binding::CallerIdentity& caller,
    const directors::AuthProvider& provider, std::string_view user_id,
    const std::vector<std::string>& scopes) {
  const ProviderAdapter* adapter = AsAdapter(provider);
  if (adapter == nullptr) co_return core::Error(kErrForeignProvider);
  // The adapter is only a wrapper; the lookup works on the provider inside it. When there is no
  // usable token, the result below has an empty access token.
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto token, co_await TryGetProviderToken(ctx, caller, adapter->provider(), user_id, scopes));
  directors::StoredToken out;
  out.access_token = std::move(token.token);
  out.expiry = token.expiry;
  out.refresh_token = std::move(token.refresh_token);
  out.scopes = std::move(token.scopes);
  out.token_type = std::move(token.token_type);
  out.user_info = std::move(token.user_info);
  co_return out;
}

core::Task<core::Result<directors::AuthorizationResult>>
TokenManager::GetProviderAuthorizationStatus(const core::Context& ctx,
                                             const binding::CallerIdentity& caller,
                                             const auth::Provider& provider,
                                             std::string_view user_id,
                                             const std::vector<std::string>& scopes) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto usable,
                             co_await UsableToken(ctx, caller, provider, user_id, scopes));
  directors::AuthorizationResult out;
  out.provider_id = provider.ID();
  if (!usable) {
    out.status = std::string(kStatusPending);
    // There is no connection to name yet, so the ID is the prefix followed by the nil KSUID.
    out.id = FormatConnectionID(core::KSUID{});
    // A pending result repeats the scopes that were asked for, while a completed one lists those
    // the token really has, which may be more.
    out.scopes = scopes;
    co_return out;
  }
  ConnectedProviderToken& t = *usable;
  out.status = std::string(kStatusCompleted);
  out.id = FormatConnectionID(t.connection_id);
  logger_.Debug("Authorization completed", {{"authID", out.id}});
  out.scopes = std::move(t.token.scopes);
  out.token = std::move(t.token.token);
  out.user_info = std::move(t.token.user_info);
  co_return out;
}

core::Task<core::Result<directors::AuthorizationResult>> TokenManager::GetAuthorizationStatus(
    const core::Context& ctx, const binding::CallerIdentity& caller,
    const directors::AuthProvider& provider, std::string_view user_id,
    const std::vector<std::string>& scopes) {
  const ProviderAdapter* adapter = AsAdapter(provider);
  if (adapter == nullptr) co_return core::Error(kErrForeignProvider);
  auto status =
      co_await GetProviderAuthorizationStatus(ctx, caller, adapter->provider(), user_id, scopes);
  co_return status;
}

// Lets concurrent callers share one refresh of a credential. The first caller registers a flight
// and runs RefreshNow; later ones with the same stale token wait for its result or take it if it
// is already there. An empty optional means that the user has to authorize again.
core::Task<core::Result<std::optional<Token>>> TokenManager::Refresh(
    const core::Context& ctx, const binding::CallerIdentity& caller, const auth::Provider& provider,
    const ConnectedProviderToken& stored) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Callers may run on different loops, so a waiter's channel is bound to the executor of the
  // caller that waits on it.
  const auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<RefreshFlight> flight;
  std::shared_ptr<RefreshFlight::Waiter> waiter;
  bool leader = false;
  {
    std::lock_guard lock(mu_);
    const auto now = core::Clock::now();
    // Old flights are dropped here, on the next refresh of any credential, so no timer is needed.
    // Flights without a result are still running and stay in the map.
    std::erase_if(flights_, [&](const auto& entry) {
      return entry.second->result && now - entry.second->finished_at > kFinishedFlightKept;
    });
    auto it = flights_.find(stored.id);
    // The flight must replace the very token this caller holds. If the access token differs, that
    // flight's result says nothing about this one, so a new flight takes its place in the map.
    if (it != flights_.end() && it->second->from_token == stored.token.token) {
      flight = it->second;
      // A caller that read the old token just before it was replaced gets the finished result.
      // With the refresh done at second 0, one arriving at second 12 shares it; at second 31 the
      // flight is gone and a new one starts.
      if (flight->result) co_return *flight->result;
      waiter = std::make_shared<RefreshFlight::Waiter>(executor);
      flight->waiters.push_back(waiter);
    } else {
      flight = std::make_shared<RefreshFlight>();
      flight->from_token = stored.token.token;
      // Registered under the same lock as the lookup, so two callers cannot both become leader for
      // the same token.
      flights_[stored.id] = flight;
      leader = true;
    }
  }

  if (leader) {
    // Publishes the result to the waiters on every way out, so that a refresh whose frame is
    // destroyed with its loop does not leave the others waiting.
    struct Publish {
      TokenManager* m;
      std::shared_ptr<RefreshFlight> flight;
      core::KSUID id;
      std::optional<core::Result<std::optional<Token>>> result;
      ~Publish() {
        std::vector<std::shared_ptr<RefreshFlight::Waiter>> waiting;
        {
          std::lock_guard lock(m->mu_);
          // Without a stored result the leader's frame was destroyed or left by an exception. The
          // waiters then get an error and do not wait until their own contexts end.
          flight->result = result ? std::move(*result) : core::Error("token refresh was abandoned");
          flight->finished_at = core::Clock::now();
          // Taken out under the lock but closed after it is released, because a woken waiter needs
          // mu_ itself to read the result.
          waiting.swap(flight->waiters);
          // A failure is not shared with later callers: they try again.
          if (!*flight->result) {
            // A newer flight for another token may have taken this entry in the meantime, and it
            // must not be removed in place of this one. A success without a token is no failure
            // and stays shared.
            if (auto it = m->flights_.find(id); it != m->flights_.end() && it->second == flight) {
              m->flights_.erase(it);
            }
          }
        }
        for (const auto& w : waiting) w->wake.close();
      }
    };
    Publish publish{this, flight, stored.id, std::nullopt};
    // The refresh runs to its end even if this caller goes away: the others wait for it.
    auto result = co_await RefreshNow(caller, provider, stored);
    // Copied, as the result is needed twice: by the destructor of publish for the waiters and by
    // the return for this caller.
    publish.result = result;
    co_return result;
  }

  // Withdraws the waiter on every way out (its context ended, or its frame is destroyed).
  struct Withdraw {
    TokenManager* m;
    std::shared_ptr<RefreshFlight> flight;
    std::shared_ptr<RefreshFlight::Waiter> waiter;
    ~Withdraw() {
      std::lock_guard lock(m->mu_);
      std::erase(flight->waiters, waiter);
    }
  };
  // Created before the wait, so the waiter is removed even if the wait ends by an exception. If
  // the flight has finished, its list was already emptied and nothing is found to erase.
  Withdraw withdraw{this, flight, waiter};
  // Whichever side finishes first cancels the other. as_tuple delivers the closed channel as a
  // plain error code, where use_awaitable alone would throw.
  co_await (waiter->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
            core::WaitDone(ctx));
  {
    std::lock_guard lock(mu_);
    // The result is looked at before the context, so a caller whose context ended at the same
    // moment still gets the token.
    if (flight->result) co_return *flight->result;
  }
  auto ended = ctx.Err();
  if (ended.ok()) co_return core::Error("token refresh ended without a result");
  co_return std::move(ended).error();
}

// Runs one refresh under the store's hold on the credential, which spans engine instances, whereas
// the flight in Refresh covers just this process. If the credential changed on the way, the stored
// state is read once more after the hold is released.
core::Task<core::Result<std::optional<Token>>> TokenManager::RefreshNow(
    const binding::CallerIdentity& caller, const auth::Provider& provider,
    const ConnectedProviderToken& stored) {
  // Deliberately not the leader's context: other callers depend on the outcome, so the refresh is
  // bounded by its own limit alone.
  const core::Context ctx = core::Context::Background().WithTimeout(kRefreshLimit);
  // Waits while another engine instance refreshes this credential.
  KESTRO_CO_ASSIGN_OR_RETURN(auto hold, co_await store_->HoldRefresh(ctx, stored.id));
  auto held = co_await RefreshHeld(ctx, *hold, provider, stored);
  // Released before the outcome is examined, so that a failed refresh gives up the hold as well.
  // The error of the refresh takes precedence over one from the release.
  core::Status released = co_await hold->Release(ctx);
  if (!held) co_return std::move(held).error();
  if (!released.ok()) co_return std::move(released).error();
  if (held->kind != HeldRefresh::kReread) co_return std::move(held->token);

  // Someone else wrote the user's credential meanwhile (a re-consent, a refresh elsewhere), or
  // deleted it: what is stored now is the answer, if it is usable.
  ProviderRef ref = ProviderRef::Of(provider);
  std::string user = stored.user_id;
  auto again = co_await store_->FetchToken(ctx, caller, std::move(ref), std::move(user));
  if (!again) {
    if (again.error().Is(storage::kErrKeyNotFound)) co_return std::optional<Token>();
    co_return std::move(again).error();
  }
  // No second refresh is tried here: if the stored token is stale too, the answer is that there is
  // none, which keeps this from looping.
  if (!again->token.Valid(SysClock::now())) co_return std::optional<Token>();
  co_return std::optional<Token>(std::move(again->token));
}

// The part that runs under the hold. It reads the credential again, asks the provider only if that
// is still needed, and writes the reply back. kUse means that the token in the result is final,
// kReread that RefreshNow must look at the store again.
core::Task<core::Result<TokenManager::HeldRefresh>> TokenManager::RefreshHeld(
    const core::Context& ctx, RefreshHold& hold, const auth::Provider& provider,
    const ConnectedProviderToken& stored) {
  auto current = co_await hold.Current(ctx);
  if (!current) {
    // Deleted since it was read: the user has to authorize again.
    if (current.error().Is(storage::kErrKeyNotFound)) co_return HeldRefresh{};
    co_return std::move(current).error();
  }
  // Another refresh (here or in another instance) or a re-consent wrote it since it was read;
  // if that left a usable token, the provider is not asked again.
  if (current->stamp != stored.stamp && current->token.Valid(SysClock::now())) {
    co_return HeldRefresh{HeldRefresh::kUse, std::move(current->token)};
  }
  // From here on the freshly read record counts, not the caller's copy: its refresh token may have
  // been exchanged for a new one since, and Replace is given this record to compare with.
  const ConnectedProviderToken& base = *current;
  if (base.token.refresh_token.empty()) co_return HeldRefresh{};
  std::string refresh_token = base.token.refresh_token;
  auth::Scopes existing(base.token.scopes);
  auth::FlowServices services{&ClientFor(provider), logger_};
  auto parsed = co_await provider.RefreshToken(ctx, std::move(refresh_token), std::move(existing),
                                               std::move(services));
  if (!parsed) {
    // Only a refusal leads to another look at the store. Other failures, which say nothing about
    // the grant, are returned as errors.
    if (!parsed.error().Is(auth::kErrFailedToRefresh)) co_return std::move(parsed).error();
    logger_.Debug("Refresh refused by the provider",
                  {{"provider", provider.ID()}, {"error", parsed.error()}});
    // A writer that does not take the refresh lock (a re-consent, an engine of another version)
    // may have replaced the grant, and with it the refresh token the provider now refuses.
    co_return HeldRefresh{HeldRefresh::kReread, std::nullopt};
  }
  Token token = FromParsed(std::move(*parsed));
  // What the reply leaves out stays as stored.
  if (token.refresh_token.empty()) token.refresh_token = base.token.refresh_token;
  if (token.scopes.empty()) token.scopes = base.token.scopes;
  if (token.token_type.empty()) token.token_type = base.token.token_type;
  if (token.user_info.empty()) token.user_info = base.token.user_info;
  KESTRO_CO_ASSIGN_OR_RETURN(auto replaced, co_await hold.Replace(ctx, base, token));
  // The credential changed or went away during the provider call: this result is discarded.
  if (!replaced) co_return HeldRefresh{HeldRefresh::kReread, std::nullopt};
  co_return HeldRefresh{HeldRefresh::kUse, std::move(token)};
}

// ---- status and connections

core::Task<core::Result<std::optional<TokenMetadata>>> TokenManager::GetTokenMetadata(
    const core::Context& ctx, const binding::CallerIdentity& caller, const auth::Provider& provider,
    std::string_view user_id) {
  ProviderRef ref = ProviderRef::Of(provider);
  std::string user(user_id);
  auto stored = co_await store_->FetchToken(ctx, caller, std::move(ref), std::move(user));
  if (!stored) {
    // No credential is an empty result, not an error; StartAuthorization takes it to mean that
    // there are no earlier scopes.
    if (stored.error().Is(storage::kErrKeyNotFound)) co_return std::optional<TokenMetadata>();
    co_return std::move(stored).error();
  }
  TokenMetadata m;
  m.created_at = stored->created_at;
  m.updated_at = stored->updated_at;
  // Reported as stored: nothing here checks the expiry or refreshes, so the data may describe a
  // token that is no longer valid.
  m.expiry = stored->token.expiry;
  m.scopes = std::move(stored->token.scopes);
  m.token_type = std::move(stored->token.token_type);
  m.user_info = std::move(stored->token.user_info);
  co_return m;
}

core::Task<core::Result<AuthorizationResult>> TokenManager::GetRequestByID(const core::Context& ctx,
                                                                           const core::KSUID& id) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto request, co_await store_->FetchAuthorizationRequestByID(ctx, id));
  AuthorizationResult out;
  out.auth_id = FormatRequestID(request.id);
  out.user_id = request.user_id;
  out.provider_id = request.provider_id;
  out.scopes = request.requested_scopes;
  out.tenant_id = request.user_tenant_id;
  out.project_id = request.user_project_id;
  out.account_id = request.user_account_id;
  // Pending and failed requests return before the connection is fetched, as only a completed
  // request is sure to have one.
  if (request.status == kRequestPending) {
    out.status = std::string(kStatusPending);
    co_return out;
  }
  if (request.status == kRequestFailed) {
    out.status = std::string(kStatusFailed);
    co_return out;
  }
  // A status outside the three known ones is an error, so that a new value in the store is not
  // mistaken for a completed request.
  if (request.status != kRequestCompleted) {
    co_return core::Error::WithDetail(kErrUnknownRequestStatus, request.status);
  }
  KESTRO_CO_ASSIGN_OR_RETURN(auto connection,
                             co_await store_->FetchConnectionByID(ctx, request.connection_id));
  out.status = std::string(kStatusCompleted);
  // A connection may have no tokens; the status is then still completed, with the token left
  // empty.
  if (!connection.tokens.empty()) {
    out.token = std::move(connection.tokens.front().token.token);
    out.user_info = std::move(connection.tokens.front().token.user_info);
  }
  co_return out;
}

core::Task<core::Result<AuthorizationResult>> TokenManager::GetConnectionByID(
    const core::Context& ctx, const core::KSUID& id) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto connection, co_await store_->FetchConnectionByID(ctx, id));
  AuthorizationResult out;
  // A connection that was never completed has no credential to report.
  out.status = connection.status == kConnectionActive ? std::string(kStatusCompleted)
                                                      : std::string(kStatusPending);
  out.auth_id = FormatConnectionID(connection.id);
  out.user_id = connection.user_id;
  out.provider_id = connection.provider_id;
  out.tenant_id = connection.tenant_id;
  out.project_id = connection.project_id;
  out.account_id = connection.account_id;
  auth::Scopes all;
  // The scopes are the union over all tokens of the connection without duplicates, while the token
  // and user info below come from the first one. The list can therefore hold scopes that this
  // token lacks.
  for (const auto& t : connection.tokens) all.UnionDistinct(auth::Scopes(t.token.scopes));
  out.scopes = all.ToStringArray();
  if (!connection.tokens.empty()) {
    out.token = std::move(connection.tokens.front().token.token);
    out.user_info = std::move(connection.tokens.front().token.user_info);
  }
  co_return out;
}

core::Task<core::Result<std::vector<ConnectedProviderToken>>> TokenManager::ListConnections(
    const core::Context& ctx, const binding::CallerIdentity& caller, std::int64_t limit,
    std::int64_t offset, std::optional<std::string> user_id,
    std::optional<std::string> static_provider, std::optional<core::KSUID> stored_provider) {
  ConnectionPageQuery query{limit, offset, std::move(user_id), std::move(static_provider),
                            stored_provider};
  auto page = co_await store_->FetchConnectionPage(ctx, caller, std::move(query));
  co_return page;
}

core::Task<core::Status> TokenManager::DeleteConnection(const core::Context& ctx,
                                                        const core::KSUID& id) {
  auto deleted = co_await store_->DeleteConnectionByID(ctx, id);
  co_return deleted;
}

// ---- authorizations

core::Task<core::Result<StoredAuthorizationRequest>> TokenManager::StoreAuthorizationRequest(
    const core::Context& ctx, NewAuthorizationRequest request) {
  auto stored = co_await store_->StoreAuthorizationRequest(ctx, std::move(request));
  co_return stored;
}

// Prepares the provider's authorization URL, stores the request and starts the task that waits for
// its completion. The order matters: the task looks the request up by its state, so it must be
// stored before the wait begins.
core::Task<core::Result<directors::AuthorizationStart>> TokenManager::StartAuthorization(
    const core::Context& ctx, const binding::CallerIdentity& caller, ProviderPtr provider,
    const auth::AuthorizationRequirement& requirement, std::string callback_url,
    std::string user_id, std::string state) {
  // A mock provider needs no consent: nothing is stored or waited for, and the caller gets the nil
  // KSUID with a fixed URL.
  if (provider->Type() == auth::kTypeMock) {
    co_return directors::AuthorizationStart{core::KSUID{}.String(),
                                            std::string(auth::MockProvider::kURL)};
  }
  KESTRO_CO_ASSIGN_OR_RETURN(auto metadata,
                             co_await GetTokenMetadata(ctx, caller, *provider, user_id));
  std::optional<auth::Scopes> existing;
  // Scopes granted earlier are handed to the provider along with the new requirement. The null
  // pointer below tells it that there is no stored token.
  if (metadata) existing.emplace(metadata->scopes);
  const auth::ChallengeParameters params{callback_url, user_id, state};
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto prepared,
      provider->PrepareAuthorization(requirement, existing ? &*existing : nullptr, params));
  auth::AuthorizationStart start = std::move(prepared);
  NewAuthorizationRequest request;
  request.caller = caller;
  request.provider = ProviderRef::Of(*provider);
  request.user_id = user_id;
  request.url = start.url;
  request.state = state;
  // Taken from the prepared start and not from the requirement, so that the stored request names
  // what the URL asks for. The PKCE codes and the redirect URI are kept because Complete has to
  // present them again with the code.
  request.requested_scopes = start.requested_scopes.ToStringArray();
  request.pkce = start.pkce;
  request.redirect_uri = callback_url;
  // Requests stored before the first value are past their wait. With a limit of 10 minutes at
  // 12:00, that is anything older than 11:50.
  PendingBounds bounds{SysClock::now() - options_.wait_limit, options_.max_pending_per_tenant};
  auto started = co_await store_->StartAuthorizationRequest(ctx, std::move(request), bounds);
  if (!started) {
    if (started.error().Is(kErrTooManyPendingAuthorizations)) {
      logger_.Warn("Too many pending authorizations",
                   {{"tenantID", caller.tenant_id}, {"limit", options_.max_pending_per_tenant}});
      // Turned into a fault with a code of its own, so that callers can tell the limit from a
      // storage failure; the store's error stays attached as the cause.
      co_return core::Fault(core::Code::kResourceExhausted, "too_many_pending_authorizations",
                            std::string(kErrTooManyPendingAuthorizations.text), true)
          .Wrapping(started.error());
    }
    co_return std::move(started).error();
  }
  StoredAuthorizationRequest& stored = started->request;
  if (started->reused) {
    // Its waiting task runs already (here, in another instance, or after the next start-up).
    logger_.Debug("Reusing a pending authorization request",
                  {{"requestID", FormatRequestID(stored.id)}, {"provider", provider->ID()}});
    // Returns the stored URL and not start.url, which was prepared for this call's state. The
    // running task polls for the state of the stored request, so consent given through the new URL
    // would go unnoticed.
    co_return directors::AuthorizationStart{stored.id.String(), stored.url.value_or("")};
  }
  Capture("User auth started", caller,
          {{"user_id", user_id},
           {"provider_id", provider->ID()},
           {"scopes", JSONStrings(stored.requested_scopes)}});
  // Passes the store's creation time and not the current one, so the deadline here agrees with the
  // age by which the store judges the request.
  WaitForAuthorization(caller, user_id, provider, state, stored.created_at);
  co_return directors::AuthorizationStart{stored.id.String(), std::move(start.url)};
}

void TokenManager::WaitForAuthorization(const binding::CallerIdentity& caller, std::string user_id,
                                        ProviderPtr provider, std::string state,
                                        SysClock::time_point stored_at) {
  // The wall clock names when the request was stored (possibly by an earlier run); the wait
  // itself runs on the steady clock.
  const auto left = stored_at + options_.wait_limit - SysClock::now();
  // Carries the time that is left over to the steady clock, which later changes of the system time
  // do not move. With a limit of 10 minutes, a request stored at 10:00 and resumed at 10:04 has 6
  // minutes left. If the limit has passed, the deadline lies in the past and Wait fails the
  // request without polling.
  const core::Clock::time_point deadline =
      core::Clock::now() + std::chrono::duration_cast<core::Clock::duration>(left);
  {
    std::lock_guard lock(mu_);
    // Checked under the lock in which Stop sets the flag. The request stays pending in the store,
    // so a later start can resume it.
    if (stopped_) {
      logger_.Warn("Not waiting for an authorization: the token manager has stopped",
                   {{"provider", provider->ID()}});
      return;
    }
    ++waiting_;
  }
  // Wait takes its arguments by value, since the task outlives this call and whatever the caller
  // passed by reference.
  core::Spawn(loop_.get_executor(),
              Wait(caller, std::move(user_id), std::move(provider), std::move(state), deadline,
                   stop_.get_token()),
              "tokens.WaitForAuthorization");
}

core::Task<void> TokenManager::MarkFailed(const core::Context& ctx, std::string state) {
  auto failed = co_await store_->FailAuthorizationRequest(ctx, std::move(state));
  // A failure is only logged: the request then stays pending in the store until it expires, and
  // the waiting task has nothing better to do.
  if (!failed.ok()) {
    logger_.Error("Error marking an authorization request failed", {{"error", failed.error()}});
  }
}

core::Task<void> TokenManager::Wait(binding::CallerIdentity caller, std::string user_id,
                                    ProviderPtr provider, std::string state,
                                    core::Clock::time_point deadline, std::stop_token stop) {
  // Lowers the count on each way out of the coroutine, including the destruction of its frame, so
  // the many returns below need not do it.
  struct Count {
    TokenManager* m;
    ~Count() {
      std::lock_guard lock(m->mu_);
      --m->waiting_;
    }
  } count{this};
  // Tied to the stop token alone. The context of the call that started the authorization ends long
  // before the user has given consent.
  const core::Context ctx = core::Context::Background().WithStopToken(stop);
  const auto started = core::Clock::now();
  const std::string url = options_.coordinator_url + options_.finish_path + "?request_id=" + state;
  // The state is what completes the request: it is never logged.
  logger_.Debug("Started long polling",
                {{"provider", provider->ID()}, {"url", core::RedactURLsIn(url)}});
  // Nobody waits for the request after a failure: it is neither reused nor counted any more.
  auto failed = [&](std::string reason) -> core::Task<void> {
    co_await MarkFailed(ctx, state);
    Capture("User auth failed", caller,
            {{"user_id", user_id},
             {"provider_id", provider->ID()},
             {"failure_reason", std::move(reason)}});
  };

  while (core::Clock::now() < deadline) {
    const auto remaining = deadline - core::Clock::now();
    // A single poll lasts no longer than the wait has left: with a poll limit of 30 s and 3 s
    // remaining, it ends after 3 s.
    const core::Context poll =
        ctx.WithTimeout(std::min<core::Clock::duration>(options_.poll_limit, remaining));
    auto answer = co_await coordinator_->PollFinish(poll, state);
    // Asks the outer context, not poll. A poll that ran into its own time limit is an ordinary
    // failure to retry, while a stop leaves the request pending for the next start.
    if (ctx.Done()) co_return;
    if (!answer) {
      const core::Error& err = answer.error();
      const auto* malformed = err.As<cloud::MalformedFinishAnswer>();
      // Just the malformed answers carry a body worth logging; for other errors data stays empty
      // and the error itself is logged.
      const std::string data = malformed ? boost::json::serialize(malformed->answer) : "";
      if (err.Is(cloud::kErrFinishMissingCode)) {
        logger_.Warn("Response doesn't contain 'code' field, retrying in 5 seconds",
                     {{"data", data}});
      } else if (err.Is(cloud::kErrFinishCodeNotNumber)) {
        logger_.Warn("'code' field is not a number, retrying in 5 seconds", {{"data", data}});
      } else if (err.Is(cloud::kErrFinishMissingData)) {
        logger_.Warn("Response doesn't contain 'data' field, retrying in 5 seconds",
                     {{"data", data}});
      } else if (err.Is(cloud::kErrFinishDataNotText)) {
        logger_.Warn("'data' field is not a string, retrying in 5 seconds", {{"data", data}});
      } else {
        logger_.Warn("Error getting finish status, retrying in 5 seconds:", {{"error", err}});
      }
      // Cut to the time that is left, so a long pause does not carry the task past its deadline.
      const auto pause =
          std::min<core::Clock::duration>(options_.retry_pause, deadline - core::Clock::now());
      auto slept = co_await core::SleepFor(ctx, pause);
      // The sleep fails when its context ends, which here means a stop, so the request is left
      // pending.
      if (!slept.ok()) co_return;
      continue;
    }
    // Logs the loggable form of the answer and not the answer itself, which holds the
    // authorization code.
    logger_.Debug("Received response", {{"data", boost::json::serialize(answer->loggable)}});
    switch (answer->status) {
      case cloud::FinishStatus::kCompleted: {
        logger_.Debug("Long polling completed successfully");
        const bool completed =
            co_await Complete(ctx, caller, *provider, state, std::move(answer->authorization_code));
        // Stopped mid-completion: the engine is going away, the user has not failed.
        if (!completed && ctx.Done()) co_return;
        if (completed) {
          // Measured from the start of this task. For a request resumed after a restart, the time
          // waited by the earlier run is not included.
          const double waited = std::chrono::duration<double>(core::Clock::now() - started).count();
          Capture("User auth succeeded", caller,
                  {{"user_id", user_id},
                   {"provider_id", provider->ID()},
                   {"waited_duration_s", waited}});
        } else {
          // Complete has already logged the cause. The request is failed without another attempt,
          // as an authorization code can be used just once.
          co_await failed("authz code exchange failed");
        }
        co_return;
      }
      case cloud::FinishStatus::kPending:
        logger_.Debug("Long poll request timeout (expected), retrying...");
        // Continues the while loop, not the switch. There is no pause here, because the poll
        // itself waited at the coordinator.
        continue;
      case cloud::FinishStatus::kFailed: {
        const std::string code = cloud::FormatFinishCode(answer->code);
        logger_.Error("Long polling got unexpected status code", {{"status", code}});
        co_await failed("unexpected status code " + code);
        co_return;
      }
    }
  }
  // Reached once the deadline has passed. A stop at that moment still leaves the request as it is,
  // and the next start settles it by its age.
  if (ctx.Done()) co_return;
  logger_.Warn("Long polling timeout, waited for more than 10 minutes");
  co_await failed("long polling timeout");
}

// Turns an authorization code into a stored token. The request is read again by its state to
// recover what the exchange has to repeat: the PKCE verifier, the redirect URI and the scopes.
// Each failure is logged here and reported as false; Wait decides whether it was a failure or a
// stop.
core::Task<bool> TokenManager::Complete(const core::Context& ctx,
                                        const binding::CallerIdentity& caller,
                                        const auth::Provider& provider, std::string_view state,
                                        std::string code) {
  std::string state_text(state);
  auto request = co_await store_->FetchAuthorizationRequestByState(ctx, state_text);
  if (!request) {
    logger_.Error("Error fetching authorization request:", {{"error", request.error()}});
    co_return false;
  }
  std::optional<auth::PKCECodes> pkce;
  // Only the verifier is needed now, as the challenge went out with the authorization URL. Without
  // a stored verifier the exchange runs without PKCE.
  if (request->pkce_code_verifier) {
    pkce.emplace();
    pkce->code_verifier = *request->pkce_code_verifier;
  }
  std::string redirect_uri = request->redirect_uri;
  auth::Scopes requested(request->requested_scopes);
  auth::FlowServices services{&ClientFor(provider), logger_};
  auto parsed = co_await provider.ExchangeCodeForToken(ctx, std::move(code),
                                                       std::move(redirect_uri), std::move(pkce),
                                                       std::move(requested), std::move(services));
  if (!parsed) {
    logger_.Error("Exchanging code for token returned error", {{"error", parsed.error()}});
    co_return false;
  }
  Token token = FromParsed(std::move(*parsed));
  auto stored =
      co_await store_->CompleteAuthorizationRequest(ctx, std::move(state_text), std::move(token));
  if (!stored.ok()) {
    logger_.Error("Error storing token:", {{"error", stored.error()}});
    co_return false;
  }
  (void)caller;
  co_return true;
}

core::Task<core::Status> TokenManager::ResumePendingAuthorizationRequests(
    const core::Context& ctx) {
  // Requests past their wait are failed at once, never waited for again.
  const auto alive_after = SysClock::now() - options_.wait_limit;
  // Uses the same cutoff as the fetch below. Were the clock read twice, a request that expires
  // between the calls could be missed by both.
  KESTRO_CO_ASSIGN_OR_RETURN(auto expired,
                             co_await store_->FailExpiredAuthorizationRequests(ctx, alive_after));
  if (expired > 0) {
    logger_.Info("Failed authorization requests that were no longer waited for",
                 {{"count", expired}});
  }
  KESTRO_CO_ASSIGN_OR_RETURN(auto pending,
                             co_await store_->FetchPendingAuthorizationRequests(ctx, alive_after));
  for (auto& request : pending) {
    // The caller is rebuilt from the identity stored with the request, since the call that started
    // it belongs to an earlier run.
    binding::CallerIdentity caller{request.user_customer_id, request.user_tenant_id,
                                   request.user_project_id, request.user_account_id, std::nullopt};
    const Bindings bindings{binding::TenantBinding(request.user_tenant_id)};
    // Starts out as "not found". A stored provider that is missing from the result map, or null in
    // it, leaves this value in place, and the request is then marked failed below.
    core::Result<ProviderPtr> provider = core::Error(storage::kErrKeyNotFound);
    if (request.provider.stored) {
      // A stored provider is named by its KSUID, which the name lookup does not know.
      std::vector<std::string> ids{request.provider_id};
      auto found = co_await providers_->FetchProvidersByIDs(ctx, std::move(ids), bindings);
      if (!found) {
        provider = std::move(found).error();
      } else if (auto it = found->find(request.provider_id);
                 it != found->end() && it->second != nullptr) {
        if (it->second->Status() == auth::kStatusActive) {
          provider = it->second;
        } else {
          // Gives the same error as ActiveProviderByName, so that the check below treats both
          // kinds of provider alike.
          provider = core::Error::WithDetail(directors::kErrProviderNotActive,
                                             "ID '" + request.provider_id + "'");
        }
      }
    } else {
      provider = co_await ActiveProviderByName(ctx, request.provider_id, bindings);
    }
    if (!provider) {
      logger_.Error("Provider not found",
                    {{"providerID", request.provider_id}, {"error", provider.error()}});
      // Nobody will wait for it; a lookup that failed for another reason leaves it to the next
      // start-up (or to its expiry).
      if (provider.error().Is(storage::kErrKeyNotFound) ||
          provider.error().Is(directors::kErrProviderNotActive)) {
        co_await MarkFailed(ctx, request.state);
      }
      // One request without a provider does not keep the others from being resumed.
      continue;
    }
    // The original creation time is passed on, so a restart does not extend the wait.
    WaitForAuthorization(caller, request.user_id, std::move(*provider), request.state,
                         request.created_at);
  }
  co_return core::Ok();
}

core::Task<core::Result<bool>> TokenManager::IsPendingState(const core::Context& ctx,
                                                            std::string_view state) {
  std::string state_text(state);
  auto request = co_await store_->FetchAuthorizationRequestByState(ctx, std::move(state_text));
  if (!request) {
    // An unknown state is simply not pending. Other store errors are returned, so that a failed
    // lookup is not read as a "no".
    if (request.error().Is(storage::kErrKeyNotFound)) co_return false;
    co_return std::move(request).error();
  }
  co_return request->status == kRequestPending;
}

}  // namespace kestro::tokens
