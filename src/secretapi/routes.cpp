/*
 * Serves the endpoints that list, store and delete secrets. RegisterRoutes ties each route to a
 * coroutine handler that shares one store. For an upsert the body is parsed first, then the
 * handler resolves the binding against the caller, checks the right to write that binding, and
 * stores the secret. List and upsert answers are built by StoredSecretResponse, which does not
 * copy the value. Binding errors become 400 answers, and other store errors are passed on
 * unchanged.
 */
#include "secretapi/routes.h"

#include <boost/json/value_from.hpp>
#include <utility>

#include "api/pagination.h"
#include "api/validation.h"
#include "core/co_result.h"
#include "core/json_fields.h"
#include "identity/permission.h"
#include "tool/identifiers.h"
#include "tool/iso8601_time.h"

namespace kestro::secretapi {

namespace {

namespace json = boost::json;
namespace jf = core::jsonfields;
namespace v = api::validation;
using Store = std::shared_ptr<secrets::Store>;

json::value OptionalText(const std::optional<std::string>& text) {
  return text ? json::value(*text) : json::value(nullptr);
}

// The binding errors as the API answers them: 400 "invalid_binding" with their own text.
core::Error BindingAnswer(const core::Error& err) {
  // Both kinds share one error name and differ in the message, which is the sentinel's fixed text.
  // The original error stays wrapped inside.
  if (err.Is(binding::kErrInvalidBindingID)) {
    return api::Error(400, "invalid_binding", std::string(binding::kErrInvalidBindingID.text))
        .Wrapping(err);
  }
  if (err.Is(binding::kErrInvalidBinding)) {
    return api::Error(400, "invalid_binding", std::string(binding::kErrInvalidBinding.text))
        .Wrapping(err);
  }
  return err;
}

// The store is taken by value so that the coroutine's frame keeps it alive across co_await,
// whatever becomes of the lambda that started it.
core::Task<core::Result<api::Reply>> ListSecrets(api::RequestData& rd, Store store) {
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto list, co_await store->ListSecretHintsForCaller(rd.request->ctx, *rd.caller_identity));
  // The first kListLimit secrets, whatever page the request asks for.
  auto page = api::NewOffsetPageFromSlice(list, kListLimit, 0);
  // The items change type from secrets to JSON, so the page is rebuilt field by field; a field
  // added to OffsetPage has to be copied here too.
  api::OffsetPage<json::value> answer;
  answer.limit = page.limit;
  answer.offset = page.offset;
  answer.page_count = page.page_count;
  answer.total_count = page.total_count;
  answer.items.reserve(page.items.size());
  for (const auto& s : page.items) answer.items.push_back(StoredSecretResponse(s));
  co_return api::Reply(json::value_from(answer));
}

core::Task<core::Result<api::Reply>> UpsertTenantSecret(api::RequestData& rd, Store store,
                                                        UpsertStoredSecretRequest req) {
  std::string key(rd.request->Param("secret_key"));
  // The key comes from the path, not the body, so Validate cannot check it. The limit counts
  // bytes, unlike the one for the value: 64 pass, 65 are refused.
  if (key.size() > kMaxKeyBytes) {
    co_return api::Error(400, "key_too_long", "key is too long").ToError();
  }
  const binding::CallerIdentity* caller = rd.caller_identity ? &*rd.caller_identity : nullptr;
  // The parser reads just the type from the body, so the tenant of a "tenant" binding comes from
  // the caller. This has to come before the permission check, which judges the resolved binding.
  auto target = binding::BindToCaller(req.binding, caller);
  if (!target.ok()) co_return BindingAnswer(target.error());
  // A static secret reaches every tenant's tools: only an installation administrator writes one.
  KESTRO_CO_RETURN_IF_ERROR(co_await rd.IsPermittedToWrite(*target));
  secrets::UpsertStoredSecret secret{std::move(key), std::move(req.value),
                                     std::move(req.description), std::move(target).value()};
  auto stored = co_await store->UpsertSecret(rd.request->ctx, std::move(secret));
  // The store can report binding errors as well, so its result goes through the same mapping.
  if (!stored.ok()) co_return BindingAnswer(stored.error());
  co_return api::Reply(StoredSecretResponse(*stored));
}

core::Task<core::Result<api::Reply>> DeleteTenantSecret(api::RequestData& rd, Store store) {
  // A malformed id is the caller's mistake: 400 with the parser's text.
  auto id = tool::ParsePrefixedID(tool::kSecretIDPrefix, rd.request->Param("secret_id"));
  if (!id.ok()) {
    co_return api::Error(400, "malformed_request", id.error().Message()).Wrapping(id.error());
  }
  // The caller tenant's secrets only: another tenant's id, or a static one, is not found here.
  std::vector<binding::Binding> bindings{binding::TenantBinding(rd.caller_identity->tenant_id)};
  // The binding list limits the search, so an ID outside it fails as not found and nothing is
  // deleted. The store takes the bare ID without its prefix.
  KESTRO_CO_RETURN_IF_ERROR(
      co_await store->DeleteSecret(rd.request->ctx, std::move(bindings), id->id));
  co_return api::Reply();
}

}  // namespace

