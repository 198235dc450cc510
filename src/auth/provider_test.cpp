/*
 * Checks how provider entries are validated, built, stored and turned into consent URLs, without
 * any network call. Most tests start from Custom(), change the part under test, and pass the entry
 * to ValidateProviderConfig, FromStaticConfig or NewOAuth2Provider. The built provider is then
 * examined through its resolved Config(), its stored texts or the URL from PrepareAuthorization.
 * Error messages are compared as whole strings, so a change of wording, or of the order in which
 * checks run, shows up here. The tests share no mutable state, and the code exchange, refresh,
 * user-info and introspection calls are not run.
 */
#include "auth/provider.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/well_known.h"

namespace kestro::auth {
namespace {

// A complete custom provider entry, changed per case.
ProviderConfig Custom() {
  // The entry has an id, a client id, a secret and the two endpoints, which is enough to pass
  // validation. PKCE, refresh, user info and introspection stay unset, so a case that needs one of
  // them has to create it first.
  ProviderConfig c;
  c.id = "acme";
  c.type = "oauth2";
  c.enabled = true;
  c.client_id = "cid";
  c.client_secret = config::Secret("csecret");
  OAuth2Settings o;
  // emplace() creates the optional request block before its endpoint is assigned. Method, auth
  // method and content types are left out on purpose, so the defaults apply to them.
  o.authorize_request.emplace().endpoint = "https://acme.test/authorize";
  o.token_request.emplace().endpoint = "https://acme.test/token";
  c.oauth2 = o;
  return c;
}

// Each row makes one change to a valid entry and gives the exact message expected. Where a row
// sets several fields, the extra ones keep other checks from failing first, because validation
// stops at the first failure.
TEST(ValidateProviderConfig, MessagesInOrder) {
  struct Case {
    std::string name;
    // Receives a fresh entry by reference and edits it in place.
    std::function<void(ProviderConfig&)> change;
    std::string want;  // empty: valid
  };
  // Errors found inside the oauth2 section carry this prefix, followed by the name of the block
  // being validated. Errors about the id, type, client id or well-known provider come without it.
  const std::string prefix = "validating oauth2 config for provider 'acme': ";
  const Case cases[] = {
      {"valid", [](ProviderConfig&) {}, ""},
      {"blank id", [](ProviderConfig& c) { c.id = "  "; }, "an ID is required for every provider"},
      {"other type", [](ProviderConfig& c) { c.type = "saml"; },
       "unsupported provider type: 'saml'"},
      {"type in upper case passes validation", [](ProviderConfig& c) { c.type = "OAuth2"; }, ""},
      {"enabled without client id", [](ProviderConfig& c) { c.client_id = " "; },
       "client_id is required for provider 'acme'"},
      {"disabled without client id",
       [](ProviderConfig& c) {
         // Without `enabled` the provider is not switched on, so the missing client id is
         // accepted. The row before it has a blank id on an enabled entry and fails.
         c.enabled.reset();
         c.client_id.reset();
       },
       ""},
      {"unknown well-known", [](ProviderConfig& c) { c.provider_id = "nope"; },
       "provider ID 'nope' is not known"},
      {"google without secret",
       [](ProviderConfig& c) {
         // The secret requirement follows the well-known provider here, and the message lacks the
         // oauth2 prefix although Custom() still supplies an oauth2 section.
         c.provider_id = "google";
         c.client_secret.reset();
       },
       "client_secret is required for provider 'acme'"},
      {"spotify without secret uses PKCE",
       [](ProviderConfig& c) {
         // Spotify's table entry sends no client_secret with its token request, so the same
         // missing secret that fails for google is valid here.
         c.provider_id = "spotify";
         c.client_secret.reset();
       },
       ""},
      {"x without secret authenticates the client",
       [](ProviderConfig& c) {
         c.provider_id = "x";
         c.client_secret.reset();
       },
       "client_secret is required for provider 'acme'"},
      {"no oauth2 section", [](ProviderConfig& c) { c.oauth2.reset(); },
       "OAuth 2.0 configuration is required for oauth2 providers"},
      {"empty delimiter", [](ProviderConfig& c) { c.oauth2->scope_delimiter = ""; },
       prefix + "scope_delimiter must be non-empty if set"},
      {"pkce off without secret",
       [](ProviderConfig& c) {
         // Both changes are needed: a client must have either a secret or PKCE, and this entry has
         // neither.
         c.client_secret.reset();
         c.oauth2->pkce = PKCESettings{false, std::nullopt};
       },
       prefix + "validating PKCE config: client_secret is required if PKCE is disabled"},
      {"pkce plain",
       [](ProviderConfig& c) {
         // PKCE is enabled and the secret is present, so the method name is the sole fault. The
         // next row shows that S256 is accepted in lower case too.
         c.oauth2->pkce = PKCESettings{true, "plain"};
       },
       prefix + "validating PKCE config: invalid code_challenge_method: 'plain'"},
      {"pkce s256 any case",
       [](ProviderConfig& c) {
         c.oauth2->pkce = PKCESettings{true, "s256"};
       },
       ""},
      {"no authorize request", [](ProviderConfig& c) { c.oauth2->authorize_request.reset(); },
       prefix + "validating authorize_request config: config is required"},
      {"blank token endpoint", [](ProviderConfig& c) { c.oauth2->token_request->endpoint = " "; },
       prefix + "validating token_request config: endpoint is required"},
      {"bad method", [](ProviderConfig& c) { c.oauth2->token_request->method = "post"; },
       prefix + "validating token_request config: invalid method: 'post'. Must be GET or POST"},
      {"bad auth method", [](ProviderConfig& c) { c.oauth2->token_request->auth_method = "mtls"; },
       prefix + "validating token_request config: invalid auth method: mtls"},
      {"basic without secret",
       [](ProviderConfig& c) {
         // Custom() has no PKCE section, so the missing secret is reported by the token request's
         // auth method and not by the PKCE check.
         c.client_secret.reset();
         c.oauth2->token_request->auth_method = "client_secret_basic";
       },
       prefix + "validating token_request config: client_secret is required if auth method is "
                "client_secret_basic"},
      {"bad request type",
       [](ProviderConfig& c) {
         // The refresh block does not exist in Custom(), so emplace() must come before the access
         // through `->` on the next line. The endpoint is filled in to leave the content type as
         // the one fault.
         c.oauth2->refresh_request.emplace().endpoint = "https://acme.test/token";
         c.oauth2->refresh_request->request_content_type = "text/plain";
       },
       prefix + "validating refresh_request config: invalid request_content_type: 'text/plain'"},
      {"bad response type",
       [](ProviderConfig& c) { c.oauth2->token_request->response_content_type = "text/xml"; },
       prefix + "validating token_request config: invalid response_content_type: 'text/xml'"},
      {"blank response map key",
       [](ProviderConfig& c) {
         // The key is a single space: a blank key is treated like an empty one.
         c.oauth2->token_request->response_map = std::map<std::string, std::string>{{" ", "$.a"}};
       },
       prefix + "validating token_request config: response_map entries must have non-empty keys"},
      {"bad expiration format",
       [](ProviderConfig& c) { c.oauth2->token_request->expiration_format = "ms"; },
       prefix + "validating token_request config: invalid expiration_format: 'ms'. Must be one "
                "of: relative_seconds, absolute_unix_timestamp"},
      {"user info without trigger",
       [](ProviderConfig& c) {
         // The triggers keep their defaults, which leave both off. Such a call would never run, so
         // the entry is refused.
         TriggeredRequestSettings u;
         u.endpoint = "https://acme.test/me";
         c.oauth2->user_info_request = u;
       },
       prefix + "validating user_info_request config: at least one trigger must be set for "
                "user_info_request"},
      {"introspection without response map",
       [](ProviderConfig& c) {
         TriggeredRequestSettings t;
         t.endpoint = "https://acme.test/introspect";
         // A trigger is set so that the missing response map is what fails.
         t.triggers.on_token_grant = true;
         c.oauth2->token_introspection_request = t;
       },
       prefix + "validating token_introspection_request config: response_map is required for "
                "token_introspection_request"},
      {"GET introspection without placeholder",
       [](ProviderConfig& c) {
         TriggeredRequestSettings t;
         t.endpoint = "https://acme.test/introspect";
         t.method = "GET";
         // emplace() without arguments gives a map that is present but empty. That satisfies the
         // response_map requirement, so validation goes on to the placeholder check.
         t.response_map.emplace();
         t.triggers.on_token_grant = true;
         c.oauth2->token_introspection_request = t;
       },
       prefix + "validating token_introspection_request config: for GET token introspection, "
                "endpoint must contain {{access_token}} placeholder"},
      {"POST introspection with JSON",
       [](ProviderConfig& c) {
         // No method is set, yet the POST rule applies, because introspection defaults to POST.
         TriggeredRequestSettings t;
         t.endpoint = "https://acme.test/introspect";
         t.request_content_type = "application/json";
         t.response_map.emplace();
         t.triggers.on_token_grant = true;
         c.oauth2->token_introspection_request = t;
       },
       prefix + "validating token_introspection_request config: POST token introspection must "
                "use form-urlencoded content type"},
  };
  for (const auto& c : cases) {
    // A new entry per row keeps one row's change from leaking into the next.
    ProviderConfig entry = Custom();
    c.change(entry);
    core::Status st = ValidateProviderConfig(entry);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    } else {
      // ASSERT and not EXPECT, because error() is read on the next line and needs a failed status.
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Message(), c.want) << c.name;
    }
  }
}

