#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "binding/caller_identity.h"
#include "cache/cache.h"
#include "cloud/coordinator.h"
#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "directors/services.h"
#include "telemetry/telemetry.h"
#include "tool/definition.h"
#include "tool/name.h"
#include "tool/request.h"
#include "tool/requirements_outcome.h"
#include "tool/response.h"
#include "workers/client.h"
#include "workers/manager.h"
#include "workers/store.h"

namespace kestro::directors {

inline constexpr core::Sentinel kErrDirectorNotFound{"no director found"};
inline constexpr core::Sentinel kErrDuplicateWorkerID{
    "worker ID is specified for more than one worker in director, while it should be unique in "
    "scope of that pool"};
inline constexpr core::Sentinel kErrNoDirectors{
    "must have at least one active director, zero defined"};
inline constexpr core::Sentinel kErrNoWorkers{
    "director must have at least one active worker, zero defined"};
inline constexpr core::Sentinel kErrNoWorkersForTool{"no workers available for tool"};
inline constexpr core::Sentinel kErrExecutionFailed{"tool execution failed"};
inline constexpr core::Sentinel kErrUnsupportedAuthorizationProvider{
    "unsupported authorization provider"};

// What directors are built with besides their configuration: the services shared by all of
// them. Any service may be absent; its requirements are then reported unmet.
struct Services {
  std::shared_ptr<const telemetry::Telemetry> telemetry;
  // The `cloud` section: coordinator URL, OAuth callback path, cloud-hosted flag.
  config::CloudConfig cloud;
  // Development mode: permits mock workers and relaxes the single-worker warning.
  bool development = false;
  std::string development_secret = std::string(workers::kDefaultDevelopmentSecret);
  std::shared_ptr<workers::Store> worker_store;
  std::shared_ptr<const cache::Cache> cache;
  std::shared_ptr<TokenManager> token_manager;
  std::shared_ptr<SecretStore> secret_store;
  std::shared_ptr<UsageReporter> usage;
  // Worker-limit requests (only for cloud-hosted engines).
  std::shared_ptr<const cloud::Coordinator> coordinator;
};

// A named pool of workers with its tool limit and default tools: turns tool calls into requests
// that carry what each tool needs, and sends them to the workers. Read-only after it is built,
// so one director serves concurrent requests.
class Director {
 public:
  Director(std::string id, int max_tools, std::vector<tool::Name> default_tools,
           std::unique_ptr<workers::Manager> manager, const Services& services);

  const std::string& ID() const { return id_; }
  bool Enabled() const { return true; }
  int MaxTools() const { return max_tools_; }
  workers::Manager& WorkerManager() const { return *manager_; }

  // The tools offered to a language model for one chat request. `tools` is the chat request's
  // "tools" member, or null when it has none.
  core::Result<std::vector<std::shared_ptr<const tool::Definition>>> GetChatRequestTools(
      const core::Context& ctx, const boost::json::value* tools,
      const binding::CallerIdentity& caller) const;

  // Fills one request per call (`requests` is resized to the calls) with the tool's name, inputs
  // and what its requirements ask for; authorization requirements of users who have not
  // authorized yet are appended to `challenges`. Never fails as a whole: each call's outcome
  // carries its own error.
  tool::RequirementsOutcomes PopulateToolRequests(
      const core::Context& ctx, const std::optional<std::string>& user_id,
      const binding::CallerIdentity& caller, const std::vector<tool::Call>& calls,
      std::vector<tool::Request>& requests,
      std::vector<tool::AuthorizationRequirement>& challenges) const;

  // Before a tool runs on its own: starts the user's authorization when the tool needs one and
  // checks its secrets. None when the tool has no requirements.
  core::Result<std::optional<tool::AuthorizationResponse>> HandleToolRequirements(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      const tool::Definition& definition, const std::optional<std::string>& user_id) const;

  // The user's authorization state with the requirement's provider, beginning a consent when
  // there is none.
  core::Result<tool::AuthorizationResponse> StartAuthorizationChallenge(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      const tool::AuthorizationRequirement& requirement, std::string_view user_id) const;

