/*
 * Turns JSON bodies for auth providers into request records, checks them, builds or patches
 * OAuth2Provider objects from them, and renders providers back to JSON. Absent members stay empty
 * optionals, so a creation can fill in defaults and a patch can tell untouched from changed.
 * Validate checks the request; rules about a client without a secret need the finished
 * configuration, so a creation builds it inside Validate, and a patch has CheckPatchedProvider run
 * after PatchProvider. Methods and content types are brought to one letter case while building,
 * and later exact comparisons count on that.
 */
#include "authapi/providers.h"

#include <boost/json/value_from.hpp>
#include <stdexcept>
#include <utility>
#include <vector>

#include "api/body.h"
#include "api/secret_response.h"
#include "api/validation.h"
#include "auth/well_known.h"
#include "core/strings.h"
#include "tool/iso8601_time.h"

namespace kestro::authapi {

namespace {

namespace json = boost::json;
namespace v = api::validation;
using api::body::Fail;
using api::body::ObjectOf;
using api::body::OptBool;
using api::body::OptText;
using auth::OAuth2Config;
using auth::OAuth2RequestMetadata;

// Limits the id, which becomes the provider's name.
constexpr std::size_t kMaxNameChars = 100;
constexpr std::size_t kMaxDescriptionChars = 1000;
constexpr std::size_t kMaxClientChars = 1000;
constexpr std::size_t kMaxEndpointChars = 1000;
// This and the next limit count map entries, not characters: 50 params pass CheckMap and 51 are
// refused.
constexpr std::size_t kMaxParams = 50;
constexpr std::size_t kMaxResponseMap = 200;
// Applies to a key and to its value separately, so one entry may hold up to 200 characters in all.
constexpr std::size_t kMaxMapEntryChars = 100;

// ---- decoding

using core::Upper;

// An absent or null member gives nullopt, while {} gives an empty map. The difference matters in a
// patch: nullopt keeps the stored map, and an empty map replaces it and so clears it.
std::optional<std::map<std::string, std::string>> OptTextMap(const json::object& o,
                                                             std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_object()) Fail("\"" + std::string(key) + "\" must be an object of texts");
  std::map<std::string, std::string> out;
  for (const auto& [k, item] : v->as_object()) {
    // Numbers, booleans and null inside the map are refused rather than converted to text.
    if (!item.is_string()) Fail("\"" + std::string(key) + "\" must be an object of texts");
    out[std::string(k)] = std::string(item.as_string());
  }
  return out;
}

// Reads one request block without judging its values; CheckBlock and CheckTriggers do that later.
// With `triggered` false, a "triggers" member is not read at all.
std::optional<RequestBlockInput> OptBlock(const json::object& o, std::string_view key,
                                          bool triggered) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  const json::object& b = ObjectOf(*v, "\"" + std::string(key) + "\"");
  RequestBlockInput r;
  r.endpoint = OptText(b, "endpoint");
  r.method = OptText(b, "method");
  r.auth_method = OptText(b, "auth_method");
  r.params = OptTextMap(b, "params");
  r.request_content_type = OptText(b, "request_content_type");
  r.response_content_type = OptText(b, "response_content_type");
  r.response_map = OptTextMap(b, "response_map");
  if (triggered) {
    if (const json::value* t = b.if_contains("triggers"); t != nullptr && !t->is_null()) {
      const json::object& to = ObjectOf(*t, "\"triggers\"");
      // Records that the object was present, even as {}. CheckTriggers can then tell missing
      // triggers from triggers that are all off.
      r.has_triggers = true;
      r.on_token_grant = OptBool(to, "on_token_grant");
      r.on_token_refresh = OptBool(to, "on_token_refresh");
    }
  }
  return r;
}

// The caller decides whether introspection is read. The patch passes false, so token_introspection
// stays unset there and PatchProvider has none to apply.
std::optional<OAuth2Input> OptOAuth2(const json::object& o, bool with_introspection) {
  const json::value* v = o.if_contains("oauth2");
  if (v == nullptr || v->is_null()) return std::nullopt;
  const json::object& c = ObjectOf(*v, "\"oauth2\"");
  OAuth2Input r;
  r.client_id = OptText(c, "client_id");
  r.client_secret = OptText(c, "client_secret");
  r.scope_delimiter = OptText(c, "scope_delimiter");
  if (const json::value* p = c.if_contains("pkce"); p != nullptr && !p->is_null()) {
    const json::object& po = ObjectOf(*p, "\"pkce\"");
    // Both members stay optional: an absent "enabled" is read as false later, by CheckOAuth2 and
    // by the builders.
    r.pkce = PKCEInput{OptBool(po, "enabled"), OptText(po, "code_challenge_method")};
  }
  r.authorize_request = OptBlock(c, "authorize_request", false);
  r.token_request = OptBlock(c, "token_request", false);
  r.refresh_request = OptBlock(c, "refresh_request", false);
  r.user_info_request = OptBlock(c, "user_info_request", true);
  if (with_introspection) r.token_introspection = OptBlock(c, "token_introspection", true);
  return r;
}

