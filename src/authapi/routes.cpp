/*
 * Serves the HTTP routes that start an authorization, report its status, exchange a caller's
 * identity for a signed token, and list or delete stored connections. Each route is a coroutine
 * working on the request data and its own copy of the services. It turns input into typed values
 * first, then asks the token store or a director, and shapes the result as JSON. Access to a
 * record is decided in two steps: the tenant, project and account must match, then a caller bound
 * to a user is held to that user. RegisterRoutes ties the handlers to their paths and permissions,
 * and also registers the provider administration routes.
 */
#include "authapi/routes.h"

#include <algorithm>
#include <boost/json/value_from.hpp>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "api/body.h"
#include "api/pagination.h"
#include "api/validation.h"
#include "authapi/provider_routes.h"
#include "authapi/route_helpers.h"
#include "core/co_result.h"
#include "core/strings.h"
#include "identity/permission.h"
#include "identity/user_binding.h"
#include "secure/jwt.h"
#include "storage/db.h"
#include "tool/response.h"

namespace kestro::authapi {

namespace {

namespace json = boost::json;
using Reply = core::Task<core::Result<api::Reply>>;

using route::Malformed;
using route::TenantBindings;

// Whether the authorization belongs to the caller's tenant, project and account (the identity its
// user was stored under). Another identity's authorizations are answered as not found, so that
// their ids cannot be probed.
bool OwnedByCaller(const api::RequestData& rd, const tokens::AuthorizationResult& r) {
  const binding::CallerIdentity& c = rd.Caller();
  // All three ids must match. The user is deliberately not compared here, so a handler that needs
  // the narrower rule must also check BoundUser.
  return c.tenant_id == r.tenant_id && c.project_id == r.project_id && c.account_id == r.account_id;
}

// The user a caller acts for; empty for a caller bound to no user (it acts for every user of
// its tenant).
std::string BoundUser(const api::RequestData& rd) {
  const auto& user = rd.Caller().user_id;
  // A user id of blanks only counts as no user. Any other id is returned untrimmed, so later
  // comparisons with stored user ids are exact.
  return user && !core::Trim(*user).empty() ? *user : std::string();
}

// The answer for a record owned by another identity, given by both the status and the delete
// route.
core::Error AuthorizationNotFound() {
  return api::Error(404, "resource_not_found", "authorization not found").ToError();
}

// ---- request bodies

// Absent and null read as the empty text.
std::string TextMember(const json::object& o, std::string_view key) {
  return api::body::OptText(o, key).value_or("");
}

using api::body::ObjectOf;

// The body of POST /v1/auth/authorize.
struct AuthorizationInitiationRequest {
  // Empty when the body leaves it out or gives null. The decoder accepts that;
  // InitiateAuthorization refuses a blank id, after ApplyUserIdentity has run.
  std::string user_id;
  tool::AuthorizationRequirement requirement;
};

// Boost.JSON finds this overload through the request type's namespace when it converts a body.
// Wrong shapes are reported by throwing, as the conversion has no other error channel here.
AuthorizationInitiationRequest tag_invoke(json::value_to_tag<AuthorizationInitiationRequest>,
                                          const json::value& jv) {
  const json::object& o = ObjectOf(jv, "the body");
  AuthorizationInitiationRequest r;
  r.user_id = TextMember(o, "user_id");
  const json::value* req = o.if_contains("auth_requirement");
  if (req == nullptr || req->is_null()) throw std::invalid_argument("auth_requirement is required");
  const json::object& a = ObjectOf(*req, "\"auth_requirement\"");
  r.requirement.id = TextMember(a, "id");
  r.requirement.provider_id = TextMember(a, "provider_id");
  r.requirement.provider_type = TextMember(a, "provider_type");
  // An absent or null oauth2 leaves the requirement's oauth2 untouched, while an empty object
  // still assigns one with no scopes.
  if (const json::value* oauth2 = a.if_contains("oauth2"); oauth2 && !oauth2->is_null()) {
    const json::object& oo = ObjectOf(*oauth2, "\"oauth2\"");
    tool::OAuth2Requirement scopes;
    if (const json::value* s = oo.if_contains("scopes"); s && !s->is_null()) {
      if (!s->is_array()) throw std::invalid_argument("\"scopes\" must be a list of texts");
      for (const json::value& item : s->as_array()) {
        // One item of the wrong kind refuses the whole body: ["read", 7] throws at the 7 and the
        // scope already collected is dropped.
        if (!item.is_string()) throw std::invalid_argument("\"scopes\" must be a list of texts");
        scopes.scopes.emplace_back(item.as_string());
      }
    }
    r.requirement.oauth2 = std::move(scopes);
  }
  return r;
}

// The body of POST /v1/tokens/exchange.
struct UserTokenExchangeRequest {
  std::string user_id;

