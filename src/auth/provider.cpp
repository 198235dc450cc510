/*
 * Turns configured auth providers into provider objects, and moves OAuth2 settings to and from
 * their stored JSON text. An entry is validated first, then either takes its request settings from
 * a well-known provider or has its own blocks resolved, with defaults chosen by the kind of
 * request. Validation matches several names without regard to letter case, and resolving lowers
 * them so that later exact comparisons work. Settings and client secret are stored as two separate
 * texts, and reading one leaves the other's values in place. The mock provider at the end answers
 * with fixed values and makes no requests.
 */
#include "auth/provider.h"

#include <boost/json.hpp>
#include <utility>

#include "auth/well_known.h"
#include "core/strings.h"

namespace kestro::auth {

namespace json = boost::json;

// Accepts the two known type names in their exact spelling, and reports any other text as the
// error's detail.
core::Result<std::string> ToType(std::string_view text) {
  if (text == kTypeOAuth2 || text == kTypeMock) return std::string(text);
  return core::Error::WithDetail(kErrUnsupportedAuthorizationProviderType, text);
}

// A stored provider's ID is the fixed prefix followed by a KSUID. The prefix is checked before it
// is cut off, so text without it gives a format error, and a bad remainder gives the error from
// KSUID parsing.
core::Result<core::KSUID> ParseProviderID(std::string_view text) {
  if (!text.starts_with(kStoredProviderIDPrefix)) {
    return core::Error("invalid provider ID format: " + std::string(text));
  }
  return core::KSUID::Parse(text.substr(kStoredProviderIDPrefix.size()));
}

// ---- validation

namespace {

// Treats an unset value, an empty one and one made of whitespace alike, so " " doesn't satisfy a
// required setting.
bool Blank(const std::optional<std::string>& s) { return !s || core::Trim(*s).empty(); }

core::Error Wrapped(std::string_view context, const core::Error& cause) {
  return core::Wrap(context, cause);
}

// One request block; `secret_missing` is true when the provider has no usable client secret.
core::Status ValidateRequest(const RequestSettings* r, bool required, bool secret_missing) {
  // A null pointer stands for an omitted block, which is an error just for the required ones. The
  // checks then stop at the first problem, and the caller adds the name of the block.
  if (r == nullptr) {
    if (required) return core::Error("config is required");
    return core::Ok();
  }
  if (Blank(r->endpoint)) return core::Error("endpoint is required");
  // The method is compared exactly, so "get" is refused. Resolve relies on this and doesn't change
  // its letter case.
  if (r->method && *r->method != "GET" && *r->method != "POST") {
    return core::Error("invalid method: '" + *r->method + "'. Must be GET or POST");
  }
  // A setting that is present must be one of the known names. An empty auth_method is therefore
  // refused, while an omitted one is left to the defaults.
  if (r->auth_method) {
    if (!core::EqualFold(*r->auth_method, kAuthMethodClientSecretBasic) &&
        !core::EqualFold(*r->auth_method, kAuthMethodBearerAccessToken)) {
      return core::Error("invalid auth method: " + *r->auth_method);
    }
    if (core::EqualFold(*r->auth_method, kAuthMethodClientSecretBasic) && secret_missing) {
      return core::Error("client_secret is required if auth method is client_secret_basic");
    }
  }
  auto valid_type = [](const std::string& t) {
    return core::EqualFold(t, kContentTypeForm) || core::EqualFold(t, kContentTypeJSON);
  };
  if (r->request_content_type && !valid_type(*r->request_content_type)) {
    return core::Error("invalid request_content_type: '" + *r->request_content_type + "'");
  }
  if (r->response_content_type && !valid_type(*r->response_content_type)) {
    return core::Error("invalid response_content_type: '" + *r->response_content_type + "'");
  }
  // Only the keys are checked here. The expressions on the right-hand side are not parsed at this
  // point.
  if (r->response_map) {
    for (const auto& [k, v] : *r->response_map) {
      if (core::Trim(k).empty())
        return core::Error("response_map entries must have non-empty keys");
    }
  }
  if (r->expiration_format && !r->expiration_format->empty() &&
      !core::EqualFold(*r->expiration_format, kExpirationRelativeSeconds) &&
      !core::EqualFold(*r->expiration_format, kExpirationAbsoluteUnixTimestamp)) {
    return core::Error("invalid expiration_format: '" + *r->expiration_format +
                       "'. Must be one of: " + std::string(kExpirationRelativeSeconds) + ", " +
                       std::string(kExpirationAbsoluteUnixTimestamp));
  }
  return core::Ok();
}

// Gives a pointer into the optional, or null when it is empty, which is how ValidateRequest tells
// an omitted block. The pointer is good for as long as the settings object lives.
template <typename T>
const RequestSettings* BlockOf(const std::optional<T>& block) {
  return block ? &*block : nullptr;
}

core::Status ValidateOAuth2(const OAuth2Settings& o, const ProviderConfig& entry) {
  // A secret that is present but blank counts as missing.
  const bool secret_missing = !entry.client_secret || Blank(entry.client_secret->String());
  // An omitted delimiter later becomes a single space. An empty one is refused because it would
  // run the scope names together.
  if (o.scope_delimiter && o.scope_delimiter->empty()) {
    return core::Error("scope_delimiter must be non-empty if set");
  }
  if (o.pkce) {
    // Without PKCE, the secret is the client's remaining proof of identity in the code exchange,
    // so one of the two is demanded.
    if (!o.pkce->enabled && secret_missing) {
      return Wrapped("validating PKCE config",
                     core::Error("client_secret is required if PKCE is disabled"));
    }
    // S256 is the one accepted method, in any letter case, so "plain" is refused. With PKCE
    // disabled the method is not looked at.
    if (o.pkce->enabled && o.pkce->code_challenge_method &&
        !core::EqualFold(*o.pkce->code_challenge_method, kCodeChallengeMethodS256)) {
      return Wrapped("validating PKCE config", core::Error("invalid code_challenge_method: '" +
                                                           *o.pkce->code_challenge_method + "'"));
    }
  }
  if (auto st = ValidateRequest(BlockOf(o.authorize_request), true, secret_missing); !st) {
    return Wrapped("validating authorize_request config", st.error());
  }
  if (auto st = ValidateRequest(BlockOf(o.token_request), true, secret_missing); !st) {
    return Wrapped("validating token_request config", st.error());
  }
  // Refresh is optional: a provider without this block still validates, and a refresh is then
  // reported as disabled.
  if (auto st = ValidateRequest(BlockOf(o.refresh_request), false, secret_missing); !st) {
    return Wrapped("validating refresh_request config", st.error());
  }
  if (o.user_info_request) {
    const auto& u = *o.user_info_request;
    core::Status st = ValidateRequest(&u, false, secret_missing);
    // Evaluated after the block itself has passed, so the first error is kept. Without a trigger
    // the request would never run.
    if (st && !u.triggers.on_token_grant && !u.triggers.on_token_refresh) {
      st = core::Error("at least one trigger must be set for user_info_request");
    }
    if (!st) return Wrapped("validating user_info_request config", st.error());
  }
  if (o.token_introspection_request) {
    const auto& t = *o.token_introspection_request;
    core::Status st = ValidateRequest(&t, false, secret_missing);
    // The map must be present but may be empty. An introspection block without one has not said
    // how its reply is to be read.
    if (st && !t.response_map) {
      st = core::Error("response_map is required for token_introspection_request");
    }
    if (st && t.method && *t.method == "GET") {
      // The endpoint can be dereferenced because st is still good, which means that
      // ValidateRequest found it set and not blank. A GET has no form body to carry the token, so
      // the URL has to.
      if (t.endpoint->find("{{access_token}}") == std::string::npos) {
        st = core::Error(
            "for GET token introspection, endpoint must contain {{access_token}} placeholder");
      }
    } else if (st && t.request_content_type && *t.request_content_type != kContentTypeForm) {
      // An omitted content type takes the form-encoded default of a POST introspection.
      st = core::Error("POST token introspection must use form-urlencoded content type");
    }
    if (st && !t.triggers.on_token_grant && !t.triggers.on_token_refresh) {
      st = core::Error("at least one trigger must be set for token_introspection_request");
    }
    if (!st) return Wrapped("validating token_introspection_request config", st.error());
  }
  return core::Ok();
}

// Whether a well-known provider cannot work without the client secret.
bool NeedsSecret(const OAuth2Config& c) {
  // Without PKCE the secret is needed whatever the requests say. With PKCE it is needed when one
  // of the listed requests authenticates with client_secret_basic.
  if (!c.use_pkce) return true;
  for (const auto* r : {&c.authorization_request, &c.token_request, &c.refresh_request,
                        &c.user_info_request.request}) {
    if (r->auth_method == kAuthMethodClientSecretBasic) return true;
  }
  return false;
}

}  // namespace

// Checks one entry of the static configuration. There are two shapes: one that names a well-known
// provider and one that spells out its own oauth2 block.
core::Status ValidateProviderConfig(const ProviderConfig& entry) {
  if (core::Trim(entry.id).empty()) return core::Error("an ID is required for every provider");
  if (!core::EqualFold(entry.type, kTypeOAuth2)) {
    return core::Error("unsupported provider type: '" + entry.type + "'");
  }
  // An omitted flag counts as disabled. A disabled entry may lack its client ID, so that it can be
  // kept in the configuration before its credentials exist.
  const bool enabled = entry.enabled.value_or(false);
  if (enabled && Blank(entry.client_id)) {
    return core::Error("client_id is required for provider '" + entry.id + "'");
  }
  if (entry.provider_id) {
    // The lookup yields the base type, so the cast is what tells an OAuth2 provider, whose
    // settings can be copied, from other kinds.
    const Provider* known = FindWellKnownProvider(*entry.provider_id);
    if (known == nullptr) {
      return core::Error("provider ID '" + *entry.provider_id + "' is not known");
    }
    const auto* oauth2 = dynamic_cast<const OAuth2Provider*>(known);
    if (oauth2 == nullptr) {
      return core::Error("provider ID '" + *entry.provider_id + "' is not an OAuth 2.0 provider");
    }
    // The well-known provider's own settings decide whether a secret is needed: one that uses PKCE
    // and no basic authentication does without.
    if (enabled && !entry.client_secret && NeedsSecret(oauth2->Config())) {
      return core::Error("client_secret is required for provider '" + entry.id + "'");
    }
    // Returns before the oauth2 block is examined. For a well-known provider the builder takes
    // just the allowed scopes from that block.
    return core::Ok();
  }
  if (!entry.oauth2) return core::Error("OAuth 2.0 configuration is required for oauth2 providers");
  if (auto st = ValidateOAuth2(*entry.oauth2, entry); !st) {
    return Wrapped("validating oauth2 config for provider '" + entry.id + "'", st.error());
  }
  return core::Ok();
}

// ---- building

namespace {

// Selects the defaults for a request block. There is no value for refresh, because it shares those
// of the token request.
enum class Block { kAuthorize, kToken, kUserInfo, kIntrospection };

// Declared ahead because Resolve, which comes first, hands over to it.
OAuth2RequestMetadata ResolveDefaults(OAuth2RequestMetadata m, const RequestSettings& r,
                                      Block kind);

// A present block with the defaults of its kind filled in.
OAuth2RequestMetadata Resolve(const RequestSettings& r, Block kind) {
  // Fills what doesn't depend on the kind of request, then leaves method, authentication and
  // content types to ResolveDefaults. An unset response map stays unset, so it remains distinct
  // from an empty one.
  OAuth2RequestMetadata m;
  m.enabled = true;
  m.endpoint = r.endpoint.value_or("");
  m.parameters = r.params;
  m.response_map = r.response_map;
  m.expiration_format = r.expiration_format.value_or(std::string(kExpirationRelativeSeconds));
  // Validation accepted these names in any letter case; the flow compares them exactly.
  auto lower = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (!v) return std::nullopt;
    return core::Lower(*v);
  };
  // The settings are const, so the names are lowered in a copy: "Client_Secret_Basic" becomes
  // "client_secret_basic". Unset values stay unset, because the defaults apply to those alone.
  RequestSettings r_lower = r;
  r_lower.auth_method = lower(r.auth_method);
  r_lower.request_content_type = lower(r.request_content_type);
  r_lower.response_content_type = lower(r.response_content_type);
  m.expiration_format = core::Lower(m.expiration_format);
  return ResolveDefaults(std::move(m), r_lower, kind);
}

OAuth2RequestMetadata ResolveDefaults(OAuth2RequestMetadata m, const RequestSettings& r,
                                      Block kind) {
  // In each case a configured value wins and the default fills a gap. The defaults are already in
  // the spelling that the flow compares against.
  switch (kind) {
    // Authorization is a URL for the user's browser to open, so it has no default authentication
    // or content types.
    case Block::kAuthorize:
      m.method = r.method.value_or("GET");
      m.auth_method = r.auth_method.value_or("");
      m.request_content_type = r.request_content_type.value_or("");
      m.response_content_type = r.response_content_type.value_or("");
      break;
    // Also used for refresh. With nothing configured, the result is a form-encoded POST with
    // client_secret_basic that expects JSON.
    case Block::kToken:
      m.method = r.method.value_or("POST");
      m.auth_method = r.auth_method.value_or(std::string(kAuthMethodClientSecretBasic));
      m.request_content_type = r.request_content_type.value_or(std::string(kContentTypeForm));
      m.response_content_type = r.response_content_type.value_or(std::string(kContentTypeJSON));
      break;
    // The user's own access token authorizes this call. As a GET by default, it is given no
    // request content type.
    case Block::kUserInfo:
      m.method = r.method.value_or("GET");
      m.auth_method = r.auth_method.value_or(std::string(kAuthMethodBearerAccessToken));
      m.request_content_type = r.request_content_type.value_or("");
      m.response_content_type = r.response_content_type.value_or(std::string(kContentTypeJSON));
      break;
    case Block::kIntrospection: {
      // The method decides the default content type: an omitted method means POST and a form body,
      // while GET takes the JSON type.
      const bool get = r.method && *r.method == "GET";
      m.method = get ? "GET" : "POST";
      m.auth_method = r.auth_method.value_or(std::string(kAuthMethodBearerAccessToken));
      m.request_content_type =
          r.request_content_type.value_or(std::string(get ? kContentTypeJSON : kContentTypeForm));
      m.response_content_type = r.response_content_type.value_or(std::string(kContentTypeJSON));
      // Introspection metadata leaves here with a map in place, so code that reads it can tell it
      // from a block without one.
      if (!m.response_map) m.response_map.emplace();
      break;
    }
  }
  return m;
}

TriggeredRequestMetadata ResolveTriggered(const std::optional<TriggeredRequestSettings>& r,
                                          Block kind) {
  TriggeredRequestMetadata t;
  // An omitted block gives default metadata with both the request and the triggers untouched.
  // Resolve marks just the present blocks as enabled.
  if (!r) return t;
  t.request = Resolve(*r, kind);
  // Copied separately because Resolve sees the block as plain request settings, which have no
  // triggers.
  t.on_token_grant = r->triggers.on_token_grant;
  t.on_token_refresh = r->triggers.on_token_refresh;
  return t;
}

}  // namespace

