#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/ids.h"
#include "core/result.h"
#include "queries/runner.h"
#include "queries/statement.h"
#include "storage/db.h"

// The statements of the tenants' language-model configurations (model_config): their parameter and
// row records and the typed methods that run them.
namespace kestro::models {

// ---- model_config

// One `model_config` row.
struct ModelConfig {
  core::KSUID id;
  storage::TimePoint created_at;
  queries::OptTime updated_at;
  std::string tenant_id;
  queries::OptText project_id;
  queries::OptText account_id;
  std::string model_id;
  std::string model_type;
  queries::OptText api_key;
  queries::OptText base_url;
  queries::OptText chat_endpoint;
  queries::OptText model_name;
  queries::OptText extra_settings;
  queries::OptText default_params;
};

// Parameters of CreateTenantLMConfig.
struct CreateTenantLMConfigParams {
  core::KSUID id;
  std::string tenant_id;
  storage::TimePoint created_at;
  std::string model_id;
  std::string model_type;
  queries::OptText api_key;
  queries::OptText base_url;
  queries::OptText chat_endpoint;
  queries::OptText model_name;
  queries::OptText extra_settings;
  queries::OptText default_params;
};

// Parameters of UpdateTenantLMConfig.
struct UpdateTenantLMConfigParams {
  queries::OptTime updated_at;
  queries::OptText api_key;
  queries::OptText base_url;
  queries::OptText chat_endpoint;
  queries::OptText model_name;
  queries::OptText extra_settings;
  queries::OptText default_params;
  std::string tenant_id;
  std::string model_id;
};

// The typed statements over one handle (a database or a transaction); the handle's dialect picks
// the text. A `:one` statement without a row gives storage::kErrKeyNotFound; other errors come
// from the handle unchanged. Holds no state besides the handle.
class ModelQueries {
 public:
  explicit ModelQueries(storage::Handle& db) : run_(db) {}

  // A query set on `tx`, for the task that owns the transaction.
  ModelQueries WithTx(storage::Tx& tx) const { return ModelQueries(tx); }

  storage::Dialect dialect() const { return run_.dialect(); }

  // The statements run here, one row each.
  static std::span<const queries::Statement> Statements();

  // ---- model_config
  core::Result<core::KSUID> CreateTenantLMConfig(const core::Context& ctx,
                                                 const CreateTenantLMConfigParams& p);
  core::Status UpdateTenantLMConfig(const core::Context& ctx, const UpdateTenantLMConfigParams& p);
  core::Status DeleteTenantLMConfig(const core::Context& ctx, std::string_view tenant_id,
                                    std::string_view model_id);
  core::Result<ModelConfig> GetTenantLMConfigByModelID(const core::Context& ctx,
                                                       std::string_view tenant_id,
                                                       std::string_view model_id);
  core::Result<std::vector<ModelConfig>> GetTenantLMConfigs(const core::Context& ctx,
                                                            std::string_view tenant_id);
  core::Result<std::vector<ModelConfig>> GetTenantLMConfigsByType(const core::Context& ctx,
                                                                  std::string_view tenant_id,
                                                                  std::string_view model_type);

 private:
  queries::Runner run_;
};

}  // namespace kestro::models
