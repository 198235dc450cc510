/*
 * Serves the list, get, create, patch and delete operations on a tenant's auth providers as
 * coroutines over one shared provider store. A write goes through NewProviderFromRequest or
 * PatchProvider, then the egress check of its endpoints, then the store, and the stored result is
 * rendered by AuthProviderResponse. Storage errors that mean something to the client, such as a
 * taken name, become fixed answers, while others pass through as they are. Registration gives the
 * handlers shared pointers, so the store and the policy live as long as the routes that use them.
 */
#include "authapi/provider_routes.h"

#include <boost/json/value_from.hpp>
#include <utility>

#include "api/pagination.h"
#include "authapi/providers.h"
#include "authapi/route_helpers.h"
#include "core/co_result.h"
#include "identity/permission.h"
#include "storage/db.h"

namespace kestro::authapi {

namespace {

namespace json = boost::json;
using Reply = core::Task<core::Result<api::Reply>>;
using Store = std::shared_ptr<auth::ProviderStore>;
using Egress = std::shared_ptr<const httpclient::EgressPolicy>;

// What the routes share.
struct ProviderRouteDeps {
  // Must not be null: the handlers dereference it without a test.
  Store store;
  // May be null, in which case CheckProviderEndpoints accepts every endpoint without resolving it.
  Egress egress;
};

using route::Malformed;
using route::TenantBindings;

core::Error ProviderNotFound() {
  return api::Error(404, "resource_not_found", "auth provider not found").ToError();
}

// The store is taken by value so that the coroutine frame owns a reference across each suspension.
// `rd` is a plain reference and has to outlive the coroutine.
Reply ListAuthProviders(api::RequestData& rd, Store store) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto paging, rd.PaginationParamsOrDefault());
  const auto bindings = TenantBindings(rd.tenant_id);
  // The whole set is fetched and rendered first; the page is cut from it in memory at the end.
  KESTRO_CO_ASSIGN_OR_RETURN(auto all,
                             co_await store->FetchAllProviders(rd.request->ctx, bindings));
  std::vector<json::value> items;
  items.reserve(all.size());
  for (const auto& p : all) {
    // The first provider that cannot be rendered ends the request with its error, so no partial
    // page is sent.
    KESTRO_CO_ASSIGN_OR_RETURN(auto answer, AuthProviderResponse(*p));
    items.push_back(std::move(answer));
  }
  co_return api::Reply(
      json::value_from(api::NewOffsetPageFromSlice(items, paging.first, paging.second)));
}

Reply GetAuthProvider(api::RequestData& rd, Store store) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto name, rd.RequirePathParam("id"));
  const auto bindings = TenantBindings(rd.tenant_id);
  auto found = co_await store->FetchProviderByName(rd.request->ctx, name, bindings);
  if (!found.ok()) {
    // Only a missing key becomes the 404; another storage failure keeps its own error and is not
    // mistaken for an absent provider.
    if (found.error().Is(storage::kErrKeyNotFound)) co_return ProviderNotFound();
    co_return std::move(found).error();
  }
  KESTRO_CO_ASSIGN_OR_RETURN(auto answer, AuthProviderResponse(**found));
  co_return api::Reply(std::move(answer));
}

core::Error AlreadyExists() { return Malformed("an auth provider with this ID already exists"); }