// ---- member rules

bool OneOfFold(const std::optional<std::string>& text, std::initializer_list<std::string_view> in) {
  // An absent member passes, as its default or its stored value will be used. Whether it is
  // required is checked elsewhere.
  if (!text) return true;
  for (std::string_view s : in) {
    if (core::EqualFold(*text, s)) return true;
  }
  return false;
}

// The limit is inclusive, and an absent text passes.
core::Status MaxChars(std::string_view field, const std::optional<std::string>& text,
                      std::size_t max) {
  if (text && v::CharacterCount(*text) > max) {
    return v::Max(field, static_cast<std::int64_t>(max));
  }
  return core::Ok();
}

core::Status CheckMap(const std::string& field,
                      const std::optional<std::map<std::string, std::string>>& m,
                      std::size_t max_entries) {
  if (!m) return core::Ok();
  if (m->size() > max_entries) return v::Max(field, static_cast<std::int64_t>(max_entries));
  for (const auto& [key, value] : *m) {
    if (v::CharacterCount(key) > kMaxMapEntryChars ||
        v::CharacterCount(value) > kMaxMapEntryChars) {
      // The key is part of the reported field, as in "oauth2.token_request.params[audience]", so
      // the client can find the entry.
      return v::Max(field + "[" + key + "]", static_cast<std::int64_t>(kMaxMapEntryChars));
    }
  }
  return core::Ok();
}

