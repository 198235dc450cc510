/*
 * Assembles the HTTP API in stages and runs it. NewServer checks the options, picks a rate
 * limiter, creates the HTTP server with its global middleware and hands all of it to the private
 * constructor, which adds the "/v1" group with its own chain. Listen registers the frame's routes
 * and binds; Run listens first if nobody has, then serves until Shutdown, which is called from
 * another thread. The health and config routes go straight on the router, so they bypass the
 * credential check of the protected group.
 */
#include "api/server.h"

#include <algorithm>
#include <boost/json/value.hpp>

#include "config/config.h"  // the default CORS header list, shared with the file's defaults
#include "http/server.h"

namespace kestro::api {

namespace {

// The log text in Shutdown repeats this figure, so change both together.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// Served for the dashboard and the start page until the dashboard's files are built in.
constexpr std::string_view kPlaceholderPage = R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Kestro Engine</title></head>
<body>
<h1>Kestro Engine</h1>
<p>The engine is running. The dashboard is not part of this build.</p>
<p>Health: <a href="/v1/health">/v1/health</a></p>
</body>
</html>
)";

// The frame's own answers: they never wait, so they never suspend.
core::Task<void> AnswerJson(const boost::json::value& answer, http::Response& res) {
  res.SetJson(200, answer);
  co_return;
}

core::Task<void> AnswerPlaceholderPage(http::Request&, http::Response& res) {
  res.SetText(200, kPlaceholderPage, "text/html");
  co_return;
}

}  // namespace

CorsOptions DefaultCorsOptions() {
  CorsOptions cors;
  cors.allow_headers = config::DefaultCorsHeaders();
  cors.expose_headers = config::DefaultCorsHeaders();
  return cors;
}

core::Result<std::unique_ptr<Server>> Server::NewServer(core::Context root, ServerOptions options,
                                                        core::Logger logger) {
  // With empty dependencies there is no authenticator or permission manager, and the limiter comes
  // from the options alone.
  return NewServer(std::move(root), std::move(options), ServerDeps{}, std::move(logger));
}

core::Result<std::unique_ptr<Server>> Server::NewServer(core::Context root, ServerOptions options,
                                                        ServerDeps deps, core::Logger logger) {
  if (options.host.empty()) options.host = "0.0.0.0";
  // The port is later narrowed to 16 bits, where 65536 would wrap to 0. Zero itself passes and
  // lets the system choose a port at bind time.
  if (options.port < 0 || options.port > 65535) {
    return core::Error("invalid port " + std::to_string(options.port));
  }
  KESTRO_ASSIGN_OR_RETURN(http::Middleware cors, NewCorsMiddleware(options.cors));

  // No rate-limit settings at all means no limiting.
  std::shared_ptr<ratelimit::RateLimiter> limiter = deps.rate_limiter;
  // A limiter handed in wins, and `options.rate_limit` is then not looked at. Otherwise absent
  // settings select the no-op limiter explicitly, because a config that names no limiter is an
  // error.
  if (!limiter) {
    ratelimit::Config rl;
    if (options.rate_limit) {
      rl = *options.rate_limit;
    } else {
      rl.noop = ratelimit::NoopOptions{};
    }
    ratelimit::Dependencies rl_deps;
    rl_deps.logger = logger;
    KESTRO_ASSIGN_OR_RETURN(auto built, ratelimit::NewRateLimiter(rl, rl_deps));
    limiter = std::move(built);
  }
  logger.Info("Using rate limit configuration",
              {{"type", limiter->Type()}, {"limit", limiter->LimitDescription()}});

  http::ServerOptions http_options;
  http_options.host = options.host;
  http_options.port = static_cast<std::uint16_t>(options.port);
  http_options.read_timeout = options.read_timeout;
  http_options.write_timeout = options.write_timeout;
  http_options.idle_timeout = options.idle_timeout;
  http_options.handler_timeout = options.handler_timeout;
  // A negative size must not reach the cast, which would turn -1 into the largest std::size_t;
  // anything below 1 is passed on as 0.
  http_options.max_request_body_size = options.max_request_body_size > 0
                                           ? static_cast<std::size_t>(options.max_request_body_size)
                                           : 0;
  http_options.max_header_size = options.max_header_size;
  // Zero: the HTTP server derives the cap from the descriptor limit.
  http_options.max_connections = options.max_connections;
  http_options.io_threads = options.io_threads;
  http_options.root_context = std::move(root);
  http_options.logger = logger;
  auto http = std::make_unique<http::Server>(std::move(http_options));

  // Global middleware, for every request including unmatched ones.
  auto& router = http->GetRouter();
  router.SetLogger(logger);
  router.Use(std::move(cors));
  router.Use(RequestLoggingMiddleware(logger, deps.span_sink));

  // Must come before the construction below, which moves `options` away.
  logger.Info("Server running on",
              {{"address", options.host + ":" + std::to_string(options.port)}});
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Server>(
      new Server(std::move(options), std::move(deps), logger, std::move(http), std::move(limiter)));
}

