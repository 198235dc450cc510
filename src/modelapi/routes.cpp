/*
 * Serves the admin endpoints that list, create, patch and delete a tenant's model configurations.
 * A create body is decoded into a request record, completed with provider defaults, checked and
 * stored; a patch reads its body itself and replaces just the API key. Each handler passes the
 * store a binding for the calling tenant, and answers that show a model go through one response
 * builder. Nothing is kept between requests except the shared store and the egress policy, which
 * the registered handlers hold. Without a store the routes still exist and answer 503.
 */
#include "modelapi/routes.h"

#include <stdexcept>

#include "api/body.h"
#include "api/pagination.h"
#include "api/secret_response.h"
#include "core/co_result.h"
#include "core/strings.h"
#include "identity/permission.h"
#include "storage/db.h"
#include "tool/json_text.h"

namespace kestro::modelapi {

namespace json = boost::json;
using Store = std::shared_ptr<models::ModelStore>;

namespace {

using api::body::Fail;
using api::body::ObjectOf;
using api::body::OptNumber;
using api::body::OptText;

// A member that decoding requires: a missing one reads as empty input, which fails.
const json::value& Required(const json::object& o, std::string_view key) {
  // A member that is present but null is returned as it is, so callers decide what null means. The
  // result points into the given object and must not outlive it. Dereferencing below is sound only
  // because Fail does not return.
  const json::value* v = o.if_contains(key);
  if (v == nullptr) Fail("unexpected end of JSON input");
  return *v;
}

// Missing and null both mean unset. Anything but an integer fails, including 5.0 and "5". Numbers
// above the signed range are parsed as unsigned: 9223372036854775808 is one more than INT64_MAX
// and fails instead of wrapping to a negative value.
std::optional<std::int64_t> OptInt(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_uint64());
  }
  Fail("\"" + std::string(key) + "\" must be an integer");
}

// An empty list gives an empty vector, which differs from unset. One item that is not a string
// rejects the whole list.
std::optional<std::vector<std::string>> OptTexts(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_array()) Fail("\"" + std::string(key) + "\" must be a list of texts");
  std::vector<std::string> out;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) Fail("\"" + std::string(key) + "\" must be a list of texts");
    out.emplace_back(item.as_string());
  }
  return out;
}

// Fields stay unset when the body leaves them out, so an explicit temperature of 0 can be told
// from none. The stop list is called stop_words in JSON here, but stop_sequences for Anthropic.
// Unknown members are ignored.
models::OpenAIParams OpenAIParamsFrom(const json::object& o) {
  models::OpenAIParams p;
  p.temperature = OptNumber(o, "temperature");
  p.top_p = OptNumber(o, "top_p");
  p.max_tokens = OptInt(o, "max_tokens");
  p.n = OptInt(o, "n");
  p.stop = OptTexts(o, "stop_words");
  p.frequency_penalty = OptNumber(o, "frequency_penalty");
  p.presence_penalty = OptNumber(o, "presence_penalty");
  p.seed = OptInt(o, "seed");
  return p;
}

// Apart from the metadata, a missing member becomes zero or empty, so afterwards it cannot be told
// from one sent with that value.
models::AnthropicParams AnthropicParamsFrom(const json::object& o) {
  models::AnthropicParams p;
  p.system = OptText(o, "system").value_or("");
  p.temperature = OptNumber(o, "temperature").value_or(0);
  p.top_p = OptNumber(o, "top_p").value_or(0);
  p.top_k = OptInt(o, "top_k").value_or(0);
  p.max_tokens = OptInt(o, "max_tokens").value_or(0);
  p.stop = OptTexts(o, "stop_sequences").value_or(std::vector<std::string>{});
  p.metadata = OptText(o, "metadata");
  return p;
}

json::array Texts(const std::vector<std::string>& list) {
  json::array out;
  for (const auto& s : list) out.emplace_back(s);
  return out;
}

