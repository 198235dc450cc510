/*
 * Hands tests a database of their own: an in-memory SQLite database, or a scratch PostgreSQL
 * database that is created on the test server and dropped again. Random names keep tests apart,
 * even across processes. For PostgreSQL, one object owns the database on the server, and a wrapper
 * handle owns both that object and the connection, so closing or destroying the handle cleans up.
 * The functions that open a migrated database return it only once the migration has succeeded.
 */
#include "storage/testing.h"

#include <cstdlib>

#include "core/context.h"
#include "core/ids.h"
#include "storage/migrator.h"
#include "storage/postgres_database.h"
#include "storage/sqlite_database.h"

namespace kestro::storage {
namespace {

// Eight random bytes become 16 hex digits, so "kestro_test_" grows to 28 characters, within
// PostgreSQL's usual limit of 63 bytes for a name, and needs no quoting in SQL.
std::string RandomName(std::string_view prefix) {
  unsigned char bytes[8];
  core::RandomBytes(bytes, sizeof bytes);
  return std::string(prefix) +
         core::HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

core::Result<std::unique_ptr<Database>> AdminConnection(const PostgresSettings& settings) {
  PostgresPoolOptions options;
  options.max_connections = 1;
  return NewPostgresConnection(settings, options);
}

}  // namespace

core::Result<PostgresSettings> TestPostgresSettings() {
  const char* url = std::getenv(kTestPostgresURLVariable);
  if (url == nullptr || *url == '\0') {
    return core::Error(std::string(kTestPostgresURLVariable) +
                       " is not set: start a server with `scripts/pg-test-server start <dir>` "
                       "and export the line it prints (scripts/run-tests does both)");
  }
  return PostgresSettings::FromURL(url);
}

core::Result<ScratchPostgresDatabase> ScratchPostgresDatabase::Create() {
  KESTRO_ASSIGN_OR_RETURN(PostgresSettings base, TestPostgresSettings());
  KESTRO_ASSIGN_OR_RETURN(auto admin, AdminConnection(base));
  PostgresSettings settings = base;
  settings.db = RandomName("kestro_test_");
  KESTRO_RETURN_IF_ERROR(
      admin->Exec(core::Context::Background(), "CREATE DATABASE " + settings.db));
  // The owning object is made only after CREATE DATABASE has succeeded, so an earlier failure
  // leaves no destructor to run a drop.
  return ScratchPostgresDatabase(std::move(settings));
}

ScratchPostgresDatabase::ScratchPostgresDatabase(ScratchPostgresDatabase&& other) noexcept
    : settings_(std::move(other.settings_)), owned_(other.owned_) {
  // The database now belongs to the new object. Without this, the moved-from object's destructor
  // would drop it while still in use.
  other.owned_ = false;
}

ScratchPostgresDatabase::~ScratchPostgresDatabase() {
  if (!owned_) return;
  // PostgreSQL can't drop the database a session is connected to, so this connects with the base
  // settings again. A destructor can't return an error, so a failure ends the cleanup quietly.
  auto base = TestPostgresSettings();
  if (!base.ok()) return;
  auto admin = AdminConnection(*base);
  if (!admin.ok()) return;
  // FORCE ends connections that a test left open.
  (void)(*admin)->Exec(core::Context::Background(),
                       "DROP DATABASE IF EXISTS " + settings_.db + " WITH (FORCE)");
}

std::string UniqueSQLiteMemoryConnectionString() {
  return "file:" + RandomName("kestro-test-") + "?mode=memory";
}

namespace {

// A connection to a scratch database of the test server (KESTRO_TEST_PG_URL) that drops the
// database once the connection is closed.
class ScratchDatabase final : public Database {
 public:
  ScratchDatabase(ScratchPostgresDatabase scratch, std::unique_ptr<Database> db)
      : scratch_(std::make_unique<ScratchPostgresDatabase>(std::move(scratch))),
        db_(std::move(db)) {}
  ~ScratchDatabase() override { Close(); }

  Dialect dialect() const override { return db_->dialect(); }
  core::Result<ResultSet> Query(const core::Context& ctx, std::string_view sql,
                                std::span<const Value> params) override {
    return db_->Query(ctx, sql, params);
  }
  core::Result<std::int64_t> Exec(const core::Context& ctx, std::string_view sql,
                                  std::span<const Value> params) override {
    return db_->Exec(ctx, sql, params);
  }
  core::Status ExecScript(const core::Context& ctx, std::string_view sql) override {
    return db_->ExecScript(ctx, sql);
  }
  core::Result<std::unique_ptr<Tx>> Begin(const core::Context& ctx) override {
    return db_->Begin(ctx);
  }
  // The connection closes before the drop. Resetting scratch_ both drops the database and marks
  // the handle closed, so the destructor's call after an explicit Close does nothing.
  void Close() override {
    if (!scratch_) return;
    db_->Close();
    scratch_.reset();
  }

 private:
  std::unique_ptr<ScratchPostgresDatabase> scratch_;
  std::unique_ptr<Database> db_;
};

}  // namespace

core::Result<std::unique_ptr<Database>> OpenMigratedMemoryDatabase() {
  KESTRO_ASSIGN_OR_RETURN(auto db, NewPrivateSQLiteMemoryDatabase());
  KESTRO_RETURN_IF_ERROR(MigrateToLatest(core::Context::Background(), *db));
  return db;
}

core::Result<std::unique_ptr<Database>> OpenMigratedScratchPostgres() {
  KESTRO_ASSIGN_OR_RETURN(auto scratch, ScratchPostgresDatabase::Create());
  // If this fails, scratch goes out of scope and drops the database. Its settings are read here,
  // before it is moved into the wrapper.
  KESTRO_ASSIGN_OR_RETURN(auto conn, NewPostgresConnection(scratch.settings()));
  std::unique_ptr<Database> db =
      std::make_unique<ScratchDatabase>(std::move(scratch), std::move(conn));
  KESTRO_RETURN_IF_ERROR(MigrateToLatest(core::Context::Background(), *db));
  return db;
}

}  // namespace kestro::storage
