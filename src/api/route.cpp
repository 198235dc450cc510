/*
 * Enforces what a declared route requires of its caller and registers such routes on the server.
 * Registration both installs the handler and adds an entry to the route list, while CheckAccess
 * runs later, on each request.
 */
#include "api/route.h"

#include "api/errors.h"
#include "api/server.h"
#include "core/strings.h"

namespace kestro::api {

core::Task<core::Status> CheckAccess(const Access& access, const RequestData& rd) {
  if (access.no_user_callers) {
    const auto& caller = rd.caller_identity;
    // A missing or blank user_id does not count as a user, and neither does a missing caller.
    if (caller && caller->user_id && !core::Trim(*caller->user_id).empty()) {
      co_return Error(403, "forbidden", "this endpoint is not available to users").ToError();
    }
  }
  // A permission is asked for within a tenant, so naming one requires the tenant too.
  if (access.tenant || !access.permission.empty()) {
    KESTRO_CO_RETURN_IF_ERROR(rd.RequireTenantID());
  }
  if (!access.permission.empty()) {
    KESTRO_CO_RETURN_IF_ERROR(co_await rd.IsPermitted(access.permission));
  }
  co_return core::Ok();
}

namespace detail {

void Register(Server& server, const RouteSpec& spec, std::string body, HandlerFunc fn) {
  server.HandleProtected(spec.method, spec.path, spec.name, std::move(fn), spec.options);
  // The group takes the relative path, the list the full one: "/items" is listed as "/v1/items".
  server.ListRoute(DeclaredRoute{std::string(spec.method), "/v1" + std::string(spec.path),
                                 spec.name, spec.access, std::move(body)});
}

void RegisterRaw(Server& server, const RouteSpec& spec, std::string body, RawHandlerFunc fn) {
  // A raw handler is wrapped here and added to the protected group directly, with an identity
  // still required.
  server.Protected().Handle(
      spec.method, spec.path,
      MakeRawHandler(spec.name, /*requires_identity=*/true, server.Env(), std::move(fn)),
      spec.options);
  server.ListRoute(DeclaredRoute{std::string(spec.method), "/v1" + std::string(spec.path),
                                 spec.name, spec.access, std::move(body)});
}

}  // namespace detail
}  // namespace kestro::api
