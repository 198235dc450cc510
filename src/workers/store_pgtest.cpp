/*
 * Runs the shared worker-store tests against PostgreSQL, where each test opens its own migrated
 * scratch database through the backend's open function.
 */
#include <memory>

#include "storage/migrator.h"
#include "storage/postgres_database.h"
#include "storage/testing.h"
#include "workers/store_suite.h"

namespace kestro::workers::testing {
namespace {

INSTANTIATE_TEST_SUITE_P(Postgres, WorkerStoreTest,
                         ::testing::Values(Backend{"Server", storage::OpenMigratedScratchPostgres}),
                         BackendName);

}  // namespace
}  // namespace kestro::workers::testing