bool IsHTTPURL(std::string_view text) {
  if (!v::IsAbsoluteURI(text)) return false;
  const std::string lower = core::Lower(text);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

// One block's member rules; a creation (and a patch that creates a block) needs its endpoint.
core::Status CheckBlock(const std::string& field, const RequestBlockInput& b, bool for_create) {
  // A patch is let through without an endpoint, because this function cannot see whether the block
  // already exists. PatchBlock asks for one when it has to create the block.
  if (for_create && (!b.endpoint || b.endpoint->empty())) {
    return v::Required(field + ".endpoint", b.endpoint.value_or(""));
  }
  // A patch's empty endpoint removes the block.
  if (b.endpoint && !b.endpoint->empty()) {
    if (v::CharacterCount(*b.endpoint) > kMaxEndpointChars) {
      return v::Max(field + ".endpoint", static_cast<std::int64_t>(kMaxEndpointChars));
    }
    if (!IsHTTPURL(*b.endpoint)) return v::Rule(field + ".endpoint", "http_url");
  }
  if (!OneOfFold(b.method, {"GET", "POST"})) return v::Rule(field + ".method", "oneof=GET POST");
  // The empty text is a valid choice here and means no authentication; it also lets a client
  // replace the default method of a block.
  if (!OneOfFold(b.auth_method,
                 {auth::kAuthMethodClientSecretBasic, auth::kAuthMethodBearerAccessToken, ""})) {
    return v::Rule(field + ".auth_method", "oneof=client_secret_basic bearer_access_token ''");
  }
  for (const auto* ct : {&b.request_content_type, &b.response_content_type}) {
    if (!OneOfFold(*ct, {auth::kContentTypeForm, auth::kContentTypeJSON})) {
      // The loop runs over the addresses of the two members, so comparing addresses tells which
      // field to name in the error.
      const char* which =
          ct == &b.request_content_type ? ".request_content_type" : ".response_content_type";
      return v::Rule(field + which, "oneof=application/x-www-form-urlencoded application/json");
    }
  }
  KESTRO_RETURN_IF_ERROR(CheckMap(field + ".params", b.params, kMaxParams));
  KESTRO_RETURN_IF_ERROR(CheckMap(field + ".response_map", b.response_map, kMaxResponseMap));
  return core::Ok();
}

// The triggers of a user-info or introspection block: required when creating, and at least
// one of them on.
core::Status CheckTriggers(const std::string& field, const RequestBlockInput& b, bool for_create) {
  if (!b.has_triggers) {
    if (for_create) return v::Required(field + ".triggers");
    return core::Ok();
  }
  // Present triggers with neither flag true would leave a new block that is never called for. A
  // patch skips this test, since an absent flag keeps its stored value.
  if (for_create && !b.on_token_grant.value_or(false) && !b.on_token_refresh.value_or(false)) {
    return v::Rule(field + ".triggers", "required_without_all=OnTokenGrant OnTokenRefresh");
  }
  return core::Ok();
}

// Checks the oauth2 part and stops at the first failure, so a client sees one error at a time.
// Members absent from a patch pass.
core::Status CheckOAuth2(const OAuth2Input& o, bool for_create) {
  if (for_create && (!o.client_id || o.client_id->empty())) {
    return v::Required("oauth2.client_id", o.client_id.value_or(""));
  }
  KESTRO_RETURN_IF_ERROR(MaxChars("oauth2.client_id", o.client_id, kMaxClientChars));
  KESTRO_RETURN_IF_ERROR(MaxChars("oauth2.client_secret", o.client_secret, kMaxClientChars));
  if (o.scope_delimiter && *o.scope_delimiter != "," && *o.scope_delimiter != " ") {
    return v::Rule("oauth2.scope_delimiter", "oneof=',' ' '");
  }
  if (o.pkce) {
    const auto& method = o.pkce->code_challenge_method;
    // Compared exactly, unlike the other choices: "s256" is refused.
    if (method && !method->empty() && *method != auth::kCodeChallengeMethodS256) {
      return v::Rule("oauth2.pkce.code_challenge_method", "oneof=S256 ''");
    }
    // {"enabled": true} alone is refused, while {"enabled": false} needs no method.
    if (o.pkce->enabled.value_or(false) && (!method || method->empty())) {
      return v::Rule("oauth2.pkce.code_challenge_method", "required_if=Enabled true");
    }
  }
  // Holds references into `o`, which outlives the loop, so the blocks are not copied. The order of
  // the table decides which block's error is reported first.
  struct Named {
    const char* field;
    const std::optional<RequestBlockInput>& block;
    bool triggered;
  };
  const Named blocks[] = {{"oauth2.authorize_request", o.authorize_request, false},
                          {"oauth2.token_request", o.token_request, false},
                          {"oauth2.refresh_request", o.refresh_request, false},
                          {"oauth2.user_info_request", o.user_info_request, true},
                          {"oauth2.token_introspection", o.token_introspection, true}};
  for (const Named& n : blocks) {
    if (!n.block) continue;
    KESTRO_RETURN_IF_ERROR(CheckBlock(n.field, *n.block, for_create));
    if (n.triggered) KESTRO_RETURN_IF_ERROR(CheckTriggers(n.field, *n.block, for_create));
  }
  return core::Ok();
}

// The rules that a creation and a patch share. Both call it before they look closely at oauth2.
core::Status CheckCommon(const std::optional<std::string>& description,
                         const std::optional<std::string>& status,
                         const std::optional<std::string>& type,
                         const std::optional<std::string>& provider_id) {
  KESTRO_RETURN_IF_ERROR(MaxChars("description", description, kMaxDescriptionChars));
  if (!OneOfFold(status, {auth::kStatusActive, auth::kStatusInactive})) {
    return v::Rule("status", "oneof=active inactive");
  }
  if (!OneOfFold(type, {auth::kTypeOAuth2})) return v::Rule("type", "oneof=oauth2");
  if (provider_id && !provider_id->empty()) {
    const auth::Provider* known = auth::FindWellKnownProvider(core::Lower(*provider_id));
    // The named entry must also be of the requested type; a request without a type is compared as
    // oauth2. The id is looked up in lower case, the form in which the builders store it.
    if (known == nullptr || known->Type() != core::Lower(type.value_or("oauth2"))) {
      return v::Rule("provider_id", "well_known_provider_id");
    }
  }
  return core::Ok();
}

// ---- building blocks

enum class Block { kAuthorize, kToken, kUserInfo, kIntrospection };

// The creation defaults of a block kind (method, auth method, content types, expiration).
OAuth2RequestMetadata Defaults(Block kind) {
  OAuth2RequestMetadata m;
  // This flag is what marks a block as present. Blocks that were not configured are told apart by
  // it in the checks, in the egress test and in the answer.
  m.enabled = true;
  m.expiration_format = std::string(auth::kExpirationRelativeSeconds);
  switch (kind) {
    case Block::kAuthorize:
      // The auth method and the content types are left unset for this kind.
      m.method = "GET";
      break;
    case Block::kToken:
      m.method = "POST";
      m.auth_method = std::string(auth::kAuthMethodClientSecretBasic);
      m.request_content_type = std::string(auth::kContentTypeForm);
      m.response_content_type = std::string(auth::kContentTypeJSON);
      break;
    case Block::kUserInfo:
      m.method = "GET";
      m.auth_method = std::string(auth::kAuthMethodBearerAccessToken);
      m.request_content_type = std::string(auth::kContentTypeForm);
      m.response_content_type = std::string(auth::kContentTypeJSON);
      break;
    case Block::kIntrospection:
      m.method = "POST";
      m.auth_method = std::string(auth::kAuthMethodBearerAccessToken);
      m.request_content_type = std::string(auth::kContentTypeForm);
      m.response_content_type = std::string(auth::kContentTypeJSON);
      // Replaces the relative format set above: a token answer states a lifetime such as 3600
      // seconds, whereas an introspection answer states a point in time such as 1700000000.
      m.expiration_format = std::string(auth::kExpirationAbsoluteUnixTimestamp);
      break;
  }
  return m;
}

// Replaces the members the input gives (method upper case, auth method lower case; maps whole).
void Overlay(OAuth2RequestMetadata& m, const RequestBlockInput& in) {
  if (in.endpoint) m.endpoint = *in.endpoint;
  if (in.method) m.method = Upper(*in.method);
  // UsesBasic compares exactly, so a "Client_Secret_Basic" that passed CheckBlock has to be
  // brought to lower case here.
  if (in.auth_method) m.auth_method = core::Lower(*in.auth_method);
  // The given map takes the place of the old one: patching {"a":"1","b":"2"} with {"a":"3"} leaves
  // just a=3.
  if (in.params) m.parameters = *in.params;
  if (in.request_content_type) m.request_content_type = core::Lower(*in.request_content_type);
  if (in.response_content_type) m.response_content_type = core::Lower(*in.response_content_type);
  if (in.response_map) m.response_map = *in.response_map;
}

// Flags that were not given keep their value, so a patch can switch one trigger without repeating
// the other.
void OverlayTriggers(auth::TriggeredRequestMetadata& t, const RequestBlockInput& in) {
  if (in.on_token_grant) t.on_token_grant = *in.on_token_grant;
  if (in.on_token_refresh) t.on_token_refresh = *in.on_token_refresh;
}

// The defaults must come first, as Overlay writes over them: a user-info block that gives method
// "post" ends with POST and keeps the bearer auth method.
OAuth2RequestMetadata NewBlock(const RequestBlockInput& in, Block kind) {
  OAuth2RequestMetadata m = Defaults(kind);
  Overlay(m, in);
  return m;
}

// A token or refresh block. A public client (PKCE, no secret) has no secret to send, so its
// blocks authenticate with none unless they name a method.
OAuth2RequestMetadata NewTokenBlock(const RequestBlockInput& in, bool public_client) {
  OAuth2RequestMetadata m = Defaults(Block::kToken);
  // Cleared between the defaults and the overlay, so an explicit auth_method still wins. If that
  // names client_secret_basic without a secret, the public-client check refuses it.
  if (public_client) m.auth_method.clear();
  Overlay(m, in);
  return m;
}

// Patches one block (see PatchProvider). `field` names it in a validation error.
core::Status PatchBlock(OAuth2RequestMetadata& m, const RequestBlockInput& in, Block kind,
                        const std::string& field) {
  // For a block that exists, an empty endpoint removes it and anything else is laid over the
  // stored values. For one that does not exist, the patch works like a creation: an endpoint is
  // required and the defaults of `kind` fill the gaps.
  if (m.enabled) {
    if (in.endpoint && in.endpoint->empty()) {
      // The whole block is reset, so other members sent along with the empty endpoint have no
      // effect on it.
      m = OAuth2RequestMetadata{};
      return core::Ok();
    }
    Overlay(m, in);
  } else {
    if (!in.endpoint || in.endpoint->empty()) {
      return v::Required(field + ".endpoint", in.endpoint.value_or(""));
    }
    m = NewBlock(in, kind);
  }
  // The flow reads an empty expiration format as relative seconds.
  m.expiration_format.clear();
  return core::Ok();
}

// ---- the public-client rules

bool HasSecretParam(const OAuth2RequestMetadata& m) {
  if (!m.parameters) return false;
  for (const auto& [key, value] : *m.parameters) {
    // The placeholder counts anywhere in the value, as in "key-{{client_secret}}"; the keys are
    // not searched.
    if (value.find("{{client_secret}}") != std::string::npos) return true;
  }
  return false;
}

bool UsesBasic(const OAuth2RequestMetadata& m) {
  // The enabled test keeps leftovers in an unused block from demanding a secret.
  return m.enabled && m.auth_method == auth::kAuthMethodClientSecretBasic;
}

// The failing setting goes into the rule text, while the field reported is client_secret, because
// supplying one would satisfy the rule.
core::Error SecretRequiredIf(std::string_view param) {
  return v::Rule("oauth2.client_secret", "required_if=" + std::string(param));
}

// The creation form: PKCE first, then every block's auth method, then every block's parameters.
core::Status CheckPublicClientForCreate(const OAuth2Config& c) {
  if (!c.use_pkce) return SecretRequiredIf("PKCEConfig.Enabled false");
  const std::pair<const char*, const OAuth2RequestMetadata*> blocks[] = {
      {"AuthorizeRequestConfig", &c.authorization_request},
      {"TokenRequestConfig", &c.token_request},
      {"RefreshRequestConfig", &c.refresh_request},
      {"UserInfoRequestConfig", &c.user_info_request.request}};
  for (const auto& [name, m] : blocks) {
    if (UsesBasic(*m))
      return SecretRequiredIf(std::string(name) + ".AuthMethod client_secret_basic");
  }
  // A second pass, so that an auth method in a later block is reported before a parameter in an
  // earlier one. With a secret parameter in the token block and basic auth in the user-info block,
  // the error names UserInfoRequestConfig.AuthMethod.
  for (const auto& [name, m] : blocks) {
    if (m->enabled && HasSecretParam(*m)) {
      return SecretRequiredIf(std::string(name) + ".Parameters client_secret");
    }
  }
  return core::Ok();
}

// The patch form; `by_provider_id` reports every block failure as "ProviderID".
core::Status CheckPublicClientForPatch(const OAuth2Config& c, bool by_provider_id) {
  if (!c.use_pkce) return SecretRequiredIf("OAuth2Config.PKCEConfig.Enabled");
  const std::pair<const char*, const OAuth2RequestMetadata*> blocks[] = {
      {"AuthorizationRequest", &c.authorization_request},
      {"TokenRequest", &c.token_request},
      {"RefreshRequest", &c.refresh_request},
      {"UserInfoRequest", &c.user_info_request.request}};
  // One pass with both tests for each block, so the order of errors differs from the creation: the
  // same two faults are reported here as OAuth2Config.TokenRequest.Parameters.
  for (const auto& [name, m] : blocks) {
    const std::string prefix = "OAuth2Config." + std::string(name);
    if (UsesBasic(*m))
      return SecretRequiredIf(by_provider_id ? "ProviderID" : prefix + ".AuthMethod");
    if (m->enabled && HasSecretParam(*m)) {
      return SecretRequiredIf(by_provider_id ? "ProviderID" : prefix + ".Parameters");
    }
  }
  return core::Ok();
}

// A secret made of spaces counts as no secret.
bool Blank(const std::optional<std::string>& s) { return !s || core::Trim(*s).empty(); }

// Whether the oauth2 part changes the provider's flow (and so ends its well-known basis).
bool ChangesFlow(const OAuth2Input& o) {
  // client_id and client_secret are left out on purpose of the rule: new credentials do not alter
  // the flow, so a provider keeps its well-known id when they change. Introspection needs no
  // mention because a patch cannot carry it.
  return o.scope_delimiter || o.pkce || o.authorize_request || o.token_request ||
         o.refresh_request || o.user_info_request;
}

// ---- answers

json::object MapJSON(const std::map<std::string, std::string>& m) {
  json::object o;
  for (const auto& [key, value] : m) o[key] = value;
  return o;
}

// Writes the member names that OptBlock reads. Empty maps are left out, so a cleared map and one
// that was never set look the same to the client.
json::object BlockJSON(const OAuth2RequestMetadata& m) {
  json::object o;
  o["endpoint"] = m.endpoint;
  o["method"] = m.method;
  o["auth_method"] = m.auth_method;
  if (m.parameters && !m.parameters->empty()) o["params"] = MapJSON(*m.parameters);
  o["request_content_type"] = m.request_content_type;
  o["response_content_type"] = m.response_content_type;
  if (m.response_map && !m.response_map->empty()) o["response_map"] = MapJSON(*m.response_map);
  return o;
}

// Adds the triggers to the plain block form, both flags written out even when false.
json::object TriggeredJSON(const auth::TriggeredRequestMetadata& t) {
  json::object o = BlockJSON(t.request);
  o["triggers"] =
      json::object{{"on_token_grant", t.on_token_grant}, {"on_token_refresh", t.on_token_refresh}};
  return o;
}

}  // namespace

