#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "queries/queries_suite.h"
#include "storage/migrator.h"
#include "storage/postgres_database.h"
#include "storage/testing.h"

namespace kestro::queries::testing {
namespace {

// A connection to a scratch database of the test server (KESTRO_TEST_PG_URL) that drops the
// database once the connection is closed.
class ScratchDatabase : public storage::Database {
 public:
  ScratchDatabase(storage::ScratchPostgresDatabase scratch, std::unique_ptr<storage::Database> db)
      : scratch_(std::make_unique<storage::ScratchPostgresDatabase>(std::move(scratch))),
        db_(std::move(db)) {}
  ~ScratchDatabase() override { Close(); }

  storage::Dialect dialect() const override { return db_->dialect(); }
  core::Result<storage::ResultSet> Query(const core::Context& ctx, std::string_view sql,
                                         std::span<const storage::Value> params) override {
    return db_->Query(ctx, sql, params);
  }
  core::Result<std::int64_t> Exec(const core::Context& ctx, std::string_view sql,
                                  std::span<const storage::Value> params) override {
    return db_->Exec(ctx, sql, params);
  }
  core::Status ExecScript(const core::Context& ctx, std::string_view sql) override {
    return db_->ExecScript(ctx, sql);
  }
  core::Result<std::unique_ptr<storage::Tx>> Begin(const core::Context& ctx) override {
    return db_->Begin(ctx);
  }
  void Close() override {
    if (!scratch_) return;
    db_->Close();
    scratch_.reset();
  }

 private:
  std::unique_ptr<storage::ScratchPostgresDatabase> scratch_;
  std::unique_ptr<storage::Database> db_;
};

core::Result<std::unique_ptr<storage::Database>> OpenScratchPostgres() {
  KESTRO_ASSIGN_OR_RETURN(auto scratch, storage::ScratchPostgresDatabase::Create());
  KESTRO_ASSIGN_OR_RETURN(auto conn, storage::NewPostgresConnection(scratch.settings()));
  std::unique_ptr<storage::Database> db =
      std::make_unique<ScratchDatabase>(std::move(scratch), std::move(conn));
  KESTRO_RETURN_IF_ERROR(storage::MigrateToLatest(core::Context::Background(), *db));
  return db;
}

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
                         ::testing::Values(Backend{"Server", OpenScratchPostgres}), BackendName);

}  // namespace
}  // namespace kestro::queries::testing