// Members are initialized in the order the header declares them, and `protected_` reads `http_`;
// keep `http_` declared first. The body uses `deps_`, `limiter_` and `log_` since the parameters
// have been moved from by then.
Server::Server(ServerOptions options, ServerDeps deps, core::Logger logger,
               std::unique_ptr<http::Server> http, std::shared_ptr<ratelimit::RateLimiter> limiter)
    : options_(std::move(options)),
      deps_(std::move(deps)),
      log_(std::move(logger)),
      http_(std::move(http)),
      limiter_(std::move(limiter)),
      protected_(http_->GetRouter().Group("/v1")) {
  protected_.Use(JSONContentTypeMiddleware());
  protected_.Use(CredentialMiddleware(deps_.authenticator, limiter_, log_));
  protected_.Use(UsageMiddleware());
}

// Defined here because the header only forward-declares http::Server, and the unique_ptr needs the
// complete type to destroy it.
Server::~Server() = default;

http::Router& Server::Router() { return http_->GetRouter(); }

// Hands out a raw pointer, null when no permission manager was given. `deps_` keeps the manager
// alive, so an Env must not be used after the Server is gone.
HandlerEnv Server::Env() const { return HandlerEnv{deps_.permissions.get()}; }

void Server::HandleProtected(std::string_view method, std::string_view pattern, std::string name,
                             HandlerFunc fn, http::RouteOptions options) {
  protected_.Handle(method, pattern, MakeHandler(std::move(name), true, Env(), std::move(fn)),
                    options);
}

void Server::RegisterRoutes() {
  // Listen may be called again, for instance by Run after a failed bind; the flag keeps the routes
  // from being registered twice.
  if (routes_registered_) return;
  routes_registered_ = true;
  auto& router = http_->GetRouter();

  router.Get("/v1/health", [this](http::Request&, http::Response& res) -> core::Task<void> {
    // Atomic because handlers may run on several I/O threads while HealthChecks reads the count.
    health_checks_.fetch_add(1);
    res.SetJson(200, boost::json::object{{"healthy", true}});
    co_return;
  });

  // The dashboard's configuration, built once: the sections are fixed for this generation.
  boost::json::array directors;
  for (const auto& d : deps_.dashboard.directors) {
    directors.push_back(
        boost::json::object{{"id", d.id}, {"enabled", d.enabled}, {"maxTools", d.max_tools}});
  }
  auto config_answer = std::make_shared<const boost::json::value>(boost::json::object{
      {"dashboard", boost::json::object{{"clientId", deps_.dashboard.client_id},
                                        {"authority", deps_.dashboard.authority_uri},
                                        {"redirectUri", deps_.dashboard.redirect_uri},
                                        {"coordinatorUri", deps_.dashboard.coordinator_uri}}},
      {"directors", std::move(directors)}});
  // AnswerJson takes its value by reference; the shared pointer held in the closure keeps the
  // document alive, and requests share it without copying because it is const.
  router.Get("/v1/config", [config_answer](http::Request&, http::Response& res) {
    return AnswerJson(*config_answer, res);
  });

  router.Get("/dashboard/*filepath", AnswerPlaceholderPage);
  router.Get("/", AnswerPlaceholderPage);
}

core::Status Server::Listen() {
  RegisterRoutes();
  return http_->Listen();
}

std::uint16_t Server::Port() const { return http_->Port(); }

core::Status Server::Run() {
  // Port 0 means not bound yet. A caller that has already used Listen, say to learn the port, goes
  // straight to serving.
  if (http_->Port() == 0) {
    if (auto st = Listen(); !st.ok()) {
      log_.Error("Server failed to start: " + st.error().Message());
      return st;
    }
  }
  log_.Debug("Starting server", {{"address", options_.host + ":" + std::to_string(Port())}});
  auto st = http_->Run();
  if (!st.ok()) log_.Error("Server failed to start: " + st.error().Message());
  return st;
}

core::Status Server::Shutdown(const core::Context& ctx) {
  log_.Info("Begin graceful shutdown, wait at most 5 seconds...");
  // Hooks run one after another on the calling thread, in the order they were registered. The
  // grace period starts only after the last returns, so a hook that blocks delays shutdown beyond
  // the 5 seconds.
  for (const auto& fn : on_shutdown_) fn();
  auto st = http_->Shutdown(ctx.WithTimeout(kShutdownGrace));
  if (!st.ok()) {
    // Running out of time counts as a completed shutdown, so the caller gets success; other errors
    // are passed on.
    if (core::Is(st.error(), core::kErrDeadlineExceeded)) {
      log_.Info("Server closed forcefully due to shutdown timeout");
      return core::Ok();
    }
    return st;
  }
  return core::Ok();
}

}  // namespace kestro::api