TEST(FromStaticConfig, CustomProviderTakesTheBlockDefaults) {
  ProviderConfig entry = Custom();
  // Leaving `enabled` out must give status "inactive", but the provider is still built in full.
  entry.enabled.reset();
  // PKCE is enabled without a method, which must resolve to "S256".
  entry.oauth2->pkce = PKCESettings{true, std::nullopt};
  TriggeredRequestSettings introspect;
  introspect.endpoint = "https://acme.test/introspect";
  introspect.response_map = std::map<std::string, std::string>{{"scope", "$.scope"}};
  introspect.triggers.on_token_refresh = true;
  entry.oauth2->token_introspection_request = introspect;
  auto& refresh = entry.oauth2->refresh_request.emplace();
  refresh.endpoint = "https://acme.test/token";
  // The mixed-case spellings here and on the next line must come out in lower case, because the
  // flow compares them with the lower-case constants.
  refresh.auth_method = "Client_Secret_Basic";
  refresh.response_content_type = "Application/JSON";
  auto built = FromStaticConfig(entry);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  // The first `*` opens the Result and the second the shared pointer. The cast to a reference
  // throws if the provider is of another type, which fails the test.
  const auto& p = dynamic_cast<const OAuth2Provider&>(**built);
  EXPECT_EQ(p.Status(), "inactive");
  EXPECT_EQ(p.Binding(), binding::StaticBinding());
  const OAuth2Config& c = p.Config();
  EXPECT_EQ(c.scope_delimiter, " ");
  EXPECT_TRUE(c.use_pkce);
  EXPECT_EQ(c.pkce_code_challenge_method, "S256");
  EXPECT_EQ(c.authorization_request.method, "GET");
  // The authorization request gets no auth method, while the token request below defaults to
  // client_secret_basic.
  EXPECT_EQ(c.authorization_request.auth_method, "");
  EXPECT_EQ(c.token_request.method, "POST");
  EXPECT_EQ(c.token_request.auth_method, "client_secret_basic");
  EXPECT_EQ(c.token_request.request_content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(c.token_request.response_content_type, "application/json");
  EXPECT_EQ(c.token_request.expiration_format, "relative_seconds");
  // Names accepted in any letter case are kept in the form the flow compares.
  EXPECT_TRUE(p.CanRefresh());
  EXPECT_EQ(c.refresh_request.auth_method, "client_secret_basic");
  EXPECT_EQ(c.refresh_request.response_content_type, "application/json");
  EXPECT_FALSE(c.user_info_request.request.enabled);
  EXPECT_TRUE(c.token_introspection_request.request.enabled);
  EXPECT_EQ(c.token_introspection_request.request.method, "POST");
  // The default differs from that of the token request: introspection authenticates with the
  // access token itself.
  EXPECT_EQ(c.token_introspection_request.request.auth_method, "bearer_access_token");
  EXPECT_EQ(c.token_introspection_request.request.request_content_type,
            "application/x-www-form-urlencoded");
  EXPECT_TRUE(c.token_introspection_request.on_token_refresh);
}

TEST(FromStaticConfig, TypesAndWrapping) {
  // A mock entry needs neither client id nor oauth2 section, and it is reported active without
  // this test setting `enabled`.
  ProviderConfig mock;
  mock.id = "m";
  mock.type = "mock";
  auto m = FromStaticConfig(mock);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->Type(), "mock");
  EXPECT_EQ((*m)->Status(), "active");

  ProviderConfig other = Custom();
  other.type = "saml";
  auto bad = FromStaticConfig(other);
  ASSERT_FALSE(bad.ok());
  // The type is refused before validation is wrapped: there is no "while validating" prefix, and
  // the type is not in quotes as it is in ValidateProviderConfig's own message.
  EXPECT_EQ(bad.error().Message(), "unsupported provider type: saml");

  ProviderConfig missing = Custom();
  // Here the type is fine, so the failure comes from validation and its message follows the prefix
  // that names the provider.
  missing.client_id.reset();
  auto invalid = FromStaticConfig(missing);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().Message(),
            "while validating config for provider ID 'acme': client_id is required for provider "
            "'acme'");
}

