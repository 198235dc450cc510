#include "storage/check.h"

#include <cstdlib>
#include <string>

#include "core/context.h"
#include "core/log.h"
#include "storage/errors.h"
#include "storage/migrator.h"
#include "storage/postgres_database.h"
#include "storage/sqlite_database.h"

namespace kestro::storage {
namespace {

core::Error Fatal(const CheckOptions& options, core::Error err) {
  if (options.fatal) {
    options.fatal(err);
  } else {
    core::PrintStderr(err.Message());
    std::exit(1);
  }
  return err;
}

// Reads the version; an empty database counts as version 0.
core::Result<std::int64_t> CurrentVersion(const core::Context& ctx, Migrator& migrator) {
  auto version = migrator.Version(ctx);
  if (version.ok()) return version->version;
  if (version.error().Is(kErrNoMigration)) {
    core::PrintStderr("Found empty database, assuming current version is 0.");
    return std::int64_t{0};
  }
  return version.error();
}

core::Status MigrateIfNeeded(const core::Context& ctx, Migrator& migrator, std::int64_t version,
                             bool migrate) {
  if (version >= kMinimumSchemaVersion) return core::Ok();
  if (!migrate) return kErrDatabaseOutOfDate;
  core::PrintStderr("Applying database migrations...");
  KESTRO_RETURN_IF_ERROR(migrator.Up(ctx));
  core::PrintStderr("Database migrations applied successfully.");
  return core::Ok();
}

// A name as a quoted SQL identifier, so that it is taken as one name whatever it holds.
core::Result<std::string> QuoteIdentifier(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return core::Error("invalid database name: it contains a NUL character");
  }
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Creates the database unless it exists. The connection goes to the server's maintenance
// database, since the configured one may not exist yet; a role that may not use that database
// connects to its own.
core::Status CreatePostgresDatabase(const core::Context& ctx, const PostgresSettings& settings) {
  PostgresPoolOptions options;
  options.max_connections = 1;
  options.database_override = "postgres";
  auto admin = NewPostgresConnection(settings, options);
  if (!admin.ok()) {
    options.database_override.clear();
    admin = NewPostgresConnection(settings, options);
  }
  if (!admin.ok()) return admin.error();
  KESTRO_ASSIGN_OR_RETURN(std::string name, QuoteIdentifier(settings.db));
  auto created = (*admin)->Exec(ctx, "CREATE DATABASE " + name);
  (*admin)->Close();
  if (created.ok()) return core::Ok();
  // 42P04 is PostgreSQL's duplicate_database condition.
  const auto* info = core::As<PostgresErrorInfo>(created.error());
  if (info == nullptr || info->sqlstate != "42P04") return created.error();
  core::PrintStderr("Database already exists: " + settings.db);
  return core::Ok();
}

}  // namespace

core::Status CheckSQLiteDatabase(std::string_view connection_string, bool migrate,
                                 const CheckOptions& options) {
  core::Context ctx = core::Context::Background();
  if (auto pinned = PinSQLiteMemoryDatabase(connection_string); !pinned.ok()) {
    return Fatal(options, pinned.error());
  }
  auto db = NewSQLiteConnection(connection_string);
  if (!db.ok()) return Fatal(options, db.error());
  auto migrator = Migrator::New(ctx, **db, SQLiteMigrations());
  if (!migrator.ok()) return Fatal(options, migrator.error());

  KESTRO_ASSIGN_OR_RETURN(std::int64_t version, CurrentVersion(ctx, *migrator));
  return MigrateIfNeeded(ctx, *migrator, version, migrate);
}

core::Status CheckPostgresDatabase(const PostgresSettings& settings, bool migrate,
                                   const CheckOptions& options) {
  core::Context ctx = core::Context::Background();
  KESTRO_RETURN_IF_ERROR(CreatePostgresDatabase(ctx, settings));

  PostgresPoolOptions pool;
  pool.max_connections = 1;
  auto db = NewPostgresConnection(settings, pool);
  if (!db.ok()) return Fatal(options, db.error());
  auto migrator = Migrator::New(ctx, **db, PostgresMigrations());
  if (!migrator.ok()) return Fatal(options, migrator.error());
  core::PrintStderr("Creating postgres migration manager");
  core::PrintStderr("Checking for migrations");

  auto version = CurrentVersion(ctx, *migrator);
  if (!version.ok()) return core::Wrap("migration failed", version.error());
  return MigrateIfNeeded(ctx, *migrator, *version, migrate);
}

}  // namespace kestro::storage
