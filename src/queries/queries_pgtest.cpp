#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "queries/queries_suite.h"
#include "storage/migrator.h"
#include "storage/postgres_database.h"
#include "storage/testing.h"

namespace kestro::queries::testing {
namespace {

// Two engines sharing the database claim different executions: a row claimed by an open
// transaction is skipped, not waited for.
TEST_P(QueriesTest, ConcurrentClaimsSkipRowsClaimedElsewhere) {
  auto now = Now();
  auto first = CreateExecution("ten", 1, now - hours(2));
  auto second = CreateExecution("ten", 1, now - hours(1));

  auto tx1 = db_->Begin(ctx_);
  ASSERT_TRUE(tx1.ok()) << tx1.error().Message();
  auto claimed1 = q().WithTx(**tx1).FetchNextScheduledToolExecution(ctx_);
  ASSERT_TRUE(claimed1.ok()) << claimed1.error().Message();
  EXPECT_EQ(claimed1->ID, first);

  auto tx2 = db_->Begin(ctx_);
  ASSERT_TRUE(tx2.ok()) << tx2.error().Message();
  // Waiting for the first claim's lock would be the fault; fail instead of hanging.
  ASSERT_TRUE((*tx2)->Exec(ctx_, "SET LOCAL lock_timeout = '5s'").ok());
  auto claimed2 = q().WithTx(**tx2).FetchNextScheduledToolExecution(ctx_);
  ASSERT_TRUE(claimed2.ok()) << claimed2.error().Message();
  EXPECT_EQ(claimed2->ID, second);

  ASSERT_TRUE((*tx1)->Commit(ctx_).ok());
  ASSERT_TRUE((*tx2)->Commit(ctx_).ok());
  EXPECT_TRUE(
      core::Is(q().FetchNextScheduledToolExecution(ctx_).error(), storage::kErrKeyNotFound));
}

INSTANTIATE_TEST_SUITE_P(Postgres, QueriesTest,
                         ::testing::Values(Backend{"Server", storage::OpenMigratedScratchPostgres}),
                         BackendName);

}  // namespace
}  // namespace kestro::queries::testing
