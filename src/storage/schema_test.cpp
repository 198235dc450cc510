/*
 * Runs the shared schema test bodies against SQLite, each test on its own database in memory. The
 * fixture opens that database unmigrated; tests that need the final schema call Migrate first,
 * while the one on surviving rows passes the script list to its body instead. The last test
 * migrates and then runs the down scripts itself.
 */
#include <gtest/gtest.h>

#include "storage/migrator.h"
#include "storage/schema_test_bodies.h"
#include "storage/sqlite_database.h"
#include "storage/testing.h"

namespace kestro::storage {
namespace {

using namespace schema_testing;

class SQLiteSchema : public testing::Test {
 protected:
  void SetUp() override {
    auto db = NewSQLiteConnection(UniqueSQLiteMemoryConnectionString());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
  }

  void Migrate() {
    auto st = MigrateToLatest(Ctx(), *db_);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  std::unique_ptr<Database> db_;
};

TEST_F(SQLiteSchema, MigratedSchemaIsFinal) {
  Migrate();
  SchemaIsFinal(*db_);
}

TEST_F(SQLiteSchema, RowsSurviveCustomerIdRebuild) {
  // No Migrate call here: the body receives the unmigrated database together with the scripts.
  RowsSurviveCustomerIdMigration(*db_, SQLiteMigrations());
}

TEST_F(SQLiteSchema, DeletesCascadeAsDeclared) {
  Migrate();
  DeletesCascadeAsDeclared(*db_);
}

TEST_F(SQLiteSchema, SecretKeysFollowTheirRules) {
  Migrate();
  SecretKeysFollowTheirRules(*db_);
}

TEST_F(SQLiteSchema, UpdatedAtIsMaintainedByTriggers) {
  Migrate();
  UpdatedAtIsMaintainedByTriggers(*db_);
}

// Each version's down script undoes its up script, newest first, down to an empty schema.
TEST_F(SQLiteSchema, DownScriptsUndoTheUpScripts) {
  Migrate();
  auto files = SQLiteMigrations();
  // Newest first works only while the list is in rising order of version.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (!it->name.ends_with(".down.sql")) continue;
    auto st = db_->ExecScript(Ctx(), it->sql);
    ASSERT_TRUE(st.ok()) << it->name << ": " << st.error().Message();
  }
  // sqlite_master lists indexes and triggers as well as tables, so a leftover trigger fails the
  // test too.
  ResultSet rs = Query(*db_,
                       "SELECT name FROM sqlite_master WHERE name <> 'schema_migrations' AND "
                       "name <> 'version_unique'");
  EXPECT_TRUE(rs.empty()) << rs.size() << " objects left";
}

}  // namespace
}  // namespace kestro::storage
