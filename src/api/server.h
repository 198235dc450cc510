#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"
#include "http/router.h"

namespace kestro::http {
class Server;
}

namespace kestro::api {

// The settings of the `api` section that the server frame applies.
struct ServerOptions {
  std::string host = "0.0.0.0";
  int port = 9099;
  core::Duration read_timeout = std::chrono::seconds(30);
  core::Duration write_timeout = std::chrono::seconds(60);
  core::Duration idle_timeout = std::chrono::seconds(30);
  std::int64_t max_request_body_size = 4194304;
  int handler_threads = 64;
  int io_threads = 1;
};

// The engine's HTTP API: owns the HTTP server and registers the API's routes.
class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Builds the server; nothing is bound until Listen or Run.
  static core::Result<std::unique_ptr<Server>> NewServer(core::Context root, ServerOptions options,
                                                         core::Logger logger);

  // Registers the routes and binds host:port.
  core::Status Listen();
  // The bound port, 0 before Listen.
  std::uint16_t Port() const;
  // Serves until Shutdown (listening first when needed); success after a planned shutdown.
  core::Status Run();
  // Stops serving, waiting at most 5 s (or less when `ctx` ends first) for requests in flight.
  core::Status Shutdown(const core::Context& ctx);

  // The router, for the routes of other parts of the API.
  http::Router& Router();
  http::Server& HttpServer() { return *http_; }

 private:
  Server(ServerOptions options, core::Logger logger, std::unique_ptr<http::Server> http);
  void RegisterRoutes();

  ServerOptions options_;
  core::Logger log_;
  std::unique_ptr<http::Server> http_;
  bool routes_registered_ = false;
};

}  // namespace kestro::api
