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
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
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
#include "workers/tool_map.h"
#include "workers/worker.h"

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
// Owned by workers, which refuse an unknown provider type the same way.
using workers::kErrUnsupportedAuthorizationProvider;
// The user's authorization with the provider has failed; the authorization's id follows.
inline constexpr core::Sentinel kErrAuthorizationFailed{"authorization failed for authID"};

// One director: its id, tool limit, default tool names and static workers.
struct DirectorOptions {
  std::string id;
  bool enabled = true;
  int max_tools = 64;
  std::vector<std::string> default_tools;
  std::vector<workers::WorkerConfig> workers;
};

// What directors are built with besides their options: the services shared by all of
// them. Any service may be absent; its requirements are then reported unmet.
struct Services {
  std::shared_ptr<const telemetry::Telemetry> telemetry;
  // Where the coordinator lives: its URL (tool metadata, OAuth callback), the callback path and
  // the cloud-hosted flag (worker limits).
  cloud::CloudOptions cloud;
  // Development mode: permits mock workers and relaxes the single-worker warning.
  bool development = false;
  std::string development_secret = std::string(workers::kDefaultDevelopmentSecret);
  std::shared_ptr<workers::Store> worker_store;
  std::shared_ptr<const cache::Cache> cache;
  std::shared_ptr<TokenManager> token_manager;
  std::shared_ptr<SecretStore> secret_store;
  std::shared_ptr<UsageReporter> usage;
  // Worker-limit requests (only for cloud-hosted engines): the hosted coordinator, or the
  // engine's own.
  std::shared_ptr<const cloud::CoordinatorService> coordinator;
};

// What population made of a batch of tool calls, one entry per call in call order (the
// challenges excepted): the requests to send, each call's requirement outcome, and the
// authorization requirements of users who have not authorized yet.
struct PopulateResult {
  std::vector<tool::Request> requests;
  tool::RequirementsOutcomes outcomes;
  std::vector<tool::AuthorizationRequirement> challenges;
};

// A named pool of workers with its tool limit and default tools: turns tool calls into requests
// that carry what each tool needs, and sends them to the workers. Its operations are coroutines
// on the caller's I/O loop. Read-only after it is built, so one director serves concurrent
// requests.
class Director {
 public:
  Director(std::string id, int max_tools, std::vector<tool::Name> default_tools,
           std::unique_ptr<workers::Manager> manager, const Services& services);

  const std::string& ID() const { return id_; }
  bool Enabled() const { return true; }
  int MaxTools() const { return max_tools_; }
  const workers::Manager& WorkerManager() const { return *manager_; }

  // The caller's tools for one batch of tool calls (see workers::Manager::Resolve): population
  // and execution both take this snapshot, so the caller's worker list is read once per batch.
  core::Task<core::Result<std::shared_ptr<const workers::ToolSnapshot>>> Resolve(
      const core::Context& ctx, const binding::CallerIdentity& caller) const;

  // The tools offered to a language model for one chat request. `tools` is the chat request's
  // "tools" member, or null when it has none.
  core::Task<core::Result<std::vector<std::shared_ptr<const tool::Definition>>>>
  GetChatRequestTools(const core::Context& ctx, const boost::json::value* tools,
                      const binding::CallerIdentity& caller) const;

  // Builds one request per call from the snapshot's registry: the tool's name, the call's inputs
  // (moved, not copied) and what its requirements ask for. Never fails as a whole: each call's
  // outcome carries its own error.
  core::Task<PopulateResult> PopulateToolRequests(const core::Context& ctx,
                                                  const workers::ToolSnapshot& snapshot,
                                                  std::optional<std::string> user_id,
                                                  const binding::CallerIdentity& caller,
                                                  std::vector<tool::Call> calls) const;

  // Before a tool runs on its own: starts the user's authorization when the tool needs one and
  // checks its secrets. None when the tool has no requirements.
  core::Task<core::Result<std::optional<tool::AuthorizationResponse>>> HandleToolRequirements(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      const tool::Definition& definition, const std::optional<std::string>& user_id) const;