// ---- records

core::Status AuthProviderCreateRequest::Validate() const {
  if (id.empty()) return v::Required("id");
  if (!v::IsURLEncoded(id)) return v::Rule("id", "url_encoded");
  KESTRO_RETURN_IF_ERROR(MaxChars("id", id, kMaxNameChars));
  // Comes before the build further down, so the type and the provider id are already known to be
  // valid there.
  KESTRO_RETURN_IF_ERROR(CheckCommon(description, status, type, provider_id));
  if (!oauth2) return v::Required("oauth2");
  KESTRO_RETURN_IF_ERROR(CheckOAuth2(*oauth2, /*for_create=*/true));

  // A well-known id brings its own endpoints. Without one, the request must define the authorize
  // and token blocks itself; the refresh, user-info and introspection blocks stay optional.
  const bool well_known = provider_id && !provider_id->empty();
  if (!well_known) {
    if (!oauth2->authorize_request) {
      return v::Rule("provider_id", "required_without=OAuth2Config.AuthorizeRequestConfig");
    }
    if (!oauth2->token_request) {
      return v::Rule("provider_id", "required_without=OAuth2Config.TokenRequestConfig");
    }
  }
  if (Blank(oauth2->client_secret)) {
    // The checks see the provider as it will be stored: the well-known entry's settings, or the
    // given blocks with their defaults.
    auto built = NewProviderFromRequest(*this, "");
    // The object built here serves the check and is then dropped. Its tenant does not matter, as
    // it goes into the binding and the check reads the configuration alone.
    if (!built.ok()) return std::move(built).error();
    KESTRO_RETURN_IF_ERROR(CheckPublicClientForCreate((*built)->Config()));
  }
  return core::Ok();
}

