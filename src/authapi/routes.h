#pragma once

#include <chrono>
#include <memory>

#include "api/server.h"
#include "auth/store.h"
#include "directors/director.h"
#include "httpclient/egress.h"
#include "secure/key_store.h"
#include "tokens/manager.h"

// The user-authorization endpoints: starting a user's authorization and following it, the
// exchange of a caller identity for a signed user token, and the administration of auth
// providers and users' connections.
namespace kestro::authapi {

// The longest a status request waits for an authorization to complete, in seconds.
inline constexpr std::int64_t kMaxStatusWaitSeconds = 59;

// Settings of the endpoints.
struct Options {
  // Lifetime of a token made by POST /tokens/exchange (its "exp" less its "iat").
  std::chrono::seconds exchange_token_ttl = std::chrono::hours(1);
};

// The services the endpoints use.
struct Deps {
  std::shared_ptr<auth::ProviderStore> providers;
  std::shared_ptr<tokens::TokenManager> tokens;
  std::shared_ptr<const directors::DirectorManager> directors;
  // The exchange signs user tokens with the current root key's value.
  std::shared_ptr<const secure::KeyStore> keys;
  // The addresses a tenant's provider endpoints may resolve to (checked when a provider is
  // created or changed; the token manager checks every call). None checks nothing here.
  std::shared_ptr<const httpclient::EgressPolicy> egress = nullptr;
  Options options;
};

// Registers the endpoints on the server's protected group: POST /auth/authorize, GET
// /auth/status, POST /tokens/exchange, GET and DELETE /admin/user_connections, and the auth
// provider routes under /admin/auth_providers.
void RegisterRoutes(api::Server& server, Deps deps);

}  // namespace kestro::authapi