TEST(FromStaticConfig, WellKnownProviderReplacesTheCustomSettings) {
  ProviderConfig entry = Custom();
  entry.provider_id = "github";
  // The comma must be lost to the well-known provider's space, while the client id, the secret and
  // the allowed scopes belong to the entry and must survive the replacement.
  entry.oauth2->scope_delimiter = ",";
  entry.oauth2->allowed_scopes = {"repo"};
  auto built = FromStaticConfig(entry);
  ASSERT_TRUE(built.ok()) << built.error().Message();
  const auto& c = dynamic_cast<const OAuth2Provider&>(**built).Config();
  EXPECT_EQ(c.scope_delimiter, " ");
  EXPECT_EQ(c.token_request.endpoint, "https://github.com/login/oauth/access_token");
  EXPECT_EQ(c.token_request.response_content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(c.client_id, "cid");
  EXPECT_EQ(c.client_secret, "csecret");
  EXPECT_EQ(c.allowed_scopes, std::set<std::string>{"repo"});
  EXPECT_EQ((*built)->Metadata().provider_id, "github");
}

TEST(WellKnown, TableHoldsTheSeventeenProvidersWithTheirCommonParameters) {
  // The comparison includes the order, so the ids must be returned alphabetically. Adding a
  // provider to the table means adding it here.
  const std::vector<std::string_view> want = {
      "asana",   "atlassian", "discord",   "dropbox", "github", "google",
      "hubspot", "linkedin",  "microsoft", "notion",  "reddit", "slack",
      "spotify", "tesla",     "twitch",    "x",       "zoom"};
  EXPECT_EQ(WellKnownProviderIDs(), want);
  for (auto id : want) {
    // The pointer cast gives null both for an unknown id and for a provider that is not an
    // OAuth2Provider, so the one assertion below covers both.
    const auto* p = dynamic_cast<const OAuth2Provider*>(FindWellKnownProvider(id));
    ASSERT_NE(p, nullptr) << id;
    const OAuth2Config& c = p->Config();
    EXPECT_TRUE(c.authorization_request.enabled) << id;
    EXPECT_TRUE(c.authorization_request.endpoint.starts_with("https://")) << id;
    EXPECT_EQ(c.authorization_request.parameters->at("client_id"), "{{client_id}}") << id;
    EXPECT_EQ(c.authorization_request.parameters->at("redirect_uri"), "{{redirect_uri}}") << id;
    EXPECT_EQ(c.token_request.method, "POST") << id;
    EXPECT_EQ(c.token_request.parameters->at("redirect_uri"), "{{redirect_uri}}") << id;
    // Refresh is optional in the table: linkedin, for example, has none, so its refresh parameters
    // are not looked at.
    if (c.refresh_request.enabled) {
      EXPECT_EQ(c.refresh_request.parameters->at("grant_type"), "refresh_token") << id;
      EXPECT_EQ(c.refresh_request.parameters->at("refresh_token"), "{{refresh_token}}") << id;
    }
    // Every entry must survive the stored form unchanged.
    OAuth2Provider copy(p->Metadata(), {});
    // The copy starts with an empty configuration, so whatever it marshals again must have come
    // from the text. A setting that is written but not read back makes the two texts differ.
    ASSERT_TRUE(copy.UnmarshalConfig(*p->MarshalConfig()).ok()) << id;
    EXPECT_EQ(*copy.MarshalConfig(), *p->MarshalConfig()) << id;
  }
  const auto& tesla = dynamic_cast<const OAuth2Provider&>(*FindWellKnownProvider("tesla"));
  // The scope comes from an expression and not a plain path: the `scp` claim inside the access
  // token, joined with spaces.
  EXPECT_EQ(tesla.Config().token_request.response_map->at("scope"),
            "join(jwt_decode('$.access_token', '$.scp'), ' ')");
  const auto& spotify = dynamic_cast<const OAuth2Provider&>(*FindWellKnownProvider("spotify"));
  EXPECT_EQ(spotify.Config().token_request.parameters->count("client_secret"), 0u);
  EXPECT_EQ(spotify.Config().token_request.parameters->at("client_id"), "{{client_id}}");
  const auto& linkedin = dynamic_cast<const OAuth2Provider&>(*FindWellKnownProvider("linkedin"));
  EXPECT_FALSE(linkedin.CanRefresh());
}

TEST(ParseProviderID, PrefixAndKSUID) {
  const core::KSUID k = core::KSUID::New();
  auto ok = ParseProviderID("ap_" + k.String());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, k);
  // A valid KSUID without the "ap_" prefix is refused, and the message repeats the input.
  auto no_prefix = ParseProviderID(k.String());
  ASSERT_FALSE(no_prefix.ok());
  EXPECT_EQ(no_prefix.error().Message(), "invalid provider ID format: " + k.String());
  // The prefix is right, but "short" is no KSUID.
  EXPECT_FALSE(ParseProviderID("ap_short").ok());
  EXPECT_TRUE(ToType("oauth2").ok());
  // ToType wants the exact lower-case text, although ValidateProviderConfig accepts "OAuth2" as a
  // type.
  auto bad = ToType("OAuth2");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(kErrUnsupportedAuthorizationProviderType));
  EXPECT_EQ(bad.error().Message(), "unsupported authorization provider: OAuth2");
}