// The first failed check decides the message: an empty type is reported as required, not as a
// wrong choice.
core::Status UpsertStoredSecretRequest::Validate() const {
  if (binding.type.empty()) return v::Required("binding.type");
  if (binding.type != "static" && binding.type != "tenant") {
    return v::Rule("binding.type", "oneof=static tenant");
  }
  if (value.empty()) return v::Required("value");
  // Characters count, not bytes: 1000 two-byte characters make 2000 bytes and still pass.
  if (v::CharacterCount(value) > kMaxValueCharacters) {
    return v::Max("value", static_cast<std::int64_t>(kMaxValueCharacters));
  }
  return core::Ok();
}

UpsertStoredSecretRequest tag_invoke(json::value_to_tag<UpsertStoredSecretRequest>,
                                     const json::value& jv) {
  const json::object& o = jf::AsObject(jv, "UpsertStoredSecretRequest");
  UpsertStoredSecretRequest r;
  // A missing binding stops the parsing, so it is answered as a parse error and Validate does not
  // run.
  const json::object* b = jf::Object(o, "binding");
  if (b == nullptr) throw jf::JSONFieldError("binding is required");
  r.binding.type = jf::String(*b, "type");
  r.value = jf::String(o, "value");
  // An absent description stays unset, while an empty text is kept as a present, empty one.
  if (const json::value* d = jf::Find(o, "description")) {
    if (!d->is_string()) jf::ThrowKind("description", "string", *d);
    r.description = std::string(d->get_string());
  }
  return r;
}

json::value StoredSecretResponse(const secrets::StoredSecret& s) {
  json::object out;
  // This prefixed form is what DeleteTenantSecret parses back from the path.
  out["id"] = tool::PrefixedID{std::string(tool::kSecretIDPrefix), s.id}.String();
  out["created_at"] = json::value_from(tool::ISO8601Time{s.created_at});
  out["updated_at"] = json::value_from(tool::ISO8601Time{s.updated_at});
  out["last_accessed_at"] =
      s.last_accessed_at ? json::value_from(tool::ISO8601Time{*s.last_accessed_at}) : nullptr;
  out["binding"] = json::value_from(binding::ToBindingResponse(s.binding));
  out["key"] = s.key;
  out["hint"] = OptionalText(s.hint);
  out["description"] = OptionalText(s.description);
  return out;
}

void RegisterRoutes(api::Server& server, std::shared_ptr<secrets::Store> store) {
  // Update permission is needed for both PUT and DELETE. It does not suffice for a static secret,
  // which the upsert handler checks further.
  const api::Access read{.permission = identity::kOperationRead};
  const api::Access update{.permission = identity::kOperationUpdate};
  // The paths leave out /v1, under which clients call them. Each lambda copies the shared pointer,
  // so the store lives as long as any route does.
  api::Declare(server, {"GET", "/admin/secrets", "ListSecrets", read},
               [store](api::RequestData& rd) { return ListSecrets(rd, store); });
  api::DeclareWithBody<UpsertStoredSecretRequest>(
      server, {"PUT", "/admin/secrets/:secret_key", "UpsertTenantSecret", update},
      [store](api::RequestData& rd, UpsertStoredSecretRequest req) {
        return UpsertTenantSecret(rd, store, std::move(req));
      });
  api::Declare(server, {"DELETE", "/admin/secrets/:secret_id", "DeleteTenantSecret", update},
               [store](api::RequestData& rd) { return DeleteTenantSecret(rd, store); });
}

}  // namespace kestro::secretapi