// The endpoints the engine fetches for `provider`, each checked against the policy: a host that
// resolves to a refused address is refused now rather than at the first call.
core::Task<core::Status> CheckProviderEndpoints(const core::Context& ctx,
                                                const auth::Provider& provider,
                                                const Egress& egress) {
  const auto* oauth = dynamic_cast<const auth::OAuth2Provider*>(&provider);
  // Without a policy, or for a provider that is not OAuth2, there is nothing to check. The pointer
  // form of dynamic_cast gives nullptr here instead of throwing.
  if (!egress || oauth == nullptr) co_return core::Ok();
  const auth::OAuth2Config& c = oauth->Config();
  const std::pair<std::string_view, const auth::OAuth2RequestMetadata*> fetched[] = {
      {"token_request", &c.token_request},
      {"refresh_request", &c.refresh_request},
      {"user_info_request", &c.user_info_request.request},
      {"token_introspection_request", &c.token_introspection_request.request},
  };
  for (const auto& [name, block] : fetched) {
    // Disabled blocks are not called, and an enabled one without an endpoint has no host to
    // resolve.
    if (!block->enabled || block->endpoint.empty()) continue;
    // A placeholder in the path is filled per call; the host is what counts here.
    std::string url = block->endpoint;
    for (std::size_t at = url.find("{{"); at != std::string::npos; at = url.find("{{", at)) {
      const std::size_t end = url.find("}}", at);
      url.replace(at, end == std::string::npos ? std::string::npos : end + 2 - at, "x");
    }
    auto checked = co_await httpclient::CheckURL(ctx, *egress, url);
    if (!checked.ok()) {
      // The block's name leads the message so the client can tell which of the endpoints was
      // refused; the original error stays attached as the cause.
      co_return api::Error(400, "malformed_request",
                           std::string(name) + " endpoint: " + checked.error().Message())
          .Wrapping(checked.error());
    }
  }
  co_return core::Ok();
}

// `deps` is a reference into the object held by the route's lambda, so it stays valid while the
// route exists; `req` is moved into the coroutine frame.
Reply CreateAuthProvider(api::RequestData& rd, const ProviderRouteDeps& deps,
                         AuthProviderCreateRequest req) {
  const Store& store = deps.store;
  auto provider = NewProviderFromRequest(req, rd.tenant_id);
  if (!provider.ok()) co_return Malformed(provider.error().Message());
  const core::Context& ctx = rd.request->ctx;
  // Runs before the store is touched, so a refused endpoint leaves nothing behind.
  KESTRO_CO_RETURN_IF_ERROR(co_await CheckProviderEndpoints(ctx, **provider, deps.egress));
  // A static provider of that name wins over any stored one: refuse the name as taken.
  const auto tenant_bindings = TenantBindings(rd.tenant_id);
  auto same_name = co_await store->FetchProviderByName(ctx, req.id, tenant_bindings);
  // A failed lookup is not an error here, since a free name fails it too. A stored provider of the
  // same name is left to CreateProvider, which reports it as kErrKeyAlreadyExists.
  if (same_name.ok() && (*same_name)->Binding().Type() == binding::BindingType::kStatic) {
    co_return AlreadyExists();
  }
  const auto bindings = binding::CallerBindings(rd.Caller());
  auto created = co_await store->CreateProvider(ctx, **provider, bindings);
  if (!created.ok()) {
    if (created.error().Is(storage::kErrKeyAlreadyExists)) co_return AlreadyExists();
    co_return std::move(created).error();
  }
  KESTRO_CO_ASSIGN_OR_RETURN(auto answer, AuthProviderResponse(**created));
  co_return api::Reply(std::move(answer));
}

