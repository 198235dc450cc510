/*
 * Runs the shared worker-store tests on in-memory SQLite, and checks that stores opened from
 * settings work on the database those settings name.
 */
#include "workers/store.h"

#include "storage/migrator.h"
#include "storage/sqlite_database.h"
#include "storage/testing.h"
#include "workers/store_suite.h"

namespace kestro::workers::testing {
namespace {

core::Result<std::unique_ptr<storage::Database>> OpenSQLiteMemory() {
  return storage::OpenMigratedMemoryDatabase();
}

INSTANTIATE_TEST_SUITE_P(SQLite, WorkerStoreTest,
                         ::testing::Values(Backend{"Memory", OpenSQLiteMemory}), BackendName);

// The factory opens its own handle on the configured database and sees what others wrote there.
TEST(NewStore, OpensTheConfiguredSQLiteDatabase) {
  const auto ctx = core::Context::Background();
  const std::string conn = storage::UniqueSQLiteMemoryConnectionString();
  // This handle migrates the schema and must stay open to the end: a SQLite in-memory database
  // vanishes with its last connection.
  auto migrated = storage::NewSQLiteConnection(conn);
  ASSERT_TRUE(migrated.ok()) << migrated.error().Message();
  ASSERT_TRUE(storage::MigrateToLatest(ctx, **migrated).ok());

  auto first = NewSQLiteStore({conn}, TestCipher(), core::DefaultLogger());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(
      core::RunSync((*first)->Upsert(ctx, "default", HTTPWorker("w", "http://w", "s"), Caller("t")))
          .ok());

  // Goes through the general factory while the first store is still open; the count of 1 below is
  // the row that the first one wrote.
  auto second = NewStore(storage::SQLiteSettings{conn}, TestCipher(), core::DefaultLogger());
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(*core::RunSync((*second)->WorkerCount(ctx, Caller("t"))), 1);
}

}  // namespace
}  // namespace kestro::workers::testing