// Builds a provider from a static entry. Validation runs first, and the rest depends on it: the
// endpoints exist, the methods are exact and the well-known ID can be found.
core::Result<std::shared_ptr<OAuth2Provider>> NewOAuth2Provider(const ProviderConfig& entry) {
  if (auto st = ValidateProviderConfig(entry); !st) {
    return Wrapped("while validating config for provider ID '" + entry.id + "'", st.error());
  }
  // Validation ignores letter case in the type but this comparison doesn't, so the exact spelling
  // is needed to build a provider.
  if (entry.type != kTypeOAuth2) return core::Error("unsupported provider type: " + entry.type);
  ProviderMetadata m;
  m.name = entry.id;
  m.description = entry.description;
  // As in validation, an omitted flag means inactive.
  m.status = std::string(entry.enabled.value_or(false) ? kStatusActive : kStatusInactive);
  m.binding = binding::StaticBinding();
  m.type = std::string(kTypeOAuth2);
  m.provider_id = entry.provider_id;
  OAuth2Config c;
  c.client_id = entry.client_id.value_or("");
  if (entry.client_secret) c.client_secret = entry.client_secret->String();
  // Done before the two shapes part, so allowed scopes also restrict a provider whose remaining
  // settings come from a well-known one. An empty list leaves the set as it was by default.
  if (entry.oauth2 && !entry.oauth2->allowed_scopes.empty()) {
    c.allowed_scopes.insert(entry.oauth2->allowed_scopes.begin(),
                            entry.oauth2->allowed_scopes.end());
  }
  auto provider = std::make_shared<OAuth2Provider>(std::move(m), std::move(c));
  // From here the provider holds its own identity, secret and allowed scopes, and the copy adds
  // the endpoints and flow settings. The other parts of an oauth2 block in the same entry are not
  // used.
  if (entry.provider_id) {
    KESTRO_RETURN_IF_ERROR(ApplyWellKnownProvider(*provider, *entry.provider_id));
    return provider;
  }
  if (!entry.oauth2) {
    return core::Error("oauth2 providers must have a provider ID or OAuth2 config");
  }
  const OAuth2Settings& o = *entry.oauth2;
  // A reference to the provider's own config, so the assignments below change the object that is
  // returned.
  OAuth2Config& cfg = provider->MutableConfig();
  cfg.scope_delimiter = o.scope_delimiter.value_or(" ");
  // PKCE stays at the config's default unless the block is present and enabled. The method falls
  // back to S256.
  if (o.pkce && o.pkce->enabled) {
    cfg.use_pkce = true;
    cfg.pkce_code_challenge_method =
        o.pkce->code_challenge_method.value_or(std::string(kCodeChallengeMethodS256));
  }
  // Omitted blocks keep their default metadata. Validation has ensured that authorize_request and
  // token_request are present by now.
  if (o.authorize_request)
    cfg.authorization_request = Resolve(*o.authorize_request, Block::kAuthorize);
  if (o.token_request) cfg.token_request = Resolve(*o.token_request, Block::kToken);
  if (o.refresh_request) cfg.refresh_request = Resolve(*o.refresh_request, Block::kToken);
  cfg.user_info_request = ResolveTriggered(o.user_info_request, Block::kUserInfo);
  cfg.token_introspection_request =
      ResolveTriggered(o.token_introspection_request, Block::kIntrospection);
  return provider;
}