// Each test asks whether the value is set, not whether it is nonzero: a temperature of 0 is
// written, an unset one is left out. Member names must match those that OpenAIParamsFrom reads.
json::object OpenAIParamsJSON(const models::OpenAIParams& p) {
  json::object o;
  if (p.temperature) o["temperature"] = *p.temperature;
  if (p.top_p) o["top_p"] = *p.top_p;
  if (p.max_tokens) o["max_tokens"] = *p.max_tokens;
  if (p.n) o["n"] = *p.n;
  if (p.stop) o["stop_words"] = Texts(*p.stop);
  if (p.frequency_penalty) o["frequency_penalty"] = *p.frequency_penalty;
  if (p.presence_penalty) o["presence_penalty"] = *p.presence_penalty;
  if (p.seed) o["seed"] = *p.seed;
  return o;
}

// Six members are written even when zero or empty, as their fields have no unset state; metadata
// alone can be absent.
json::object AnthropicParamsJSON(const models::AnthropicParams& p) {
  json::object o{{"system", p.system},         {"temperature", p.temperature},
                 {"top_p", p.top_p},           {"top_k", p.top_k},
                 {"max_tokens", p.max_tokens}, {"stop_sequences", Texts(p.stop)}};
  if (p.metadata) o["metadata"] = *p.metadata;
  return o;
}

// The shared answer of the four handlers when the server runs without a store. They return it
// before their first use of the store pointer.
core::Error NoStore() {
  return api::Error(503, "model_store_unavailable",
                    "model configurations need a configured storage")
      .ToError();
}

// The store takes a list of bindings; the handlers give it this single entry. A lookup can still
// return a configuration bound elsewhere, which PatchModel has to tell apart.
std::vector<binding::Binding> TenantBindings(const std::string& tenant) {
  return {binding::TenantBinding(tenant)};
}

// Paging is parsed before the store is checked, so bad paging parameters are reported even when
// there is no store. The store returns the full list and the page is cut from it in memory, so the
// cost grows with the number of configurations, not with the page size.
core::Task<core::Result<api::Reply>> ListModels(api::RequestData& rd, Store store) {
  const std::string& tenant = rd.tenant_id;
  KESTRO_CO_ASSIGN_OR_RETURN(auto paging, rd.PaginationParamsOrDefault());
  if (!store) co_return NoStore();
  const auto bindings = TenantBindings(tenant);
  KESTRO_CO_ASSIGN_OR_RETURN(auto configs, co_await store->FetchConfigs(rd.request->ctx, bindings));
  std::vector<json::value> items;
  items.reserve(configs.size());
  for (const auto& c : configs) items.push_back(ModelResponse(c, tenant));
  co_return json::value_from(api::NewOffsetPageFromSlice(items, paging.first, paging.second));
}

