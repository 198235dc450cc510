#include "api/server.h"

#include <boost/json/value.hpp>

#include "http/server.h"

namespace kestro::api {

namespace {
constexpr auto kShutdownGrace = std::chrono::seconds(5);
}  // namespace

core::Result<std::unique_ptr<Server>> Server::NewServer(core::Context root, ServerOptions options,
                                                        core::Logger logger) {
  if (options.host.empty()) options.host = "0.0.0.0";
  if (options.port < 0 || options.port > 65535) {
    return core::Error("invalid port " + std::to_string(options.port));
  }
  http::ServerOptions http_options;
  http_options.host = options.host;
  http_options.port = static_cast<std::uint16_t>(options.port);
  http_options.read_timeout = options.read_timeout;
  http_options.write_timeout = options.write_timeout;
  http_options.idle_timeout = options.idle_timeout;
  http_options.max_request_body_size = options.max_request_body_size > 0
                                           ? static_cast<std::size_t>(options.max_request_body_size)
                                           : 0;
  http_options.handler_threads = options.handler_threads;
  http_options.io_threads = options.io_threads;
  http_options.root_context = std::move(root);
  http_options.logger = logger;
  auto http = std::make_unique<http::Server>(std::move(http_options));
  logger.Info("Server running on",
              {{"address", options.host + ":" + std::to_string(options.port)}});
  return std::unique_ptr<Server>(new Server(std::move(options), logger, std::move(http)));
}

Server::Server(ServerOptions options, core::Logger logger, std::unique_ptr<http::Server> http)
    : options_(std::move(options)), log_(std::move(logger)), http_(std::move(http)) {}

Server::~Server() = default;

http::Router& Server::Router() { return http_->GetRouter(); }

void Server::RegisterRoutes() {
  if (routes_registered_) return;
  routes_registered_ = true;
  auto& router = http_->GetRouter();
  router.Get("/v1/health",
             [](http::Request&, http::Response& res) {
               res.SetJson(200, boost::json::object{{"healthy", true}});
             },
             {http::Execution::kInline});
}

core::Status Server::Listen() {
  RegisterRoutes();
  return http_->Listen();
}

std::uint16_t Server::Port() const { return http_->Port(); }

core::Status Server::Run() {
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
  auto st = http_->Shutdown(ctx.WithTimeout(kShutdownGrace));
  if (!st.ok()) {
    if (core::Is(st.error(), core::kErrDeadlineExceeded)) {
      log_.Info("Server closed forcefully due to shutdown timeout");
      return core::Ok();
    }
    return st;
  }
  return core::Ok();
}

}  // namespace kestro::api
