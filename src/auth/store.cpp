/*
 * Serves OAuth2 providers from two sources: a static list fixed at construction and rows in a
 * database, with the static one winning when names clash. Public coroutines hand their work to a
 * private body on the blocking pool, which validates the bindings and then queries by tenant. Rows
 * become providers through one loader that decodes the configuration and decrypts the secrets.
 * Writes go the opposite way, marshalling and encrypting before saving, and then load the saved
 * row to build their answer. The factories at the end convert the static entries and open the
 * connection before the store is built.
 */
#include "auth/store.h"

#include <algorithm>
#include <set>
#include <utility>

#include "auth/queries.h"
#include "core/ids.h"
#include "storage/connection.h"

namespace kestro::auth {

namespace {

using ProviderPtr = ProviderStore::ProviderPtr;

// The bindings as plain text for the queries. Lookups and deletes are narrowed by tenant alone;
// project and account are only written into saved rows.
struct Key {
  std::string tenant;
  std::string project;
  std::string account;
};

// Bindings that fail validation stop the caller here, before it runs any query. A project or
// account that is not given stays an empty string.
core::Result<Key> KeyOf(ProviderStore::Bindings bindings) {
  KESTRO_ASSIGN_OR_RETURN(binding::ValidatedBindings v, binding::ValidateBindings(bindings));
  Key k;
  k.tenant = v.tenant.String();
  if (v.project) k.project = v.project->String();
  if (v.account) k.account = v.account->String();
  return k;
}

// Static providers (zero KSUID) first, then stored ones in KSUID order.
void SortByKSUID(std::vector<ProviderPtr>& providers) {
  // Stability matters because static providers share the same KSUID: they compare equal and keep
  // the order they had before the sort.
  std::stable_sort(providers.begin(), providers.end(), [](const auto& a, const auto& b) {
    return a->Metadata().ksuid < b->Metadata().ksuid;
  });
}

// Calls may run on several pool threads at once. The static list is read without a lock because
// nothing changes it after construction, and each body that needs the database makes its own query
// object over the shared connection object.
class DatabaseProviderStore final : public ProviderStore {
 public:
  DatabaseProviderStore(std::unique_ptr<storage::Database> db,
                        std::shared_ptr<const secure::Symmetric> cipher,
                        std::vector<ProviderPtr> statics, core::Logger logger)
      : db_(std::move(db)),
        cipher_(std::move(cipher)),
        statics_(std::move(statics)),
        logger_(std::move(logger)) {}
  // The body of a destructor runs before its members are destroyed, so the database object still
  // exists when it is closed.
  ~DatabaseProviderStore() override { db_->Close(); }

