/*
 * Keeps worker configurations in a SQL database, separated by tenant. Each public coroutine hands
 * a private method ending in "Now" to the blocking pool; that method first turns the caller into a
 * TenantKey, then queries through WorkerQueries, on the database itself or, for an upsert, on a
 * transaction. A configuration is written through SettingsRow, which encrypts the secret, and read
 * back through FromRow, which picks the client type from config_type and decrypts. The factories
 * at the end build the store over a database that it then owns.
 */
#include "workers/store.h"

#include <type_traits>
#include <utility>

#include "binding/binding.h"
#include "core/ids.h"
#include "storage/connection.h"
#include "storage/logged_tx.h"
#include "workers/queries.h"

namespace kestro::workers {

namespace {

// The keys of a tenant's workers: a validated tenant binding and the empty project and account
// that follow from it. Empty texts rather than NULL, so that the unique key and the lookups by
// project and account match the rows written here.
struct TenantKey {
  std::string tenant;
  std::string project;
  std::string account;
};

// Only tenant_id of the caller enters the key, so two callers of one tenant with different
// projects reach the same workers. A tenant id that fails validation returns its error here,
// before any query has run.
core::Result<TenantKey> KeyOf(const binding::CallerIdentity& caller) {
  const std::vector<binding::Binding> bindings{binding::TenantBinding(caller.tenant_id)};
  KESTRO_ASSIGN_OR_RETURN(binding::ValidatedBindings validated,
                          binding::ValidateBindings(bindings));
  TenantKey key;
  key.tenant = validated.tenant.String();
  if (validated.project) key.project = validated.project->String();
  if (validated.account) key.account = validated.account->String();
  return key;
}

// A failed encryption passes its error up, so no row is built with the plain text in its place.
// The explicit move is needed because a member of a local is not moved implicitly on return.
core::Result<std::string> Seal(const secure::Symmetric& cipher, std::string_view secret) {
  KESTRO_ASSIGN_OR_RETURN(secure::EncryptedValue sealed, cipher.Encrypt(secret));
  return std::move(sealed.text);
}

// The type-specific row of a networked worker; the secret is sealed before it leaves memory.
template <typename C>
core::Result<WorkerConfigParams> SettingsRow(const C& c, const core::KSUID& worker,
                                             const secure::Symmetric& cipher) {
  WorkerConfigParams p;
  // A new id is made on every call, a rewrite included. The link to the worker is worker_ksuid,
  // which must be the id that the worker's upsert returned.
  p.ksuid = core::KSUID::New();
  p.worker_ksuid = worker;
  p.uri = std::string(c.uri.buffer());
  p.timeout = c.timeout;
  p.retry = c.retry;
  // The MCP secret is optional while the other types hold a plain string, so the choice must be
  // made at compile time for both forms to build. A missing or empty MCP secret leaves p.secret
  // unset and the column NULL, so a secret of "" reads back as no secret at all.
  if constexpr (std::is_same_v<C, MCPStreamableHTTPConfig>) {
    if (c.secret && !c.secret->empty()) {
      KESTRO_ASSIGN_OR_RETURN(p.secret, Seal(cipher, *c.secret));
    }
  } else {
    // These types have no "absent" state: an empty secret goes through the cipher like any other.
    KESTRO_ASSIGN_OR_RETURN(p.secret, Seal(cipher, c.secret));
  }
  return p;
}

// The inverse of SettingsRow. The settings columns are optional in the row: a missing timeout or
// retry becomes 0, while a missing uri is parsed as empty text, which leaves it to ParseWorkerURI
// to accept or refuse it.
template <typename C>
core::Result<C> NetworkedFromRow(const WorkerDetailsRow& row, const secure::Symmetric& cipher) {
  C c;
  KESTRO_ASSIGN_OR_RETURN(c.uri, ParseWorkerURI(row.uri.value_or("")));
  c.timeout = row.timeout.value_or(0);
  c.retry = row.retry.value_or(0);
  // Without a stored secret the member stays as constructed, which for MCP means no value. A
  // secret that cannot be decrypted fails the whole row rather than yielding a worker with no
  // secret.
  if (row.secret) {
    KESTRO_ASSIGN_OR_RETURN(c.secret, cipher.Decrypt(*row.secret));
  }
  return c;
}

// Fails on a type it cannot turn into a client configuration, and the type is tested before any
// settings column is looked at. Both the single lookup and the list go through here, so they
// refuse the same rows.
core::Result<ConfigBinding> FromRow(const WorkerDetailsRow& row, const secure::Symmetric& cipher) {
  WorkerConfig config;
  config.id = row.worker_id;
  config.enabled = row.enabled;
  if (row.config_type == kTypeHTTP) {
    KESTRO_ASSIGN_OR_RETURN(config.config, NetworkedFromRow<HTTPConfig>(row, cipher));
  } else if (row.config_type == kTypeMCP) {
    KESTRO_ASSIGN_OR_RETURN(config.config, NetworkedFromRow<MCPStreamableHTTPConfig>(row, cipher));
  } else if (row.config_type == kTypeJTP) {
    KESTRO_ASSIGN_OR_RETURN(config.config, NetworkedFromRow<JTPConfig>(row, cipher));
  } else if (row.config_type == kTypeMock) {
    // UpsertNow refuses mock configurations, so such a row was not written through this class.
    return core::Error("mock worker config type found unexpectedly");
  } else {
    return core::Error("unknown worker config type: " + row.config_type);
  }
  // The binding is rebuilt from the row's own tenant_id, not from the caller.
  return ConfigBinding{std::move(config), binding::TenantBinding(row.tenant_id)};
}

// Operations share the database, cipher and logger and keep nothing between calls. Bodies of
// several operations may be on pool threads at once, so a mutable member added here would need its
// own locking.
class DatabaseStore final : public Store {
 public:
  DatabaseStore(std::unique_ptr<storage::Database> db,
                std::shared_ptr<const secure::Symmetric> cipher, core::Logger logger)
      : db_(std::move(db)), cipher_(std::move(cipher)), logger_(std::move(logger)) {}
  // The body runs before the members are destroyed, so db_ is still alive when it is closed. No
  // operation may be in flight by then, since the bodies use db_ through this.
  ~DatabaseStore() override { db_->Close(); }