// The entry point for static entries of either type; it returns them under the common base type.
core::Result<std::shared_ptr<Provider>> FromStaticConfig(const ProviderConfig& entry) {
  if (entry.type == kTypeMock) {
    ProviderMetadata m;
    m.name = entry.id;
    m.description = entry.description;
    // Unlike an OAuth2 entry, a mock one is active when the flag is omitted. It also skips
    // validation, so it needs no client ID.
    m.status = std::string(entry.enabled.value_or(true) ? kStatusActive : kStatusInactive);
    m.binding = binding::StaticBinding();
    m.type = std::string(kTypeMock);
    m.provider_id = entry.provider_id;
    return std::shared_ptr<Provider>(std::make_shared<MockProvider>(std::move(m)));
  }
  if (entry.type != kTypeOAuth2) return core::Error("unsupported provider type: " + entry.type);
  KESTRO_ASSIGN_OR_RETURN(auto provider, NewOAuth2Provider(entry));
  // Result holds a pointer to the base class, so the conversion from the derived pointer is
  // written out.
  return std::shared_ptr<Provider>(std::move(provider));
}

// Looks up the ID and copies the settings found. An unknown ID is an error and leaves the provider
// unchanged.
core::Status ApplyWellKnownProvider(Provider& provider, std::string_view provider_id) {
  const Provider* known = FindWellKnownProvider(provider_id);
  if (known == nullptr) {
    return core::Error("no well-known provider config found for provider ID: '" +
                       std::string(provider_id) + "'");
  }
  return ApplyWellKnownConfig(provider, *known);
}

