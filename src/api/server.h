#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/handler.h"
#include "api/middleware.h"
#include "api/request_data.h"
#include "api/route.h"
#include "api/span.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"
#include "http/router.h"
#include "identity/permission.h"
#include "ratelimit/limiter.h"

namespace kestro::http {
class Server;
}

namespace kestro::api {

// The CORS settings that the `api` section gives when it sets none.
CorsOptions DefaultCorsOptions();

// The settings of the `api` section that the server frame applies.
struct ServerOptions {
  bool development = false;
  std::string host = "0.0.0.0";
  int port = 9099;
  core::Duration read_timeout = std::chrono::seconds(30);
  core::Duration write_timeout = std::chrono::seconds(60);
  core::Duration idle_timeout = std::chrono::seconds(30);
  // The deadline of a request's handler after the request was read; a route may name its own.
  // A handler still running then is answered 504 "request_timeout".
  core::Duration handler_timeout = std::chrono::seconds(60);
  std::int64_t max_request_body_size = 4194304;
  // The request line and header fields together.
  std::size_t max_header_size = 64 << 10;
  // I/O loops, one thread each; 0: the number of cores.
  int io_threads = 0;
  // Open connections at most; 0: the process's descriptor limit less a reserve (the HTTP
  // server's default).
  std::size_t max_connections = 0;
  CorsOptions cors = DefaultCorsOptions();
  // Absent: the no-op limiter. Present with no choice: NewServer fails.
  std::optional<ratelimit::Config> rate_limit;
  std::string public_host;
};

// What GET /v1/config tells the dashboard: its sign-in settings, the coordinator's URL and the
// configured directors.
struct DashboardOptions {
  struct Director {
    std::string id;
    bool enabled = true;
    int max_tools = 0;
  };
  std::string client_id;
  std::string authority_uri;
  std::string redirect_uri;
  std::string coordinator_uri;
  std::vector<Director> directors;
};

// What the server needs besides its options: the services built by the engine and what the
// dashboard is told.
struct ServerDeps {
  // Validates bearer credentials of protected routes; without one every credential is refused.
  std::shared_ptr<Authenticator> authenticator;
  // Replaces the limiter built from the `rate_limit` settings when set.
  std::shared_ptr<ratelimit::RateLimiter> rate_limiter;
  // Answers the handlers' permission questions (RequestData::IsPermitted).
  std::shared_ptr<const identity::PermissionManager> permissions;
  DashboardOptions dashboard;
  // Receives every finished trace span.
  Span::Sink span_sink;
};

// The engine's HTTP API: owns the HTTP server, the middleware chain and the API's routes.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Builds the server; nothing is bound until Listen or Run.
  static core::Result<std::unique_ptr<Server>> NewServer(core::Context root, ServerOptions options,
                                                         core::Logger logger);
  static core::Result<std::unique_ptr<Server>> NewServer(core::Context root, ServerOptions options,
                                                         ServerDeps deps, core::Logger logger);

  // Registers the frame's own routes and binds host:port.
  core::Status Listen();
  // The bound port, 0 before Listen.
  std::uint16_t Port() const;
  // Serves until Shutdown (listening first when needed); success after a planned shutdown.
  core::Status Run();
  // Stops serving, waiting at most 5 s (or less when `ctx` ends first) for requests in flight.
  core::Status Shutdown(const core::Context& ctx);
  // Runs `fn` when Shutdown begins, before requests in flight are waited for (to answer long
  // polls at once). Register before the server runs.
  void OnShutdown(std::function<void()> fn) { on_shutdown_.push_back(std::move(fn)); }

  // The router, for the public routes of other parts of the API.
  http::Router& Router();
  // The "/v1" group behind the content-type check, the credential and the usage middleware.
  http::RouteGroup Protected() const { return protected_; }
  // Registers a factory-built handler (a coroutine) on the protected group (`pattern` relative to
  // "/v1").
  void HandleProtected(std::string_view method, std::string_view pattern, std::string name,
                       HandlerFunc fn, http::RouteOptions options = {});
  // Lists a declared route (api::Declare registers and lists); the routes declared so far.
  void ListRoute(DeclaredRoute route) { declared_.push_back(std::move(route)); }
  const std::vector<DeclaredRoute>& DeclaredRoutes() const { return declared_; }
  // What factory-built handlers receive besides the request.
  HandlerEnv Env() const;
  http::Server& HttpServer() { return *http_; }
  const ratelimit::RateLimiter& RateLimiter() const { return *limiter_; }
  // Health checks answered so far.
  std::uint64_t HealthChecks() const { return health_checks_.load(); }

 private:
  Server(ServerOptions options, ServerDeps deps, core::Logger logger,
         std::unique_ptr<http::Server> http, std::shared_ptr<ratelimit::RateLimiter> limiter);
  void RegisterRoutes();

  ServerOptions options_;
  ServerDeps deps_;
  core::Logger log_;
  std::unique_ptr<http::Server> http_;
  std::shared_ptr<ratelimit::RateLimiter> limiter_;
  http::RouteGroup protected_;
  std::atomic<std::uint64_t> health_checks_{0};
  bool routes_registered_ = false;
  std::vector<std::function<void()>> on_shutdown_;
  std::vector<DeclaredRoute> declared_;
};

}  // namespace kestro::api