  core::Status Validate() const {
    // The decoder turns an absent or null user_id into empty text, so those and an explicit "" all
    // fail here with the same error.
    if (user_id.empty()) return api::validation::Required("user_id");
    return core::Ok();
  }
};

UserTokenExchangeRequest tag_invoke(json::value_to_tag<UserTokenExchangeRequest>,
                                    const json::value& jv) {
  return UserTokenExchangeRequest{TextMember(ObjectOf(jv, "the body"), "user_id")};
}

// ---- authorization, status and exchange

// The authorization start's error answers: the director's refusals keep their text under the
// API's names; anything else is answered by the frame.
core::Error StartError(const core::Error& err) {
  // The sentinels are tested one after another and the first match sets the answer. Each
  // translated error is also handed the original one, so the cause is not lost when the API name
  // replaces it.
  if (err.Is(directors::kErrProviderNotActive)) {
    return api::Error(400, "auth_provider_not_active", err.Message()).Wrapping(err);
  }
  // A provider's own refusals carry the auth library's sentinels of the same texts.
  if (err.Is(directors::kErrInvalidAuthorizationChallenge) ||
      err.Is(directors::kErrUnsupportedAuthorizationProvider) ||
      err.Is(auth::kErrInvalidAuthorizationChallenge) ||
      err.Is(auth::kErrUnsupportedAuthorizationProviderType)) {
    return api::Error(400, "malformed_request", err.Message()).Wrapping(err);
  }
  // Names the failed authorization and nothing more.
  if (err.Is(directors::kErrAuthorizationFailed)) {
    return api::Error(500, "unknown_error", err.Message()).Wrapping(err);
  }
  return err;
}

Reply InitiateAuthorization(api::RequestData& rd, Deps deps, AuthorizationInitiationRequest req) {
  // This must come before the blank check below, which judges the user id as it stands once the
  // caller's identity has been applied.
  KESTRO_CO_RETURN_IF_ERROR(identity::ApplyUserIdentity(req.user_id, &rd.Caller()));
  if (core::Trim(req.user_id).empty()) co_return Malformed("user_id is required");
  // A missing director registry and a failed pick get the same answer. The null test must come
  // first, because the next line dereferences the registry.
  if (!deps.directors) co_return api::kErrAllDirectorsUnavailable.ToError();
  auto director = deps.directors->GetAnyDirector();
  if (!director.ok()) co_return api::kErrAllDirectorsUnavailable.ToError();
  auto started = co_await (*director)->StartAuthorizationChallenge(rd.request->ctx, rd.Caller(),
                                                                   req.requirement, req.user_id);
  if (!started.ok()) {
    // The span is optional. It gets the director's own message, before StartError chooses what the
    // client sees.
    if (rd.span) rd.span->SetStatus(started.error().Message());
    co_return StartError(started.error());
  }
  co_return api::Reply(json::value_from(*started));
}

// The status id: a request ("ar_") or a connection ("ac_") and its KSUID.
struct StatusID {
  // Selects the store lookup: true for GetRequestByID, false for GetConnectionByID.
  bool is_request = false;
  core::KSUID id;
};

// The prefix chooses the parser, which is given the whole text, prefix included. A bad id under a
// known prefix keeps that parser's message, and text with neither prefix, such as "xyz", gets the
// general one. Every failure is a 400, raised before the store is asked.
core::Result<StatusID> ParseStatusID(std::string_view text) {
  if (text.starts_with(tokens::kRequestIDPrefix)) {
    auto id = tokens::ParseUserAuthProviderRequestID(text);
    if (!id.ok()) return Malformed(id.error().Message());
    return StatusID{true, *id};
  }
  if (text.starts_with(tokens::kConnectionIDPrefix)) {
    auto id = tokens::ParseUserAuthProviderConnectionID(text);
    if (!id.ok()) return Malformed(id.error().Message());
    return StatusID{false, *id};
  }
  return Malformed("invalid authorization ID");
}

tool::AuthorizationResponse StatusAnswer(tokens::AuthorizationResult r) {
  tool::AuthorizationResponse out;
  out.id = std::move(r.auth_id);
  out.user_id = std::move(r.user_id);
  out.provider_id = std::move(r.provider_id);
  out.status = std::move(r.status);
  // The context is set only when there is a token or user info, so a pending or failed
  // authorization without either carries none. The test must stay ahead of the moves, which empty
  // both fields.
  if (!r.token.empty() || !r.user_info.empty()) {
    out.context = tool::AuthorizationContext{std::move(r.token), std::move(r.user_info)};
  }
  out.scopes = std::move(r.scopes);
  return out;
}

// Polls the store every 500 ms until the authorization completes or `wait` seconds have passed
// since the first poll. The sleeps are timers on the request's loop: a long poll holds no thread.
Reply CheckAuthorizationStatus(api::RequestData& rd, Deps deps) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto raw_id, rd.RequireQueryParam("id"));
  auto wait = rd.QueryParamIntOrDefault("wait", 0);
  if (!wait.ok()) co_return Malformed(wait.error().Message());
  // A negative wait becomes 0 and one above the limit is cut to it, without an error. For example,
  // wait=-5 acts as wait=0, which means one lookup and an immediate answer.
  const std::int64_t wait_seconds = std::clamp<std::int64_t>(*wait, 0, kMaxStatusWaitSeconds);
  KESTRO_CO_ASSIGN_OR_RETURN(auto id, ParseStatusID(raw_id));

