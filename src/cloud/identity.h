#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/options.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "httpclient/client.h"
#include "secure/jwks.h"

namespace kestro::cloud {

// The identity service answered a code redemption with another status than 200.
inline constexpr core::Sentinel kErrTokenEndpoint{"token endpoint returned error"};

// Carried by kErrTokenEndpoint errors: the status and the body of the refusal. The body is kept
// out of the error's text; a caller that shows it decides so itself.
struct TokenEndpointRefusal : core::ErrorPayload {
  TokenEndpointRefusal(int s, std::string b) : status(s), body(std::move(b)) {}
  int status;
  std::string body;
};

// The browser sign-in that the MCP OAuth server starts at the identity service.
struct SignInRequest {
  // The engine's callback that receives "code" and "state".
  std::string redirect_uri;
  std::string state;
  // The PKCE challenge (S256) of the verifier kept for the redemption.
  std::string code_challenge;
};

// Redeeming the code that the sign-in returned.
struct CodeRedemption {
  std::string code;
  // The same callback that the sign-in named.
  std::string redirect_uri;
  std::string code_verifier;
};

// The identity service's token answer. Every member is a credential or describes one: never log.
struct TokenAnswer {
  std::string access_token;
  std::string token_type;
  std::int64_t expires_in = 0;
  std::string refresh_token;
  std::string id_token;
};

// The client of the hosted identity service: its addresses, its key set and code redemption.
// The calls are coroutines on the awaiting loop. Thread-safe.
class IdentityService {
 public:
  explicit IdentityService(CloudOptions options);

  const CloudOptions& options() const { return options_; }

  // The issuer of the service's tokens: `identity_url` unchanged.
  const std::string& Issuer() const { return options_.identity_url; }
  const std::string& FederationClientID() const { return options_.identity_federation_client_id; }

  std::string KeySetURL() const;
  std::string DiscoveryURL() const;
  std::string AuthorizationURL() const;
  std::string TokenURL() const;
  std::string LogoutURL() const;

  // Where the browser goes to sign in: the authorization address with the federation client id,
  // PKCE S256, response type "code", scope "openid email profile", the state and the callback.
  std::string SignInURL(const SignInRequest& request) const;

  // Reads the published key set (no credential), bounded by `ctx` and `key_set_timeout`. Any
  // status but 200 and a document that is not a key set are errors.
  core::Task<core::Result<secure::JsonWebKeySet>> FetchKeySet(const core::Context& ctx) const;

  // Redeems a sign-in code with the federation client id. Status 200 with the token answer is
  // success; another status fails with kErrTokenEndpoint carrying TokenEndpointRefusal; an answer
  // that does not decode fails with "failed to parse token response: <cause>".
  core::Task<core::Result<TokenAnswer>> RedeemCode(const core::Context& ctx,
                                                   const CodeRedemption& redemption) const;

 private:
  CloudOptions options_;
  core::Logger logger_;
  httpclient::Client client_;
};

}  // namespace kestro::cloud
