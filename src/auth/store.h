#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "auth/options.h"
#include "auth/provider.h"
#include "binding/binding.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "secure/symmetric.h"
#include "storage/config.h"
#include "storage/db.h"

namespace kestro::auth {

inline constexpr core::Sentinel kErrSomeProvidersNotFound{"some providers were not found"};

// The auth providers a caller can see: the static providers of the configuration file and the
// tenant's stored providers. A static provider wins over a stored one of the same name. Client
// secrets are stored encrypted. Every operation validates the caller's binding list first and
// reads by its tenant only; stored providers are loaded into fresh records per call, and a row
// that cannot be read (bad configuration text, a secret that does not decrypt) fails the
// operation that reaches it. Operations run their database work on the blocking pool.
class ProviderStore {
 public:
  using ProviderPtr = std::shared_ptr<const Provider>;
  using Bindings = std::span<const binding::Binding>;

  virtual ~ProviderStore() = default;

  // Stores a new OAuth2 provider for the caller's tenant; a static provider of that name fails
  // with "provider already exists: <name>", a stored one with storage::kErrKeyAlreadyExists.
  virtual core::Task<core::Result<ProviderPtr>> CreateProvider(const core::Context& ctx,
                                                               const Provider& provider,
                                                               Bindings bindings) = 0;
  // storage::kErrKeyNotFound when the tenant has no provider of that name.
  virtual core::Task<core::Status> DeleteProvider(const core::Context& ctx, std::string_view name,
                                                  Bindings bindings) = 0;
  // Static providers first, then the tenant's by KSUID.
  virtual core::Task<core::Result<std::vector<ProviderPtr>>> FetchAllProviders(
      const core::Context& ctx, Bindings bindings) = 0;
  // storage::kErrKeyNotFound when neither a static nor a stored provider has that name.
  virtual core::Task<core::Result<ProviderPtr>> FetchProviderByName(const core::Context& ctx,
                                                                    std::string_view name,
                                                                    Bindings bindings) = 0;
  // Every requested id mapped to its provider, or to nullptr when not found. "ap_" ids name
  // stored providers by KSUID (one whose KSUID does not parse is not found); others are static.
  virtual core::Task<core::Result<std::map<std::string, ProviderPtr>>> FetchProvidersByIDs(
      const core::Context& ctx, std::vector<std::string> ids, Bindings bindings) = 0;
  // The providers of those names; kErrSomeProvidersNotFound naming the missing ones otherwise.
  virtual core::Task<core::Result<std::vector<ProviderPtr>>> FetchProvidersByNames(
      const core::Context& ctx, std::vector<std::string> names, Bindings bindings) = 0;
  // The tenant's providers based on that well-known provider, then the static ones.
  virtual core::Task<core::Result<std::vector<ProviderPtr>>> FetchProvidersByProviderID(
      const core::Context& ctx, std::string_view provider_id, Bindings bindings) = 0;
  // Rewrites the stored provider of the provider's KSUID (its name may change, but not to a
  // static provider's name).
  virtual core::Task<core::Result<ProviderPtr>> UpdateProvider(const core::Context& ctx,
                                                               const Provider& provider,
                                                               Bindings bindings) = 0;
};

// The store over an open, migrated database of either dialect (the store owns it). Every static
// entry is built with FromStaticConfig; the first error fails construction.
core::Result<std::unique_ptr<ProviderStore>> NewDatabaseProviderStore(
    std::unique_ptr<storage::Database> db, std::shared_ptr<const secure::Symmetric> cipher,
    const Options& options, core::Logger logger);

// Opens its own connection to the configured database.
core::Result<std::unique_ptr<ProviderStore>> NewProviderStore(
    const storage::Configurer& configurer, std::shared_ptr<const secure::Symmetric> cipher,
    const Options& options, core::Logger logger);
core::Result<std::unique_ptr<ProviderStore>> NewSQLiteStore(
    const storage::SQLiteSettings& settings, std::shared_ptr<const secure::Symmetric> cipher,
    const Options& options, core::Logger logger);
core::Result<std::unique_ptr<ProviderStore>> NewPostgresStore(
    const storage::PostgresSettings& settings, std::shared_ptr<const secure::Symmetric> cipher,
    const Options& options, core::Logger logger);

// The API's id of a provider: its name when static, "ap_" and its KSUID when stored.
std::string ProviderAPIID(const Provider& provider);

}  // namespace kestro::auth