  const core::Context& ctx = rd.request->ctx;
  // The steady clock keeps the wait right when the system time is changed. With wait=1 and quick
  // lookups, the store is read at about 0, 500 and 1000 ms, and the third read answers whatever
  // the status is.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
  const std::string caller_user = BoundUser(rd);
  for (;;) {
    // Awaited in statements of their own (GCC 12 mishandles co_await inside ?:).
    core::Result<tokens::AuthorizationResult> result = core::Error("no status");
    if (id.is_request) {
      result = co_await deps.tokens->GetRequestByID(ctx, id.id);
    } else {
      result = co_await deps.tokens->GetConnectionByID(ctx, id.id);
    }
    if (!result.ok()) co_return std::move(result).error();
    // Ownership is checked before the user, so the 403 below is only seen within the caller's own
    // tenant, project and account. Both checks run on every poll, on the record just read.
    if (!OwnedByCaller(rd, *result)) co_return AuthorizationNotFound();
    if (!caller_user.empty() && caller_user != result->user_id) {
      co_return api::Error(403, "forbidden",
                           "you are not authorized to view this authorization status")
          .ToError();
    }
    // A failed request never completes: waiting longer would only hold the caller.
    if (result->status == tokens::kStatusCompleted || result->status == tokens::kStatusFailed ||
        std::chrono::steady_clock::now() >= deadline) {
      // Reaching the deadline is not an error: the client gets the current status, still
      // unfinished, and may ask again. The result is moved out here, so nothing may read it
      // afterwards.
      co_return api::Reply(json::value_from(StatusAnswer(std::move(result).value())));
    }
    // The sleep takes the request's context, and a sleep that fails ends the poll instead of
    // looping on. It is not shortened to fit the deadline, so the answer can come up to about half
    // a second late.
    if (auto slept = co_await core::SleepFor(ctx, std::chrono::milliseconds(500)); !slept.ok()) {
      co_return api::ForRequest(slept.error(), ctx);
    }
  }
}

Reply ExchangeToken(api::RequestData& rd, Deps deps, UserTokenExchangeRequest req) {
  const binding::CallerIdentity& caller = rd.Caller();
  KESTRO_CO_RETURN_IF_ERROR(identity::ApplyUserIdentity(req.user_id, &caller));
  // The account, customer, tenant and project come from the caller's identity; only the uid comes
  // from the body, after ApplyUserIdentity has accepted it.
  json::object ext{{"aid", caller.account_id},
                   {"cid", caller.customer_id},
                   {"tid", caller.tenant_id},
                   {"pid", caller.project_id},
                   {"uid", req.user_id}};
  // Other services hold these tokens: each one expires, in whole seconds since the epoch.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Both times derive from one clock reading, so the token's life is exactly the configured one:
  // with 3600 seconds, an iat of 1700000000 gives an exp of 1700003600.
  const auto exp = now + deps.options.exchange_token_ttl;
  json::object claims{{"ext", std::move(ext)},
                      {"iat", static_cast<std::int64_t>(now.count())},
                      {"exp", static_cast<std::int64_t>(exp.count())}};
  // HS256 is symmetric, so whoever verifies the token needs the same key that signed it. The key
  // is fetched for each exchange, not kept from registration.
  KESTRO_CO_ASSIGN_OR_RETURN(auto token, secure::SignJwtHS256(claims, deps.keys->CurrentKey()));
  co_return api::Reply(json::object{{"token", std::move(token)}});
}

