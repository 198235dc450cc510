/*
 * Serves a worker's three calls from the stored configuration alone, with no I/O and no state
 * changed between calls, and builds such a client from the configuration variant.
 */
#include "workers/mock_client.h"

#include "workers/errors.h"

namespace kestro::workers {

core::Task<core::Result<std::vector<tool::Definition>>> MockClient::GetToolDefinitions(
    const core::Context& ctx) {
  co_return config_.definitions;
}

core::Task<core::Status> MockClient::HealthCheck(const core::Context& ctx) { co_return core::Ok(); }

core::Task<core::Result<tool::Response>> MockClient::SendToolRequest(const core::Context& ctx,
                                                                     const tool::Request& request) {
  // A configured failure ends the call with an error, not with a response whose success is false;
  // the other two methods ignore this flag.
  if (config_.fail) co_return core::Error("mock error from MockClient.SendToolRequest");
  tool::Response response;
  response.execution_id = std::string(kMockExecutionID);
  response.success = true;
  response.duration = 0;
  // A fixed finishing time keeps mock answers identical from run to run.
  response.finished_at.time = tool::TimePoint{} + std::chrono::microseconds(100);
  tool::ResponseOutput output;
  output.value = boost::json::value(request.inputs);
  response.output = std::move(output);
  co_return response;
}

core::Result<std::unique_ptr<MockClient>> NewMockClient(const ClientConfig& config,
                                                        const ClientOptions& options) {
  // get_if gives null when the variant holds another alternative. This is tested before the
  // development option, so a wrong kind of configuration is reported as such in production too.
  const auto* mock = std::get_if<MockConfig>(&config);
  if (mock == nullptr) {
    return core::Error::WithDetail(kErrInvalidMockConfig, ConfigRecordName(config));
  }
  if (!options.development) return core::Error("mock client is not available in production");
  return std::make_unique<MockClient>(*mock);
}

}  // namespace kestro::workers
