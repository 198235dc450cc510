#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "httpclient/client.h"
#include "workers/client.h"

namespace kestro::workers {

// Largest response body, by its declared length, that an invoke answer may have.
inline constexpr std::int64_t kMaxResponseBodySize = 10 << 20;
// Lifetime of the token sent with each request.
inline constexpr std::chrono::seconds kWorkerTokenLifetime{300};

// The client of a plain HTTP worker: GET "/worker/health", GET "/worker/tools" and POST
// "/worker/tools/invoke" under the worker's URI, each with a fresh HS256 token.
class HTTPClient final : public Client {
 public:
  HTTPClient(std::string uri, std::string secret, std::int64_t timeout_seconds,
             const ClientOptions& options, core::Logger logger);

  core::Result<std::vector<tool::Definition>> GetToolDefinitions(const core::Context& ctx) override;
  core::Status HealthCheck(const core::Context& ctx) override;
  core::Status SendToolRequest(const core::Context& ctx, const tool::Request& request,
                               tool::Response& response) override;

 private:
  // A request for `path` carrying a fresh token; errors are logged here.
  core::Result<httpclient::Request> NewRequest(std::string_view method, std::string_view path);
  // A GET of `path` that only a 200 answer passes; failures are logged.
  core::Result<httpclient::Response> Get(const core::Context& ctx, std::string_view path);
  // A signed token with "ver", "exp" and "aud".
  core::Result<std::string> Token() const;

  std::string uri_;
  std::string secret_;  // never logged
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