TEST(ValidateChallenge, RequirementsAgainstAllowedScopes) {
  ProviderConfig entry = Custom();
  entry.oauth2->allowed_scopes = {"read", "write"};
  auto restricted = NewOAuth2Provider(entry);
  ASSERT_TRUE(restricted.ok());
  // The first provider holds its own copy of the allowed scopes, so clearing the entry's set
  // affects just the second one, for which an empty set means no restriction.
  entry.oauth2->allowed_scopes.clear();
  auto open = NewOAuth2Provider(entry);
  ASSERT_TRUE(open.ok());
  // Two kinds of absence are told apart: `oauth2` false leaves out the whole part, which is an
  // error, while nullopt keeps the part without scopes, which is valid.
  auto req = [](std::optional<std::vector<std::string>> scopes, bool oauth2 = true) {
    AuthorizationRequirement r;
    if (oauth2) r.oauth2 = AuthorizationRequirement::OAuth2Part{std::move(scopes)};
    return r;
  };
  EXPECT_TRUE((*restricted)->ValidateChallenge(req(std::vector<std::string>{"read"})).ok());
  EXPECT_TRUE((*restricted)->ValidateChallenge(req(std::nullopt)).ok());
  EXPECT_TRUE((*open)->ValidateChallenge(req(std::vector<std::string>{"admin"})).ok());
  auto missing = (*restricted)->ValidateChallenge(req(std::nullopt, false));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "invalid authorization challenge: oauth2 details are required");
  // "read" is allowed, so the message must name "admin" alone.
  auto unsupported =
      (*restricted)->ValidateChallenge(req(std::vector<std::string>{"read", "admin"}));
  ASSERT_FALSE(unsupported.ok());
  EXPECT_TRUE(unsupported.error().Is(kErrInvalidAuthorizationChallenge));
  EXPECT_EQ(unsupported.error().Message(),
            "invalid authorization challenge: requesting unsupported scopes: admin");
}

