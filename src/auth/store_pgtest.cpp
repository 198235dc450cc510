/*
 * Runs every ProviderStoreTest case against PostgreSQL, on a migrated scratch database opened for
 * each test.
 */
#include "auth/store_suite.h"
#include "storage/testing.h"

namespace kestro::auth::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Postgres, ProviderStoreTest,
                         ::testing::Values(Backend{"Server", storage::OpenMigratedScratchPostgres}),
                         BackendName);

}  // namespace
}  // namespace kestro::auth::testing
