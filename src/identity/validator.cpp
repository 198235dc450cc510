#include "identity/validator.h"

#include <boost/json/value.hpp>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "cache/errors.h"
#include "core/strings.h"
#include "identity/errors.h"
#include "identity/flight.h"
#include "secure/jwt.h"

namespace kestro::identity {
namespace json = boost::json;

using IdentityFlight = Flight<core::Result<binding::CallerIdentity>>;

struct Validator::Flights {
  std::mutex mu;
  // Keyed by the API key itself, which never leaves this map.
  std::unordered_map<std::string, std::shared_ptr<IdentityFlight>> by_key;  // guarded by mu
};

namespace {

// Ends the validation of one API key for everyone who waits for it. Runs from the destructor
// too, so that a leading request that was cut short never leaves the key's other requests (and
// every later first use of the key) waiting.
class FlightEnd {
 public:
  FlightEnd(std::shared_ptr<Validator::Flights> flights, std::string key,
            std::shared_ptr<IdentityFlight> flight)
      : flights_(std::move(flights)), key_(std::move(key)), flight_(std::move(flight)) {}
  FlightEnd(const FlightEnd&) = delete;
  FlightEnd& operator=(const FlightEnd&) = delete;
  ~FlightEnd() {
    if (flight_) Finish(kErrInvalidAPIKey);
  }

  void Finish(core::Result<binding::CallerIdentity> outcome) {
    {
      std::lock_guard lock(flights_->mu);
      auto it = flights_->by_key.find(key_);
      if (it != flights_->by_key.end() && it->second == flight_) flights_->by_key.erase(it);
    }
    flight_->Finish(std::move(outcome));
    flight_.reset();
  }

