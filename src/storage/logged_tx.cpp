#include "storage/logged_tx.h"

namespace kestro::storage {

LoggedTx::LoggedTx(std::unique_ptr<Tx> tx, core::Logger logger)
    : tx_(std::move(tx)), logger_(std::move(logger)) {}

LoggedTx::~LoggedTx() { RollbackOrLogError(); }

core::Result<ResultSet> LoggedTx::Query(const core::Context& ctx, std::string_view sql,
                                        std::span<const Value> params) {
  return tx_->Query(ctx, sql, params);
}

core::Result<std::int64_t> LoggedTx::Exec(const core::Context& ctx, std::string_view sql,
                                          std::span<const Value> params) {
  return tx_->Exec(ctx, sql, params);
}

core::Status LoggedTx::ExecScript(const core::Context& ctx, std::string_view sql) {
  return tx_->ExecScript(ctx, sql);
}

core::Status LoggedTx::Commit(const core::Context& ctx) { return tx_->Commit(ctx); }

core::Status LoggedTx::Rollback() { return tx_->Rollback(); }

void LoggedTx::RollbackOrLogError() {
  core::Status st = tx_->Rollback();
  if (st.ok() || st.error().Is(kErrTxDone)) return;
  logger_.Error("failed to rollback transaction", {{"error", st.error()}});
}

core::Result<std::unique_ptr<LoggedTx>> BeginLogged(const core::Context& ctx, Database& db,
                                                    core::Logger logger) {
  KESTRO_ASSIGN_OR_RETURN(auto tx, db.Begin(ctx));
  return std::make_unique<LoggedTx>(std::move(tx), std::move(logger));
}

}  // namespace kestro::storage
