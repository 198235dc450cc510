/*
 * Runs the worker statements against a real database handle: one scenario saves an HTTP, an MCP
 * and a JTP worker, reads them back, counts them and deletes one. Its steps build on each other,
 * so the later counts and values depend on the earlier writes.
 */
#include "workers/queries.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/context.h"
#include "queries/testing.h"
#include "storage/errors.h"

namespace kestro::workers {
namespace {

// The 8 is the number of rows in the statement table of WorkerQueries.
KESTRO_STATEMENT_TABLE_TESTS(WorkerQueries, 8);

class WorkerQueriesTest : public queries::testing::DatabaseTest {
 protected:
  // A new query set for each call is enough, because it holds nothing but the handle.
  WorkerQueries q() { return WorkerQueries(*db_); }
};

TEST_P(WorkerQueriesTest, WorkersWithTheirConfigurations) {
  UpsertWorkerParams w{NewID(), "ten", "prj", "acc", "default", "http-worker", true, "http"};
  auto http_id = q().UpsertWorker(ctx_, w);
  ASSERT_TRUE(http_id.ok()) << http_id.error().Message();
  EXPECT_EQ(*http_id, w.ksuid);
  ASSERT_TRUE(
      q().CreateHTTPWorkerConfig(ctx_, {NewID(), w.ksuid, "http://w1", 30, 2, "ENC$s"}).ok());

  // A second upsert of the same worker keeps its ksuid and updates the flags.
  auto again = w;
  // Only the ksuid and the flag differ from w; the four key columns are equal, which makes this an
  // update.
  again.ksuid = NewID();
  again.enabled = false;
  auto same = q().UpsertWorker(ctx_, again);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_EQ(*same, w.ksuid);
  // A second configuration for the worker replaces the first.
  ASSERT_TRUE(
      q().CreateHTTPWorkerConfig(ctx_, {NewID(), w.ksuid, "http://w1b", 60, 3, "ENC$t"}).ok());

  UpsertWorkerParams m{NewID(), "ten", "prj", "acc", "default", "mcp-worker", true, "mcp"};
  ASSERT_TRUE(q().UpsertWorker(ctx_, m).ok());
  ASSERT_TRUE(
      q().CreateMCPWorkerConfig(ctx_, {NewID(), m.ksuid, "http://m", 10, 0, std::nullopt}).ok());
  // A row in a table that does not match config_type is ignored.
  ASSERT_TRUE(q().CreateJTPWorkerConfig(ctx_, {NewID(), m.ksuid, "http://stray", 1, 1, "x"}).ok());
  UpsertWorkerParams j{NewID(), "ten", "prj", "acc", "default", "jtp-worker", true, "jtp"};
  ASSERT_TRUE(q().UpsertWorker(ctx_, j).ok());
  ASSERT_TRUE(q().CreateJTPWorkerConfig(ctx_, {NewID(), j.ksuid, "http://j", 5, 1, "ENC$j"}).ok());

  auto http = q().GetWorkerByID(ctx_, {"ten", "prj", "acc", "http-worker"});
  ASSERT_TRUE(http.ok()) << http.error().Message();
  // False comes from the second upsert, and the settings below from the second configuration.
  EXPECT_FALSE(http->enabled);
  EXPECT_EQ(http->config_type, "http");
  EXPECT_EQ(http->uri, "http://w1b");
  EXPECT_EQ(http->timeout, 60);
  EXPECT_EQ(http->retry, 3);
  EXPECT_EQ(http->secret, "ENC$t");

  auto mcp = q().GetWorkerByID(ctx_, {"ten", "prj", "acc", "mcp-worker"});
  ASSERT_TRUE(mcp.ok());
  // The stray JTP row carries this worker's ksuid too, but the join to that table requires
  // config_type 'jtp'.
  EXPECT_EQ(mcp->uri, "http://m");
  EXPECT_FALSE(mcp->secret.has_value());

  auto count = q().WorkerCount(ctx_, {"ten", "prj", "acc"});
  ASSERT_TRUE(count.ok()) << count.error().Message();
  // Three workers after four upserts, since one of them was an update.
  EXPECT_EQ(*count, 3);
  auto list = q().GetWorkersByTenantID(ctx_, "ten");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  // Each worker has a row in its own table, so none may come back without a uri.
  for (const auto& row : *list) {
    EXPECT_TRUE(row.uri.has_value()) << row.worker_id;
    if (row.worker_id == "jtp-worker") {
      EXPECT_EQ(row.uri, "http://j");
    }
  }

  auto deleted = q().DeleteWorker(ctx_, {"ten", "prj", "acc", "mcp-worker"});
  ASSERT_TRUE(deleted.ok()) << deleted.error().Message();
  EXPECT_EQ(deleted->ksuid, m.ksuid);
  EXPECT_EQ(deleted->config_type, "mcp");
  // The same key again: the row is gone, so the delete returns nothing and reports a missing key.
  auto missing = q().DeleteWorker(ctx_, {"ten", "prj", "acc", "mcp-worker"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(core::Is(missing.error(), storage::kErrKeyNotFound));
  count = q().WorkerCount(ctx_, {"ten", "prj", "acc"});
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2);
}

KESTRO_INSTANTIATE_DATABASE_TESTS(WorkerQueriesTest);

}  // namespace
}  // namespace kestro::workers
