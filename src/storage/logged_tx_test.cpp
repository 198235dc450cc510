#include "storage/logged_tx.h"

#include <gtest/gtest.h>

#include <mutex>

#include "storage/sqlite_database.h"
#include "storage/testing.h"

namespace kestro::storage {
namespace {

class CapturingSink : public core::LogSink {
 public:
  bool Enabled(core::Level) const override { return true; }
  void Write(const core::LogRecord& record) override {
    std::lock_guard guard(mu_);
    messages_.emplace_back(record.message);
  }
  std::vector<std::string> Messages() {
    std::lock_guard guard(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;  // guarded by mu_
};

// A transaction whose rollback fails, as a lost connection would make it.
class FailingRollbackTx : public Tx {
 public:
  Dialect dialect() const override { return Dialect::kPostgres; }
  core::Result<ResultSet> Query(const core::Context&, std::string_view,
                                std::span<const Value>) override {
    return ResultSet{};
  }
  core::Result<std::int64_t> Exec(const core::Context&, std::string_view,
                                  std::span<const Value>) override {
    return std::int64_t{0};
  }
  core::Status Commit(const core::Context&) override { return core::Ok(); }
  core::Status Rollback() override { return core::Error("conn closed"); }
};

TEST(LoggedTx, RollsBackOnEveryExitAndLogsOnlyRealFailures) {
  auto sink = std::make_shared<CapturingSink>();
  core::Logger logger(sink);
  auto db = NewSQLiteConnection(UniqueSQLiteMemoryConnectionString());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->ExecScript(Ctx(), "CREATE TABLE t (x INTEGER)").ok());

  {
    auto tx = BeginLogged(Ctx(), **db, logger);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(Ctx(), "INSERT INTO t VALUES (1)").ok());
    ASSERT_TRUE((*tx)->Commit(Ctx()).ok());
    (*tx)->RollbackOrLogError();  // after a commit: nothing to do
  }
  {
    auto tx = BeginLogged(Ctx(), **db, logger);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(Ctx(), "INSERT INTO t VALUES (2)").ok());
  }  // left without commit
  auto rs = (*db)->Query(Ctx(), "SELECT x FROM t");
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(rs->size(), 1u);
  EXPECT_TRUE(sink->Messages().empty());

  { LoggedTx failing(std::make_unique<FailingRollbackTx>(), logger); }
  EXPECT_EQ(sink->Messages(), std::vector<std::string>{"failed to rollback transaction"});
}

}  // namespace
}  // namespace kestro::storage
