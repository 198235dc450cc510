#include "storage/migrator.h"

#include <algorithm>
#include <charconv>

namespace kestro::storage {
namespace {

// Serialises migrations of several engine instances that share one PostgreSQL database.
constexpr std::int64_t kPostgresMigrationLockKey = 7310436952381045611;

constexpr std::string_view kUpSuffix = ".up.sql";
constexpr std::string_view kDownSuffix = ".down.sql";

core::Status LockPostgresMigrations(const core::Context& ctx, Handle& tx) {
  Value key[] = {kPostgresMigrationLockKey};
  KESTRO_RETURN_IF_ERROR(tx.Query(ctx, "SELECT pg_advisory_xact_lock($1)", key));
  return core::Ok();
}

// Under the migration lock: two instances creating the table at once would collide.
core::Status CreatePostgresVersionTable(const core::Context& ctx, Database& db) {
  KESTRO_ASSIGN_OR_RETURN(auto tx, db.Begin(ctx));
  KESTRO_RETURN_IF_ERROR(LockPostgresMigrations(ctx, *tx));
  KESTRO_RETURN_IF_ERROR(tx->ExecScript(ctx,
                                        "CREATE TABLE IF NOT EXISTS schema_migrations (version "
                                        "bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL)"));
  return tx->Commit(ctx);
}

}  // namespace

core::Result<Migrator> Migrator::New(const core::Context& ctx, Database& db,
                                     std::span<const MigrationFile> files) {
  std::vector<Step> steps;
  for (const MigrationFile& f : files) {
    std::string_view name = f.name;
    bool up = name.ends_with(kUpSuffix);
    if (!up && !name.ends_with(kDownSuffix)) {
      return core::Error("invalid migration file name " + std::string(name));
    }
    std::int64_t version = 0;
    auto r = std::from_chars(name.data(), name.data() + name.size(), version);
    if (r.ec != std::errc() || r.ptr == name.data() || *r.ptr != '_' || version <= 0) {
      return core::Error("invalid migration file name " + std::string(name));
    }
    if (!up) continue;
    for (const Step& s : steps) {
      if (s.version == version) {
        return core::Error("duplicate migration version " + std::to_string(version) + ": " +
                           s.name + " and " + std::string(name));
      }
    }
    steps.push_back(Step{version, std::string(name), f.sql});
  }
  std::sort(steps.begin(), steps.end(),
            [](const Step& a, const Step& b) { return a.version < b.version; });

  core::Status created = core::Ok();
  if (db.dialect() == Dialect::kSQLite) {
    created = db.ExecScript(ctx,
                            "CREATE TABLE IF NOT EXISTS schema_migrations (version uint64, dirty "
                            "bool);\nCREATE UNIQUE INDEX IF NOT EXISTS version_unique ON "
                            "schema_migrations (version);");
  } else {
    created = CreatePostgresVersionTable(ctx, db);
  }
  if (!created.ok())
    return core::Wrap("failed to create the schema_migrations table", created.error());
  return Migrator(db, std::move(steps));
}

core::Result<MigrationVersion> Migrator::ReadVersion(const core::Context& ctx, Handle& h) {
  KESTRO_ASSIGN_OR_RETURN(ResultSet rs,
                          h.Query(ctx, "SELECT version, dirty FROM schema_migrations LIMIT 1"));
  if (rs.empty()) return kErrNoMigration;
  auto version = AsInt(rs.rows[0][0]);
  auto dirty = AsBool(rs.rows[0][1]);
  if (!version) return core::Error("schema_migrations holds no valid version");
  return MigrationVersion{*version, dirty.value_or(false)};
}

core::Result<MigrationVersion> Migrator::Version(const core::Context& ctx) {
  return ReadVersion(ctx, *db_);
}

core::Status Migrator::SetVersion(const core::Context& ctx, Handle& h, std::int64_t version,
                                  bool dirty) {
  KESTRO_RETURN_IF_ERROR(h.Exec(ctx, "DELETE FROM schema_migrations"));
  std::string_view insert = h.dialect() == Dialect::kSQLite
                                ? "INSERT INTO schema_migrations (version, dirty) VALUES (?, ?)"
                                : "INSERT INTO schema_migrations (version, dirty) VALUES ($1, $2)";
  Value params[] = {version, dirty};
  KESTRO_RETURN_IF_ERROR(h.Exec(ctx, insert, params));
  return core::Ok();
}

core::Status Migrator::Up(const core::Context& ctx) { return UpTo(ctx, Latest()); }

core::Status Migrator::UpTo(const core::Context& ctx, std::int64_t target) {
  while (true) {
    KESTRO_ASSIGN_OR_RETURN(auto tx, db_->Begin(ctx));
    if (tx->dialect() == Dialect::kPostgres) {
      KESTRO_RETURN_IF_ERROR(LockPostgresMigrations(ctx, *tx));
    }
    // Read the version inside the transaction: another instance may have moved it meanwhile.
    std::int64_t current = 0;
    auto version = ReadVersion(ctx, *tx);
    if (version.ok()) {
      if (version->dirty) {
        return core::Error("Dirty database version " + std::to_string(version->version) +
                           ". Fix and force version.");
      }
      current = version->version;
    } else if (!version.error().Is(kErrNoMigration)) {
      return version.error();
    }
    auto next = std::find_if(steps_.begin(), steps_.end(), [&](const Step& s) {
      return s.version > current && s.version <= target;
    });
    if (next == steps_.end()) return tx->Commit(ctx);

    core::Status applied = tx->ExecScript(ctx, next->sql);
    if (applied.ok()) applied = SetVersion(ctx, *tx, next->version, false);
    if (applied.ok()) applied = tx->Commit(ctx);
    if (!applied.ok()) {
      (void)tx->Rollback();
      tx.reset();
      // Leave a mark for the operator: this version needs a look before anything else runs.
      (void)SetVersion(core::Context::Background(), *db_, next->version, true);
      return core::Wrap("migration " + next->name + " failed", applied.error());
    }
  }
}

core::Status MigrateToLatest(const core::Context& ctx, Database& db) {
  auto files = db.dialect() == Dialect::kSQLite ? SQLiteMigrations() : PostgresMigrations();
  KESTRO_ASSIGN_OR_RETURN(Migrator migrator, Migrator::New(ctx, db, files));
  return migrator.Up(ctx);
}

}  // namespace kestro::storage
