#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/binding.h"
#include "binding/caller_identity.h"
#include "core/context.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "secrets/queries.h"
#include "secure/symmetric.h"
#include "storage/db.h"

// The stored secrets of the installation ("static") and of each tenant: values encrypted at rest,
// read back only for a tool request, listed only by their hints.
namespace kestro::secrets {

inline constexpr core::Sentinel kErrSecretValueTooBig{"secret value is too big"};

// Values of this many bytes or more are refused by the store.
inline constexpr std::size_t kMaxSecretValueBytes = 102401;

// A secret as read back; never holds its value.
struct StoredSecret {
  core::KSUID id;
  storage::TimePoint created_at;
  storage::TimePoint updated_at;
  std::optional<storage::TimePoint> last_accessed_at;
  bool is_system = false;
  binding::Binding binding;
  // As first written; keys compare without regard to letter case.
  std::string key;
  std::optional<std::string> hint;
  std::optional<std::string> description;
};

// What an upsert writes.
struct UpsertStoredSecret {
  std::string key;
  std::string value;
  std::optional<std::string> description;
  binding::Binding binding;
};

// A secret read for a tool request: the decrypted value and its record.
struct SecretForCaller {
  std::string value;
  StoredSecret secret;
};

// The query parameters that select one binding's rows.
struct SecretBindingParams {
  std::string binding_type;
  SecretFilters filters;
};

// "static" selects the static rows; "tenant" the rows of that tenant; any other type is
// binding::kErrInvalidBinding.
core::Result<SecretBindingParams> SecretBindingParamsFromBinding(const binding::Binding& b);

// The last 4 bytes of a value longer than 3 bytes; none otherwise.
std::optional<std::string> Hint(std::string_view value);

// The secret store over one database of either dialect. Every operation is a coroutine that runs
// its blocking driver calls on the blocking pool, each in its own statement or transaction; safe
// for concurrent use. Errors never carry a value.
class Store {
 public:
  Store(std::unique_ptr<storage::Database> db, std::shared_ptr<const secure::Symmetric> cipher,
        core::Logger logger);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Deletes the secret `id` under the first binding of `bindings` that holds it;
  // storage::kErrKeyNotFound when none does.
  core::Task<core::Status> DeleteSecret(const core::Context& ctx,
                                        std::vector<binding::Binding> bindings, core::KSUID id);
  // The caller tenant's secret under `key`, else the static one; storage::kErrKeyNotFound when
  // neither exists. Marks the secret as accessed now.
  core::Task<core::Result<SecretForCaller>> GetSecretForCaller(const core::Context& ctx,
                                                               binding::CallerIdentity caller,
                                                               std::string key);
  // The static secrets, then the caller tenant's, each in creation order. Values stay sealed.
  core::Task<core::Result<std::vector<StoredSecret>>> ListSecretHintsForCaller(
      const core::Context& ctx, binding::CallerIdentity caller);
  // Creates the secret, or rewrites the value, hint and description of the one under the same
  // key and binding (its id, creation time and key spelling stay). Concurrent first upserts of
  // one key under one binding leave one secret. A blank key is storage::kErrKeyNotFound; a value
  // of kMaxSecretValueBytes or more is kErrSecretValueTooBig.
  core::Task<core::Result<StoredSecret>> UpsertSecret(const core::Context& ctx,
                                                      UpsertStoredSecret secret);

 private:
  core::Status DeleteNow(const core::Context& ctx, const std::vector<binding::Binding>& bindings,
                         const core::KSUID& id);
  core::Result<SecretForCaller> GetNow(const core::Context& ctx,
                                       const binding::CallerIdentity& caller,
                                       const std::string& key);
  core::Result<std::vector<StoredSecret>> ListNow(const core::Context& ctx,
                                                  const binding::CallerIdentity& caller);
  core::Result<StoredSecret> UpsertNow(const core::Context& ctx, const UpsertStoredSecret& secret);

  std::unique_ptr<storage::Database> db_;
  std::shared_ptr<const secure::Symmetric> cipher_;
  core::Logger logger_;
};

// The store over an open, migrated database; the store owns it.
std::unique_ptr<Store> NewDatabaseStore(std::unique_ptr<storage::Database> db,
                                        std::shared_ptr<const secure::Symmetric> cipher,
                                        core::Logger logger);

}  // namespace kestro::secrets