  // Sends each request to a worker offering its tool, in order; `responses` is resized to the
  // requests. The first failed invocation ends the batch.
  core::Status ExecuteTools(const core::Context& ctx, const std::vector<tool::Request>& requests,
                            std::vector<tool::Response>& responses,
                            const binding::CallerIdentity& caller) const;

  // The tenant's worker limit (only for cloud-hosted engines).
  core::Result<cloud::WorkerLimit> GetWorkerLimit(const core::Context& ctx,
                                                  std::string_view raw_credential) const;

 private:
  struct ItemsResult {
    tool::ItemsRequirementOutcome outcome;
    std::vector<tool::KeyValue> values;
  };

  core::Result<std::shared_ptr<AuthProvider>> MatchingProvider(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      const tool::AuthorizationRequirement& requirement) const;
  ItemsResult AddSecrets(const core::Context& ctx, const binding::CallerIdentity& caller,
                         const std::vector<tool::SecretRequirement>& secrets) const;
  tool::AuthorizationRequirementOutcome AddUserAuthorization(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      const tool::AuthorizationRequirement& requirement, const std::optional<std::string>& user_id,
      tool::Request& request, std::vector<tool::AuthorizationRequirement>& challenges) const;
  ItemsResult AddMetadata(const core::Context& ctx, const binding::CallerIdentity& caller,
                          const tool::Definition& definition) const;
  void ApplyRequirements(const core::Context& ctx, const binding::CallerIdentity& caller,
                         const tool::Definition& definition,
                         const std::optional<std::string>& user_id, tool::Request& request,
                         tool::RequirementsOutcome& outcome,
                         std::vector<tool::AuthorizationRequirement>& challenges) const;
  void ReportExecution(const binding::CallerIdentity& caller, const tool::Request& request,
                       std::string_view worker_id, const tool::Response* response,
                       const core::Error* error) const;

  std::string id_;
  int max_tools_;
  std::vector<tool::Name> default_tools_;
  std::unique_ptr<workers::Manager> manager_;
  config::CloudConfig cloud_;
  std::shared_ptr<TokenManager> tokens_;
  std::shared_ptr<SecretStore> secrets_;
  std::shared_ptr<UsageReporter> usage_;
  std::shared_ptr<const cloud::Coordinator> coordinator_;
  core::Logger logger_;
};

// Builds a director and its static workers (each fetches its tool list).
core::Result<std::unique_ptr<Director>> NewDirector(const core::Context& ctx,
                                                    const config::DirectorConfig& config,
                                                    const Services& services);

// All directors of the `tools` section.
class DirectorManager {
 public:
  explicit DirectorManager(std::vector<std::unique_ptr<Director>> directors, core::Logger logger);

  core::Result<Director*> GetDirector(std::string_view id) const;
  // Some director: the first one configured.
  core::Result<Director*> GetAnyDirector() const;
  const std::vector<std::unique_ptr<Director>>& Directors() const { return directors_; }

  // The first matching definition across directors; kErrToolDefinitionNotFound when none.
  core::Result<std::shared_ptr<const tool::Definition>> FindTool(
      const core::Context& ctx, const tool::Name& name,
      const binding::CallerIdentity& caller) const;
  // The default definition of every tool across directors, without duplicates.
  core::Result<std::vector<std::shared_ptr<const tool::Definition>>> GetAllTools(
      const core::Context& ctx, const binding::CallerIdentity& caller) const;
  // Every director's worker configurations, concatenated.
  core::Result<std::vector<workers::ConfigBinding>> GetAllWorkers(
      const core::Context& ctx, const binding::CallerIdentity& caller) const;

 private:
  std::vector<std::unique_ptr<Director>> directors_;
  core::Logger logger_;
};

// Builds every director of the `tools` section; failures of several directors are joined.
core::Result<std::unique_ptr<DirectorManager>> NewManager(const core::Context& ctx,
                                                          const config::DirectorsConfig& config,
                                                          const Services& services);

}  // namespace kestro::directors
