#include "storage/check.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "storage/check_test_support.h"
#include "storage/migrator.h"
#include "storage/sqlite_database.h"
#include "storage/testing.h"

namespace kestro::storage {
namespace {

using check_testing::kMigratedFromEmpty;
using check_testing::StderrLines;

std::int64_t VersionOf(std::string_view connection_string) {
  auto db = NewSQLiteConnection(connection_string);
  if (!db.ok()) return -1;
  auto migrator = Migrator::New(Ctx(), **db, SQLiteMigrations());
  if (!migrator.ok()) return -1;
  auto v = migrator->Version(Ctx());
  return v.ok() ? v->version : 0;
}

class SQLiteCheck : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kestro-storage-check-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string File() const { return (dir_ / "engine.db").string(); }

  std::filesystem::path dir_;
};

TEST_F(SQLiteCheck, EmptyFileIsMigratedThenLeftAlone) {
  core::Status st;
  EXPECT_EQ(StderrLines([&] { st = CheckSQLiteDatabase(File(), true); }), kMigratedFromEmpty);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(VersionOf(File()), 14);

  EXPECT_TRUE(StderrLines([&] { st = CheckSQLiteDatabase(File(), true); }).empty());
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(StderrLines([&] { st = CheckSQLiteDatabase(File(), false); }).empty());
  EXPECT_TRUE(st.ok()) << "a current database needs no --migrate";
}

TEST_F(SQLiteCheck, EmptyDatabaseWithoutMigrateIsRefused) {
  core::Status st;
  EXPECT_EQ(StderrLines([&] { st = CheckSQLiteDatabase(File(), false); }),
            std::vector<std::string>{"Found empty database, assuming current version is 0."});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "database is out of date; please run with --migrate=true to apply the required "
            "migrations");
  EXPECT_EQ(VersionOf(File()), 0);
}

TEST_F(SQLiteCheck, OlderVersionIsMigratedOnlyWhenAllowed) {
  {
    auto db = NewSQLiteConnection(File());
    ASSERT_TRUE(db.ok());
    auto migrator = Migrator::New(Ctx(), **db, SQLiteMigrations());
    ASSERT_TRUE(migrator.ok());
    ASSERT_TRUE(migrator->UpTo(Ctx(), 11).ok());
  }
  core::Status st;
  EXPECT_TRUE(StderrLines([&] { st = CheckSQLiteDatabase(File(), false); }).empty());
  EXPECT_TRUE(st.error().Is(kErrDatabaseOutOfDate));
  EXPECT_EQ(VersionOf(File()), 11);

  EXPECT_EQ(StderrLines([&] { st = CheckSQLiteDatabase(File(), true); }),
            (std::vector<std::string>{"Applying database migrations...",
                                      "Database migrations applied successfully."}));
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(VersionOf(File()), 14);
}

// The check migrates a database in memory that must still be there, migrated, when the stores
// open it afterwards.
TEST_F(SQLiteCheck, InMemoryDatabaseKeepsItsSchemaForTheStores) {
  std::string cs = UniqueSQLiteMemoryConnectionString();
  core::Status st;
  EXPECT_EQ(StderrLines([&] { st = CheckSQLiteDatabase(cs, true); }), kMigratedFromEmpty);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(VersionOf(cs), 14);

  auto store_a = NewSQLiteConnection(cs);
  auto store_b = NewSQLiteConnection(cs);
  ASSERT_TRUE(store_a.ok() && store_b.ok());
  Value id[] = {std::string("2Nq0mD3pXhC9tC5e5pQ2y0aLq8Z")};
  ASSERT_TRUE((*store_a)
                  ->Exec(Ctx(),
                         "INSERT INTO model_config (id, created_at, tenant_id, model_id, "
                         "model_type) VALUES (?, CURRENT_TIMESTAMP, 't', 'm', 'openai')",
                         id)
                  .ok());
  auto seen = (*store_b)->Query(Ctx(), "SELECT id FROM model_config");
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->size(), 1u);
}

TEST_F(SQLiteCheck, UnopenableDatabaseIsFatal) {
  std::optional<core::Error> fatal;
  CheckOptions options{[&](const core::Error& err) { fatal = err; }};
  core::Status st = CheckSQLiteDatabase((dir_ / "missing" / "engine.db").string(), true, options);
  ASSERT_TRUE(fatal.has_value());
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), fatal->Message());
}

TEST_F(SQLiteCheck, DirtyDatabaseIsNotMigratedOver) {
  {
    auto db = NewSQLiteConnection(File());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(MigrateToLatest(Ctx(), **db).ok());
    ASSERT_TRUE((*db)->Exec(Ctx(), "UPDATE schema_migrations SET version = 11, dirty = 1").ok());
  }
  core::Status st;
  StderrLines([&] { st = CheckSQLiteDatabase(File(), true); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "Dirty database version 11. Fix and force version.");
}

}  // namespace
}  // namespace kestro::storage