// Copies the flow settings and leaves client ID, client secret and allowed scopes alone, because
// these belong to the provider that receives them. Each check comes before the first assignment,
// so an error leaves the target untouched.
core::Status ApplyWellKnownConfig(Provider& provider, const Provider& well_known) {
  // A mock provider has no requests to configure, so this succeeds without doing anything.
  if (provider.Type() == kTypeMock) return core::Ok();
  if (provider.Type() != kTypeOAuth2) {
    return core::Error("unsupported provider type: '" + provider.Type() + "'");
  }
  // The type is a text and could disagree with the object's class, so the cast is checked as well.
  auto* target = dynamic_cast<OAuth2Provider*>(&provider);
  if (target == nullptr) return core::Error("provider is not an OAuth2 provider");
  const auto* source = dynamic_cast<const OAuth2Provider*>(&well_known);
  if (source == nullptr) return core::Error("wellknown config is not an OAuth2 provider");
  const OAuth2Config& from = source->Config();
  OAuth2Config& to = target->MutableConfig();
  // A field added to the request settings of OAuth2Config needs a line here too, or well-known
  // providers will miss it.
  to.scope_delimiter = from.scope_delimiter;
  to.use_pkce = from.use_pkce;
  to.pkce_code_challenge_method = from.pkce_code_challenge_method;
  to.authorization_request = from.authorization_request;
  to.token_request = from.token_request;
  to.refresh_request = from.refresh_request;
  to.user_info_request = from.user_info_request;
  to.token_introspection_request = from.token_introspection_request;
  return core::Ok();
}

