#include <memory>

#include "storage/migrator.h"
#include "storage/postgres_database.h"
#include "storage/testing.h"
#include "workers/store_suite.h"

namespace kestro::workers::testing {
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

INSTANTIATE_TEST_SUITE_P(Postgres, WorkerStoreTest,
                         ::testing::Values(Backend{"Server", OpenScratchPostgres}), BackendName);

}  // namespace
}  // namespace kestro::workers::testing
