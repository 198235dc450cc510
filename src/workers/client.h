#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/task.h"
#include "httpclient/egress.h"
#include "telemetry/telemetry.h"
#include "tool/definition.h"
#include "tool/request.h"
#include "tool/response.h"
#include "workers/worker_config.h"

namespace kestro::workers {

// Signing key of HTTP workers that have no secret, used in development mode only.
inline constexpr std::string_view kDefaultDevelopmentSecret = "kestro-development-worker-secret";

// What every worker client needs besides its own configuration.
struct ClientOptions {
  // The `api` section's development flag: permits mock workers and unsigned-secret HTTP workers.
  bool development = false;
  // Logger and friends; the default logger when unset.
  std::shared_ptr<const telemetry::Telemetry> telemetry;
  // The key HTTP workers without a secret are signed with in development mode.
  std::string development_secret = std::string(kDefaultDevelopmentSecret);
  // The clock of token expiry times; the system clock when unset.
  std::function<std::chrono::system_clock::time_point()> now;
  // The addresses the client may connect to: set for the workers tenants stored, none for the
  // configuration file's (see httpclient::Options::egress).
  std::shared_ptr<const httpclient::EgressPolicy> egress;
};

// The interface of every worker client: coroutines, awaited on the caller's I/O loop and bounded
// by its context. Errors name the worker by its id, never by its address. Implementations are
// safe for concurrent use, from any number of loops.
class Client {
 public:
  virtual ~Client() = default;

  // The worker's tool definitions.
  virtual core::Task<core::Result<std::vector<tool::Definition>>> GetToolDefinitions(
      const core::Context& ctx) = 0;
  // Success when the worker is healthy.
  virtual core::Task<core::Status> HealthCheck(const core::Context& ctx) = 0;
  // Runs one tool call and yields the worker's answer.
  virtual core::Task<core::Result<tool::Response>> SendToolRequest(
      const core::Context& ctx, const tool::Request& request) = 0;
};

// What a caller learns of a failed exchange with a worker: the worker's id and the kind of
// failure. Time-outs and cancellation keep their core identity so that callers can tell them
// apart; anything else is kErrWorkerUnreachable. The transport's own text, which names the
// worker's address, is for the log only.
core::Error WorkerCallError(std::string_view worker_id, const core::Error& transport);

// The client for `config`'s worker type. Errors read "error initializing client: <cause>".
core::Result<std::unique_ptr<Client>> ToClient(const WorkerConfig& config,
                                               const ClientOptions& options);

}  // namespace kestro::workers
