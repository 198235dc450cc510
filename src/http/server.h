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
  std::size_t max_request_body_size = 4 << 20;
  std::size_t max_header_size = 1 << 20;
  int io_threads = 1;
  int handler_threads = 64;
  // Unsent bytes at which a StreamWriter's Write waits, unless the stream names its own limit.
  std::size_t stream_buffer_limit = 256 << 10;
  // Every request context derives from this one.
  core::Context root_context = core::Context::Background();
  core::Logger logger = core::DefaultLogger();
};

// A cancellable one-shot timer started by Server::After.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<void> state) : state_(std::move(state)) {}
  // Stops the timer if it has not fired; the callback is then never called.
  void Cancel() const;

 private:
  std::shared_ptr<void> state_;
};

// The HTTP/1.1 server: accepts and reads connections on the I/O threads, runs each route inline
// or on the handler pool, and writes answers back in request order.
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
  // shutdown.
  core::Status Run();

  // Stops accepting, closes idle connections at once and waits for requests in flight until
  // `ctx` ends; then closes everything. Returns ctx's error when it had to cut requests short.
  // Safe from any thread except the server's own I/O threads.
  core::Status Shutdown(const core::Context& ctx);

  // Calls `fn` on an I/O thread after `delay` unless cancelled or the server stopped first.
  // `fn` must not block.
  TimerHandle After(core::Duration delay, std::function<void()> fn);
  // Runs `fn` on an I/O thread soon. `fn` must not block.
  void Post(std::function<void()> fn);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestro::http