Reply PatchAuthProvider(api::RequestData& rd, const ProviderRouteDeps& deps) {
  const Store& store = deps.store;
  KESTRO_CO_ASSIGN_OR_RETURN(auto name, rd.RequirePathParam("id"));
  const core::Context& ctx = rd.request->ctx;
  const auto bindings = binding::CallerBindings(rd.Caller());
  KESTRO_CO_ASSIGN_OR_RETURN(auto found, co_await store->FetchProviderByName(ctx, name, bindings));
  if (found->Binding().Type() == binding::BindingType::kStatic) {
    co_return api::Error(400, "static auth providers cannot be updated",
                         "static auth providers cannot be updated")
        .ToError();
  }
  // PatchProvider copies an OAuth2 configuration, so another kind of provider has to be turned
  // away before the body is read.
  const auto* existing = dynamic_cast<const auth::OAuth2Provider*>(found.get());
  if (existing == nullptr) {
    co_return Malformed("unsupported auth provider type: '" + found->Type() + "'");
  }
  AuthProviderPatchRequest patch;
  KESTRO_CO_RETURN_IF_ERROR(rd.RequireValidatedBodyJSON(patch));
  // The merge yields a new object and leaves `existing` as it was. CheckPatchedProvider then needs
  // both, because some rules depend on what the patch changed.
  auto patched = PatchProvider(*existing, patch, rd.tenant_id);
  if (!patched.ok()) co_return Malformed(patched.error().Message());
  if (auto checked = CheckPatchedProvider(*existing, patch, **patched); !checked.ok()) {
    co_return Malformed(checked.error().Message());
  }
  // Covers the merged provider, so endpoints the patch left alone are resolved again and a patch
  // of the status alone can fail here.
  KESTRO_CO_RETURN_IF_ERROR(co_await CheckProviderEndpoints(ctx, **patched, deps.egress));
  auto updated = co_await store->UpdateProvider(ctx, **patched, bindings);
  if (!updated.ok()) {
    // A patch may carry a new id, and that name can already be taken.
    if (updated.error().Is(storage::kErrKeyAlreadyExists)) co_return AlreadyExists();
    co_return std::move(updated).error();
  }
  KESTRO_CO_ASSIGN_OR_RETURN(auto answer, AuthProviderResponse(**updated));
  co_return api::Reply(std::move(answer));
}

Reply DeleteAuthProvider(api::RequestData& rd, Store store) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto name, rd.RequirePathParam("id"));
  const auto bindings = TenantBindings(rd.tenant_id);
  auto deleted = co_await store->DeleteProvider(rd.request->ctx, name, bindings);
  if (!deleted.ok()) {
    if (deleted.error().Is(storage::kErrKeyNotFound)) co_return ProviderNotFound();
    co_return std::move(deleted).error();
  }
  co_return api::Reply();
}

}  // namespace

void RegisterProviderRoutes(api::Server& server, std::shared_ptr<auth::ProviderStore> store,
                            std::shared_ptr<const httpclient::EgressPolicy> egress) {
  // The policy is moved, but `store` is copied because the lambda below still needs it. The object
  // is const, as all requests share it.
  auto deps =
      std::make_shared<const ProviderRouteDeps>(ProviderRouteDeps{store, std::move(egress)});
  const api::Access read{.permission = identity::kOperationRead};
  const api::Access update{.permission = identity::kOperationUpdate};
  // Serves the handlers that need no more than the store. The outer lambda may capture by
  // reference because it is used within this function; the inner one outlives it and so copies
  // `store` and `handler`.
  auto route = [&](std::string_view method, std::string_view path, std::string name,
                   api::Access access, Reply (*handler)(api::RequestData&, Store)) {
    api::Declare(server, {method, path, std::move(name), access},
                 [store, handler](api::RequestData& rd) { return handler(rd, store); });
  };
  route("GET", "/admin/auth_providers", "ListAuthProviders", read, &ListAuthProviders);
  // Here the body is decoded before the handler runs, unlike the patch, which asks for it itself.
  api::DeclareWithBody<AuthProviderCreateRequest>(
      server, {"POST", "/admin/auth_providers", "CreateAuthProvider", update},
      [deps](api::RequestData& rd, AuthProviderCreateRequest req) {
        return CreateAuthProvider(rd, *deps, std::move(req));
      });
  route("GET", "/admin/auth_providers/:id", "GetAuthProvider", read, &GetAuthProvider);
  // The patch finds the stored provider before it reads the body (a static one is refused
  // whatever the body says).
  api::Declare(server, {"PATCH", "/admin/auth_providers/:id", "PatchAuthProvider", update},
               [deps](api::RequestData& rd) { return PatchAuthProvider(rd, *deps); });
  route("DELETE", "/admin/auth_providers/:id", "DeleteAuthProvider", update, &DeleteAuthProvider);
}

}  // namespace kestro::authapi
