/*
 * Creates workers from their configuration and passes tool calls on to their clients. NewWorker
 * builds the client and fetches the definitions once; GetTools then answers from that stored copy.
 * Validation happens in GetTools and not while fetching, so a worker with a bad definition can be
 * created and fails when its tools are asked for.
 */
#include "workers/worker.h"

#include <utility>

#include "core/co_result.h"
#include "core/strings.h"

namespace kestro::workers {

namespace {

constexpr std::string_view kProviderTypeOAuth2 = "oauth2";
constexpr std::string_view kProviderTypeMock = "mock";

// Telemetry is optional; without it the default logger is used.
core::Logger LoggerOf(const std::shared_ptr<const telemetry::Telemetry>& telemetry) {
  return telemetry ? telemetry->Logger() : core::DefaultLogger();
}

// Appends instead of returning an error, so one pass can report all the missing fields together.
void Require(std::vector<std::string>& violations, const std::string& field,
             const std::string& value) {
  if (value.empty()) violations.push_back(field + " field is required, \"\" provided");
}

// The field rules of a definition, worded like the configuration validator's messages. The keys
// of secret and metadata requirements are left to the director, which reports them per call.
std::vector<std::string> FieldViolations(const tool::Definition& d) {
  std::vector<std::string> v;
  Require(v, "name", d.tool_name);
  Require(v, "toolkit.name", d.toolkit.name);
  for (std::size_t i = 0; i < d.input.parameters.size(); ++i) {
    const tool::Parameter& p = d.input.parameters[i];
    // The index counts from 0: a second parameter without a name is reported as
    // input.parameters[1].name.
    const std::string path = "input.parameters[" + std::to_string(i) + "]";
    Require(v, path + ".name", p.name);
    Require(v, path + ".value_schema.val_type", p.value_schema.val_type);
  }
  if (d.output && d.output->value_schema) {
    Require(v, "output.value_schema.val_type", d.output->value_schema->val_type);
  }
  if (d.requirements && d.requirements->authorization) {
    const tool::AuthorizationRequirement& a = *d.requirements->authorization;
    // Either of the two is enough; only a definition with both empty is a violation.
    if (a.id.empty() && a.provider_id.empty()) {
      v.push_back("requirements.authorization.id field is required when provider_id is empty");
    }
  }
  return v;
}

}  // namespace

// The parameters are already moved from when the logger is built, so it reads the members. That
// relies on config_ and telemetry_ being declared before logger_.
Worker::Worker(WorkerConfig config, std::unique_ptr<Client> client,
               std::vector<tool::Definition> tools,
               std::shared_ptr<const telemetry::Telemetry> telemetry)
    : config_(std::move(config)),
      client_(std::move(client)),
      tools_(std::move(tools)),
      telemetry_(std::move(telemetry)),
      logger_(LoggerOf(telemetry_).With({{"workerID", config_.id}})) {}

// Checks run in three stages and stop at the first that fails: required fields, joined into one
// message with "; ", then the form of the name, then the authorization provider.
core::Status ValidateDefinition(const tool::Definition& definition) {
  if (auto violations = FieldViolations(definition); !violations.empty()) {
    return core::Error::WithDetail(kErrInvalidToolDefinition,
                                   "tool name " + definition.GetName().StringWithoutVersion() +
                                       ", error: " + core::Join(violations, "; "));
  }
  KESTRO_RETURN_IF_ERROR(definition.GetName().Validate());
  if (definition.HasRequirements() && definition.requirements->authorization) {
    const std::string& type = definition.requirements->authorization->provider_type;
    // The comparison is exact, letter case included, so an authorization with an empty provider
    // type is refused too.
    if (type != kProviderTypeOAuth2 && type != kProviderTypeMock) {
      return core::Error::WithDetail(kErrUnsupportedAuthorizationProvider, type);
    }
  }
  return core::Ok();
}

core::Result<std::vector<tool::Definition>> Worker::GetTools() const {
  if (tools_.empty()) {
    logger_.Warn("No tools configured for worker", {{"workerID", config_.id}});
    return std::vector<tool::Definition>{};
  }
  // Runs on each call, and one bad definition withholds the worker's whole list. A worker with no
  // tools is not an error: it gives a warning and an empty list.
  for (const tool::Definition& d : tools_) KESTRO_RETURN_IF_ERROR(ValidateDefinition(d));
  return tools_;
}

core::Task<core::Result<tool::Response>> Worker::ExecuteTool(const core::Context& ctx,
                                                             const tool::Request& request) const {
  logger_.Info("Worker client", {{"id", config_.id}});
  if (!client_) co_return core::Error(kErrClientNotProvided);
  auto response = co_await client_->SendToolRequest(ctx, request);
  // A client error goes back unchanged and is not logged here. An ok response is logged with its
  // own success flag, which is separate from the result being ok.
  if (!response.ok()) co_return response;
  logger_.Info("Worker executed tool",
               {{"success", response->success}, {"executionID", response->execution_id}});
  co_return response;
}

core::Task<core::Result<std::shared_ptr<Worker>>> NewWorker(const core::Context& ctx,
                                                            WorkerConfig config,
                                                            const ClientOptions& options) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto client, ToClient(config, options));
  // If fetching the definitions fails, no worker is created.
  KESTRO_CO_ASSIGN_OR_RETURN(auto tools, co_await client->GetToolDefinitions(ctx));
  const core::Logger logger = LoggerOf(options.telemetry);
  for (const tool::Definition& d : tools) {
    logger.Debug("Received tool from worker",
                 {{"workerName", config.id}, {"toolName", d.FullyQualifiedName()}});
  }
  // The moves come last because the loop above still reads config.id and tools.
  co_return std::make_shared<Worker>(std::move(config), std::move(client), std::move(tools),
                                     options.telemetry);
}

}  // namespace kestro::workers
