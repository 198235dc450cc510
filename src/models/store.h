#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "binding/binding.h"
#include "binding/caller_identity.h"
#include "core/context.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "models/settings.h"
#include "secure/symmetric.h"
#include "storage/config.h"
#include "storage/db.h"

namespace kestro::models {

// The language-model configurations the tenants store, over the static models of the
// configuration file: a tenant's configuration whose model identifier equals a static model's
// replaces that model's provider settings for the tenant. Only the tenant binding of the bindings
// passed is used; API keys are stored encrypted. Operations run their blocking driver calls on
// the blocking pool.
class ModelStore {
 public:
  virtual ~ModelStore() = default;

  // storage::kErrKeyAlreadyExists when the tenant already stores `model_id`.
  virtual core::Task<core::Status> CreateConfig(const core::Context& ctx, std::string_view model_id,
                                                const ProviderSettings& settings,
                                                std::span<const binding::Binding> bindings) = 0;
  // Rewrites the tenant's row; no error when there is none.
  virtual core::Task<core::Status> UpdateConfig(const core::Context& ctx, std::string_view model_id,
                                                const ProviderSettings& settings,
                                                std::span<const binding::Binding> bindings) = 0;
  // Deletes the tenant's row; no error when there is none.
  virtual core::Task<core::Status> DeleteConfig(const core::Context& ctx, std::string_view model_id,
                                                std::span<const binding::Binding> bindings) = 0;
  // The tenant's configurations and the static models, one per model identifier (the tenant's
  // wins), the tenant's first in creation order, then the static models in file order.
  virtual core::Task<core::Result<std::vector<ConfigBinding>>> FetchConfigs(
      const core::Context& ctx, std::span<const binding::Binding> bindings) = 0;
  // The tenant's configuration, else the static model; else "could not find config for model".
  virtual core::Task<core::Result<ConfigBinding>> FetchConfigByModelID(
      const core::Context& ctx, std::string_view model_id,
      std::span<const binding::Binding> bindings) = 0;
  // As FetchConfigByModelID for the caller's tenant.
  virtual core::Task<core::Result<ConfigBinding>> FetchMostGranularConfigBinding(
      const core::Context& ctx, std::string_view model_id,
      const binding::CallerIdentity& caller) = 0;
  // The identifier and type of the tenant's or the static model; storage::kErrKeyNotFound.
  virtual core::Task<core::Result<ModelStub>> FetchMetadataByModelID(
      const core::Context& ctx, std::string_view model_id,
      std::span<const binding::Binding> bindings) = 0;
};

// How long FetchMostGranularConfigBinding keeps a resolved configuration. The store's own
// CreateConfig, UpdateConfig and DeleteConfig drop what they change at once; writes through
// another instance are seen within this time.
inline constexpr core::Duration kDefaultResolvedTTL = std::chrono::seconds(10);

// The store over an open database of either dialect (the store owns it). Every static model,
// enabled or not, is checked (CheckURLs); the first bad one fails the creation. A
// `resolved_ttl` of zero reads the database on every FetchMostGranularConfigBinding.
core::Result<std::unique_ptr<ModelStore>> NewDatabaseStore(
    std::unique_ptr<storage::Database> db, const std::vector<ModelOptions>& static_models,
    std::shared_ptr<const secure::Symmetric> cipher, core::Logger logger,
    core::Duration resolved_ttl = kDefaultResolvedTTL);

// Opens its own connection to the configured database.
core::Result<std::unique_ptr<ModelStore>> NewStore(
    const storage::Configurer& configurer, const std::vector<ModelOptions>& static_models,
    std::shared_ptr<const secure::Symmetric> cipher, core::Logger logger,
    core::Duration resolved_ttl = kDefaultResolvedTTL);

// The JSON forms of the default parameters, as stored ("stop" for the stop words).
std::string ParamsJSON(const OpenAIParams& p);
std::string ParamsJSON(const AnthropicParams& p);
core::Result<OpenAIParams> ParseOpenAIParams(std::string_view text);
core::Result<AnthropicParams> ParseAnthropicParams(std::string_view text);

}  // namespace kestro::models