// Looks at the patch by itself. Whether the merged provider is still complete is settled by
// CheckPatchedProvider, once the stored values are known.
core::Status AuthProviderPatchRequest::Validate() const {
  if (id) {
    if (id->empty()) return v::Required("id");
    if (!v::IsURLEncoded(*id)) return v::Rule("id", "url_encoded");
    KESTRO_RETURN_IF_ERROR(MaxChars("id", id, kMaxNameChars));
  }
  KESTRO_RETURN_IF_ERROR(CheckCommon(description, status, type, provider_id));
  // Naming the type, or clearing the well-known id with an empty text, asks for the settings that
  // go with it: {"provider_id": ""} alone is refused.
  const bool needs_oauth2 =
      (type && core::EqualFold(*type, auth::kTypeOAuth2)) || (provider_id && provider_id->empty());
  if (needs_oauth2 && !oauth2) return v::Required("oauth2");
  if (oauth2) KESTRO_RETURN_IF_ERROR(CheckOAuth2(*oauth2, /*for_create=*/false));
  return core::Ok();
}

// Boost.JSON finds this overload by argument-dependent lookup when a body is converted to the
// record.
AuthProviderCreateRequest tag_invoke(json::value_to_tag<AuthProviderCreateRequest>,
                                     const json::value& jv) {
  const json::object& o = ObjectOf(jv, "the body");
  AuthProviderCreateRequest r;
  // A missing id becomes an empty text, which Validate then reports as required.
  r.id = OptText(o, "id").value_or("");
  r.description = OptText(o, "description");
  r.status = OptText(o, "status");
  r.provider_id = OptText(o, "provider_id");
  r.type = OptText(o, "type");
  r.oauth2 = OptOAuth2(o, /*with_introspection=*/true);
  return r;
}

