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

// The statements of stored secrets (secret): their parameter and row records and the typed methods
// that run them.
namespace kestro::secrets {

// ---- secret

// One `secret` row.
struct Secret {
  core::KSUID ksuid;
  storage::TimePoint created_at;
  storage::TimePoint updated_at;
  queries::OptTime last_accessed_at;
  bool is_system = false;
  std::string binding_type;
  queries::OptText tenant_id;
  queries::OptText project_id;
  queries::OptText account_id;
  queries::OptText user_id;
  std::string key;
  std::string encrypted_value;
  std::string encryption_key_id;
  queries::OptText hint;
  queries::OptText description;
};

// Parameters of UpsertSecret.
struct UpsertSecretParams {
  core::KSUID ksuid;
  std::string key;
  std::string encrypted_value;
  std::string encryption_key_id;
  queries::OptText hint;
  queries::OptText description;
  bool is_system = false;
  std::string binding_type;
  queries::OptText tenant_id;
  queries::OptText project_id;
  queries::OptText account_id;
  queries::OptText user_id;
};

// The optional owner filters of the secret statements: each column is compared only when its
// flag is set.
struct SecretFilters {
  bool filter_tenant = false;
  queries::OptText tenant_id;
  bool filter_project = false;
  queries::OptText project_id;
  bool filter_account = false;
  queries::OptText account_id;
  bool filter_user = false;
  queries::OptText user_id;
};

// Parameters of GetSecretByKey.
struct GetSecretByKeyParams {
  std::string key;
  std::string binding_type;
  SecretFilters filters;
};

// Parameters of ListSecrets.
struct ListSecretsParams {
  std::string binding_type;
  SecretFilters filters;
};

// Parameters of DeleteSecretByID.
struct DeleteSecretByIDParams {
  core::KSUID ksuid;
  std::string binding_type;
  SecretFilters filters;
};

// The typed statements over one handle (a database or a transaction); the handle's dialect picks
// the text. A `:one` statement without a row gives storage::kErrKeyNotFound; other errors come
// from the handle unchanged. Holds no state besides the handle.
class SecretQueries {
 public:
  explicit SecretQueries(storage::Handle& db) : run_(db) {}

  // A query set on `tx`, for the task that owns the transaction.
  SecretQueries WithTx(storage::Tx& tx) const { return SecretQueries(tx); }

  storage::Dialect dialect() const { return run_.dialect(); }

  // The statements run here, one row each.
  static std::span<const queries::Statement> Statements();

  // ---- secret
  core::Result<Secret> UpsertSecret(const core::Context& ctx, const UpsertSecretParams& p);
  core::Result<Secret> GetSecretByKey(const core::Context& ctx, const GetSecretByKeyParams& p);
  core::Result<std::vector<Secret>> ListSecrets(const core::Context& ctx,
                                                const ListSecretsParams& p);
  core::Result<std::int64_t> DeleteSecretByID(const core::Context& ctx,
                                              const DeleteSecretByIDParams& p);
  // Holds writers of `lock_name` (see the statement) until the handle's transaction ends; run
  // it on a transaction.
  core::Status LockSecretKey(const core::Context& ctx, std::string_view lock_name);
  core::Result<std::int64_t> UpdateSecretLastAccessed(const core::Context& ctx,
                                                      queries::OptTime last_accessed_at,
                                                      const core::KSUID& ksuid);

 private:
  queries::Runner run_;
};

}  // namespace kestro::secrets
