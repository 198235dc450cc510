/*
 * Runs the migrator against SQLite databases held in memory and checks how it reports a database
 * without migrations, how it behaves when a script fails halfway, and which script sets it
 * refuses. Each test opens its own database through the same helper and builds a migrator over it.
 * In the failure test the order of calls matters: the first Up has to fail, because the version,
 * the table list and the second Up all look at what that failure left behind.
 */
#include "storage/migrator.h"

#include <gtest/gtest.h>

#include "storage/sqlite_database.h"
#include "storage/testing.h"

namespace kestro::storage {
namespace {

std::unique_ptr<Database> MemoryDatabase() {
  auto db = NewSQLiteConnection(UniqueSQLiteMemoryConnectionString());
  EXPECT_TRUE(db.ok());
  return std::move(*db);
}

TEST(Migrator, EmptyDatabaseHasNoMigration) {
  auto db = MemoryDatabase();
  auto migrator = Migrator::New(Ctx(), *db, SQLiteMigrations());
  ASSERT_TRUE(migrator.ok());
  EXPECT_EQ(migrator->Latest(), 14);
  auto v = migrator->Version(Ctx());
  // Latest gives 14 with nothing applied, so it speaks for the script set; a database without a
  // version is an error of its own kind, not version 0.
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(kErrNoMigration));
  EXPECT_EQ(v.error().Message(), "no migration");
}

TEST(Migrator, FailingScriptIsRolledBackAndMarkedDirty) {
  const MigrationFile files[] = {
      {"000001_one.up.sql", "CREATE TABLE one (id INTEGER);"},
      {"000001_one.down.sql", "DROP TABLE one;"},
      {"000002_two.up.sql", "CREATE TABLE two (id INTEGER); INSERT INTO nowhere VALUES (1);"},
      {"000003_three.up.sql", "CREATE TABLE three (id INTEGER);"},
  };
  auto db = MemoryDatabase();
  auto migrator = Migrator::New(Ctx(), *db, files);
  ASSERT_TRUE(migrator.ok());
  auto st = migrator->Up(Ctx());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("migration 000002_two.up.sql failed: no such table: nowhere"),
            std::string::npos)
      << st.error().Message();

  auto v = migrator->Version(Ctx());
  ASSERT_TRUE(v.ok());
  // The script's table is undone, yet the version moves to 2 with the dirty mark, so the mark must
  // outlive the script's rollback.
  EXPECT_EQ(v->version, 2);
  EXPECT_TRUE(v->dirty);
  auto tables = db->Query(Ctx(), "SELECT name FROM sqlite_master WHERE name IN ('one', 'two')");
  ASSERT_TRUE(tables.ok());
  ASSERT_EQ(tables->size(), 1u) << "version 1 stays applied, version 2 is undone";
  EXPECT_EQ(AsText(tables->rows[0][0]), "one");

  auto again = migrator->Up(Ctx());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "Dirty database version 2. Fix and force version.");
}

TEST(Migrator, RejectsBadScriptSets) {
  struct Case {
    const char* name;
    std::vector<MigrationFile> files;
  };
  const Case cases[] = {
      {"no version", {{"one.up.sql", ""}}},
      {"no direction", {{"000001_one.sql", ""}}},
      {"version zero", {{"000000_zero.up.sql", ""}}},
      {"duplicate version", {{"000001_a.up.sql", ""}, {"000001_b.up.sql", ""}}},
  };
  for (const Case& c : cases) {
    auto db = MemoryDatabase();
    // New itself must refuse the set, before Up is ever called.
    EXPECT_FALSE(Migrator::New(Ctx(), *db, c.files).ok()) << c.name;
  }
}

}  // namespace
}  // namespace kestro::storage