AuthProviderPatchRequest tag_invoke(json::value_to_tag<AuthProviderPatchRequest>,
                                    const json::value& jv) {
  const json::object& o = ObjectOf(jv, "the body");
  AuthProviderPatchRequest r;
  r.id = OptText(o, "id");
  r.description = OptText(o, "description");
  r.status = OptText(o, "status");
  r.provider_id = OptText(o, "provider_id");
  r.type = OptText(o, "type");
  r.oauth2 = OptOAuth2(o, /*with_introspection=*/false);
  return r;
}

// ---- building

core::Result<std::unique_ptr<auth::OAuth2Provider>> NewProviderFromRequest(
    const AuthProviderCreateRequest& req, const std::string& tenant) {
  // The type is tested here as well, so the function also holds for a caller that has not run
  // Validate.
  const std::string type = core::Lower(req.type.value_or(std::string(auth::kTypeOAuth2)));
  if (type != auth::kTypeOAuth2) {
    return core::Error("unsupported auth provider type: '" + type + "'");
  }
  auth::ProviderMetadata meta;
  meta.name = req.id;
  meta.description = req.description;
  meta.status = core::Lower(req.status.value_or(std::string(auth::kStatusActive)));
  meta.binding = binding::TenantBinding(tenant);
  meta.type = type;
  if (req.provider_id && !req.provider_id->empty())
    meta.provider_id = core::Lower(*req.provider_id);

  OAuth2Config cfg;
  const OAuth2Input empty;
  // Binds to the request's part or to `empty` without copying; `empty` therefore has to live as
  // long as `o`.
  const OAuth2Input& o = req.oauth2 ? *req.oauth2 : empty;
  cfg.client_id = o.client_id.value_or("");
  cfg.client_secret = o.client_secret.value_or("");
  auto provider = std::make_unique<auth::OAuth2Provider>(std::move(meta), std::move(cfg));
  // `meta` and `cfg` have been moved from, so the id is read back through the provider.
  if (provider->Metadata().provider_id) {
    KESTRO_RETURN_IF_ERROR(
        auth::ApplyWellKnownProvider(*provider, *provider->Metadata().provider_id));
    // With a well-known id the function ends here: blocks, scope delimiter and PKCE settings sent
    // in the request are validated but not used. The client id and secret were set before the
    // entry was applied.
    return provider;
  }
  OAuth2Config& c = provider->MutableConfig();
  c.scope_delimiter = o.scope_delimiter.value_or(" ");
  if (o.pkce) {
    c.use_pkce = o.pkce->enabled.value_or(false);
    c.pkce_code_challenge_method = Upper(o.pkce->code_challenge_method.value_or(""));
  }
  // Needs the PKCE setting from just above. With PKCE on and no secret, a token block that names
  // no auth method gets an empty one instead of client_secret_basic.
  const bool public_client = c.use_pkce && Blank(o.client_secret);
  if (o.authorize_request)
    c.authorization_request = NewBlock(*o.authorize_request, Block::kAuthorize);
  if (o.token_request) c.token_request = NewTokenBlock(*o.token_request, public_client);
  if (o.refresh_request) c.refresh_request = NewTokenBlock(*o.refresh_request, public_client);
  if (o.user_info_request) {
    c.user_info_request.request = NewBlock(*o.user_info_request, Block::kUserInfo);
    OverlayTriggers(c.user_info_request, *o.user_info_request);
  }
  if (o.token_introspection) {
    c.token_introspection_request.request = NewBlock(*o.token_introspection, Block::kIntrospection);
    OverlayTriggers(c.token_introspection_request, *o.token_introspection);
  }
  return provider;
}

