// The OAuth2 flow against real OAuth2 servers on loopback (tests/peers, started by
// scripts/run-tests): the consent URL built here, the redirects followed as a browser would, the
// code exchange with PKCE, a refresh, user info and introspection. Each provider is written only
// as configuration data, as a user would add any OAuth2 service. Skipped when the servers'
// variables are unset.

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <map>
#include <string>

#include "auth/form.h"
#include "auth/provider.h"
#include "httpclient/client.h"

namespace kestro::auth {
namespace {

// Nothing needs to listen at this address: FollowToCallback compares redirects with it and stops
// before requesting it.
constexpr std::string_view kCallback = "http://127.0.0.1:9/callback";

// An unset variable gives an empty string, which the tests take as the signal to skip.
std::string PeerURL(const char* variable) {
  const char* v = std::getenv(variable);
  return v == nullptr ? "" : v;
}

// Follows redirects from `url` as a browser would, keeping cookies, until one leads to the
// callback; yields that callback URL.
core::Result<std::string> FollowToCallback(const httpclient::Client& http, std::string url) {
  // Cookies are kept by name alone, without domain, path or expiry, and a later value replaces an
  // earlier one. That is enough for a flow that stays with one server.
  std::map<std::string, std::string> cookies;
  // Ten requests at most, so a redirect loop ends in an error instead of hanging the test.
  for (int hop = 0; hop < 10; ++hop) {
    httpclient::Request req;
    req.url = url;
    std::string cookie_header;
    for (const auto& [k, v] : cookies)
      cookie_header += (cookie_header.empty() ? "" : "; ") + k + "=" + v;
    if (!cookie_header.empty()) req.headers.Set("Cookie", cookie_header);
    KESTRO_ASSIGN_OR_RETURN(
        httpclient::Response resp,
        core::RunSync(http.Do(core::Context::Background().WithTimeout(std::chrono::seconds(30)),
                              std::move(req))));
    for (auto set : resp.headers.Values("Set-Cookie")) {
      // Keeps the part before the attributes: "sid=abc; Path=/" becomes "sid=abc", split at the
      // first '=' into name and value. A value that itself contains '=' stays whole, and a pair
      // without '=' is dropped.
      std::string_view pair = set.substr(0, set.find(';'));
      std::size_t eq = pair.find('=');
      if (eq != std::string_view::npos) {
        cookies[std::string(pair.substr(0, eq))] = std::string(pair.substr(eq + 1));
      }
    }
    // Anything but a redirect means that the consent was not granted automatically. The error
    // quotes up to 300 characters of the body to show what the server said.
    if (resp.status < 300 || resp.status >= 400) {
      return core::Error("no redirect from " + httpclient::RedactURL(url) + ": status " +
                         std::to_string(resp.status) + " " + resp.body.substr(0, 300));
    }
    std::string location(resp.headers.Get("Location"));
    if (location.starts_with("/")) {
      boost::urls::url base(boost::urls::parse_uri(url).value());
      location =
          std::string(base.scheme()) + "://" + std::string(base.encoded_host_and_port()) + location;
    }
    if (location.starts_with(kCallback)) return location;
    url = std::move(location);
  }
  return core::Error("too many redirects");
}

// Returns the query parameters of a URL, or an empty map when there is no '?'. If a name is
// repeated, emplace keeps the first value.
std::map<std::string, std::string> QueryOf(std::string_view url) {
  std::map<std::string, std::string> out;
  std::size_t q = url.find('?');
  if (q == std::string_view::npos) return out;
  for (auto& [k, v] : ParseForm(url.substr(q + 1))) out.emplace(k, v);
  return out;
}

// What differs between the two servers; Custom supplies the rest. An unset token_map leaves the
// provider to read the token reply's standard members, while a set one applies to both the
// exchange and the refresh.
struct PeerSetup {
  std::string base;
  std::string client_id;
  std::string client_secret;
  std::string authorize_path, token_path, user_info_path, introspection_path;
  std::map<std::string, std::string> authorize_params;
  std::optional<std::map<std::string, std::string>> token_map;
  std::map<std::string, std::string> introspection_map;
  TriggerSettings introspection_triggers;
};

// A custom provider, written as the `auth` section holds it.
std::shared_ptr<Provider> Custom(const PeerSetup& s) {
  ProviderConfig c;
  c.id = "peer";
  c.type = "oauth2";
  c.enabled = true;
  c.client_id = s.client_id;
  c.client_secret = config::Secret(s.client_secret);
  OAuth2Settings o;
  o.pkce = PKCESettings{true, "S256"};
  auto& authorize = o.authorize_request.emplace();
  authorize.endpoint = s.base + s.authorize_path;
  authorize.params = s.authorize_params;
  // The fixed parameters are written after the peer's own, so they win if a setup names the same
  // key.
  authorize.params["client_id"] = "{{client_id}}";
  authorize.params["redirect_uri"] = "{{redirect_uri}}";
  authorize.params["response_type"] = "code";
  auto& token = o.token_request.emplace();
  token.endpoint = s.base + s.token_path;
  token.params = {{"grant_type", "authorization_code"}, {"redirect_uri", "{{redirect_uri}}"}};
  token.response_map = s.token_map;
  auto& refresh = o.refresh_request.emplace();
  refresh.endpoint = s.base + s.token_path;
  refresh.params = {{"grant_type", "refresh_token"}, {"refresh_token", "{{refresh_token}}"}};
  refresh.response_map = s.token_map;
  TriggeredRequestSettings user_info;
  user_info.endpoint = s.base + s.user_info_path;
  user_info.triggers.on_token_grant = true;
  o.user_info_request = user_info;
  TriggeredRequestSettings introspection;
  introspection.endpoint = s.base + s.introspection_path;
  // Overrides the bearer default of introspection: here the client authenticates with its own
  // credentials and sends the token to be examined in the form body.
  introspection.auth_method = "client_secret_basic";
  introspection.request_content_type = "application/x-www-form-urlencoded";
  introspection.params = {{"token", "{{access_token}}"}};
  introspection.response_map = s.introspection_map;
  // Both setups map expires_in from the reply's exp claim, which is a point in time. This format
  // makes the flow turn it into seconds from now.
  introspection.expiration_format = "absolute_unix_timestamp";
  introspection.triggers = s.introspection_triggers;
  o.token_introspection_request = introspection;
  c.oauth2 = o;
  auto p = FromStaticConfig(c);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  // Null on failure, so a test must assert on the pointer before using it.
  return p.ok() ? *p : nullptr;
}

// Consent, code exchange and refresh, as the token manager drives them.
struct Grant {
  OAuth2TokenParsed token;
  OAuth2TokenParsed refreshed;
};

// Returns void and fills `out` because ASSERT macros can only leave a void function. They don't
// stop the calling test, so callers check HasFatalFailure before reading the grant.
void RunFlow(const Provider& provider, std::vector<std::string> scopes, Grant& out) {
  httpclient::Client http;
  FlowServices services{&http, core::DefaultLogger()};
  AuthorizationRequirement requirement;
  requirement.oauth2 = AuthorizationRequirement::OAuth2Part{std::move(scopes)};
  ASSERT_TRUE(provider.ValidateChallenge(requirement).ok());
  // The null pointer says that there are no existing scopes. The state given here has to come back
  // unchanged on the callback.
  auto start = provider.PrepareAuthorization(requirement, nullptr,
                                             {std::string(kCallback), "user-1", "state-42"});
  ASSERT_TRUE(start.ok()) << start.error().Message();
  // The verifier made here belongs to the challenge in the URL, so the same codes are handed to
  // the exchange below. Codes generated anew would not match.
  ASSERT_TRUE(start->pkce);

  auto callback = FollowToCallback(http, start->url);
  ASSERT_TRUE(callback.ok()) << callback.error().Message();
  auto query = QueryOf(*callback);
  // Indexing inserts an empty string for a missing parameter, so an absent state or code fails the
  // assertion with the callback URL shown.
  ASSERT_EQ(query["state"], "state-42") << *callback;
  ASSERT_FALSE(query["code"].empty()) << *callback;

  // The redirect URI must equal the one in the consent URL, as OAuth2 servers compare the two.
  auto token = core::RunSync(provider.ExchangeCodeForToken(
      core::Context::Background(), query["code"], std::string(kCallback), start->pkce,
      start->requested_scopes, services));
  ASSERT_TRUE(token.ok()) << token.error().Message();
  out.token = *token;
  // The refresh step dereferences this token, so a server that issues none fails the flow here.
  ASSERT_TRUE(token->refresh_token);
  auto refreshed = core::RunSync(provider.RefreshToken(
      core::Context::Background(), *token->refresh_token, token->scopes, services));
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().Message();
  out.refreshed = *refreshed;
}

TEST(Peers, MockServerThroughAResponseMapAndAJwtClaim) {
  const std::string base = PeerURL("KESTRO_TEST_OAUTH2_MOCK_URL");
  if (base.empty()) GTEST_SKIP() << "KESTRO_TEST_OAUTH2_MOCK_URL is not set (scripts/run-tests)";
  PeerSetup s;
  s.base = base;
  s.client_id = "nested-client";  // the server wraps its token replies in {"data": ...}
  s.client_secret = "nested-secret";
  s.authorize_path = "/authorize";
  s.token_path = "/token";
  s.user_info_path = "/userinfo";
  s.introspection_path = "/introspect";
  s.authorize_params = {{"scope", "{{scopes}} {{existing_scopes}}"}};
  // Each path starts inside the "data" wrapper. The scope is not a member of the reply: it is
  // decoded from the access token's payload and its list is joined with spaces.
  s.token_map = std::map<std::string, std::string>{
      {"access_token", "$.data.access_token"},
      {"refresh_token", "$.data.refresh_token"},
      {"expires_in", "$.data.expires_in"},
      {"token_type", "$.data.token_type"},
      {"scope", "join(jwt_decode('$.data.access_token', '$.scope'), ' ')"}};
  s.introspection_map = {{"scope", "$.scope"}, {"expires_in", "$.exp"}};
  // Introspection runs on refresh and not on grant. The first token therefore shows the scopes
  // from the JWT claim, and the refreshed one shows those from introspection.
  s.introspection_triggers.on_token_refresh = true;
  auto provider = Custom(s);
  ASSERT_TRUE(provider);

  Grant g;
  RunFlow(*provider, {"read"}, g);
  // A fatal failure in RunFlow leaves the grant partly filled, so the checks below would be
  // meaningless.
  if (HasFatalFailure()) return;
  EXPECT_EQ(g.token.token_type, "Bearer");
  EXPECT_EQ(g.token.expires_in, 3600);
  EXPECT_EQ(g.token.scopes, Scopes({"dummy"}));  // the claim inside the issued JWT
  ASSERT_TRUE(g.token.user_info);
  EXPECT_EQ(g.token.user_info->at("email"), "johndoe@example.test");

  // The server rotates refresh tokens: the new one is taken.
  ASSERT_TRUE(g.refreshed.refresh_token);
  EXPECT_NE(g.refreshed.refresh_token, g.token.refresh_token);
  // Introspection ran after the refresh: its scopes and its absolute expiry, made relative.
  EXPECT_EQ(g.refreshed.scopes, Scopes({"read", "write"}));
  ASSERT_TRUE(g.refreshed.expires_in);
  // The remaining lifetime shrinks as the test runs, so a range is checked: at most the full hour,
  // with ten minutes of slack.
  EXPECT_GT(*g.refreshed.expires_in, 3000);
  EXPECT_LE(*g.refreshed.expires_in, 3600);
}

TEST(Peers, OpenIDProviderWithConsentRefreshAndIntrospection) {
  const std::string base = PeerURL("KESTRO_TEST_OIDC_URL");
  if (base.empty()) GTEST_SKIP() << "KESTRO_TEST_OIDC_URL is not set (scripts/run-tests)";
  PeerSetup s;
  s.base = base;
  s.client_id = "kestro-test";
  s.client_secret = "kestro-test-secret";
  s.authorize_path = "/auth";
  s.token_path = "/token";
  s.user_info_path = "/me";
  s.introspection_path = "/token/introspection";
  // OpenID Connect ties refresh tokens to the offline_access scope and to a consent prompt, and
  // RunFlow needs a refresh token to go on.
  s.authorize_params = {{"scope", "openid offline_access {{scopes}} {{existing_scopes}}"},
                        {"prompt", "consent"}};
  s.introspection_map = {{"scope", "$.scope"}, {"expires_in", "$.exp"}};
  // With both triggers set, the original and the refreshed token each take scopes and expiry from
  // introspection, so the loop below can hold them to the same checks.
  s.introspection_triggers.on_token_grant = true;
  s.introspection_triggers.on_token_refresh = true;
  auto provider = Custom(s);
  ASSERT_TRUE(provider);

  Grant g;
  RunFlow(*provider, {"email", "offline_access"}, g);
  if (HasFatalFailure()) return;
  EXPECT_FALSE(g.token.access_token.empty());
  EXPECT_EQ(g.token.token_type, "Bearer");
  ASSERT_TRUE(g.token.user_info);
  EXPECT_EQ(g.token.user_info->at("sub"), "user-1");
  EXPECT_EQ(g.token.user_info->at("email"), "user-1@example.test");
  for (const auto* t : {&g.token, &g.refreshed}) {
    EXPECT_TRUE(t->scopes.Contains("email"));
    EXPECT_TRUE(t->scopes.Contains("offline_access"));
    ASSERT_TRUE(t->expires_in);
    EXPECT_GT(*t->expires_in, 0);
  }
  EXPECT_NE(g.refreshed.access_token, g.token.access_token);
}

}  // namespace
}  // namespace kestro::auth
