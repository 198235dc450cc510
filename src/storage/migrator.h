#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "storage/db.h"
#include "storage/migrations.h"

namespace kestro::storage {

// The database has no recorded migration version: an empty database.
inline constexpr core::Sentinel kErrNoMigration{"no migration"};

// The version recorded in "schema_migrations"; `dirty` is set while a script is being applied and
// stays set when it failed.
struct MigrationVersion {
  std::int64_t version = 0;
  bool dirty = false;
};

// Applies the numbered up scripts of one dialect to a database, in order, each in a transaction
// with the new version, and keeps the version in the table "schema_migrations".
class Migrator {
 public:
  // Checks the script names ("000001_title.up.sql") and creates "schema_migrations" when missing.
  static core::Result<Migrator> New(const core::Context& ctx, Database& db,
                                    std::span<const MigrationFile> files);

  // The recorded version, or kErrNoMigration for an empty database.
  core::Result<MigrationVersion> Version(const core::Context& ctx);

  // Applies every up script newer than the recorded version. Refuses a dirty database. A script
  // that fails is rolled back and its version is recorded as dirty.
  core::Status Up(const core::Context& ctx);
  // The same, stopping after version `target`.
  core::Status UpTo(const core::Context& ctx, std::int64_t target);

  // The newest version of the scripts.
  std::int64_t Latest() const { return steps_.empty() ? 0 : steps_.back().version; }

 private:
  struct Step {
    std::int64_t version;
    std::string name;
    std::string_view sql;
  };

  Migrator(Database& db, std::vector<Step> steps) : db_(&db), steps_(std::move(steps)) {}

  core::Status SetVersion(const core::Context& ctx, Handle& h, std::int64_t version, bool dirty);
  core::Result<MigrationVersion> ReadVersion(const core::Context& ctx, Handle& h);

  Database* db_;
  std::vector<Step> steps_;  // up scripts by version
};

// Applies every migration of the database's dialect (test fixtures and tools use it).
core::Status MigrateToLatest(const core::Context& ctx, Database& db);

}  // namespace kestro::storage
