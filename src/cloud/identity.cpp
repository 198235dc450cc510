/*
 * Builds the identity service's addresses by appending fixed paths to the configured base URL, and
 * makes two HTTP calls to it. Both calls take the same route: fill in a request, await the shared
 * client, wrap a transport failure, refuse any status but 200, and only then decode the body. The
 * logger and the client are derived from the options once, at construction.
 */
#include "cloud/identity.h"

#include <utility>

#include "cloud/json_util.h"
#include "cloud/wire.h"

namespace kestro::cloud {

namespace json = boost::json;

namespace {

// Absent or null members keep their defaults, so "{}" decodes to empty strings and an `expires_in`
// of 0. A caller that needs a certain token has to check that it is not empty. Members not read
// here, such as "scope", are ignored.
core::Result<TokenAnswer> DecodeTokenAnswer(std::string_view body) {
  KESTRO_ASSIGN_OR_RETURN(json::value doc, ParseJSON(body));
  if (!doc.is_object()) return core::Error("not a JSON object");
  const json::object& obj = doc.get_object();
  TokenAnswer answer;
  struct Field {
    std::string_view key;
    std::string* target;
  };
  // Pairs each member name with its destination, so the four strings share one rule; the first of
  // the wrong kind ends the decoding.
  for (const Field& f :
       {Field{"access_token", &answer.access_token}, Field{"token_type", &answer.token_type},
        Field{"refresh_token", &answer.refresh_token}, Field{"id_token", &answer.id_token}}) {
    KESTRO_ASSIGN_OR_RETURN(auto text, OptionalString(obj, f.key));
    if (text) *f.target = std::move(*text);
  }
  KESTRO_ASSIGN_OR_RETURN(auto expires_in, OptionalInteger(obj, "expires_in"));
  answer.expires_in = expires_in.value_or(0);
  return answer;
}

}  // namespace

// The initializers rely on the members' declaration order: `logger_` reads `options_`, and the
// lambda for `client_` reads both. Declaring them in another order would read members not yet
// constructed.
IdentityService::IdentityService(CloudOptions options)
    : options_(std::move(options)),
      logger_(options_.logger.value_or(core::DefaultLogger())
                  .With({{"component", "cloud.IdentityService"}})),
      client_([this] {
        httpclient::Options o;
        o.max_response_body = options_.max_response_body;
        o.logger = logger_;
        return o;
      }()) {}

std::string IdentityService::KeySetURL() const {
  return options_.identity_url + "/.well-known/jwks.json";
}
std::string IdentityService::DiscoveryURL() const {
  return options_.identity_url + "/.well-known/openid-configuration";
}
std::string IdentityService::AuthorizationURL() const {
  return options_.identity_url + "/oauth2/auth";
}
std::string IdentityService::TokenURL() const { return options_.identity_url + "/oauth2/token"; }
std::string IdentityService::LogoutURL() const {
  return options_.identity_url + "/oauth2/sessions/logout";
}

// EncodeForm sorts and escapes the fields, so their order here has no effect and the values must
// be passed unescaped.
std::string IdentityService::SignInURL(const SignInRequest& request) const {
  return AuthorizationURL() + "?" +
         EncodeForm({{"client_id", options_.identity_federation_client_id},
                     {"code_challenge", request.code_challenge},
                     {"code_challenge_method", "S256"},
                     {"redirect_uri", request.redirect_uri},
                     {"response_type", "code"},
                     {"scope", "openid email profile"},
                     {"state", request.state}});
}

core::Task<core::Result<secure::JsonWebKeySet>> IdentityService::FetchKeySet(
    const core::Context& ctx) const {
  httpclient::Request req;
  req.url = KeySetURL();
  req.headers.Set("Accept", "application/json");
  req.overrides.timeout = options_.key_set_timeout;
  auto resp = co_await client_.Do(ctx, std::move(req));
  if (!resp.ok()) co_return core::Wrap("failed to fetch key set", resp.error());
  // Checked before parsing, so an error answer fails even when its body is a well-formed key set.
  if (resp->status != 200) {
    co_return core::Error("failed to fetch key set: unexpected status: " +
                          StatusLine(resp->status));
  }
  auto keys = secure::JsonWebKeySet::Parse(resp->body);
  if (!keys.ok()) co_return core::Wrap("failed to read key set", keys.error());
  co_return keys;
}

core::Task<core::Result<TokenAnswer>> IdentityService::RedeemCode(
    const core::Context& ctx, const CodeRedemption& redemption) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = TokenURL();
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  req.body = EncodeForm({{"grant_type", "authorization_code"},
                         {"code", redemption.code},
                         {"redirect_uri", redemption.redirect_uri},
                         {"client_id", options_.identity_federation_client_id},
                         {"code_verifier", redemption.code_verifier}});

  auto resp = co_await client_.Do(ctx, std::move(req));
  if (!resp.ok()) co_return core::Wrap("failed to exchange authorization code", resp.error());
  if (resp->status != 200) {
    // Built in two steps: `cause` ties the error to the sentinel that core::Is looks for, and the
    // outer error repeats its text and adds the payload. The body goes into the payload alone.
    core::Error cause = core::Error::WithDetail(kErrTokenEndpoint, StatusLine(resp->status));
    co_return core::Error::WithPayload(
        cause.Message(),
        std::make_shared<TokenEndpointRefusal>(resp->status, std::move(resp->body)), &cause);
  }
  auto answer = DecodeTokenAnswer(resp->body);
  if (!answer.ok()) co_return core::Wrap("failed to parse token response", answer.error());
  co_return answer;
}

}  // namespace kestro::cloud
