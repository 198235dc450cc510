#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"
#include "http/router.h"

namespace kestro::http {

// Settings of one HTTP server. A zero timeout or limit means "none".
struct ServerOptions {
  std::string host = "0.0.0.0";
  std::uint16_t port = 0;                                   // 0 picks a free port
  core::Duration read_timeout = std::chrono::seconds(30);   // headers and body of one request
  core::Duration write_timeout = std::chrono::seconds(60);  // writing one answer (or chunk batch)
  core::Duration idle_timeout = std::chrono::seconds(30);   // keep-alive wait for the next request
  // The deadline of a request's handler, counted from the end of reading it; a route may name
  // its own (RouteOptions::timeout).
  core::Duration handler_timeout = std::chrono::seconds(60);
  std::size_t max_request_body_size = 4 << 20;  // enforced while reading
  std::size_t max_header_size = 64 << 10;       // request line and header fields together
  // Open connections at most; further ones are accepted and closed at once (without reading),
  // after a short 503 when the socket takes it. 0: the process's soft RLIMIT_NOFILE less a
  // reserve of 1024 descriptors for everything else, and at least 64.
  std::size_t max_connections = 0;
  // I/O loops, one thread each; 0: the number of cores.
  int io_threads = 0;
  // Unsent bytes at which a StreamWriter's Write suspends, unless the stream names its own limit.
  std::size_t stream_buffer_limit = 256 << 10;
  // Every request context derives from this one.
  core::Context root_context = core::Context::Background();
  core::Logger logger = core::DefaultLogger();
};

// The HTTP/1.1 server: accepts connections and spreads them over its I/O loops; each connection
// lives on one loop, where its requests' middleware and handlers run as coroutines, and its
// answers are written back in request order.
class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes must be registered before Run.
  Router& GetRouter();

  // Binds host:port. Errors read "failed to listen on <host>:<port>: <cause>".
  core::Status Listen();
  // The bound port (after Listen), else 0.
  std::uint16_t Port() const;

  // Serves until Shutdown; listens first when Listen was not called. Success after a planned
  // shutdown. The listening socket is closed before Run returns.
  core::Status Run();

  // Stops accepting and closes the listening socket, closes idle connections at once and waits
  // for requests in flight until `ctx` ends; then cancels them and closes everything. Returns
  // ctx's error when it had to cut requests short. When it returns, the port is free to bind
  // again and Run has returned. Safe from any thread, more than once, before Run too; on one of
  // the server's own I/O threads it returns an error at once.
  core::Status Shutdown(const core::Context& ctx);

  // Connections open now (for tests and metrics).
  std::size_t OpenConnections() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::http