  // Each operation runs its blocking body on the blocking pool. The body may use the
  // operation's arguments by reference: the awaiting coroutine, which owns them for as long as
  // its caller awaits it, stays suspended until the body returns. (The body is named before it is
  // awaited: GCC 12 destroys a lambda temporary of an await expression twice.)
  core::Task<core::Result<ConfigBinding>> Upsert(const core::Context& ctx,
                                                 std::string_view director_id,
                                                 const WorkerConfig& config,
                                                 const binding::CallerIdentity& caller) override {
    // The lambda captures this as well as the arguments, so the store too must outlive the awaited
    // task.
    auto body = [&] { return UpsertNow(ctx, director_id, config, caller); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<ConfigBinding>> GetWorkerByID(
      const core::Context& ctx, std::string_view worker_id,
      const binding::CallerIdentity& caller) override {
    auto body = [&] { return GetWorkerByIDNow(ctx, worker_id, caller); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<std::vector<ConfigBinding>>> GetWorkersByTenantID(
      const core::Context& ctx, const binding::CallerIdentity& caller) override {
    auto body = [&] { return GetWorkersByTenantIDNow(ctx, caller); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<std::vector<ConfigBinding>>> ListWorkers(
      const core::Context& ctx, const binding::CallerIdentity& caller) override {
    // Deliberately the same body as GetWorkersByTenantID: a change there changes both operations.
    auto body = [&] { return GetWorkersByTenantIDNow(ctx, caller); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Status> DeleteWorker(const core::Context& ctx, std::string_view worker_id,
                                        const binding::CallerIdentity& caller) override {
    auto body = [&] { return DeleteWorkerNow(ctx, worker_id, caller); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<std::int64_t>> WorkerCount(
      const core::Context& ctx, const binding::CallerIdentity& caller) override {
    auto body = [&] { return WorkerCountNow(ctx, caller); };
    co_return co_await core::Blocking(body);
  }

 private:
  // Validates first, then writes the worker row, then the settings row that refers to it, then
  // commits. An error at any step returns before Commit, so a worker is not kept without its
  // settings.
  core::Result<ConfigBinding> UpsertNow(const core::Context& ctx, std::string_view director_id,
                                        const WorkerConfig& config,
                                        const binding::CallerIdentity& caller) {
    KESTRO_ASSIGN_OR_RETURN(TenantKey key, KeyOf(caller));
    // This refusal and the next come before the transaction is opened, so a bad configuration
    // touches no row. Wrapping keeps the sentinel testable with core::Is and gives the message
    // "worker config is nil: invalid config".
    if (std::holds_alternative<std::monostate>(config.config)) {
      return core::Wrap("worker config is nil", kErrInvalidConfig);
    }
    // A stored worker is read back into a client configuration; a mock worker has none, so
    // storing one would leave a row that breaks every read of the tenant's workers.
    if (std::holds_alternative<MockConfig>(config.config)) {
      return core::Wrap("invalid config type: " + std::string(ConfigRecordName(config.config)),
                        kErrInvalidConfig);
    }

    KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<storage::LoggedTx> tx,
                            storage::BeginLogged(ctx, *db_, logger_));
    // The queries must run on the transaction; given *db_ instead, they would not be undone with
    // it.
    WorkerQueries q(*tx);

    UpsertWorkerParams w;
    w.ksuid = core::KSUID::New();
    w.tenant_id = key.tenant;
    w.project_id = key.project;
    w.account_id = key.account;
    w.director_id = std::string(director_id);
    w.worker_id = config.id;
    w.enabled = config.enabled;
    // FromRow later picks the client type by comparing this text with the kType constants, so both
    // sides must agree on it.
    w.config_type = std::string(config.Type());
    // On a rewrite the existing row keeps its ksuid, which the settings row must reference.
    KESTRO_ASSIGN_OR_RETURN(core::KSUID worker_ksuid, q.UpsertWorker(ctx, w));

    // The empty and mock alternatives are already refused. A new networked type needs a branch
    // here and one in FromRow; without this one its worker row would be committed with no
    // settings.
    if (const auto* http = std::get_if<HTTPConfig>(&config.config)) {
      KESTRO_ASSIGN_OR_RETURN(auto row, SettingsRow(*http, worker_ksuid, *cipher_));
      KESTRO_RETURN_IF_ERROR(q.CreateHTTPWorkerConfig(ctx, row));
    } else if (const auto* mcp = std::get_if<MCPStreamableHTTPConfig>(&config.config)) {
      KESTRO_ASSIGN_OR_RETURN(auto row, SettingsRow(*mcp, worker_ksuid, *cipher_));
      KESTRO_RETURN_IF_ERROR(q.CreateMCPWorkerConfig(ctx, row));
    } else if (const auto* jtp = std::get_if<JTPConfig>(&config.config)) {
      KESTRO_ASSIGN_OR_RETURN(auto row, SettingsRow(*jtp, worker_ksuid, *cipher_));
      KESTRO_RETURN_IF_ERROR(q.CreateJTPWorkerConfig(ctx, row));
    }
    // A failed commit is returned as the error, so the caller sees success only for a stored
    // worker.
    KESTRO_RETURN_IF_ERROR(tx->Commit(ctx));
    // This is the configuration as passed in, with its secret in plain text, not a fresh read of
    // the row.
    return ConfigBinding{config, binding::TenantBinding(key.tenant)};
  }

  core::Result<ConfigBinding> GetWorkerByIDNow(const core::Context& ctx, std::string_view worker_id,
                                               const binding::CallerIdentity& caller) {
    KESTRO_ASSIGN_OR_RETURN(TenantKey key, KeyOf(caller));
    WorkerQueries q(*db_);
    KESTRO_ASSIGN_OR_RETURN(
        WorkerDetailsRow row,
        q.GetWorkerByID(ctx, {key.tenant, key.project, key.account, std::string(worker_id)}));
    return FromRow(row, *cipher_);
  }

  // The query gets the tenant alone, while the lookup, delete and count also get project and
  // account; for rows written by UpsertNow those two are the same across a tenant.
  core::Result<std::vector<ConfigBinding>> GetWorkersByTenantIDNow(
      const core::Context& ctx, const binding::CallerIdentity& caller) {
    KESTRO_ASSIGN_OR_RETURN(TenantKey key, KeyOf(caller));
    WorkerQueries q(*db_);
    KESTRO_ASSIGN_OR_RETURN(auto rows, q.GetWorkersByTenantID(ctx, key.tenant));
    std::vector<ConfigBinding> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      // One unreadable row fails the whole list; no partial result is returned.
      KESTRO_ASSIGN_OR_RETURN(ConfigBinding c, FromRow(row, *cipher_));
      out.push_back(std::move(c));
    }
    return out;
  }

  // Only the worker is named here; no separate statement for its settings row is issued from this
  // method.
  core::Status DeleteWorkerNow(const core::Context& ctx, std::string_view worker_id,
                               const binding::CallerIdentity& caller) {
    KESTRO_ASSIGN_OR_RETURN(TenantKey key, KeyOf(caller));
    WorkerQueries q(*db_);
    KESTRO_RETURN_IF_ERROR(
        q.DeleteWorker(ctx, {key.tenant, key.project, key.account, std::string(worker_id)}));
    return core::Ok();
  }

  // No row passes through FromRow, so counting decrypts nothing and cannot fail on a settings
  // value.
  core::Result<std::int64_t> WorkerCountNow(const core::Context& ctx,
                                            const binding::CallerIdentity& caller) {
    KESTRO_ASSIGN_OR_RETURN(TenantKey key, KeyOf(caller));
    WorkerQueries q(*db_);
    return q.WorkerCount(ctx, {key.tenant, key.project, key.account});
  }

  // Must not be null: the destructor and the operations use it unchecked.
  std::unique_ptr<storage::Database> db_;
  // Must not be null either; it is dereferenced whenever settings are written or rows are read.
  std::shared_ptr<const secure::Symmetric> cipher_;
  core::Logger logger_;
};

}  // namespace

std::unique_ptr<Store> NewDatabaseStore(std::unique_ptr<storage::Database> db,
                                        std::shared_ptr<const secure::Symmetric> cipher,
                                        core::Logger logger) {
  return std::make_unique<DatabaseStore>(std::move(db), std::move(cipher), std::move(logger));
}

// The SQLite and PostgreSQL factories both end here. If the connection cannot be opened, its error
// is returned and no store is made.
core::Result<std::unique_ptr<Store>> NewStore(const storage::Configurer& configurer,
                                              std::shared_ptr<const secure::Symmetric> cipher,
                                              core::Logger logger) {
  KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<storage::Database> db,
                          storage::NewConnection(configurer));
  return NewDatabaseStore(std::move(db), std::move(cipher), std::move(logger));
}

// The settings type held by the Configurer is what selects the dialect, so this and the PostgreSQL
// factory differ only in that type.
core::Result<std::unique_ptr<Store>> NewSQLiteStore(const storage::SQLiteSettings& settings,
                                                    std::shared_ptr<const secure::Symmetric> cipher,
                                                    core::Logger logger) {
  return NewStore(storage::Configurer(settings), std::move(cipher), std::move(logger));
}

core::Result<std::unique_ptr<Store>> NewPostgresStore(
    const storage::PostgresSettings& settings, std::shared_ptr<const secure::Symmetric> cipher,
    core::Logger logger) {
  return NewStore(storage::Configurer(settings), std::move(cipher), std::move(logger));
}

}  // namespace kestro::workers