// The checks run before the write, so a refused request stores nothing. A null egress policy skips
// the address check. The policy is a plain pointer used across a suspension, so the caller must
// keep it alive until the task ends.
core::Task<core::Result<api::Reply>> CreateModel(api::RequestData& rd, Store store,
                                                 const httpclient::EgressPolicy* egress,
                                                 CreateModelRequest req) {
  const std::string& tenant = rd.tenant_id;
  if (!store) co_return NoStore();
  // Blank URLs and version take the provider's defaults; nothing else is filled in.
  auto or_default = [](const std::string& v, std::string_view fallback) {
    // Trimming only decides whether the value is blank: "  " gives the fallback, while " v " is
    // kept with its spaces.
    return core::Trim(v).empty() ? std::string(fallback) : v;
  };
  models::ProviderSettings settings;
  // Decoding has already refused other types, so the else branch can take Anthropic for granted.
  if (req.type == models::kTypeOpenAI) {
    models::OpenAISettings s;
    s.base_url = or_default(req.base_url, models::kDefaultOpenAIBaseURL);
    s.chat_endpoint = or_default(req.chat_endpoint, models::kDefaultOpenAIChatEndpoint);
    s.default_params = req.openai_params;
    settings = std::move(s);
  } else {
    models::AnthropicSettings s;
    s.base_url = or_default(req.base_url, models::kDefaultAnthropicBaseURL);
    s.chat_endpoint = or_default(req.chat_endpoint, models::kDefaultAnthropicChatEndpoint);
    s.api_version = or_default(req.api_version, models::kDefaultAnthropicAPIVersion);
    s.default_params = req.anthropic_params;
    settings = std::move(s);
  }
  // Validate asks only that a key is present; a blank one such as "  " is refused here. An
  // accepted key is stored untrimmed.
  if (!req.api_key || core::Trim(*req.api_key).empty()) {
    co_return api::Error(400, "malformed_request", "API key is required").ToError();
  }
  std::visit([&](auto& s) { s.api_key = *req.api_key; }, settings);
  if (egress != nullptr) {
    // The address the engine would send the tenant's requests (and key) to.
    const std::string url = std::visit(
        [](const auto& s) { return models::ChatURL(s.base_url, s.chat_endpoint); }, settings);
    // The check needs the joined URL with defaults filled in, so it comes after the settings are
    // built, and before the store call so that a refused address is never saved.
    if (auto st = co_await httpclient::CheckURL(rd.request->ctx, *egress, url); !st.ok()) {
      co_return api::Error(400, "malformed_request", "base_url: " + st.error().Message())
          .Wrapping(st.error());
    }
  }
  const auto bindings = TenantBindings(tenant);
  core::Status created = co_await store->CreateConfig(rd.request->ctx, req.id, settings, bindings);
  if (!created.ok()) {
    // A taken ID is the caller's mistake and becomes a 400; other store errors pass through
    // unchanged.
    if (created.error().Is(storage::kErrKeyAlreadyExists)) {
      co_return api::Error(400, "malformed_request", "a model with this ID already exists")
          .ToError();
    }
    co_return std::move(created).error();
  }
  // The answer is built from the values just written, without reading them back. The settings are
  // moved out here, so nothing may use them afterwards.
  co_return ModelResponse({req.id, std::move(settings), binding::TenantBinding(tenant)}, tenant);
}

// Changes the API key and carries the other settings over from the current configuration. A tenant
// that already has its own configuration gets it updated; otherwise the configuration it sees is
// copied into a new one of its own.
core::Task<core::Result<api::Reply>> PatchModel(api::RequestData& rd, Store store) {
  const std::string& tenant = rd.tenant_id;
  KESTRO_CO_ASSIGN_OR_RETURN(auto id_r, rd.RequirePathParam("id"));
  std::string id = std::move(id_r);
  KESTRO_CO_ASSIGN_OR_RETURN(auto body, tool::ParseJSON(rd.request->body));
  if (!body.is_object()) co_return core::Error("cannot decode the model update: not an object");
  const json::value* config = body.as_object().if_contains("config");
  if (config == nullptr || config->is_null()) {
    co_return api::Error(400, "malformed_request", "model config is required").ToError();
  }
  std::optional<std::string> key;
  if (!config->is_object()) co_return core::Error("\"config\" must be a JSON object");
  // A key counts only in the form {"api_key": {"value": "..."}}. Other shapes, such as a bare
  // string, raise no error here and are treated as no new key.
  if (const auto* k = config->as_object().if_contains("api_key"); k && k->is_object()) {
    const json::value* v = k->as_object().if_contains("value");
    if (v != nullptr && v->is_string()) key = std::string(v->as_string());
  }
  if (!store) co_return NoStore();
  const auto bindings = TenantBindings(tenant);
  const core::Context& ctx = rd.request->ctx;
  // The metadata gives the model ID and type used from here on; the ID from the path serves only
  // for this lookup. Not found becomes a 404, other errors pass through.
  auto meta = co_await store->FetchMetadataByModelID(ctx, id, bindings);
  if (!meta.ok()) {
    if (meta.error().Is(storage::kErrKeyNotFound)) {
      co_return api::Error(404, "resource_not_found", "model not found").ToError();
    }
    co_return std::move(meta).error();
  }
  KESTRO_CO_ASSIGN_OR_RETURN(auto current,
                             co_await store->FetchConfigByModelID(ctx, meta->model_id, bindings));
  if (meta->model_type != models::kTypeOpenAI && meta->model_type != models::kTypeAnthropic) {
    co_return core::Error("cannot patch model: '" + meta->model_id + "' type: '" +
                          meta->model_type + "'");
  }
  // This copy still holds the stored key, which may be the operator's, until a new one overwrites
  // it. The ownership check below must therefore stay ahead of the write.
  models::ProviderSettings settings = current.settings;
  // A blank key counts as none. On the tenant's own configuration, a patch with "  " keeps the
  // stored key and writes the same settings again.
  const bool has_key = key && !core::Trim(*key).empty();
  if (has_key) std::visit([&](auto& s) { s.api_key = *key; }, settings);
  // Both parts must match: the binding has to be of the tenant kind and name this very tenant.
  const bool owned =
      current.binding.Type() == binding::BindingType::kTenant && current.binding.String() == tenant;
  // A patch of the operator's model stores the tenant's own copy: it must carry the tenant's
  // own key, never a copy of the operator's.
  if (!owned && !has_key) {
    co_return api::Error(400, "malformed_request",
                         "config.api_key.value is required: this model is configured by the "
                         "operator, and a tenant's own configuration of it needs its own API key")
        .ToError();
  }
  // Only the chosen branch runs. The tenant's own configuration is updated in place; for another
  // one, a new configuration with the same model ID is created under the tenant's binding, leaving
  // the original as it was.
  KESTRO_CO_RETURN_IF_ERROR(
      owned ? co_await store->UpdateConfig(ctx, meta->model_id, settings, bindings)
            : co_await store->CreateConfig(ctx, meta->model_id, settings, bindings));
  // Either branch leaves a configuration bound to the tenant, so the answer names that binding
  // even when the settings came from the operator's.
  co_return ModelResponse({meta->model_id, std::move(settings), binding::TenantBinding(tenant)},
                          tenant);
}