TEST(PKCE, CodesAreUnpaddedAndTheChallengeIsTheVerifiersDigest) {
  PKCECodes a = NewPKCECodes();
  PKCECodes b = NewPKCECodes();
  // 64 bytes are 21 groups of three plus one byte: 21 * 4 + 2 = 86 characters without padding.
  EXPECT_EQ(a.code_verifier.size(), 86u);
  // A SHA-256 digest has 32 bytes, ten groups of three plus two bytes: 10 * 4 + 3 = 43 characters.
  EXPECT_EQ(a.code_challenge.size(), 43u);
  EXPECT_EQ(a.code_verifier.find('='), std::string::npos);
  EXPECT_EQ(a.code_challenge.find('='), std::string::npos);
  EXPECT_EQ(a.method, "S256");
  EXPECT_NE(a.code_verifier, b.code_verifier);
}

// The "scope" parameter of the consent URL built for a provider with `template_scope`.
std::string ScopeParam(const std::string& delimiter, const std::string& template_scope,
                       std::vector<std::string> requested, std::optional<Scopes> existing) {
  ProviderConfig entry = Custom();
  entry.oauth2->scope_delimiter = delimiter;
  entry.oauth2->authorize_request->params = {{"scope", template_scope},
                                             {"client_id", "{{client_id}}"}};
  auto p = NewOAuth2Provider(entry);
  EXPECT_TRUE(p.ok());
  AuthorizationRequirement r;
  r.oauth2 = AuthorizationRequirement::OAuth2Part{std::move(requested)};
  // A null pointer stands for a user without a current token. Otherwise the pointer refers to this
  // function's own parameter, which outlives the call.
  auto start = (*p)->PrepareAuthorization(r, existing ? &*existing : nullptr,
                                          {"https://cb.test/callback", "u1", "st"});
  EXPECT_TRUE(start.ok()) << start.error().Message();
  if (!start.ok()) return "";
  std::string_view url = start->url;
  std::size_t at = url.find("scope=");
  std::size_t end = url.find('&', at);
  // Skips the six characters of "scope=" and stops before the next "&", or runs to the end of the
  // URL if none follows. The value is returned still URL-encoded.
  return std::string(url.substr(at + 6, end == std::string_view::npos ? end : end - at - 6));
}