// ---- the stored configuration text

namespace {

// Keeps the difference between no map and an empty one: an unset map is written as null and an
// empty one as {}. ReadMap turns them back into the same two states.
json::value MapValue(const std::optional<std::map<std::string, std::string>>& m) {
  if (!m) return nullptr;
  json::object o;
  for (const auto& [k, v] : *m) o[k] = v;
  return o;
}

// These member names are the stored format and must match those in ReadRequest. Renaming one makes
// its value in existing text read as absent, which goes unreported.
json::object RequestJSON(const OAuth2RequestMetadata& r) {
  json::object o;
  o["enabled"] = r.enabled;
  o["endpoint"] = r.endpoint;
  o["method"] = r.method;
  o["auth_method"] = r.auth_method;
  o["parameters"] = MapValue(r.parameters);
  o["request_content_type"] = r.request_content_type;
  o["response_content_type"] = r.response_content_type;
  o["response_map"] = MapValue(r.response_map);
  o["expiration_format"] = r.expiration_format;
  return o;
}

json::object TriggeredJSON(const TriggeredRequestMetadata& t) {
  json::object o;
  // The request is nested under its own member with the triggers beside it, the layout that
  // ReadTriggered expects.
  o["oauth2_request_metadata"] = RequestJSON(t.request);
  o["on_token_grant"] = t.on_token_grant;
  o["on_token_refresh"] = t.on_token_refresh;
  return o;
}

// Readers of the stored text: a member that is absent or null keeps its default; one of the
// wrong kind is an error naming it.
core::Status ReadText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return core::Ok();
  if (!v->is_string()) return core::Error("member " + std::string(key) + " is not a string");
  out = std::string(v->get_string());
  return core::Ok();
}