// ---- user connections

json::object ConnectionJSON(const tokens::ConnectedProviderToken& c, const auth::Provider& p) {
  json::array scopes;
  for (const auto& s : c.token.scopes) scopes.emplace_back(s);
  json::object out;
  // This is the token's id. The delete route parses a connection id, so clients must send it
  // connection_id, not this one.
  out["id"] = tokens::FormatTokenID(c.id);
  out["connection_id"] = tokens::FormatConnectionID(c.connection_id);
  out["connection_status"] = c.connection_status;
  out["scopes"] = std::move(scopes);
  out["user_id"] = c.user_id;
  out["provider_id"] = p.ID();
  out["provider_description"] = p.Description().value_or("");
  // Empty user info is answered as null, unlike a missing description, which becomes empty text.
  // Wrapping both arms in json::value gives the conditional a single type.
  out["provider_user_info"] =
      c.token.user_info.empty() ? json::value(nullptr) : json::value(c.token.user_info);
  return out;
}

json::value ConnectionPage(std::vector<json::value> items, std::int64_t limit,
                           std::int64_t offset) {
  api::OffsetPage<json::value> page;
  page.limit = limit;
  page.offset = offset;
  // Both counts are the number of items passed in, so an empty page reports 0 for each, while
  // limit and offset repeat what was asked for.
  page.page_count = page.total_count = static_cast<std::int64_t>(items.size());
  page.items = std::move(items);
  return json::value_from(page);
}

Reply ListAuthConnections(api::RequestData& rd, Deps deps) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto paging, rd.PaginationParamsOrDefault());
  const auto [limit, offset] = paging;
  const core::Context& ctx = rd.request->ctx;
  const binding::CallerIdentity& caller = rd.Caller();
  const auto bindings = TenantBindings(caller.tenant_id);

  // At most one of these two is set, according to where the named provider comes from. With both
  // unset the listing is not narrowed by provider.
  std::optional<std::string> static_provider;
  std::optional<core::KSUID> stored_provider;
  if (const std::string name(core::Trim(rd.request->Query("provider.id"))); !name.empty()) {
    auto found = co_await deps.tokens->FetchActiveProvider(ctx, name, bindings);
    if (!found.ok()) {
      const core::Error& err = found.error();
      // Filtering by an unknown or inactive provider gives an empty page, not an error. Other
      // failures are passed on.
      if (err.Is(directors::kErrProviderNotActive) || err.Is(storage::kErrKeyNotFound)) {
        co_return api::Reply(ConnectionPage({}, limit, offset));
      }
      co_return std::move(found).error();
    }
    // The provider's settings are reachable only through the adapter. The cast gives null for any
    // other kind, which is answered as an error instead of being dereferenced.
    const auto* adapter = dynamic_cast<const tokens::ProviderAdapter*>(found->get());
    if (adapter == nullptr) co_return core::Error("unexpected auth provider kind");
    const auth::Provider& p = adapter->provider();
    // A statically bound provider is matched by its text id, any other by the KSUID in its
    // metadata.
    if (p.Binding().Type() == binding::BindingType::kStatic) {
      static_provider = p.ID();
    } else {
      stored_provider = p.Metadata().ksuid;
    }
  }
  std::optional<std::string> user_id;
  if (const std::string u(core::Trim(rd.request->Query("user.id"))); !u.empty()) user_id = u;
  // A caller bound to a user sees that user's connections only.
  if (const std::string bound = BoundUser(rd); !bound.empty()) {
    // Naming another user is refused, not silently replaced. A caller bound to "u1" gets a 403 for
    // user.id=u2, while user.id=u1 or no filter lists the connections of u1.
    if (user_id && *user_id != bound) {
      co_return api::Error(403, "forbidden",
                           "you are not authorized to list this user's connections")
          .ToError();
    }
    user_id = bound;
  }

  KESTRO_CO_ASSIGN_OR_RETURN(auto listed, co_await deps.tokens->ListConnections(
                                              ctx, caller, limit, offset, std::move(user_id),
                                              std::move(static_provider), stored_provider));
  std::vector<std::string> ids;
  // Two connections to one provider put its id in the list twice; the result is looked up by id
  // below, so both find the same provider.
  for (const auto& c : listed) ids.push_back(c.provider_id);
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto providers, co_await deps.tokens->FetchProvidersByIDs(ctx, std::move(ids), bindings));

  // Connections of deleted or switched-off providers are left out.
  std::vector<json::value> items;
  for (const auto& c : listed) {
    auto it = providers.find(c.provider_id);
    // Dropping happens after the store has applied limit and offset, so a page can be shorter than
    // the limit without being the last: 10 listed with 2 on an inactive provider leaves 8.
    if (it == providers.end() || it->second == nullptr) continue;
    if (it->second->Status() != auth::kStatusActive) continue;
    items.push_back(ConnectionJSON(c, *it->second));
  }
  co_return api::Reply(ConnectionPage(std::move(items), limit, offset));
}

