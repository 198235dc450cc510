/*
 * Runs the shared store tests on an in-memory SQLite database and checks that one bad static entry
 * stops construction.
 */
#include "auth/store.h"

#include "auth/store_suite.h"
#include "storage/migrator.h"
#include "storage/sqlite_database.h"
#include "storage/testing.h"

namespace kestro::auth::testing {
namespace {

core::Result<std::unique_ptr<storage::Database>> OpenSQLiteMemory() {
  return storage::OpenMigratedMemoryDatabase();
}

INSTANTIATE_TEST_SUITE_P(SQLite, ProviderStoreTest,
                         ::testing::Values(Backend{"Memory", OpenSQLiteMemory}), BackendName);

TEST(NewProviderStore, ABadStaticEntryStopsConstruction) {
  auto db = OpenSQLiteMemory();
  ASSERT_TRUE(db.ok());
  Options options;
  // The first entry is valid, so the error has to come from the second: "unknown" is not in the
  // well-known table, and the message names both ids.
  options.providers = {StaticEntry("gh", "github"), StaticEntry("x1", "unknown")};
  auto store =
      NewDatabaseProviderStore(std::move(db).value(), TestCipher(), options, core::DefaultLogger());
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().Message(),
            "while validating config for provider ID 'x1': provider ID 'unknown' is not known");
}

}  // namespace
}  // namespace kestro::auth::testing