core::Status ReadBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return core::Ok();
  if (!v->is_bool()) return core::Error("member " + std::string(key) + " is not a boolean");
  out = v->get_bool();
  return core::Ok();
}

core::Status ReadMap(const json::object& o, std::string_view key,
                     std::optional<std::map<std::string, std::string>>& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return core::Ok();
  if (!v->is_object()) return core::Error("member " + std::string(key) + " is not an object");
  // Collected in a local map and moved out at the end, so a non-string entry leaves the caller's
  // map as it was.
  std::map<std::string, std::string> m;
  for (const auto& [k, e] : v->get_object()) {
    if (!e.is_string()) return core::Error("member " + std::string(key) + " holds a non-string");
    m[std::string(k)] = std::string(e.get_string());
  }
  out = std::move(m);
  return core::Ok();
}

// Null has two meanings here: with a good status the member is absent or null, and with an error
// it is of the wrong kind. Callers must check `st` before the pointer.
const json::object* ObjectMember(const json::object& o, std::string_view key, core::Status& st) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) st = core::Error("member " + std::string(key) + " is not an object");
  return v->if_object();
}

// Stops at the first bad member, with the earlier ones already written to `r`. UnmarshalConfig
// allows for this by reading into an object that it drops on failure.
core::Status ReadRequest(const json::object& o, OAuth2RequestMetadata& r) {
  KESTRO_RETURN_IF_ERROR(ReadBool(o, "enabled", r.enabled));
  KESTRO_RETURN_IF_ERROR(ReadText(o, "endpoint", r.endpoint));
  KESTRO_RETURN_IF_ERROR(ReadText(o, "method", r.method));
  KESTRO_RETURN_IF_ERROR(ReadText(o, "auth_method", r.auth_method));
  KESTRO_RETURN_IF_ERROR(ReadMap(o, "parameters", r.parameters));
  KESTRO_RETURN_IF_ERROR(ReadText(o, "request_content_type", r.request_content_type));
  KESTRO_RETURN_IF_ERROR(ReadText(o, "response_content_type", r.response_content_type));
  KESTRO_RETURN_IF_ERROR(ReadMap(o, "response_map", r.response_map));
  KESTRO_RETURN_IF_ERROR(ReadText(o, "expiration_format", r.expiration_format));
  return core::Ok();
}