// Copies the stored metadata and configuration and changes the copies, so `existing` stays intact
// for the later comparison and on failure.
core::Result<std::unique_ptr<auth::OAuth2Provider>> PatchProvider(
    const auth::OAuth2Provider& existing, const AuthProviderPatchRequest& patch,
    const std::string& tenant) {
  auth::ProviderMetadata meta = existing.Metadata();
  if (patch.id) meta.name = *patch.id;
  if (patch.description) meta.description = *patch.description;
  if (patch.status) meta.status = core::Lower(*patch.status);
  if (patch.type) meta.type = core::Lower(*patch.type);
  // Tested after the merge, so it covers a stored type as well as a patched one.
  if (meta.type != auth::kTypeOAuth2) {
    return core::Error("unsupported auth provider type: '" + meta.type + "'");
  }
  meta.binding = binding::TenantBinding(tenant);
  if (patch.provider_id) {
    // An empty text removes the id and makes the provider a custom one; its blocks stay, since
    // they are copied from the stored configuration.
    meta.provider_id =
        patch.provider_id->empty() ? std::nullopt : std::optional(core::Lower(*patch.provider_id));
  }
  // Every block is carried over, the introspection block included: the patch cannot set one,
  // so dropping it would lose what the creation stored.
  OAuth2Config cfg = existing.Config();
  bool flow_changed = false;
  if (patch.oauth2) {
    const OAuth2Input& o = *patch.oauth2;
    if (o.client_id) cfg.client_id = *o.client_id;
    // An empty text overwrites too, which is how a patch removes the secret; CheckPatchedProvider
    // then applies the public-client rules.
    if (o.client_secret) cfg.client_secret = *o.client_secret;
    if (o.scope_delimiter) cfg.scope_delimiter = *o.scope_delimiter;
    if (o.pkce) {
      // The pkce object is replaced as a unit, not merged: if it leaves out "enabled", PKCE is
      // turned off.
      cfg.use_pkce = o.pkce->enabled.value_or(false);
      cfg.pkce_code_challenge_method = Upper(o.pkce->code_challenge_method.value_or(""));
    }
    if (o.authorize_request) {
      KESTRO_RETURN_IF_ERROR(PatchBlock(cfg.authorization_request, *o.authorize_request,
                                        Block::kAuthorize, "oauth2.authorize_request"));
    }
    if (o.token_request) {
      KESTRO_RETURN_IF_ERROR(
          PatchBlock(cfg.token_request, *o.token_request, Block::kToken, "oauth2.token_request"));
    }
    if (o.refresh_request) {
      KESTRO_RETURN_IF_ERROR(PatchBlock(cfg.refresh_request, *o.refresh_request, Block::kToken,
                                        "oauth2.refresh_request"));
    }
    if (o.user_info_request) {
      KESTRO_RETURN_IF_ERROR(PatchBlock(cfg.user_info_request.request, *o.user_info_request,
                                        Block::kUserInfo, "oauth2.user_info_request"));
      OverlayTriggers(cfg.user_info_request, *o.user_info_request);
    }
    flow_changed = ChangesFlow(o);
    // Overrides an id set above. A patch with both a provider_id and a new scope_delimiter ends as
    // a custom provider without an id, and the well-known entry is not applied below.
    if (flow_changed) meta.provider_id.reset();
  }
  auto provider = std::make_unique<auth::OAuth2Provider>(std::move(meta), std::move(cfg));
  // Applied last, to the provider that already carries the patched credentials. A patch that does
  // not mention provider_id keeps the stored settings as they are and does not apply the entry
  // again.
  if (!flow_changed && patch.provider_id && !patch.provider_id->empty()) {
    KESTRO_RETURN_IF_ERROR(
        auth::ApplyWellKnownProvider(*provider, core::Lower(*patch.provider_id)));
  }
  return provider;
}

