#pragma once

#include <boost/json/object.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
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

// The schema identifier every JTP message may carry under "$schema".
inline constexpr std::string_view kJTPSchema = "urn:jtp:1.0";
// The environment variable whose value is the default bearer token of JTP requests.
inline constexpr std::string_view kJTPAPIKeyEnv = "JTP_API_KEY";

// The retry rules of JTP requests.
struct JTPRetryPolicy {
  std::int64_t max_retries = 0;
  // The delay before the first retry without a server-given delay; doubled per retry up to 8 s.
  core::Duration base_delay = std::chrono::milliseconds(500);
  core::Duration max_delay = std::chrono::seconds(8);
};

// A tool id split into its parts: toolkit "." tool "@" version ("0" when none).
struct JTPToolID {
  std::string toolkit;
  std::string tool;
  std::string version;
};
JTPToolID ParseJTPToolID(std::string_view id);

// One listing item of a JTP server as a tool definition.
tool::Definition ConvertJTPToolToDefinition(const boost::json::object& item);
// The body of a JTP tool call for `request`.
boost::json::object BuildJTPCallRequest(const tool::Request& request);
// A JTP call answer as a tool response for `request`.
tool::Response ConvertJTPCallResult(const tool::Request& request,
                                    const boost::json::object& answer);

// The client of a worker of type "jtp": GET "health", GET "tools" and POST "tools/call" relative
// to the worker's URI, with the worker's secret as bearer token, retried by JTPRetryPolicy.
class JTPClient final : public Client {
 public:
  JTPClient(std::string worker_id, boost::urls::url base_uri, std::string token,
            std::int64_t timeout_seconds, JTPRetryPolicy retry, core::Logger logger,
            std::shared_ptr<const httpclient::EgressPolicy> egress = nullptr);

  core::Task<core::Result<std::vector<tool::Definition>>> GetToolDefinitions(
      const core::Context& ctx) override;
  core::Task<core::Status> HealthCheck(const core::Context& ctx) override;
  core::Task<core::Result<tool::Response>> SendToolRequest(const core::Context& ctx,
                                                           const tool::Request& request) override;

 private:
  // One request with its retries: the final answer when its status is below 400.
  core::Task<core::Result<httpclient::Response>> Send(const core::Context& ctx, std::string method,
                                                      std::string path, std::string body,
                                                      bool accept_json);

  std::string worker_id_;
  boost::urls::url base_uri_;  // its path ends with "/"
  std::string token_;          // never logged
  core::Duration timeout_;
  JTPRetryPolicy retry_;
  core::Logger logger_;
  httpclient::Client http_;
};

// A JTP client for a "jtp" configuration.
core::Result<std::unique_ptr<JTPClient>> NewJTPClient(const ClientConfig& config,
                                                      const ClientOptions& options,
                                                      std::string_view worker_id);

}  // namespace kestro::workers
