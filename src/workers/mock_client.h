#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "workers/client.h"

namespace kestro::workers {

inline constexpr std::string_view kMockExecutionID = "MockInvocation";

// A worker without a server, for development: it offers its configured definitions and answers
// every call with the call's own inputs.
class MockClient final : public Client {
 public:
  explicit MockClient(MockConfig config) : config_(std::move(config)) {}

  // Each answers at once, without suspending.
  core::Task<core::Result<std::vector<tool::Definition>>> GetToolDefinitions(
      const core::Context& ctx) override;
  core::Task<core::Status> HealthCheck(const core::Context& ctx) override;
  core::Task<core::Result<tool::Response>> SendToolRequest(const core::Context& ctx,
                                                           const tool::Request& request) override;

 private:
  MockConfig config_;
};

// A mock client for a "mock" configuration; refused outside development mode.
core::Result<std::unique_ptr<MockClient>> NewMockClient(const ClientConfig& config,
                                                        const ClientOptions& options);

}  // namespace kestro::workers
