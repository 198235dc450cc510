/*
 * Holds a fixed table of OAuth2 providers, keyed by id, with the requests each service expects for
 * authorization, token exchange, refresh and user information. Small builders (Authorize, Token,
 * Refresh, UserInfo) fill in what the services share, so an entry states mostly its differences,
 * and Make wraps the result in an OAuth2Provider. The table is built on the first lookup and kept
 * until the process ends, which is why the lookup functions can hand out bare pointers and string
 * views. Text in double braces stays literal here, and client ids and secrets appear only as such
 * placeholders.
 */
#include "auth/well_known.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace kestro::auth {

namespace {

using Params = std::map<std::string, std::string>;

// Every value below (hosts, paths, parameters, scope syntax, PKCE support, client
// authentication and reply shapes) is taken from each service's own published OAuth2 developer
// documentation: its authorization, token, refresh and user-information reference pages.

OAuth2RequestMetadata Authorize(std::string endpoint, Params extra) {
  OAuth2RequestMetadata r;
  r.enabled = true;
  r.endpoint = std::move(endpoint);
  r.method = "GET";
  Params p{{"client_id", "{{client_id}}"}, {"redirect_uri", "{{redirect_uri}}"}};
  // Written after the defaults, so an extra parameter of the same name replaces client_id or
  // redirect_uri.
  for (auto& [k, v] : extra) p[k] = std::move(v);
  r.parameters = std::move(p);
  return r;
}

// What the request parameters say about the client: nothing, its id and secret, or its id alone.
// This is independent of auth_method, so an entry can use a header, parameters, both or neither.
enum class Client { kNone, kParams, kIDOnly };

// The settings in which token and refresh calls differ between services. Entries fill it with
// designated initializers, which C++ requires in declaration order, so moving a member here breaks
// entries that name it. An entry that sets only the endpoint sends a form, expects JSON and
// identifies no client.
struct TokenCall {
  std::string endpoint = {};
  std::string_view auth_method = {};  // empty: no client authentication header
  std::string_view request_type = kContentTypeForm;
  std::string_view response_type = kContentTypeJSON;
  Client client = Client::kNone;
  bool grant_type = true;
  Params extra = {};
  std::optional<Params> response_map = std::nullopt;
};

// Builds the call that trades an authorization code for tokens. With Client::kParams and no other
// changes its parameters are redirect_uri, grant_type, client_id and client_secret.
OAuth2RequestMetadata Token(TokenCall c) {
  OAuth2RequestMetadata r;
  r.enabled = true;
  r.endpoint = std::move(c.endpoint);
  r.method = "POST";
  r.auth_method = std::string(c.auth_method);
  r.request_content_type = std::string(c.request_type);
  r.response_content_type = std::string(c.response_type);
  Params p{{"redirect_uri", "{{redirect_uri}}"}};
  if (c.grant_type) p["grant_type"] = "authorization_code";
  if (c.client != Client::kNone) p["client_id"] = "{{client_id}}";
  if (c.client == Client::kParams) p["client_secret"] = "{{client_secret}}";
  // Applied last, so an entry's extra parameters win over the ones set above.
  for (auto& [k, v] : c.extra) p[k] = std::move(v);
  r.parameters = std::move(p);
  r.response_map = std::move(c.response_map);
  return r;
}

// Works like Token but sends the refresh token in place of redirect_uri. It does not read
// grant_type or extra from the call: the grant type is fixed, and an extra parameter set on a
// refresh entry has no effect.
OAuth2RequestMetadata Refresh(TokenCall c) {
  OAuth2RequestMetadata r;
  r.enabled = true;
  r.endpoint = std::move(c.endpoint);
  r.method = "POST";
  r.auth_method = std::string(c.auth_method);
  r.request_content_type = std::string(c.request_type);
  r.response_content_type = std::string(c.response_type);
  Params p{{"grant_type", "refresh_token"}, {"refresh_token", "{{refresh_token}}"}};
  if (c.client != Client::kNone) p["client_id"] = "{{client_id}}";
  if (c.client == Client::kParams) p["client_secret"] = "{{client_secret}}";
  r.parameters = std::move(p);
  r.response_map = std::move(c.response_map);
  return r;
}

TriggeredRequestMetadata UserInfo(std::string endpoint) {
  TriggeredRequestMetadata t;
  t.request.enabled = true;
  t.request.endpoint = std::move(endpoint);
  t.request.method = "GET";
  // The call is made as the user, with the access token just granted, and not with the client's
  // credentials.
  t.request.auth_method = std::string(kAuthMethodBearerAccessToken);
  t.request.response_content_type = std::string(kContentTypeJSON);
  // The trigger is what separates this type from a plain request: the call belongs to the moment a
  // token is granted.
  t.on_token_grant = true;
  return t;
}

// Response map A: the standard members, read by path.
Params MapA() {
  // There is no scope here. A reply read through this map ignores its own scope member unless the
  // entry adds a selector for it, as tesla and twitch do below.
  return {{"access_token", "$.access_token"},
          {"refresh_token", "$.refresh_token"},
          {"expires_in", "$.expires_in"},
          {"token_type", "$.token_type"}};
}

// One row of the table before it becomes a provider. The defaults suit a service with
// space-separated scopes and no PKCE; a request that an entry leaves out, or sets to {}, keeps the
// default state of its type.
struct Entry {
  std::string delimiter = " ";
  bool pkce = false;
  OAuth2RequestMetadata authorize = {};
  OAuth2RequestMetadata token = {};
  OAuth2RequestMetadata refresh = {};
  TriggeredRequestMetadata user_info = {};
  TriggeredRequestMetadata introspection = {};
};

// The id serves as both name and provider_id. No client id or secret is set, so the result
// describes the service and not one registered client of it.
std::shared_ptr<Provider> Make(std::string id, Entry e) {
  ProviderMetadata m;
  m.name = id;
  m.type = std::string(kTypeOAuth2);
  m.provider_id = id;
  OAuth2Config c;
  c.scope_delimiter = std::move(e.delimiter);
  c.use_pkce = e.pkce;
  // The method is set only together with PKCE; without PKCE it keeps its default.
  if (e.pkce) c.pkce_code_challenge_method = std::string(kCodeChallengeMethodS256);
  c.authorization_request = std::move(e.authorize);
  c.token_request = std::move(e.token);
  c.refresh_request = std::move(e.refresh);
  c.user_info_request = std::move(e.user_info);
  c.token_introspection_request = std::move(e.introspection);
  return std::make_shared<OAuth2Provider>(std::move(m), std::move(c));
}

constexpr std::string_view kBasic = kAuthMethodClientSecretBasic;
constexpr std::string_view kForm = kContentTypeForm;
constexpr std::string_view kJSON = kContentTypeJSON;

std::map<std::string, std::shared_ptr<Provider>, std::less<>> BuildTable() {
  // std::less<> allows a lookup by string_view without building a std::string first.
  std::map<std::string, std::shared_ptr<Provider>, std::less<>> t;
  // The map key and the provider's own id come from the same argument and so cannot differ. Adding
  // an id twice would silently keep the later entry.
  auto add = [&t](std::string id, Entry e) { t[id] = Make(id, std::move(e)); };

  // The plainest shape: form requests, JSON replies, and the client's id and secret among the
  // parameters of both calls.
  add("asana",
      {.authorize =
           Authorize("https://app.asana.com/-/oauth_authorize",
                     {{"response_type", "code"}, {"scope", "{{scopes}} {{existing_scopes}}"}}),
       .token =
           Token({.endpoint = "https://app.asana.com/-/oauth_token", .client = Client::kParams}),
       .refresh = Refresh(
           {.endpoint = "https://app.asana.com/-/oauth_token", .client = Client::kParams})});

  // Both calls send their parameters as a JSON body, unlike the form default. offline_access is
  // put in front of the caller's scopes because it is the scope that asks for a refresh token.
  add("atlassian",
      {.authorize = Authorize("https://auth.atlassian.com/authorize",
                              {{"audience", "api.atlassian.com"},
                               {"response_type", "code"},
                               {"scope", "offline_access {{scopes}} {{existing_scopes}}"},
                               {"prompt", "consent"}}),
       .token = Token({.endpoint = "https://auth.atlassian.com/oauth/token",
                       .request_type = kJSON,
                       .client = Client::kParams}),
       .refresh = Refresh({.endpoint = "https://auth.atlassian.com/oauth/token",
                           .request_type = kJSON,
                           .client = Client::kParams})});

  // The client is identified by the Basic header alone; client stays at kNone, so neither id nor
  // secret is repeated in the body.
  add("discord", {.pkce = true,
                  .authorize = Authorize("https://discord.com/oauth2/authorize",
                                         {{"response_type", "code"},
                                          {"scope", "{{scopes}} {{existing_scopes}}"},
                                          {"prompt", "consent"},
                                          {"integration_type", "1"}}),
                  .token = Token({.endpoint = "https://discord.com/api/v10/oauth2/token",
                                  .auth_method = kBasic}),
                  .refresh = Refresh({.endpoint = "https://discord.com/api/v10/oauth2/token",
                                      .auth_method = kBasic})});

  // The same scheme as discord: PKCE on, Basic header, no client parameters. Offline access is
  // asked for by a parameter here and not by a scope.
  add("dropbox", {.pkce = true,
                  .authorize = Authorize("https://www.dropbox.com/oauth2/authorize",
                                         {{"response_type", "code"},
                                          {"token_access_type", "offline"},
                                          {"include_granted_scopes", "user"},
                                          {"scope", "{{scopes}} {{existing_scopes}}"}}),
                  .token = Token({.endpoint = "https://api.dropboxapi.com/oauth2/token",
                                  .auth_method = kBasic}),
                  .refresh = Refresh({.endpoint = "https://api.dropboxapi.com/oauth2/token",
                                      .auth_method = kBasic})});

  // The replies are form-encoded, so they go through ParseFormReply, which refuses a non-empty
  // response map; none may be added here while response_type is kForm. With grant_type off, the
  // token call sends just redirect_uri, client_id and client_secret, while the refresh call still
  // names its grant type. The authorize call has no scope parameter.
  add("github", {.authorize = Authorize("https://github.com/login/oauth/authorize", {}),
                 .token = Token({.endpoint = "https://github.com/login/oauth/access_token",
                                 .response_type = kForm,
                                 .client = Client::kParams,
                                 .grant_type = false}),
                 .refresh = Refresh({.endpoint = "https://github.com/login/oauth/access_token",
                                     .response_type = kForm,
                                     .client = Client::kParams}),
                 .user_info = UserInfo("https://api.github.com/user")});

  // Two user-information scopes are always requested, since the user_info call below reads that
  // data. Scopes granted earlier are covered by include_granted_scopes, so {{existing_scopes}} is
  // not in the scope text.
  add("google",
      {.authorize = Authorize("https://accounts.google.com/o/oauth2/v2/auth",
                              {{"response_type", "code"},
                               {"scope",
                                "https://www.googleapis.com/auth/userinfo.email "
                                "https://www.googleapis.com/auth/userinfo.profile {{scopes}}"},
                               {"access_type", "offline"},
                               {"prompt", "consent"},
                               {"include_granted_scopes", "true"}}),
       .token =
           Token({.endpoint = "https://oauth2.googleapis.com/token", .client = Client::kParams}),
       .refresh =
           Refresh({.endpoint = "https://oauth2.googleapis.com/token", .client = Client::kParams}),
       .user_info = UserInfo("https://www.googleapis.com/oauth2/v1/userinfo")});

  {
    // The token reply is read through MapA, which has no scope, so the scope comes from this
    // second call. It carries the access token in its URL path.
    TriggeredRequestMetadata introspection;
    introspection.request.enabled = true;
    introspection.request.endpoint =
        "https://api.hubapi.com/oauth/v1/access-tokens/{{access_token}}";
    introspection.request.method = "GET";
    introspection.request.request_content_type = std::string(kForm);
    introspection.request.response_content_type = std::string(kJSON);
    introspection.request.parameters = Params{};
    // The service lists scopes as an array; join makes one string of them, so ["a","b"] becomes "a
    // b", in line with the entry's default space delimiter.
    introspection.request.response_map =
        Params{{"expires_in", "$.expires_in"}, {"scope", "join('$.scopes', ' ')"}};
    introspection.on_token_grant = true;
    // Also run after a refresh, because the refresh reply is read through MapA too and so brings
    // no scope either.
    introspection.on_token_refresh = true;
    add("hubspot", {.authorize = Authorize(
                        "https://app.hubspot.com/oauth/authorize",
                        {{"response_type", "code"}, {"scope", "{{existing_scopes}} {{scopes}}"}}),
                    .token = Token({.endpoint = "https://api.hubapi.com/oauth/v1/token",
                                    .client = Client::kParams,
                                    .response_map = MapA()}),
                    .refresh = Refresh({.endpoint = "https://api.hubapi.com/oauth/v1/token",
                                        .client = Client::kParams,
                                        .response_map = MapA()}),
                    .introspection = std::move(introspection)});
  }

  // The delimiter and the literal commas in the scope text have to agree: changing one without the
  // other would give a list with mixed separators. The refresh request is left at its default.
  add("linkedin",
      {.delimiter = ",",
       .authorize = Authorize(
           "https://www.linkedin.com/oauth/v2/authorization",
           {{"response_type", "code"}, {"scope", "openid,profile,{{scopes}},{{existing_scopes}}"}}),
       .token = Token({.endpoint = "https://www.linkedin.com/oauth/v2/accessToken",
                       .client = Client::kParams}),
       .refresh = {},
       .user_info = UserInfo("https://api.linkedin.com/v2/userinfo")});

  // Uses PKCE and still sends the client secret; the one does not replace the other here.
  add("microsoft",
      {.pkce = true,
       .authorize = Authorize("https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
                              {{"response_type", "code"},
                               {"response_mode", "query"},
                               {"scope", "offline_access {{scopes}} {{existing_scopes}}"}}),
       .token = Token({.endpoint = "https://login.microsoftonline.com/common/oauth2/v2.0/token",
                       .client = Client::kParams}),
       .refresh = Refresh({.endpoint = "https://login.microsoftonline.com/common/oauth2/v2.0/token",
                           .client = Client::kParams})});

  // Sends JSON with a Basic header, so the body holds only redirect_uri and grant_type. The
  // authorize call passes no scope, and the refresh request is left at its default.
  add("notion", {.authorize = Authorize("https://api.notion.com/v1/oauth/authorize",
                                        {{"response_type", "code"}, {"owner", "user"}}),
                 .token = Token({.endpoint = "https://api.notion.com/v1/oauth/token",
                                 .auth_method = kBasic,
                                 .request_type = kJSON}),
                 .refresh = {}});

  // The refresh call identifies the client twice, by Basic header and by parameters, while the
  // token call uses the header alone.
  add("reddit", {.authorize = Authorize("https://www.reddit.com/api/v1/authorize",
                                        {{"response_type", "code"},
                                         {"scope", "{{scopes}} {{existing_scopes}}"},
                                         {"duration", "permanent"}}),
                 .token = Token({.endpoint = "https://www.reddit.com/api/v1/access_token",
                                 .auth_method = kBasic}),
                 .refresh = Refresh({.endpoint = "https://www.reddit.com/api/v1/access_token",
                                     .auth_method = kBasic,
                                     .client = Client::kParams})});

  // Scopes go into user_scope, and the matching user token sits under authed_user in the reply.
  // Without the map the plain reader would look only at the top-level members. The refresh call
  // has no map, so its reply is read from the top level.
  add("slack",
      {.delimiter = ",",
       .authorize = Authorize("https://slack.com/oauth/v2/authorize",
                              {{"user_scope", "{{scopes}},{{existing_scopes}}"}}),
       .token = Token({.endpoint = "https://slack.com/api/oauth.v2.access",
                       .auth_method = kBasic,
                       .response_map = Params{{"access_token", "$.authed_user.access_token"},
                                              {"refresh_token", "$.authed_user.refresh_token"},
                                              {"expires_in", "$.authed_user.expires_in"},
                                              {"scope", "$.authed_user.scope"},
                                              {"token_type", "$.authed_user.token_type"}}}),
       .refresh = Refresh({.endpoint = "https://slack.com/api/oauth.v2.access",
                           .auth_method = kBasic,
                           .client = Client::kParams})});

  // Only the client id is sent, in the token call and in the refresh call alike. No secret goes
  // out and no header is used, which leaves PKCE to tie the token call to the authorize call.
  add("spotify",
      {.pkce = true,
       .authorize =
           Authorize("https://accounts.spotify.com/authorize",
                     {{"response_type", "code"}, {"scope", "{{scopes}} {{existing_scopes}}"}}),
       .token =
           Token({.endpoint = "https://accounts.spotify.com/api/token", .client = Client::kIDOnly}),
       .refresh = Refresh(
           {.endpoint = "https://accounts.spotify.com/api/token", .client = Client::kIDOnly})});

  {
    Params map_c = MapA();
    // The granted scopes are taken from inside the access token: jwt_decode reads its scp claim
    // and join makes one string of it, so ["openid","offline_access"] becomes "openid
    // offline_access". The selector therefore needs an access token that is a JWT.
    map_c["scope"] = "join(jwt_decode('$.access_token', '$.scp'), ' ')";
    // The token call needs the audience as an extra parameter and sends the secret. The refresh
    // call sends the client id only and has no map, so its scope is read from a top-level scope
    // member if there is one.
    add("tesla",
        {.authorize = Authorize("https://auth.tesla.com/oauth2/v3/authorize",
                                {{"response_type", "code"},
                                 {"scope", "openid offline_access {{existing_scopes}} {{scopes}}"},
                                 {"prompt_missing_scopes", "true"},
                                 {"require_requested_scopes", "true"}}),
         .token = Token({.endpoint = "https://fleet-auth.prd.vn.cloud.tesla.com/oauth2/v3/token",
                         .client = Client::kParams,
                         .extra = {{"audience", "https://fleet-api.prd.na.vn.cloud.tesla.com"}},
                         .response_map = std::move(map_c)}),
         .refresh =
             Refresh({.endpoint = "https://fleet-auth.prd.vn.cloud.tesla.com/oauth2/v3/token",
                      .client = Client::kIDOnly})});
  }

  {
    Params map_d = MapA();
    // The reply gives scope as an array, which ParsePlainJSON would reject as not a string. The
    // join turns it into text before ParseMappedJSON looks at it.
    map_d["scope"] = "join('$.scope', ' ')";
    // map_d is copied into both calls; moving it into the token call would leave the refresh call
    // without its selectors.
    add("twitch", {.authorize = Authorize("https://id.twitch.tv/oauth2/authorize",
                                          {{"response_type", "code"},
                                           {"scope", "openid {{scopes}} {{existing_scopes}}"}}),
                   .token = Token({.endpoint = "https://id.twitch.tv/oauth2/token",
                                   .client = Client::kParams,
                                   .response_map = map_d}),
                   .refresh = Refresh({.endpoint = "https://id.twitch.tv/oauth2/token",
                                       .client = Client::kParams,
                                       .response_map = map_d})});
  }

  // The scope is spelled offline.access, with a dot, unlike the offline_access of other entries.
  // The client is identified by the Basic header alone.
  add("x", {.pkce = true,
            .authorize = Authorize("https://x.com/i/oauth2/authorize",
                                   {{"response_type", "code"},
                                    {"scope", "offline.access {{existing_scopes}} {{scopes}}"}}),
            .token = Token({.endpoint = "https://api.x.com/2/oauth2/token", .auth_method = kBasic}),
            .refresh =
                Refresh({.endpoint = "https://api.x.com/2/oauth2/token", .auth_method = kBasic})});

  // The scope text holds only the newly requested scopes; there is no {{existing_scopes}} as in
  // most entries.
  add("zoom",
      {.pkce = true,
       .authorize = Authorize("https://zoom.us/oauth/authorize",
                              {{"response_type", "code"}, {"scope", "{{scopes}}"}}),
       .token = Token({.endpoint = "https://zoom.us/oauth/token", .auth_method = kBasic}),
       .refresh = Refresh({.endpoint = "https://zoom.us/oauth/token", .auth_method = kBasic})});
  return t;
}

const std::map<std::string, std::shared_ptr<Provider>, std::less<>>& Table() {
  // Initialization of a function-local static is thread-safe, so concurrent first calls build the
  // table once. The map is deliberately not freed: pointers and views into it stay valid even
  // while other static objects are destroyed at exit.
  static const auto* const kTable = new auto(BuildTable());
  return *kTable;
}

}  // namespace

// Returns null for an unknown id; the match is exact and case-sensitive. The table keeps
// ownership, so the caller must not delete the result.
const Provider* FindWellKnownProvider(std::string_view id) {
  const auto& t = Table();
  auto it = t.find(id);
  return it == t.end() ? nullptr : it->second.get();
}

// The ids come in the map's sorted order, from "asana" to "zoom". Each view points at a key inside
// the table and stays valid because the table is never changed or freed.
std::vector<std::string_view> WellKnownProviderIDs() {
  std::vector<std::string_view> out;
  for (const auto& [id, p] : Table()) out.push_back(id);
  return out;
}

}  // namespace kestro::auth
