#pragma once

#include <memory>

#include "core/log.h"
#include "core/result.h"
#include "storage/db.h"

namespace kestro::storage {

// A transaction that is rolled back on every way out unless committed, and that logs a rollback
// which fails (a rollback after Commit or Rollback is not a failure and is not logged).
class LoggedTx : public Tx {
 public:
  LoggedTx(std::unique_ptr<Tx> tx, core::Logger logger);
  ~LoggedTx() override;

  LoggedTx(const LoggedTx&) = delete;
  LoggedTx& operator=(const LoggedTx&) = delete;

  using Tx::Exec;
  using Tx::Query;

  Dialect dialect() const override { return tx_->dialect(); }
  core::Result<ResultSet> Query(const core::Context& ctx, std::string_view sql,
                                std::span<const Value> params) override;
  core::Result<std::int64_t> Exec(const core::Context& ctx, std::string_view sql,
                                  std::span<const Value> params) override;
  core::Status ExecScript(const core::Context& ctx, std::string_view sql) override;
  core::Status Commit(const core::Context& ctx) override;
  core::Status Rollback() override;

  // Rolls back; logs "failed to rollback transaction" at error level when that fails for any
  // reason but the transaction having ended already.
  void RollbackOrLogError();

  // The dialect's own transaction.
  Tx& TX() { return *tx_; }

 private:
  std::unique_ptr<Tx> tx_;
  core::Logger logger_;
};

// Begins a transaction on `db` wrapped in a LoggedTx.
core::Result<std::unique_ptr<LoggedTx>> BeginLogged(const core::Context& ctx, Database& db,
                                                    core::Logger logger);

}  // namespace kestro::storage