  // The bodies run on the blocking pool and may use the arguments by reference: the awaiting
  // coroutine owns them and stays suspended until the body returns.
  core::Task<core::Result<ProviderPtr>> CreateProvider(const core::Context& ctx,
                                                       const Provider& provider,
                                                       Bindings bindings) override {
    auto body = [&] { return Write(ctx, provider, bindings, /*create=*/true); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<ProviderPtr>> UpdateProvider(const core::Context& ctx,
                                                       const Provider& provider,
                                                       Bindings bindings) override {
    // Create and update share one body; the flag decides where the KSUID comes from and which
    // query runs.
    auto body = [&] { return Write(ctx, provider, bindings, /*create=*/false); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Status> DeleteProvider(const core::Context& ctx, std::string_view name,
                                          Bindings bindings) override {
    auto body = [&] { return DeleteNow(ctx, name, bindings); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<std::vector<ProviderPtr>>> FetchAllProviders(const core::Context& ctx,
                                                                       Bindings bindings) override {
    auto body = [&] { return AllNow(ctx, bindings); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<ProviderPtr>> FetchProviderByName(const core::Context& ctx,
                                                            std::string_view name,
                                                            Bindings bindings) override {
    auto body = [&] { return ByNameNow(ctx, name, bindings); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<std::map<std::string, ProviderPtr>>> FetchProvidersByIDs(
      const core::Context& ctx, std::vector<std::string> ids, Bindings bindings) override {
    // The ids were taken by value and live in the coroutine frame, so the captured reference
    // outlasts any temporary the caller passed.
    auto body = [&] { return ByIDsNow(ctx, ids, bindings); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<std::vector<ProviderPtr>>> FetchProvidersByNames(
      const core::Context& ctx, std::vector<std::string> names, Bindings bindings) override {
    auto body = [&] { return ByNamesNow(ctx, names, bindings); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<std::vector<ProviderPtr>>> FetchProvidersByProviderID(
      const core::Context& ctx, std::string_view provider_id, Bindings bindings) override {
    auto body = [&] { return ByProviderIDNow(ctx, provider_id, bindings); };
    co_return co_await core::Blocking(body);
  }

 private:
  // Returns a pointer into the static list, or null when no name matches. The pointer stays valid
  // as long as the store, since the list never grows or shrinks. If two entries share a name, the
  // first one is found.
  const ProviderPtr* Static(std::string_view name) const {
    for (const auto& p : statics_) {
      if (p->ID() == name) return &p;
    }
    return nullptr;
  }

  // A stored row as a provider: the tenant's binding, the decoded configuration, the decrypted
  // secret, and the well-known settings over both when the row names a well-known provider.
  core::Result<ProviderPtr> Load(const AuthProvider& row) const {
    ProviderMetadata m;
    m.ksuid = row.ksuid;
    m.name = row.name;
    m.description = row.description;
    m.status = row.status;
    // A stored provider gets a tenant binding rather than a static one, which is what makes
    // ProviderAPIID build its id from the KSUID instead of the name.
    m.binding = binding::TenantBinding(row.tenant_id);
    m.created_at = row.created_at;
    m.updated_at = row.updated_at;
    m.type = row.type;
    m.provider_id = row.provider_id;
    if (row.type != kTypeOAuth2) return core::Error("unsupported provider type: " + row.type);
    // The metadata is moved away here, so later steps read the provider id from the row.
    auto p = std::make_shared<OAuth2Provider>(std::move(m), OAuth2Config{});
    // A row without configuration keeps the default one, and a row without secrets skips
    // decryption.
    if (row.config) KESTRO_RETURN_IF_ERROR(p->UnmarshalConfig(*row.config));
    if (row.secrets) {
      KESTRO_ASSIGN_OR_RETURN(std::string plain, cipher_->Decrypt(*row.secrets));
      KESTRO_RETURN_IF_ERROR(p->UnmarshalSecrets(plain));
    }
    // Runs last so that it acts on a provider whose configuration and secrets are already filled
    // in.
    if (row.provider_id) KESTRO_RETURN_IF_ERROR(ApplyWellKnownProvider(*p, *row.provider_id));
    return ProviderPtr(std::move(p));
  }

  // All or nothing: the first row that fails to load ends the call with its error, and the
  // providers loaded so far are dropped. Otherwise the order of the rows is kept.
  core::Result<std::vector<ProviderPtr>> LoadAll(const std::vector<AuthProvider>& rows) const {
    std::vector<ProviderPtr> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      KESTRO_ASSIGN_OR_RETURN(ProviderPtr p, Load(row));
      out.push_back(std::move(p));
    }
    return out;
  }

  // Saves a provider and returns it as rebuilt from the row the query gives back, so the caller
  // sees the stored state, including a newly assigned KSUID, and not its own argument.
  core::Result<ProviderPtr> Write(const core::Context& ctx, const Provider& provider,
                                  Bindings bindings, bool create) {
    KESTRO_ASSIGN_OR_RETURN(Key key, KeyOf(bindings));
    // A stored provider under a static provider's name could never be reached; only OAuth2
    // providers can be stored and read back.
    if (Static(provider.ID()) != nullptr) {
      return core::Error("provider already exists: " + provider.ID());
    }
    if (provider.Type() != kTypeOAuth2) {
      return core::Error("unsupported provider type: " + provider.Type());
    }
    // Marshalling and encryption finish before the query runs, so a failure in either leaves the
    // database untouched.
    KESTRO_ASSIGN_OR_RETURN(std::string config, provider.MarshalConfig());
    KESTRO_ASSIGN_OR_RETURN(std::optional<std::string> secrets, provider.MarshalSecrets());
    // Stays unset when the provider has no secrets. Otherwise it holds only the encrypted text;
    // the plain secrets never go into the query parameters.
    queries::OptText sealed;
    if (secrets) {
      KESTRO_ASSIGN_OR_RETURN(secure::EncryptedValue v, cipher_->Encrypt(*secrets));
      sealed = std::move(v.text);
    }
    AuthQueries q(*db_);
    const auto& m = provider.Metadata();
    // Generic because the create and update parameters are separate types with the same field
    // names. The KSUID is left out, as it is the one field set differently by each.
    auto fill = [&](auto& p) {
      p.tenant_id = key.tenant;
      p.project_id = key.project;
      p.account_id = key.account;
      p.name = m.name;
      p.description = m.description;
      p.provider_id = m.provider_id;
      p.status = m.status;
      p.type = std::string(kTypeOAuth2);
      p.config = config;
      p.config_version = 0;
      p.secrets = sealed;
      p.secrets_version = 0;
    };
    if (create) {
      CreateAuthProviderParams p;
      // Creation always takes a fresh KSUID and ignores the one in the metadata it was given.
      p.ksuid = core::KSUID::New();
      fill(p);
      KESTRO_ASSIGN_OR_RETURN(AuthProvider row, q.CreateAuthProvider(ctx, p));
      return Load(row);
    }
    UpdateAuthProviderParams p;
    // An update uses the KSUID carried by the passed provider, so that provider should be one
    // obtained from this store.
    p.ksuid = m.ksuid;
    fill(p);
    KESTRO_ASSIGN_OR_RETURN(AuthProvider row, q.UpdateAuthProvider(ctx, p));
    return Load(row);
  }

  core::Status DeleteNow(const core::Context& ctx, std::string_view name, Bindings bindings) {
    KESTRO_ASSIGN_OR_RETURN(Key key, KeyOf(bindings));
    AuthQueries q(*db_);
    KESTRO_ASSIGN_OR_RETURN(std::int64_t deleted, q.DeleteAuthProvider(ctx, key.tenant, name));
    // The query reports how many rows went away, and zero becomes a not-found error. Static
    // providers are not consulted, so a static name with no stored row ends here too.
    if (deleted == 0) {
      return core::Error::WithDetail(storage::kErrKeyNotFound,
                                     "provider not found: " + std::string(name));
    }
    return core::Ok();
  }

  core::Result<std::vector<ProviderPtr>> AllNow(const core::Context& ctx, Bindings bindings) {
    KESTRO_ASSIGN_OR_RETURN(Key key, KeyOf(bindings));
    AuthQueries q(*db_);
    KESTRO_ASSIGN_OR_RETURN(auto rows, q.GetAuthProviders(ctx, key.tenant));
    KESTRO_ASSIGN_OR_RETURN(auto out, LoadAll(rows));
    // A stored provider that a static one shadows is not visible anywhere else either.
    std::erase_if(out, [&](const ProviderPtr& p) { return Static(p->ID()) != nullptr; });
    // The static entries go in ahead of the stored ones in their configured order, which the
    // stable sort then preserves among them.
    out.insert(out.begin(), statics_.begin(), statics_.end());
    SortByKSUID(out);
    return out;
  }

  core::Result<ProviderPtr> ByNameNow(const core::Context& ctx, std::string_view name,
                                      Bindings bindings) {
    KESTRO_ASSIGN_OR_RETURN(Key key, KeyOf(bindings));
    // A static match answers without touching the database, though the bindings have been
    // validated by then.
    if (const ProviderPtr* p = Static(name)) return *p;
    AuthQueries q(*db_);
    KESTRO_ASSIGN_OR_RETURN(AuthProvider row, q.GetAuthProvider(ctx, key.tenant, name));
    return Load(row);
  }

  // Answers every requested id: the map has one entry for each distinct id, and a null pointer
  // marks one that was not found. The id prefix decides whether the database or the static list is
  // asked.
  core::Result<std::map<std::string, ProviderPtr>> ByIDsNow(const core::Context& ctx,
                                                            const std::vector<std::string>& ids,
                                                            Bindings bindings) {
    KESTRO_ASSIGN_OR_RETURN(Key key, KeyOf(bindings));
    std::map<std::string, ProviderPtr> out;
    std::vector<core::KSUID> ksuids;
    for (const auto& id : ids) {
      out[id] = nullptr;
      if (id.starts_with(kStoredProviderIDPrefix)) {
        // An id with the stored prefix that does not parse is not an error; it keeps its null
        // entry and is left out of the query.
        if (auto k = ParseProviderID(id); k.ok()) ksuids.push_back(*k);
      } else if (const ProviderPtr* p = Static(id)) {
        out[id] = *p;
      }
    }
    if (!ksuids.empty()) {
      AuthQueries q(*db_);
      KESTRO_ASSIGN_OR_RETURN(auto rows, q.GetAuthProvidersByIDs(ctx, key.tenant, ksuids));
      KESTRO_ASSIGN_OR_RETURN(auto stored, LoadAll(rows));
      for (auto& p : stored) {
        // The id is rebuilt from the loaded row and must be taken before the pointer is moved. The
        // check below keeps the map to the ids that were asked for.
        std::string id = ProviderAPIID(*p);
        if (out.contains(id)) out[id] = std::move(p);
      }
    }
    return out;
  }

  // Succeeds only if every name is found; otherwise the error lists the missing ones and no
  // partial list is returned.
  core::Result<std::vector<ProviderPtr>> ByNamesNow(const core::Context& ctx,
                                                    const std::vector<std::string>& names,
                                                    Bindings bindings) {
    KESTRO_ASSIGN_OR_RETURN(Key key, KeyOf(bindings));
    // The set removes repeated names, which the size comparison below depends on: a, a and b count
    // as two wanted names, not three.
    const std::set<std::string> wanted(names.begin(), names.end());
    std::vector<ProviderPtr> out;
    std::set<std::string> found;
    std::vector<std::string> stored_names;
    for (const auto& name : wanted) {
      if (const ProviderPtr* p = Static(name)) {
        out.push_back(*p);
        found.insert(name);
      } else {
        stored_names.push_back(name);
      }
    }
    if (!stored_names.empty()) {
      AuthQueries q(*db_);
      KESTRO_ASSIGN_OR_RETURN(auto rows, q.GetNamedAuthProviders(ctx, key.tenant, stored_names));
      KESTRO_ASSIGN_OR_RETURN(auto stored, LoadAll(rows));
      for (auto& p : stored) {
        // The name is recorded before the move, because the pointer is null afterwards.
        found.insert(p->ID());
        out.push_back(std::move(p));
      }
    }
    // For example, wanting a, b and c but finding a and c gives 2 against 3, and the message names
    // b. Missing names come out in sorted order, since the set is walked in order.
    if (found.size() != wanted.size()) {
      std::vector<std::string> missing;
      for (const auto& name : wanted) {
        if (!found.contains(name)) missing.push_back(name);
      }
      return core::Error::WithDetail(kErrSomeProvidersNotFound,
                                     "missing providers: [" + core::Join(missing, " ") + "]");
    }
    SortByKSUID(out);
    return out;
  }

  // Several providers may share a provider id, so this returns a list, empty when there is no
  // match. Stored matches come first in query order, followed by the static ones; the result is
  // not sorted by KSUID.
  core::Result<std::vector<ProviderPtr>> ByProviderIDNow(const core::Context& ctx,
                                                         std::string_view provider_id,
                                                         Bindings bindings) {
    KESTRO_ASSIGN_OR_RETURN(Key key, KeyOf(bindings));
    AuthQueries q(*db_);
    KESTRO_ASSIGN_OR_RETURN(auto rows, q.GetAuthProviderByProviderID(ctx, key.tenant, provider_id));
    KESTRO_ASSIGN_OR_RETURN(auto out, LoadAll(rows));
    for (const auto& p : statics_) {
      // The metadata field is optional, and an unset one never equals the requested id.
      if (p->Metadata().provider_id == provider_id) out.push_back(p);
    }
    return out;
  }

  std::unique_ptr<storage::Database> db_;
  std::shared_ptr<const secure::Symmetric> cipher_;
  std::vector<ProviderPtr> statics_;  // read-only after construction
  core::Logger logger_;
};

}  // namespace

// Static providers are known by name, stored ones by prefix plus KSUID. ByIDsNow depends on this
// form when it matches loaded rows to the requested ids, so both must change together.
std::string ProviderAPIID(const Provider& provider) {
  if (provider.Binding().Type() == binding::BindingType::kStatic) return provider.ID();
  return std::string(kStoredProviderIDPrefix) + provider.Metadata().ksuid.String();
}

// Static entries are converted in the order given, and the first one that fails stops the store
// from being created. The store takes over the database and shares the cipher.
core::Result<std::unique_ptr<ProviderStore>> NewDatabaseProviderStore(
    std::unique_ptr<storage::Database> db, std::shared_ptr<const secure::Symmetric> cipher,
    const Options& options, core::Logger logger) {
  std::vector<ProviderPtr> statics;
  for (const auto& entry : options.providers) {
    KESTRO_ASSIGN_OR_RETURN(auto p, FromStaticConfig(entry));
    statics.push_back(std::move(p));
  }
  return std::unique_ptr<ProviderStore>(std::make_unique<DatabaseProviderStore>(
      std::move(db), std::move(cipher), std::move(statics), std::move(logger)));
}

// Opens the connection first and returns its error if that fails, before any static entry is
// looked at.
core::Result<std::unique_ptr<ProviderStore>> NewProviderStore(
    const storage::Configurer& configurer, std::shared_ptr<const secure::Symmetric> cipher,
    const Options& options, core::Logger logger) {
  KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<storage::Database> db,
                          storage::NewConnection(configurer));
  return NewDatabaseProviderStore(std::move(db), std::move(cipher), options, std::move(logger));
}

// Differs from the Postgres factory below only in the settings wrapped by the configurer; both
// then take the same path.
core::Result<std::unique_ptr<ProviderStore>> NewSQLiteStore(
    const storage::SQLiteSettings& settings, std::shared_ptr<const secure::Symmetric> cipher,
    const Options& options, core::Logger logger) {
  return NewProviderStore(storage::Configurer(settings), std::move(cipher), options,
                          std::move(logger));
}

core::Result<std::unique_ptr<ProviderStore>> NewPostgresStore(
    const storage::PostgresSettings& settings, std::shared_ptr<const secure::Symmetric> cipher,
    const Options& options, core::Logger logger) {
  return NewProviderStore(storage::Configurer(settings), std::move(cipher), options,
                          std::move(logger));
}

}  // namespace kestro::auth