Reply DeleteAuthConnection(api::RequestData& rd, Deps deps) {
  // A malformed id is the caller's mistake: 400 with the parser's text.
  auto id = tokens::ParseUserAuthProviderConnectionID(rd.request->Param("id"));
  if (!id.ok()) co_return Malformed(id.error().Message());
  // The record is read first because the checks below need its owner. DeleteConnection is given
  // only the context and the id, so both checks must pass before it is called.
  KESTRO_CO_ASSIGN_OR_RETURN(auto connection,
                             co_await deps.tokens->GetConnectionByID(rd.request->ctx, *id));
  if (!OwnedByCaller(rd, connection)) co_return AuthorizationNotFound();
  if (const std::string bound = BoundUser(rd); !bound.empty() && bound != connection.user_id) {
    co_return api::Error(403, "forbidden", "you are not authorized to delete this connection")
        .ToError();
  }
  KESTRO_CO_RETURN_IF_ERROR(co_await deps.tokens->DeleteConnection(rd.request->ctx, *id));
  co_return api::Reply();
}

}  // namespace

void RegisterRoutes(api::Server& server, Deps deps) {
  // Each handler's coroutine owns its copy of the services.
  auto route = [&](std::string_view method, std::string_view path, std::string name,
                   api::Access access, Reply (*handler)(api::RequestData&, Deps)) {
    // The inner lambda captures by value because it runs long after this function has returned.
    // The outer one may capture by reference, since it is only called here.
    api::Declare(server, {method, path, std::move(name), access},
                 [deps, handler](api::RequestData& rd) { return handler(rd, deps); });
  };
  // Routes with a body are declared apart, because their handlers take the decoded request as an
  // extra argument that the shared handler signature lacks.
  api::DeclareWithBody<AuthorizationInitiationRequest>(
      server, {"POST", "/auth/authorize", "InitiateAuthorizationHandler"},
      [deps](api::RequestData& rd, AuthorizationInitiationRequest req) {
        return InitiateAuthorization(rd, deps, std::move(req));
      });
  route("GET", "/auth/status", "CheckAuthorizationStatus", {}, &CheckAuthorizationStatus);
  api::DeclareWithBody<UserTokenExchangeRequest>(
      server, {"POST", "/tokens/exchange", "ExchangeToken"},
      [deps](api::RequestData& rd, UserTokenExchangeRequest req) {
        return ExchangeToken(rd, deps, std::move(req));
      });
  // Listing needs the read permission and deletion the update permission. The handlers add the
  // tenant and user limits themselves, so the permission alone does not open other users' records
  // to a bound caller.
  route("GET", "/admin/user_connections", "ListAuthConnections",
        {.permission = identity::kOperationRead}, &ListAuthConnections);
  route("DELETE", "/admin/user_connections/:id", "DeleteAuthConnection",
        {.permission = identity::kOperationUpdate}, &DeleteAuthConnection);
  RegisterProviderRoutes(server, deps.providers, deps.egress);
}

}  // namespace kestro::authapi