core::Status ReadRequestMember(const json::object& o, std::string_view key,
                               OAuth2RequestMetadata& r) {
  core::Status st;
  const json::object* m = ObjectMember(o, key, st);
  KESTRO_RETURN_IF_ERROR(st);
  // An absent request keeps its defaults, so text that lacks the member can still be read.
  if (m == nullptr) return core::Ok();
  return ReadRequest(*m, r);
}

core::Status ReadTriggered(const json::object& o, std::string_view key,
                           TriggeredRequestMetadata& t) {
  core::Status st;
  const json::object* m = ObjectMember(o, key, st);
  KESTRO_RETURN_IF_ERROR(st);
  if (m == nullptr) return core::Ok();
  KESTRO_RETURN_IF_ERROR(ReadRequestMember(*m, "oauth2_request_metadata", t.request));
  KESTRO_RETURN_IF_ERROR(ReadBool(*m, "on_token_grant", t.on_token_grant));
  return ReadBool(*m, "on_token_refresh", t.on_token_refresh);
}

}  // namespace

core::Result<std::string> OAuth2Provider::MarshalConfig() const {
  // Neither the client secret nor the allowed scopes are written. The secret has its own text from
  // MarshalSecrets, and UnmarshalConfig carries both over from the current config.
  json::object o;
  o["client_id"] = config_.client_id;
  o["scope_delimiter"] = config_.scope_delimiter;
  o["use_pkce"] = config_.use_pkce;
  o["pkce_code_challenge_method"] = config_.pkce_code_challenge_method;
  o["authorization_request"] = RequestJSON(config_.authorization_request);
  o["token_request"] = RequestJSON(config_.token_request);
  o["refresh_request"] = RequestJSON(config_.refresh_request);
  o["user_info_request"] = TriggeredJSON(config_.user_info_request);
  o["token_introspection_request"] = TriggeredJSON(config_.token_introspection_request);
  return json::serialize(o);
}

core::Result<std::optional<std::string>> OAuth2Provider::MarshalSecrets() const {
  // Without a secret there is no text at all, instead of an object with an empty member.
  if (config_.client_secret.empty()) return std::optional<std::string>();
  json::object o;
  o["client_secret"] = config_.client_secret;
  return std::optional<std::string>(json::serialize(o));
}

