#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "telemetry/telemetry.h"
#include "tool/definition.h"
#include "tool/request.h"
#include "tool/response.h"
#include "workers/client.h"
#include "workers/worker_config.h"

namespace kestro::workers {

// Fixed errors of built workers and their tool lists; callers test for them with core::Is.
inline constexpr core::Sentinel kErrInvalidToolDefinition{"invalid tool definition"};
inline constexpr core::Sentinel kErrClientNotProvided{"client not provided"};
inline constexpr core::Sentinel kErrUnsupportedAuthorizationProvider{
    "unsupported authorization provider"};

// A worker built from its configuration: its client and the tools it reported when built.
// Read-only after construction, so one worker serves concurrent calls.
class Worker {
 public:
  Worker(WorkerConfig config, std::unique_ptr<Client> client, std::vector<tool::Definition> tools,
         std::shared_ptr<const telemetry::Telemetry> telemetry);

  const std::string& WorkerID() const { return config_.id; }
  const WorkerConfig& Config() const { return config_; }
  Client* GetClient() const { return client_.get(); }
  // The definitions as the worker reported them, unchecked.
  const std::vector<tool::Definition>& Tools() const { return tools_; }

  // The worker's definitions after validation; the first bad definition fails the whole list.
  core::Result<std::vector<tool::Definition>> GetTools() const;
  // Sends one tool call to the worker and yields its answer.
  core::Task<core::Result<tool::Response>> ExecuteTool(const core::Context& ctx,
                                                       const tool::Request& request) const;

 private:
  WorkerConfig config_;
  std::unique_ptr<Client> client_;
  std::vector<tool::Definition> tools_;
  std::shared_ptr<const telemetry::Telemetry> telemetry_;
  core::Logger logger_;
};

// Builds the worker's client and asks it for its tools (one exchange with a networked worker).
core::Task<core::Result<std::shared_ptr<Worker>>> NewWorker(const core::Context& ctx,
                                                            WorkerConfig config,
                                                            const ClientOptions& options);

// Checks one definition as GetTools does: the field rules, the name, and the authorization
// provider type ("oauth2" or "mock").
core::Status ValidateDefinition(const tool::Definition& definition);

}  // namespace kestro::workers