core::Task<core::Result<api::Reply>> DeleteModel(api::RequestData& rd, Store store) {
  const std::string& tenant = rd.tenant_id;
  KESTRO_CO_ASSIGN_OR_RETURN(auto id_r, rd.RequirePathParam("id"));
  std::string id = std::move(id_r);
  if (!store) co_return NoStore();
  const auto bindings = TenantBindings(tenant);
  // The ID from the path goes to the store without a prior lookup, together with the tenant's
  // binding alone. Store errors are returned unchanged, with no mapping to a 404 as in PatchModel.
  // Success gives an empty reply.
  KESTRO_CO_RETURN_IF_ERROR(co_await store->DeleteConfig(rd.request->ctx, id, bindings));
  co_return api::Reply();
}

}  // namespace

// Catches what decoding lets through: a null ID decodes to empty text and fails here, as does one
// made of spaces. The key only has to be present.
core::Status CreateModelRequest::Validate() const {
  if (core::Trim(id).empty()) return core::Error("id is required");
  if (!api_key) return core::Error("config.api_key.value is required");
  return core::Ok();
}

// Turns the body into a request, failing at the first problem. The three required members are
// looked up before their types are checked, so a missing config is reported ahead of an ID of the
// wrong type.
CreateModelRequest tag_invoke(json::value_to_tag<CreateModelRequest>, const json::value& jv) {
  const json::object& o = ObjectOf(jv, "the body");
  CreateModelRequest r;
  const json::value& id = Required(o, "id");
  const json::value& type = Required(o, "model_provider_type");
  const json::value& config = Required(o, "config");
  if (!id.is_string() && !id.is_null()) Fail("\"id\" must be a string");
  if (id.is_string()) r.id = std::string(id.as_string());
  if (!type.is_string()) Fail("\"model_provider_type\" must be a string");
  // The type is compared in lower case, so its spelling in the body may mix cases; the error below
  // quotes it as sent.
  r.type = core::Lower(type.as_string());
  if (r.type != models::kTypeOpenAI && r.type != models::kTypeAnthropic) {
    Fail("unknown model type: '" + std::string(type.as_string()) + "'");
  }
  const json::object& c = ObjectOf(config, "\"config\"");
  // A missing or null api_key leaves the key unset, which Validate then reports.
  if (const json::value* key = c.if_contains("api_key"); key != nullptr && !key->is_null()) {
    r.api_key = OptText(ObjectOf(*key, "\"api_key\""), "value");
  }
  // Absent addresses become empty text, which CreateModel later replaces with the provider's
  // defaults.
  r.base_url = OptText(c, "base_url").value_or("");
  r.chat_endpoint = OptText(c, "chat_endpoint").value_or("");
  const json::value* params = c.if_contains("default_params");
  const bool has_params = params != nullptr && !params->is_null();
  // The type decides how default_params is read, and only that provider's field is set. An
  // api_version sent for an OpenAI model is ignored.
  if (r.type == models::kTypeOpenAI) {
    if (has_params) r.openai_params = OpenAIParamsFrom(ObjectOf(*params, "\"default_params\""));
  } else {
    r.api_version = OptText(c, "api_version").value_or("");
    if (has_params) {
      r.anthropic_params = AnthropicParamsFrom(ObjectOf(*params, "\"default_params\""));
    }
  }
  return r;
}

