#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/log.h"
#include "core/task.h"
#include "httpclient/client.h"
#include "workers/client.h"

namespace kestro::workers {

// Largest response body, by its declared length, that an invoke answer may have.
inline constexpr std::int64_t kMaxResponseBodySize = 10 << 20;
// Lifetime of the token sent with each request.
inline constexpr std::chrono::seconds kWorkerTokenLifetime{300};
// Time limits of a worker without a configured `timeout`: a tool call may take a while, the tool
// list and the health check should not. A configured time-out applies to every call instead.
// The caller's context bounds every call as well; the earlier limit wins.
inline constexpr std::chrono::seconds kDefaultToolCallTimeout{30};
inline constexpr std::chrono::seconds kDefaultListTimeout{10};

// The client of a plain HTTP worker: GET "/worker/health", GET "/worker/tools" and POST
// "/worker/tools/invoke" under the worker's URI, each with a fresh HS256 token, over the one
// outgoing HTTP client on the awaiting coroutine's loop. A failed exchange is logged here with
// the transport's detail and returned naming the worker by its id only.
class HTTPClient final : public Client {
 public:
  HTTPClient(std::string worker_id, std::string uri, std::string secret,
             std::int64_t timeout_seconds, const ClientOptions& options, core::Logger logger);

  core::Task<core::Result<std::vector<tool::Definition>>> GetToolDefinitions(
      const core::Context& ctx) override;
  core::Task<core::Status> HealthCheck(const core::Context& ctx) override;
  core::Task<core::Result<tool::Response>> SendToolRequest(const core::Context& ctx,
                                                           const tool::Request& request) override;

 private:
  // A request for `path` carrying a fresh token and the time limit; errors are logged here.
  core::Result<httpclient::Request> NewRequest(std::string_view method, std::string_view path,
                                               core::Duration timeout);
  // One exchange; a transport failure is logged and turned into an error naming the worker.
  core::Task<core::Result<httpclient::Response>> Send(const core::Context& ctx,
                                                      httpclient::Request req);
  // A GET of `path` that only a 200 answer passes; failures are logged.
  core::Task<core::Result<httpclient::Response>> Get(const core::Context& ctx,
                                                     std::string_view path);
  // A signed token with "ver", "exp" and "aud".
  core::Result<std::string> Token() const;

  std::string worker_id_;
  std::string uri_;
  std::string secret_;  // never logged
  core::Duration call_timeout_;
  core::Duration list_timeout_;
  std::shared_ptr<const telemetry::Telemetry> telemetry_;
  std::function<std::chrono::system_clock::time_point()> now_;
  core::Logger logger_;
  httpclient::Client http_;
};

// An HTTP client for an "http" configuration. Without a secret it fails outside development
// mode; in development mode it signs with `options.development_secret`.
core::Result<std::unique_ptr<HTTPClient>> NewHTTPClient(const ClientConfig& config,
                                                        const ClientOptions& options,
                                                        std::string_view worker_id);

}  // namespace kestro::workers