// Checks the merged provider for the rules that the patch alone cannot show. `existing` is needed
// just to learn whether a secret was already missing before the patch.
core::Status CheckPatchedProvider(const auth::OAuth2Provider& existing,
                                  const AuthProviderPatchRequest& patch,
                                  const auth::OAuth2Provider& patched) {
  const OAuth2Config& c = patched.Config();
  // A custom provider has no entry to fall back on, so removing its authorize or token block with
  // an empty endpoint is caught here.
  if (!patched.Metadata().provider_id) {
    if (!c.authorization_request.enabled) {
      return v::Rule("oauth2.authorize_request_config", "required_without=ProviderID");
    }
    if (!c.token_request.enabled) {
      return v::Rule("oauth2.token_request_config", "required_without=ProviderID");
    }
  }
  if (!c.client_secret.empty()) return core::Ok();
  const bool sets_provider_id = patch.provider_id && !patch.provider_id->empty();
  // Without a secret, the public-client rules apply if the patch touches oauth2, or if it picks a
  // well-known entry for a provider that had no secret before. Changing just the description or
  // status of such a provider skips them.
  if (!patch.oauth2 && !(sets_provider_id && existing.Config().client_secret.empty())) {
    return core::Ok();
  }
  // Blocks that come from a well-known entry are reported by the id that chose them.
  const bool existing_well_known = !patch.provider_id && patched.Metadata().provider_id.has_value();
  // A patch without oauth2 gets this far only by setting provider_id, so its failures are reported
  // under that id as well. If the patch did send oauth2 and the provider is custom, the exact
  // block is named.
  return CheckPublicClientForPatch(c, existing_well_known || !patch.oauth2);
}

// Renders a provider for the client and fails for a type other than OAuth2. The secret goes
// through api::SecretResponse instead of being written directly.
core::Result<json::value> AuthProviderResponse(const auth::Provider& provider) {
  const auto* oauth2 = dynamic_cast<const auth::OAuth2Provider*>(&provider);
  if (oauth2 == nullptr) {
    return core::Error("unsupported auth provider type: '" + provider.Type() + "'");
  }
  const auth::ProviderMetadata& m = provider.Metadata();
  const OAuth2Config& c = oauth2->Config();
  const bool is_static = m.binding.Type() == binding::BindingType::kStatic;
  json::object cfg;
  cfg["client_id"] = c.client_id;
  cfg["client_secret"] =
      api::SecretResponse(c.client_secret, m.binding, m.binding, {.editable = !is_static});
  // For a well-known provider just the client id and the secret are shown; the flow settings come
  // from the entry, which provider_id in the answer identifies.
  if (!m.provider_id) {
    cfg["scope_delimiter"] = c.scope_delimiter;
    json::object pkce{{"enabled", c.use_pkce}};
    // The method is shown only with PKCE on, so a value kept while it is off does not look active.
    if (c.use_pkce) pkce["code_challenge_method"] = c.pkce_code_challenge_method;
    cfg["pkce"] = std::move(pkce);
    if (c.authorization_request.enabled)
      cfg["authorize_request"] = BlockJSON(c.authorization_request);
    if (c.token_request.enabled) cfg["token_request"] = BlockJSON(c.token_request);
    if (c.refresh_request.enabled) cfg["refresh_request"] = BlockJSON(c.refresh_request);
    if (c.user_info_request.request.enabled) {
      cfg["user_info_request"] = TriggeredJSON(c.user_info_request);
    }
    if (c.token_introspection_request.request.enabled) {
      cfg["token_introspection"] = TriggeredJSON(c.token_introspection_request);
    }
  }
  json::object out;
  out["id"] = m.name;
  // Left out when unset, whereas an empty description that was stored is returned as an empty
  // text.
  if (m.description) out["description"] = *m.description;
  if (m.provider_id) out["provider_id"] = *m.provider_id;
  out["type"] = m.type;
  out["oauth2"] = std::move(cfg);
  out["status"] = m.status;
  out["binding"] = binding::BindingTypeName(m.binding.Type());
  out["created_at"] = json::value_from(tool::ISO8601Time{m.created_at});
  out["updated_at"] = json::value_from(tool::ISO8601Time{m.updated_at});
  return json::value(std::move(out));
}

}  // namespace kestro::authapi