// Builds the JSON shown for one configuration, both for stored ones and for those just written.
// The key goes through SecretResponse, together with the caller's binding and the configuration's
// own, and is not put into the answer directly.
json::value ModelResponse(const models::ConfigBinding& config, const std::string& caller_tenant) {
  const binding::Binding preferred = binding::TenantBinding(caller_tenant);
  json::object cfg;
  if (const auto* o = std::get_if<models::OpenAISettings>(&config.settings)) {
    cfg["api_key"] = api::SecretResponse(o->api_key, preferred, config.binding, {.editable = true});
    cfg["base_url"] = o->base_url;
    cfg["chat_endpoint"] = o->chat_endpoint;
    if (o->default_params) cfg["default_params"] = OpenAIParamsJSON(*o->default_params);
  } else {
    const auto& a = std::get<models::AnthropicSettings>(config.settings);
    cfg["api_key"] = api::SecretResponse(a.api_key, preferred, config.binding, {.editable = true});
    cfg["base_url"] = a.base_url;
    cfg["api_version"] = a.api_version;
    cfg["chat_endpoint"] = a.chat_endpoint;
    if (a.default_params) cfg["default_params"] = AnthropicParamsJSON(*a.default_params);
  }
  // The enabled member is constant; no setting feeds it. The binding member gives the kind of
  // binding, not the tenant it names.
  return json::object{{"id", config.model_id},
                      {"type", models::ProviderType(config.settings)},
                      {"enabled", true},
                      {"binding", binding::BindingTypeName(config.binding.Type())},
                      {"config", std::move(cfg)}};
}

// Reading needs the read permission; creating, patching and deleting need update. A null store or
// policy is accepted here, as the handlers test for both.
void RegisterRoutes(api::Server& server, Store store,
                    std::shared_ptr<const httpclient::EgressPolicy> egress) {
  const api::Access read{.permission = identity::kOperationRead};
  const api::Access update{.permission = identity::kOperationUpdate};
  auto route = [&](std::string_view method, std::string_view path, std::string name,
                   api::Access access,
                   core::Task<core::Result<api::Reply>> (*handler)(api::RequestData&, Store)) {
    // The handler keeps its own copy of the store pointer, so the store lives at least as long as
    // the route.
    api::Declare(server, {method, path, std::move(name), access},
                 [store, handler](api::RequestData& rd) { return handler(rd, store); });
  };
  route("GET", "/admin/models", "ListModelsHandler", read, &ListModels);
  api::DeclareWithBody<CreateModelRequest>(
      server, {"POST", "/admin/models", "CreateModelHandler", update},
      [store, egress](api::RequestData& rd, CreateModelRequest req) {
        // The captured shared pointer keeps the policy alive behind the plain pointer that
        // CreateModel receives, so the capture must stay.
        return CreateModel(rd, store, egress.get(), std::move(req));
      });
  // The patch reads its body itself: members it leaves out keep their stored values.
  route("PATCH", "/admin/models/:id", "PatchModelHandler", update, &PatchModel);
  route("DELETE", "/admin/models/:id", "DeleteModelHandler", update, &DeleteModel);
}

}  // namespace kestro::modelapi
