#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/span.h"
#include "binding/caller_identity.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "http/router.h"
#include "ratelimit/limiter.h"

namespace kestro::api {

// Turns a bearer credential (API key or access token) into the caller's identity.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The caller, or an error when the credential is refused or cannot be checked.
  virtual core::Task<core::Result<binding::CallerIdentity>> Authenticate(
      const core::Context& ctx, std::string_view credential) = 0;
};

// Cross-origin settings (from the `api` section).
struct CorsOptions {
  std::vector<std::string> allow_origins = {"*"};
  std::vector<std::string> allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  std::vector<std::string> allow_headers;
  std::vector<std::string> expose_headers;
  bool allow_credentials = true;
  bool allow_private_network = true;
  core::Duration max_age = std::chrono::hours(12);
  bool allow_wildcard = true;
  bool allow_browser_extensions = true;
  std::vector<std::string> custom_schemas;
  bool allow_websockets = true;
  bool allow_files = false;
  int options_response_status_code = 204;
};

// The CORS middleware. Fails when an allowed origin uses a scheme the settings do not permit, or
// holds a wildcard that they do not permit.
core::Result<http::Middleware> NewCorsMiddleware(CorsOptions options);

// Logs each request, runs it under a server span named after its route, and turns a fault that
// escapes the chain into 500 "unknown_error" so the server keeps serving. `sink` receives every
// finished span.
http::Middleware RequestLoggingMiddleware(core::Logger logger, Span::Sink sink);

// Refuses POST, PUT and PATCH bodies that are not JSON (paths containing "/mcp" excepted).
http::Middleware JSONContentTypeMiddleware();

// Authenticates the bearer credential, consults the rate limiter and stores the caller's
// identity and raw credential in the request context.
http::Middleware CredentialMiddleware(std::shared_ptr<Authenticator> authenticator,
                                      std::shared_ptr<ratelimit::RateLimiter> limiter,
                                      core::Logger logger);

// Records usage of protected routes; nothing to record until a usage reporter exists.
http::Middleware UsageMiddleware();

}  // namespace kestro::api