// Replaces the configuration as a whole or not at all. Text that isn't JSON, isn't an object or
// holds a member of the wrong kind gives an error and leaves the provider as it was.
core::Status OAuth2Provider::UnmarshalConfig(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return core::Error("error decoding provider config: " + ec.message());
  if (!v.is_object()) return core::Error("error decoding provider config: not an object");
  // Refers into `v`, which has to stay alive until reading is done.
  const json::object& o = v.get_object();
  // Starts from defaults, so a member missing from the text doesn't keep the value that the
  // provider had before. The next two lines rescue what the text doesn't hold.
  OAuth2Config c;
  c.client_secret = config_.client_secret;
  c.allowed_scopes = config_.allowed_scopes;
  // Cleared so that text without a delimiter reads back as empty and not as the config's default.
  c.scope_delimiter.clear();
  // The macros return from the enclosing function on error. Inside a lambda they return here
  // instead, so the common prefix is added in one place.
  auto read = [&]() -> core::Status {
    KESTRO_RETURN_IF_ERROR(ReadText(o, "client_id", c.client_id));
    KESTRO_RETURN_IF_ERROR(ReadText(o, "scope_delimiter", c.scope_delimiter));
    KESTRO_RETURN_IF_ERROR(ReadBool(o, "use_pkce", c.use_pkce));
    KESTRO_RETURN_IF_ERROR(ReadText(o, "pkce_code_challenge_method", c.pkce_code_challenge_method));
    KESTRO_RETURN_IF_ERROR(ReadRequestMember(o, "authorization_request", c.authorization_request));
    KESTRO_RETURN_IF_ERROR(ReadRequestMember(o, "token_request", c.token_request));
    KESTRO_RETURN_IF_ERROR(ReadRequestMember(o, "refresh_request", c.refresh_request));
    KESTRO_RETURN_IF_ERROR(ReadTriggered(o, "user_info_request", c.user_info_request));
    return ReadTriggered(o, "token_introspection_request", c.token_introspection_request);
  };
  if (auto st = read(); !st) return Wrapped("error decoding provider config", st.error());
  // Reached after each member has been read without error, so a partly read config can't take
  // effect.
  config_ = std::move(c);
  return core::Ok();
}

core::Status OAuth2Provider::UnmarshalSecrets(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return core::Error("error decoding provider secrets: " + ec.message());
  if (!v.is_object()) return core::Error("error decoding provider secrets: not an object");
  std::string secret;
  if (auto st = ReadText(v.get_object(), "client_secret", secret); !st) {
    return Wrapped("error decoding provider secrets", st.error());
  }
  // A valid object without client_secret, or with null there, clears the current secret. Errors
  // return earlier and leave it in place.
  config_.client_secret = std::move(secret);
  return core::Ok();
}

// ---- the mock provider

core::Result<AuthorizationStart> MockProvider::PrepareAuthorization(
    const AuthorizationRequirement& requirement, const Scopes*, const ChallengeParameters&) const {
  // Fixed URL and state make the result predictable. PKCE codes are not set.
  AuthorizationStart s;
  s.url = std::string(kURL);
  s.state = std::string(kState);
  // Scopes are reported when the requirement names them and stay unset otherwise. The existing
  // scopes and the challenge parameters are ignored.
  if (requirement.oauth2 && requirement.oauth2->scopes) {
    s.requested_scopes = Scopes(*requirement.oauth2->scopes);
  }
  return s;
}

core::Task<core::Result<OAuth2TokenParsed>> MockProvider::ExchangeCodeForToken(
    core::Context, std::string, std::string, std::optional<PKCECodes>, std::optional<Scopes>,
    FlowServices) const {
  // Succeeds at once with a default token, whatever code or scopes were given, and without using
  // the HTTP client.
  co_return OAuth2TokenParsed{};
}

core::Task<core::Result<OAuth2TokenParsed>> MockProvider::RefreshToken(core::Context, std::string,
                                                                       std::optional<Scopes>,
                                                                       FlowServices) const {
  // As with the exchange, the refresh token is not looked at, so even an empty one succeeds.
  co_return OAuth2TokenParsed{};
}

}  // namespace kestro::auth
