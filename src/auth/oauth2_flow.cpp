// The OAuth2 flow of a provider: checking a requirement, the consent URL, the code exchange, the
// refresh, user info and token introspection. Every provider-specific behaviour is data.

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "auth/form.h"
#include "auth/provider.h"
#include "auth/selector.h"
#include "auth/token_reply.h"
#include "core/ids.h"
#include "core/strings.h"
#include "secure/base64.h"
#include "secure/digest.h"

namespace kestro::auth {

namespace json = boost::json;

namespace {

// The limit of every call to a provider, besides the caller's own deadline.
constexpr auto kProviderCallTimeout = std::chrono::seconds(30);

using Params = std::map<std::string, std::string>;

// Replaces every placeholder of `fills` in every value, then trims each value that changed.
void Fill(Params& params,
          std::initializer_list<std::pair<std::string_view, std::string_view>> fills) {
  for (auto& [key, value] : params) {
    std::string filled = value;
    for (const auto& [name, with] : fills) {
      // The search resumes behind the inserted text. A replacement that contains its own
      // placeholder would otherwise be found again and the loop would not end.
      for (std::size_t at = filled.find(name); at != std::string::npos;
           at = filled.find(name, at + with.size())) {
        filled.replace(at, name.size(), with);
      }
    }
    if (filled != value) value = std::string(core::Trim(filled));
  }
}

// The placeholders ("{{" ... "}}") left in the values, in key order.
std::vector<std::string> Unfilled(const Params& params) {
  std::vector<std::string> out;
  for (const auto& [key, value] : params) {
    // In "a {{x}} {{y}}" the first match opens at 2 and closes at 5, so 5 + 2 - 2 = 5 characters,
    // "{{x}}", are taken. A "{{" with no "}}" after it ends the scan of that value and is not
    // reported.
    for (std::size_t open = value.find("{{"); open != std::string::npos;
         open = value.find("{{", open + 2)) {
      std::size_t close = value.find("}}", open + 2);
      if (close == std::string::npos) break;
      out.push_back(value.substr(open, close + 2 - open));
    }
  }
  return out;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// "400 Bad Request", as the status line gives it.
std::string StatusText(int status) {
  std::string out = std::to_string(status);
  std::string_view reason = ReasonPhrase(status);
  // A status without a known phrase is shown as the bare number, so 418 gives "418" with no
  // trailing space.
  if (!reason.empty()) out += " " + std::string(reason);
  return out;
}

// Adds client authentication by the block's method; the user-info and introspection calls
// handle "bearer_access_token" themselves.
core::Status AddClientAuth(httpclient::Request& req, std::string_view auth_method,
                           const OAuth2Config& c) {
  // An empty method adds no header. The client's credentials then reach the provider only if the
  // block's parameters carry them through placeholders.
  if (auth_method.empty()) return core::Ok();
  if (auth_method == kAuthMethodClientSecretBasic) {
    req.headers.Set("Authorization",
                    "Basic " + secure::Base64Encode(c.client_id + ":" + c.client_secret));
    return core::Ok();
  }
  return core::Error("unsupported endpoint auth method: '" + std::string(auth_method) + "'");
}

// The body of a token or refresh call by the block's request content type.
core::Status SetTokenBody(httpclient::Request& req, const OAuth2RequestMetadata& block,
                          const Params& params, std::string_view which) {
  // The content type must equal one of the two constants exactly, and the same string is then sent
  // as the header. In the JSON form each parameter becomes a string member, even one that looks
  // like a number. `which` serves only the error text.
  if (block.request_content_type == kContentTypeJSON) {
    json::object o;
    for (const auto& [k, v] : params) o[k] = v;
    req.body = json::serialize(o);
  } else if (block.request_content_type == kContentTypeForm) {
    req.body = FormEncode(params);
  } else {
    return core::Error("unsupported " + std::string(which) + " request content type: '" +
                       block.request_content_type + "'");
  }
  req.headers.Set("Content-Type", block.request_content_type);
  return core::Ok();
}

core::Context Bounded(const core::Context& ctx) { return ctx.WithTimeout(kProviderCallTimeout); }

core::Task<core::Result<httpclient::Response>> Send(const FlowServices& services, core::Context ctx,
                                                    httpclient::Request req) {
  // The request carries the same limit as the context that callers pass through Bounded, so the
  // client's own timeout setting matches the context's.
  req.overrides.timeout = core::Duration(kProviderCallTimeout);
  co_return co_await services.http->Do(std::move(ctx), std::move(req));
}

// Parses with an error code, so malformed JSON becomes an error result and not an exception. Valid
// JSON that is an array, a string or null is refused as well, because the callers hand on an
// object.
core::Result<json::object> DecodeObject(std::string_view body, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return core::Error("error decoding " + std::string(what) + ": " + ec.message());
  if (!v.is_object()) {
    return core::Error("error decoding " + std::string(what) + ": reply is not a JSON object");
  }
  return std::move(v.get_object());
}

}  // namespace

PKCECodes NewPKCECodes() {
  // 64 random bytes need 86 base64url characters, which lies within the 43 to 128 that PKCE allows
  // for a verifier.
  unsigned char bytes[64];
  core::RandomBytes(bytes, sizeof bytes);
  PKCECodes codes;
  codes.code_verifier =
      secure::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  // The hash is taken over the encoded verifier text, not the raw bytes. The provider receives
  // that text as "code_verifier" in the exchange and must reach the same challenge from it.
  codes.code_challenge = secure::Base64URLEncode(secure::Sha256(codes.code_verifier));
  codes.method = std::string(kCodeChallengeMethodS256);
  return codes;
}

// Decides whether this provider can serve the requirement, without contacting it. Only missing
// oauth2 details fail outright; a requirement without scopes passes before the delimiter and the
// allowed list are looked at.
core::Status OAuth2Provider::ValidateChallenge(const AuthorizationRequirement& requirement) const {
  auto invalid = [](std::string_view reason) {
    return core::Error::WithDetail(kErrInvalidAuthorizationChallenge, reason);
  };
  if (!requirement.oauth2) return invalid("oauth2 details are required");
  const auto& scopes = requirement.oauth2->scopes;
  if (!scopes || scopes->empty()) return core::Ok();
  // AuthorizationURL joins the scopes with this delimiter, so without one several scopes would run
  // together into a single word.
  if (config_.scope_delimiter.empty()) {
    return invalid("scope delimiter is required if scopes are provided");
  }
  // An empty allowed list means no restriction, not that every scope is refused.
  if (config_.allowed_scopes.empty()) return core::Ok();
  // All unsupported scopes are gathered before failing, so one error names the complete set.
  std::vector<std::string> unsupported;
  for (const auto& s : *scopes) {
    if (!config_.allowed_scopes.contains(s)) unsupported.push_back(s);
  }
  if (!unsupported.empty()) {
    return invalid("requesting unsupported scopes: " + core::Join(unsupported, ", "));
  }
  return core::Ok();
}

// Builds the consent URL from a copy of the configured parameters: fill the placeholders, refuse
// leftovers, tidy the scope value, then add the values that belong to this request. A null `pkce`
// leaves out both challenge parameters.
core::Result<std::string> OAuth2Provider::AuthorizationURL(const Scopes& requested,
                                                           const Scopes& existing,
                                                           std::string_view redirect_uri,
                                                           std::string_view state,
                                                           const PKCECodes* pkce) const {
  const OAuth2RequestMetadata& block = config_.authorization_request;
  Params params = block.parameters.value_or(Params{});
  const std::string scopes = requested.Join(config_.scope_delimiter);
  const std::string existing_scopes = existing.Join(config_.scope_delimiter);
  Fill(params, {{"{{client_id}}", config_.client_id},
                {"{{scopes}}", scopes},
                {"{{existing_scopes}}", existing_scopes},
                {"{{redirect_uri}}", redirect_uri}});
  if (auto left = Unfilled(params); !left.empty()) {
    return core::Error("authorization parameters has unfilled placeholders: " +
                       core::Join(left, ", "));
  }
  // Fill trims surrounding whitespace but not other delimiters. With "," as the delimiter,
  // "{{scopes}},{{existing_scopes}}" filled with "read" and nothing becomes "read,", and this cuts
  // it to "read".
  if (auto it = params.find("scope"); it != params.end() && !config_.scope_delimiter.empty() &&
                                      it->second.ends_with(config_.scope_delimiter)) {
    it->second.resize(it->second.size() - config_.scope_delimiter.size());
  }
  // Set after the placeholder check, so braces in the state are neither filled nor rejected.
  // Assigning by key also replaces a configured parameter of the same name.
  params["state"] = std::string(state);
  if (pkce != nullptr) {
    params["code_challenge"] = pkce->code_challenge;
    params["code_challenge_method"] = pkce->method;
  }
  std::string url = block.endpoint + "?" + FormEncode(params);
  if (!boost::urls::parse_uri(url)) {
    return core::Error("invalid authorization URL for provider '" + ID() + "'");
  }
  return url;
}

// Sorts the scopes into three groups without overlap before building the URL: those written
// literally in the configured "scope" parameter, those newly requested and those held already. For
// "openid {{scopes}} {{existing_scopes}}" with a space as delimiter, a request for openid and
// read, and existing openid, read and write, the URL carries "openid read write". The returned
// PKCE codes and state belong to this URL, and the code exchange needs the same verifier.
core::Result<AuthorizationStart> OAuth2Provider::PrepareAuthorization(
    const AuthorizationRequirement& requirement, const Scopes* existing,
    const ChallengeParameters& params) const {
  AuthorizationStart start;
  start.state = params.state;
  if (config_.use_pkce) start.pkce = NewPKCECodes();
  if (requirement.oauth2 && requirement.oauth2->scopes) {
    start.requested_scopes = Scopes(*requirement.oauth2->scopes);
  }
  // Holds the pieces of the unfilled "scope" value, so it contains placeholders such as
  // "{{scopes}}" next to literal scopes. The placeholders match no ordinary scope name and do no
  // harm in Remove.
  Scopes templates;
  if (const auto& p = config_.authorization_request.parameters) {
    if (auto it = p->find("scope"); it != p->end()) {
      templates = Scopes::Split(it->second, config_.scope_delimiter);
    }
  }
  // The returned requested_scopes therefore lack the scopes that the configuration adds by itself.
  start.requested_scopes.Remove(templates);
  Scopes kept;
  if (existing != nullptr) {
    kept = *existing;
    // Works on a copy, so the caller's existing scopes stay unchanged. The requested scopes must
    // already be reduced here, as both removals together keep a scope from appearing twice in the
    // URL.
    kept.Remove(start.requested_scopes).Remove(templates);
  }
  KESTRO_ASSIGN_OR_RETURN(
      start.url, AuthorizationURL(start.requested_scopes, kept, params.callback_url, params.state,
                                  start.pkce ? &*start.pkce : nullptr));
  return start;
}

// Trades an authorization code for a token in one POST, then lets RunTriggers enrich the result.
// Any failure up to the expiration step ends the exchange with an error, while failures in the
// triggers do not.
core::Task<core::Result<OAuth2TokenParsed>> OAuth2Provider::ExchangeCodeForToken(
    core::Context ctx, std::string code, std::string redirect_uri, std::optional<PKCECodes> pkce,
    std::optional<Scopes> requested, FlowServices services) const {
  const core::Logger log = services.logger.With({{"provider", ID()}});
  const OAuth2RequestMetadata& block = config_.token_request;
  Params params = block.parameters.value_or(Params{});
  // With no secret configured, "{{client_secret}}" is deliberately not filled. A block that asks
  // for it then fails the check below by name, where filling it would send an empty secret.
  if (config_.client_secret.empty()) {
    Fill(params, {{"{{client_id}}", config_.client_id}, {"{{redirect_uri}}", redirect_uri}});
  } else {
    Fill(params, {{"{{client_id}}", config_.client_id},
                  {"{{redirect_uri}}", redirect_uri},
                  {"{{client_secret}}", config_.client_secret}});
  }
  if (auto left = Unfilled(params); !left.empty()) {
    co_return core::Error("token parameters has unfilled placeholders: '" + core::Join(left, ", ") +
                          "'");
  }
  // Added after the placeholder check, so the code is sent exactly as received, whatever
  // characters it holds. The verifier must come from the same PKCECodes whose challenge went into
  // the consent URL.
  params["code"] = code;
  if (pkce) params["code_verifier"] = pkce->code_verifier;

  httpclient::Request req;
  req.method = "POST";
  req.url = block.endpoint;
  if (auto st = SetTokenBody(req, block, params, "token"); !st) co_return st.error();
  if (auto st = AddClientAuth(req, block.auth_method, config_); !st) co_return st.error();

  // Only this call gets the bounded context. The plain `ctx` goes to RunTriggers later, so each
  // follow-up call starts its own 30 seconds instead of sharing what the exchange left over.
  auto sent = co_await Send(services, Bounded(ctx), std::move(req));
  if (!sent.ok()) {
    log.Error("Error sending code exchange request", {{"error", sent.error()}});
    co_return sent.error();
  }
  const httpclient::Response& resp = *sent;
  // Only 200 counts as success; other 2xx statuses are errors too. The log takes the error code
  // drawn from the reply and not the body itself.
  if (resp.status != 200) {
    log.Error("Server returned error exchanging code for token",
              {{"status", resp.status}, {"error_code", ReplyErrorCode(resp.body)}});
    co_return core::Error("error exchanging code for token: " + StatusText(resp.status));
  }
  if (!IsKnownReplyType(block.response_content_type)) {
    co_return core::Error("token response content type not found in parser map: '" +
                          block.response_content_type + "'");
  }
  auto reply = ParseTokenReply(block.response_content_type, resp.body, block.response_map);
  if (!reply.ok()) {
    log.Error("Error decoding token exchange response", {{"error", reply.error()}});
    co_return reply.error();
  }
  // Trimming is only for the test: a token of nothing but whitespace is refused, while an accepted
  // one is stored untrimmed.
  if (core::Trim(reply->access_token).empty()) {
    log.Error("Error exchanging code for token, access token is empty", {{"status", resp.status}});
    co_return core::Error("access token is empty in token exchange response");
  }
  OAuth2TokenParsed token;
  token.access_token = std::move(reply->access_token);
  token.refresh_token = std::move(reply->refresh_token);
  token.expires_in = reply->expires_in;
  token.token_type = std::move(reply->token_type);
  // The provider's expires_in is read by the block's expiration_format, relative to the time the
  // reply is handled. This has to come before RunTriggers, where introspection may put a newer
  // value in its place.
  if (auto st = NormalizeExpiration(token.expires_in, block.expiration_format,
                                    std::chrono::system_clock::now());
      !st) {
    log.Error("Error normalizing token expiration", {{"error", st.error()}});
    co_return st.error();
  }
  // The scopes the provider reports win over the requested ones, since it may grant a different
  // set. If it reports none, the requested ones are taken as granted; with neither, the token's
  // scopes stay as they were default-made.
  if (reply->scope && !reply->scope->empty()) {
    token.scopes = Scopes::Split(*reply->scope, config_.scope_delimiter);
  } else if (requested) {
    token.scopes = std::move(*requested);
  }
  co_await RunTriggers(ctx, true, token, services);
  co_return token;
}

// Follows the same steps as ExchangeCodeForToken with the refresh block. Unusable replies are
// returned under kErrFailedToRefresh with a detail, while transport, configuration and expiration
// errors are passed on without that wrapper.
core::Task<core::Result<OAuth2TokenParsed>> OAuth2Provider::RefreshToken(
    core::Context ctx, std::string refresh_token, std::optional<Scopes> existing,
    FlowServices services) const {
  const core::Logger log = services.logger.With({{"provider", ID()}});
  // Both refusals come before any request is built. When the token is empty and refresh is
  // disabled as well, the caller sees the missing token error.
  if (refresh_token.empty()) co_return core::Error(kErrMissingRefreshToken);
  const OAuth2RequestMetadata& block = config_.refresh_request;
  if (!block.enabled) co_return core::Error(kErrRefreshDisabled);
  Params params = block.parameters.value_or(Params{});
  if (config_.client_secret.empty()) {
    Fill(params, {{"{{refresh_token}}", refresh_token}, {"{{client_id}}", config_.client_id}});
  } else {
    Fill(params, {{"{{refresh_token}}", refresh_token},
                  {"{{client_id}}", config_.client_id},
                  {"{{client_secret}}", config_.client_secret}});
  }
  if (auto left = Unfilled(params); !left.empty()) {
    co_return core::Error("refresh parameters has unfilled placeholders: " +
                          core::Join(left, ", "));
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = block.endpoint;
  if (auto st = SetTokenBody(req, block, params, "refresh"); !st) co_return st.error();
  if (auto st = AddClientAuth(req, block.auth_method, config_); !st) co_return st.error();

  auto sent = co_await Send(services, Bounded(ctx), std::move(req));
  if (!sent.ok()) {
    log.Error("Error sending token refresh request", {{"error", sent.error()}});
    co_return sent.error();
  }
  const httpclient::Response& resp = *sent;
  if (resp.status != 200) {
    log.Warn("Server returned error exchanging refresh token",
             {{"status", resp.status}, {"error_code", ReplyErrorCode(resp.body)}});
    co_return core::Error::WithDetail(kErrFailedToRefresh,
                                      "server returned status: " + StatusText(resp.status));
  }
  if (!IsKnownReplyType(block.response_content_type)) {
    log.Error("Refresh response content type not found in parser map",
              {{"content_type", block.response_content_type}});
    co_return core::Error::WithDetail(
        kErrFailedToRefresh,
        "refresh response content type not found in parser map: " + block.response_content_type);
  }
  auto reply = ParseTokenReply(block.response_content_type, resp.body, block.response_map);
  if (!reply.ok()) {
    log.Error("Error decoding refresh token response", {{"error", reply.error()}});
    co_return core::Error::WithDetail(
        kErrFailedToRefresh, "error decoding refresh token response: " + reply.error().Message());
  }
  if (core::Trim(reply->access_token).empty()) {
    log.Error("Error refreshing token, access token is empty", {{"status", resp.status}});
    co_return core::Error::WithDetail(kErrFailedToRefresh,
                                      "access token is empty in token refresh response");
  }
  OAuth2TokenParsed token;
  token.access_token = std::move(reply->access_token);
  token.expires_in = reply->expires_in;
  token.token_type = std::move(reply->token_type);
  // A provider may issue a new refresh token or leave it out. A missing or blank one keeps the
  // token just used; without this the result would hold none and the next refresh would be
  // refused. Moving it is fine here, as the request holds its own copy.
  if (reply->refresh_token && !core::Trim(*reply->refresh_token).empty()) {
    token.refresh_token = std::move(reply->refresh_token);
  } else {
    token.refresh_token = std::move(refresh_token);
  }
  // A reply without a scope means the grant is unchanged, so the scopes passed in as `existing`
  // are carried over.
  if (reply->scope && !reply->scope->empty()) {
    token.scopes = Scopes::Split(*reply->scope, config_.scope_delimiter);
  } else if (existing) {
    token.scopes = std::move(*existing);
  }
  if (auto st = NormalizeExpiration(token.expires_in, block.expiration_format,
                                    std::chrono::system_clock::now());
      !st) {
    log.Error("Error normalizing token expiration", {{"error", st.error()}});
    co_return st.error();
  }
  co_await RunTriggers(ctx, false, token, services);
  co_return token;
}

// Runs the optional follow-up calls after a grant or a refresh, with `on_grant` choosing which
// configured flag applies. It returns no status: by now the token is valid, so failures are only
// logged. `token` and `services` are references held across suspension, so the caller must keep
// both alive until this completes, as co_await in the two callers does.
core::Task<void> OAuth2Provider::RunTriggers(core::Context ctx, bool on_grant,
                                             OAuth2TokenParsed& token,
                                             const FlowServices& services) const {
  const core::Logger log = services.logger.With({{"provider", ID()}});
  const auto& ui = config_.user_info_request;
  if (ui.request.enabled && (on_grant ? ui.on_token_grant : ui.on_token_refresh)) {
    auto info = co_await GetUserInfo(ctx, token.access_token, services);
    if (info.ok()) {
      token.user_info = std::move(*info);
    } else {
      log.Error(on_grant ? "Error getting user info during token exchange, but token exchange was "
                           "successful"
                         : "Error getting user info during token refresh, but refresh was "
                           "successful",
                {{"error", info.error()}});
    }
  }
  const auto& ti = config_.token_introspection_request;
  if (ti.request.enabled && (on_grant ? ti.on_token_grant : ti.on_token_refresh)) {
    auto found = co_await GetTokenIntrospection(ctx, token.access_token, services);
    if (!found.ok()) {
      log.Error(on_grant ? "Error getting token introspection during token exchange, but token "
                           "exchange was successful"
                         : "Error getting token introspection during token refresh, but refresh "
                           "was successful",
                {{"error", found.error()}});
    } else if (auto st = UpdateFromIntrospection(*found, token); !st) {
      log.Error(on_grant ? "Error updating token from introspection during token exchange"
                         : "Error updating token from introspection during token refresh",
                {{"error", st.error()}});
    }
  }
}

core::Task<core::Result<json::object>> OAuth2Provider::GetUserInfo(core::Context ctx,
                                                                   std::string access_token,
                                                                   FlowServices services) const {
  const OAuth2RequestMetadata& block = config_.user_info_request.request;
  // The user's own access token is the only credential supported here. Any other method, the empty
  // one included, fails before a request is made.
  if (block.auth_method != kAuthMethodBearerAccessToken) {
    co_return core::Error("unsupported user info endpoint auth method: '" + block.auth_method +
                          "'");
  }
  httpclient::Request req;
  req.method = "GET";
  req.url = block.endpoint;
  req.headers.Set("Authorization", "Bearer " + access_token);
  req.headers.Set("Accept", "application/json");
  auto sent = co_await Send(services, Bounded(ctx), std::move(req));
  if (!sent.ok()) co_return sent.error();
  if (sent->status != 200) {
    co_return core::Error("error getting user info: " + StatusText(sent->status));
  }
  co_return DecodeObject(sent->body, "user info");
}

// Asks the provider about a token in one of two shapes. A method of exactly "GET" puts the token
// into the URL and ignores the request content type; any other method is sent as a POST and needs
// the form content type.
core::Task<core::Result<json::object>> OAuth2Provider::GetTokenIntrospection(
    core::Context ctx, std::string access_token, FlowServices services) const {
  const OAuth2RequestMetadata& block = config_.token_introspection_request.request;
  httpclient::Request req;
  if (block.method == "GET") {
    req.method = "GET";
    req.url = block.endpoint;
    constexpr std::string_view kPlaceholder = "{{access_token}}";
    // As in Fill, the search goes on behind the inserted token, so the token's own text is not
    // searched again.
    for (std::size_t at = req.url.find(kPlaceholder); at != std::string::npos;
         at = req.url.find(kPlaceholder, at + access_token.size())) {
      req.url.replace(at, kPlaceholder.size(), access_token);
    }
    // The token travels in the path: logs and errors show the endpoint's template instead.
    req.shown_url = httpclient::RedactURL(block.endpoint);
  } else if (block.request_content_type == kContentTypeForm) {
    Params params = block.parameters.value_or(Params{});
    Fill(params, {{"{{access_token}}", access_token}});
    if (auto left = Unfilled(params); !left.empty()) {
      co_return core::Error("token introspection parameters has unfilled placeholders: " +
                            core::Join(left, ", "));
    }
    req.method = "POST";
    req.url = block.endpoint;
    req.body = FormEncode(params);
    req.headers.Set("Content-Type", kContentTypeForm);
  } else {
    co_return core::Error("unsupported request content type for token introspection: '" +
                          block.request_content_type + "'");
  }
  // Bearer means the token under inspection also authorizes the call. It has to be handled before
  // AddClientAuth, which knows only client credentials and would reject the method.
  if (block.auth_method == kAuthMethodBearerAccessToken) {
    req.headers.Set("Authorization", "Bearer " + access_token);
  } else if (auto st = AddClientAuth(req, block.auth_method, config_); !st) {
    co_return st.error();
  }
  req.headers.Set("Accept", "application/json");
  auto sent = co_await Send(services, Bounded(ctx), std::move(req));
  if (!sent.ok()) co_return sent.error();
  if (sent->status != 200) {
    co_return core::Error("error getting token introspection: " + StatusText(sent->status));
  }
  co_return DecodeObject(sent->body, "token introspection");
}

// Copies scope and expiry from an introspection reply into the token, using the configured
// selectors. Without a response map, or for a key the map lacks, the token keeps what the token
// reply gave it.
core::Status OAuth2Provider::UpdateFromIntrospection(const json::object& introspection,
                                                     OAuth2TokenParsed& token) const {
  const auto& map = config_.token_introspection_request.request.response_map;
  if (!map) return core::Ok();
  // Wraps the object in one json::value that both selectors are evaluated against.
  const json::value doc = introspection;
  if (auto it = map->find("scope"); it != map->end()) {
    auto v = EvaluateSelector(it->second, doc);
    if (!v.ok()) return core::Wrap("error extracting and converting scope value", v.error());
    // A scope that is absent, empty or not a string is skipped without an error, unlike expires_in
    // below, where a wrong type fails.
    if (*v && (*v)->is_string() && !(*v)->get_string().empty()) {
      token.scopes = Scopes::Split((*v)->get_string(), config_.scope_delimiter);
    }
  }
  if (auto it = map->find("expires_in"); it != map->end()) {
    auto v = EvaluateSelector(it->second, doc);
    if (!v.ok()) return core::Wrap("error extracting and converting expires_in value", v.error());
    if (*v) {
      const json::value& n = **v;
      if (!n.is_number()) return core::Error("expires_in value is not a number");
      std::int64_t seconds = 0;
      // Only whole numbers that fit into int64 are taken: 3600 passes, while 3600.5 and even
      // 3600.0, which parse as doubles, are errors. The unsigned case checks the limit before the
      // cast, since a larger value would turn negative.
      if (n.is_int64()) {
        seconds = n.get_int64();
      } else if (n.is_uint64() && n.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
        seconds = static_cast<std::int64_t>(n.get_uint64());
      } else {
        return core::Wrap("error converting expires_in value to int64",
                          core::Error("'" + json::serialize(n) + "' is not an int"));
      }
      token.expires_in = seconds;
      // Uses the introspection block's own expiration_format, which may differ from that of the
      // token or refresh block.
      if (auto st = NormalizeExpiration(
              token.expires_in, config_.token_introspection_request.request.expiration_format,
              std::chrono::system_clock::now());
          !st) {
        return core::Wrap("error normalizing token expiration", st.error());
      }
    }
  }
  return core::Ok();
}

}  // namespace kestro::auth
