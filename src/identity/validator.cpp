#include "identity/validator.h"

#include <boost/json/value.hpp>
#include <utility>

#include "cache/errors.h"
#include "identity/errors.h"
#include "secure/jwt.h"

namespace kestro::identity {
namespace json = boost::json;

namespace {

binding::CallerIdentity FromRecord(const cache::IdentityRecord& r) {
  return {r.customer_id, r.tenant_id, r.project_id, r.account_id, r.user_id};
}

cache::IdentityRecord ToRecord(const binding::CallerIdentity& c) {
  return {c.CustomerID, c.TenantID, c.ProjectID, c.AccountID, c.UserID};
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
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

core::Status CheckValidatedIdentity(const binding::CallerIdentity& identity) {
  if (identity.AccountID.empty()) return kErrAccountIDEmpty;
  if (identity.ProjectID.empty()) return kErrProjectIDEmpty;
  if (identity.TenantID.empty()) return kErrTenantIDEmpty;
  if (identity.CustomerID.empty()) return kErrCustomerIDEmpty;
  return {};
}

Validator::Validator(const cloud::Coordinator& coordinator, const cache::APIKeyCache& api_keys,
                     KeySource& keys, ValidatorOptions options)
    : coordinator_(coordinator),
      api_keys_(api_keys),
      keys_(keys),
      options_(std::move(options)),
      logger_(options_.logger.value_or(core::DefaultLogger())
                  .With({{"component", "identity.Validator"}})) {}

core::Result<binding::CallerIdentity> Validator::Validate(const core::Context& ctx,
                                                          std::string_view credential) const {
  auto identity = credential.starts_with(kAPIKeyPrefix) ? TryCachedAPIKey(ctx, credential)
                                                        : ValidateAPIToken(ctx, credential);
  if (identity.ok()) return identity;
  return WithAPIError(identity.error(), kInvalidAuthorizationStatus, kInvalidAuthorizationName,
                      kInvalidAuthorizationMessage);
}

core::Result<binding::CallerIdentity> Validator::TryCachedAPIKey(const core::Context& ctx,
                                                                 std::string_view api_key) const {
  auto cached = api_keys_.Get(ctx, api_key);
  if (cached.ok()) return FromRecord(*cached);
  // A miss is the normal way to the coordinator; a failing cache must not fail the request.
  if (!core::Is(cached.error(), cache::kErrKeyNotFound)) {
    logger_.Error("Error getting API key cache", {{"error", cached.error()}});
  }
  std::promise<core::Result<binding::CallerIdentity>> promise;
  Flight flight;
  bool leader = false;
  {
    std::lock_guard lock(flights_mu_);
    auto [it, inserted] = flights_.try_emplace(std::string(api_key));
    if (inserted) it->second = promise.get_future().share();
    flight = it->second;
    leader = inserted;
  }
  if (!leader) {
    // Bounded by this request's own context, whatever the leading request's limit is.
    while (flight.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (ctx.Done()) return kErrInvalidAPIKey;
    }
    return flight.get();
  }
  // A validation that finished between the cache read above and taking the lead has filled
  // the cache already.
  core::Result<binding::CallerIdentity> identity = kErrInvalidAPIKey;
  if (auto again = api_keys_.Get(ctx, api_key); again.ok()) {
    identity = FromRecord(*again);
  } else {
    identity = ValidateAndCacheAPIKey(ctx, api_key);
  }
  {
    std::lock_guard lock(flights_mu_);
    flights_.erase(std::string(api_key));
  }
  promise.set_value(identity);
  return identity;
}

core::Result<binding::CallerIdentity> Validator::ValidateAndCacheAPIKey(
    const core::Context& ctx, std::string_view api_key) const {
  // The coordinator client logs its own failures (with the key masked).
  auto identity = coordinator_.ValidateAPIKey(ctx, api_key);
  if (!identity.ok()) return kErrInvalidAPIKey;
  if (auto checked = CheckValidatedIdentity(*identity); !checked.ok()) {
    logger_.Error("Validation failed", {{"error", checked.error()}});
    return kErrInvalidAPIKey;
  }
  if (auto stored = api_keys_.Set(ctx, api_key, ToRecord(*identity)); !stored.ok()) {
    logger_.Error("Error setting API key cache", {{"error", stored.error()}});
  }
  return identity;
}

core::Result<binding::CallerIdentity> Validator::ValidateAPIToken(const core::Context& ctx,
                                                                  std::string_view token) const {
  secure::JwtValidation rules;
  rules.algorithms = {secure::JwtAlgorithm::kRS256};
  rules.require_exp = true;
  rules.issuer = options_.issuer;
  rules.now = options_.now;
  secure::JwtKeyFunc key_func = [this, &ctx](const json::object& header) {
    return keys_.Lookup(ctx, header);
  };

  auto jwt = secure::VerifyJwt(token, key_func, rules);
  if (!jwt.ok()) {
    std::string subject = UnverifiedSubject(token);
    if (core::Is(jwt.error(), secure::kErrJwtExpired)) {
      logger_.Warn("JWT token expired", {{"subject", subject}});
    } else {
      logger_.Error("Error parsing JWT", {{"subject", subject}, {"error", jwt.error()}});
    }
    return jwt.error();
  }

  const json::object& claims = jwt->claims;
  std::string subject;
  if (const auto* sub = StringClaim(claims, "sub")) subject = std::string(*sub);
  if (Trim(subject).empty()) {
    logger_.Error("Missing account_id in JWT token", {{"subject", subject}});
    return kErrMissingAccountID;
  }
  const auto* ext_value = claims.if_contains("ext");
  if (ext_value == nullptr || !ext_value->is_object()) {
    logger_.Error("Invalid extra claims in JWT token", {{"subject", subject}});
    return kErrInvalidExtraClaims;
  }
  const json::object& ext = ext_value->get_object();

  const auto* cid = StringClaim(ext, "cid");
  if (cid == nullptr) {
    logger_.Error("Invalid customer_id in JWT token", {{"subject", subject}});
    return kErrInvalidCustomerID;
  }
  const auto* tid = StringClaim(ext, "tid");
  if (tid == nullptr) {
    logger_.Error("Invalid tenant_id in JWT token", {{"subject", subject}});
    return kErrInvalidTenantID;
  }
  const auto* pid = StringClaim(ext, "pid");
  if (pid == nullptr) {
    logger_.Error("Invalid project_id in JWT token", {{"subject", subject}});
    return kErrInvalidProjectID;
  }
  const auto* email = StringClaim(ext, "email");
  if (email == nullptr) return kErrMissingEmail;

  return binding::CallerIdentity{std::string(*cid), std::string(*tid), std::string(*pid), subject,
                                 std::string(*email)};
}

}  // namespace kestro::identity