  // The user's authorization state with the requirement's provider, beginning a consent when
  // there is none.
  core::Task<core::Result<tool::AuthorizationResponse>> StartAuthorizationChallenge(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      const tool::AuthorizationRequirement& requirement, std::string_view user_id) const;

  // Sends each request to the first worker the snapshot's map names for its tool, in order, and
  // yields one response per request. The first failed invocation ends the batch with an error
  // naming the tool and the worker's failure (never the worker's address).
  core::Task<core::Result<std::vector<tool::Response>>> ExecuteTools(
      const core::Context& ctx, const workers::ToolSnapshot& snapshot,
      std::vector<tool::Request> requests, const binding::CallerIdentity& caller) const;

  // The tenant's worker limit (only for cloud-hosted engines).
  core::Task<core::Result<cloud::WorkerLimit>> GetWorkerLimit(
      const core::Context& ctx, std::string_view raw_credential) const;

 private:
  struct ItemsResult {
    tool::ItemsRequirementOutcome outcome;
    std::vector<tool::KeyValue> values;
  };

  core::Task<core::Result<std::shared_ptr<AuthProvider>>> MatchingProvider(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      const tool::AuthorizationRequirement& requirement) const;
  core::Task<ItemsResult> AddSecrets(const core::Context& ctx,
                                     const binding::CallerIdentity& caller,
                                     const std::vector<tool::SecretRequirement>& secrets) const;
  core::Task<tool::AuthorizationRequirementOutcome> AddUserAuthorization(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      const tool::AuthorizationRequirement& requirement, const std::optional<std::string>& user_id,
      tool::Request& request, std::vector<tool::AuthorizationRequirement>& challenges) const;
  core::Task<ItemsResult> AddMetadata(const core::Context& ctx,
                                      const binding::CallerIdentity& caller,
                                      const tool::Definition& definition) const;
  core::Task<void> ApplyRequirements(const core::Context& ctx,
                                     const binding::CallerIdentity& caller,
                                     const tool::Definition& definition,
                                     const std::optional<std::string>& user_id,
                                     tool::Request& request, tool::RequirementsOutcome& outcome,
                                     std::vector<tool::AuthorizationRequirement>& challenges) const;
  void ReportExecution(const binding::CallerIdentity& caller, const tool::Request& request,
                       std::string_view worker_id, const tool::Response* response,
                       const core::Error* error) const;

  std::string id_;
  int max_tools_;
  std::vector<tool::Name> default_tools_;
  std::unique_ptr<workers::Manager> manager_;
  cloud::CloudOptions cloud_;
  std::shared_ptr<TokenManager> tokens_;
  std::shared_ptr<SecretStore> secrets_;
  std::shared_ptr<UsageReporter> usage_;
  std::shared_ptr<const cloud::CoordinatorService> coordinator_;
  core::Logger logger_;
};

// Builds a director and its static workers (each fetches its tool list, one after the other).
// The engine runs it with core::RunSync at start-up, or awaits it on a loop.
core::Task<core::Result<std::unique_ptr<Director>>> NewDirector(const core::Context& ctx,
                                                                const DirectorOptions& options,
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
  core::Task<core::Result<std::shared_ptr<const tool::Definition>>> FindTool(
      const core::Context& ctx, const tool::Name& name,
      const binding::CallerIdentity& caller) const;
  // The default definition of every tool across directors, without duplicates.
  core::Task<core::Result<std::vector<std::shared_ptr<const tool::Definition>>>> GetAllTools(
      const core::Context& ctx, const binding::CallerIdentity& caller) const;
  // Every director's worker configurations, concatenated.
  core::Task<core::Result<std::vector<workers::ConfigBinding>>> GetAllWorkers(
      const core::Context& ctx, const binding::CallerIdentity& caller) const;

 private:
  std::vector<std::unique_ptr<Director>> directors_;
  core::Logger logger_;
};

// Builds every director (the `tools` section); failures of several directors are joined. Like
// NewDirector, a coroutine: RunSync it at start-up or await it.
core::Task<core::Result<std::unique_ptr<DirectorManager>>> NewManager(
    const core::Context& ctx, const std::vector<DirectorOptions>& directors,
    const Services& services);

}  // namespace kestro::directors