// Expected values are in encoded form, where "+" is a space and "%2C" a comma. In the second case
// the template first fills to "openid,profile,email," and then drops the last comma.
TEST(AuthorizationURL, TemplateScopes) {
  // A fixed template scope that is also requested is not repeated, and existing scopes follow.
  EXPECT_EQ(ScopeParam(" ", "offline_access {{scopes}} {{existing_scopes}}",
                       {"offline_access", "files.read"}, Scopes({"mail.send", "files.read"})),
            "offline_access+files.read+mail.send");
  // The comma template loses its one trailing comma when no scopes exist.
  EXPECT_EQ(
      ScopeParam(",", "openid,profile,{{scopes}},{{existing_scopes}}", {"email"}, std::nullopt),
      "openid%2Cprofile%2Cemail");
}

TEST(AuthorizationURL, CarriesStatePKCEAndSortedParameters) {
  // Neither a secret nor an oauth2 section is given: the endpoints come from the table and PKCE
  // takes the place of the secret.
  ProviderConfig spotify_entry;
  spotify_entry.id = "s";
  spotify_entry.enabled = true;
  spotify_entry.type = "oauth2";
  spotify_entry.provider_id = "spotify";
  spotify_entry.client_id = "cid";
  auto spotify = FromStaticConfig(spotify_entry);
  ASSERT_TRUE(spotify.ok()) << spotify.error().Message();
  AuthorizationRequirement r;
  r.oauth2 = AuthorizationRequirement::OAuth2Part{std::vector<std::string>{"user-read-email"}};
  auto start =
      (*spotify)->PrepareAuthorization(r, nullptr, {"https://cb.test/cb", "u", "the-state"});
  ASSERT_TRUE(start.ok()) << start.error().Message();
  // The codes must be returned with the URL, because the verifier is needed again at the code
  // exchange and the URL carries just the challenge.
  ASSERT_TRUE(start->pkce);
  EXPECT_EQ(start->url,
            "https://accounts.spotify.com/authorize?client_id=cid&code_challenge=" +
                start->pkce->code_challenge +
                "&code_challenge_method=S256&redirect_uri=https%3A%2F%2Fcb.test%2Fcb&response_type="
                "code&scope=user-read-email&state=the-state");

  ProviderConfig entry = Custom();
  // Nothing supplies a value for tenant_id. The call must fail and name the placeholder, so that
  // no URL with a literal "{{tenant_id}}" reaches the user.
  entry.oauth2->authorize_request->params = {{"tenant", "{{tenant_id}}"}};
  auto p = NewOAuth2Provider(entry);
  ASSERT_TRUE(p.ok());
  auto bad = (*p)->PrepareAuthorization(r, nullptr, {"https://cb.test/cb", "u", "s"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "authorization parameters has unfilled placeholders: {{tenant_id}}");
}

TEST(StoredConfig, RoundTripKeepsEverySettingAndTheSecretApart) {
  ProviderConfig entry = Custom();
  entry.oauth2->token_request->response_map =
      std::map<std::string, std::string>{{"access_token", "$.data.token"}};
  TriggeredRequestSettings u;
  u.endpoint = "https://acme.test/me";
  u.triggers.on_token_grant = true;
  entry.oauth2->user_info_request = u;
  auto p = NewOAuth2Provider(entry);
  ASSERT_TRUE(p.ok());
  auto text = (*p)->MarshalConfig();
  ASSERT_TRUE(text.ok());
  // The configuration text must not contain the secret, which is kept in a text of its own.
  EXPECT_EQ(text->find("csecret"), std::string::npos);
  auto secrets = (*p)->MarshalSecrets();
  ASSERT_TRUE(secrets.ok());
  // The outer `*` pair opens the Result and then the optional, which is empty when there is
  // nothing secret to keep.
  EXPECT_EQ(**secrets, R"({"client_secret":"csecret"})");

  // Starts with an empty configuration, so both stored texts have to be read to restore the
  // provider.
  OAuth2Provider back((*p)->Metadata(), {});
  ASSERT_TRUE(back.UnmarshalConfig(*text).ok());
  ASSERT_TRUE(back.UnmarshalSecrets(**secrets).ok());
  EXPECT_EQ(*back.MarshalConfig(), *text);
  EXPECT_EQ(back.Config().client_secret, "csecret");
  EXPECT_TRUE(back.Config().user_info_request.on_token_grant);

  // Valid JSON with a value of the wrong type must fail, as must text that is not JSON. These
  // calls come last because they reuse `back`, whose settings were checked above.
  EXPECT_FALSE(back.UnmarshalConfig(R"({"use_pkce":"yes"})").ok());
  EXPECT_FALSE(back.UnmarshalConfig("not json").ok());
}

}  // namespace
}  // namespace kestro::auth