 private:
  std::shared_ptr<Validator::Flights> flights_;
  std::string key_;
  std::shared_ptr<IdentityFlight> flight_;
};

binding::CallerIdentity FromRecord(const cache::IdentityRecord& r) {
  return {r.customer_id, r.tenant_id, r.project_id, r.account_id, r.user_id};
}

cache::IdentityRecord ToRecord(const binding::CallerIdentity& c) {
  return {c.customer_id, c.tenant_id, c.project_id, c.account_id, c.user_id};
}

// The token's subject when it is a string, read without trusting the token (for logging).
std::string UnverifiedSubject(std::string_view token) {
  auto jwt = secure::DecodeJwtUnverified(token);
  if (!jwt.ok()) return {};
  const auto* sub = jwt->claims.if_contains("sub");
  if (sub == nullptr || !sub->is_string()) return {};
  return std::string(sub->get_string());
}

const json::string* StringClaim(const json::object& ext, std::string_view name) {
  const auto* v = ext.if_contains(name);
  return v != nullptr && v->is_string() ? &v->get_string() : nullptr;
}

}  // namespace

Validator::Validator(const cloud::CoordinatorService& coordinator,
                     const cache::APIKeyCache& api_keys, KeySource& keys, ValidatorOptions options)
    : coordinator_(coordinator),
      api_keys_(api_keys),
      keys_(keys),
      options_(std::move(options)),
      logger_(options_.logger.value_or(core::DefaultLogger())
                  .With({{"component", "identity.Validator"}})),
      flights_(std::make_shared<Flights>()) {}

Validator::~Validator() = default;

core::Task<core::Result<binding::CallerIdentity>> Validator::Validate(
    const core::Context& ctx, std::string_view credential) const {
  core::Result<binding::CallerIdentity> identity = kErrInvalidAPIKey;
  if (credential.starts_with(kAPIKeyPrefix)) {
    identity = co_await TryCachedAPIKey(ctx, credential);
  } else {
    identity = co_await ValidateAPIToken(ctx, credential);
  }
  if (identity.ok()) co_return identity;
  co_return kErrInvalidAuthorization.Wrapping(identity.error());
}

core::Task<core::Result<binding::CallerIdentity>> Validator::TryCachedAPIKey(
    const core::Context& ctx, std::string_view api_key) const {
  auto cached = co_await api_keys_.Get(ctx, api_key);
  if (cached.ok()) co_return FromRecord(*cached);
  // A miss is the normal way to the coordinator; a failing cache must not fail the request.
  if (!core::Is(cached.error(), cache::kErrKeyNotFound)) {
    logger_.Error("Error getting API key cache", {{"error", cached.error()}});
  }
  std::string key(api_key);
  std::shared_ptr<IdentityFlight> flight;
  bool leader = false;
  {
    std::lock_guard lock(flights_->mu);
    auto [it, inserted] = flights_->by_key.try_emplace(key);
    if (inserted) it->second = std::make_shared<IdentityFlight>();
    flight = it->second;
    leader = inserted;
  }
  if (!leader) {
    // Bounded by this request's own context, whatever the leading request's limit is.
    auto outcome = co_await flight->Wait(ctx);
    if (!outcome) co_return kErrInvalidAPIKey;
    co_return std::move(*outcome);
  }
  FlightEnd end(flights_, std::move(key), flight);
  // A validation that finished between the cache read above and taking the lead has filled
  // the cache already.
  core::Result<binding::CallerIdentity> identity = kErrInvalidAPIKey;
  if (auto again = co_await api_keys_.Get(ctx, api_key); again.ok()) {
    identity = FromRecord(*again);
  } else {
    identity = co_await ValidateAndCacheAPIKey(ctx, api_key);
  }
  end.Finish(identity);
  co_return identity;
}

core::Task<core::Result<binding::CallerIdentity>> Validator::ValidateAndCacheAPIKey(
    const core::Context& ctx, std::string_view api_key) const {
  // The coordinator client logs its own failures (with the key masked).
  auto identity = co_await coordinator_.ValidateAPIKey(ctx, api_key);
  if (!identity.ok()) co_return kErrInvalidAPIKey;
  if (auto checked = binding::CheckIdentityComplete(*identity); !checked.ok()) {
    logger_.Error("Validation failed", {{"error", checked.error()}});
    co_return kErrInvalidAPIKey;
  }
  if (auto stored = co_await api_keys_.Set(ctx, api_key, ToRecord(*identity)); !stored.ok()) {
    logger_.Error("Error setting API key cache", {{"error", stored.error()}});
  }
  co_return identity;
}

core::Task<core::Result<binding::CallerIdentity>> Validator::ValidateAPIToken(
    const core::Context& ctx, std::string_view token) const {
  secure::JwtValidation rules;
  rules.algorithms = {secure::JwtAlgorithm::kRS256};
  rules.require_exp = true;
  rules.issuer = options_.issuer;
  if (!options_.audience.empty()) rules.audience = options_.audience;
  rules.now = options_.now;

  // The held key set first; the key is only asked for once the token's form and algorithm
  // passed, so only such a token can cause a fetch of the set.
  auto jwt = secure::VerifyJwt(
      token, [this](const json::object& header) { return keys_.Find(header); }, rules);
  if (!jwt.ok() && core::Is(jwt.error(), secure::kErrJwtKeyNotFound)) {
    auto unverified = secure::DecodeJwtUnverified(token);
    if (unverified.ok()) {
      auto key = co_await keys_.Lookup(ctx, unverified->header);
      jwt = secure::VerifyJwt(
          token, [&key](const json::object&) { return key; }, rules);
    }
  }
  if (!jwt.ok()) {
    std::string subject = UnverifiedSubject(token);
    if (core::Is(jwt.error(), secure::kErrJwtExpired)) {
      logger_.Warn("JWT token expired", {{"subject", subject}});
    } else {
      logger_.Error("Error parsing JWT", {{"subject", subject}, {"error", jwt.error()}});
    }
    co_return jwt.error();
  }
  const json::object& claims = jwt->claims;
  std::string subject;
  if (const auto* sub = StringClaim(claims, "sub")) subject = std::string(*sub);
  if (core::Trim(subject).empty()) {
    logger_.Error("Missing account_id in JWT token", {{"subject", subject}});
    co_return kErrMissingAccountID;
  }
  const auto* ext_value = claims.if_contains("ext");
  if (ext_value == nullptr || !ext_value->is_object()) {
    logger_.Error("Invalid extra claims in JWT token", {{"subject", subject}});
    co_return kErrInvalidExtraClaims;
  }
  const json::object& ext = ext_value->get_object();

  const auto* cid = StringClaim(ext, "cid");
  if (cid == nullptr) {
    logger_.Error("Invalid customer_id in JWT token", {{"subject", subject}});
    co_return kErrInvalidCustomerID;
  }
  const auto* tid = StringClaim(ext, "tid");
  if (tid == nullptr) {
    logger_.Error("Invalid tenant_id in JWT token", {{"subject", subject}});
    co_return kErrInvalidTenantID;
  }
  const auto* pid = StringClaim(ext, "pid");
  if (pid == nullptr) {
    logger_.Error("Invalid project_id in JWT token", {{"subject", subject}});
    co_return kErrInvalidProjectID;
  }
  const auto* email = StringClaim(ext, "email");
  if (email == nullptr) co_return kErrMissingEmail;

  co_return binding::CallerIdentity{std::string(*cid), std::string(*tid), std::string(*pid),
                                    subject, std::string(*email)};
}

}  // namespace kestro::identity
