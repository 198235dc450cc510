/*
 * Turns C++ values into storage values and sends a statement's text, chosen by the handle's
 * dialect, to the database with its parameters. Reads go through Query, which yields a result set
 * for One and Many to decode; writes go through Run, which yields a count for Exec and ExecRows.
 * Both paths translate errors for the same dialect.
 */
#include "queries/runner.h"

namespace kestro::queries {

storage::Value ToValue(std::string_view s) { return std::string(s); }
storage::Value ToValue(const std::string& s) { return s; }
storage::Value ToValue(std::int64_t i) { return i; }
storage::Value ToValue(bool b) { return b; }
storage::Value ToValue(TimePoint t) { return t; }
storage::Value ToValue(const KSUID& id) { return id.String(); }

storage::Value ToValue(std::span<const std::string> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// Identifiers become text here, so this gives the same vector-of-strings alternative as the string
// list overload, the one ExpandSlices recognises as a list.
storage::Value ToValue(std::span<const KSUID> list) {
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const auto& id : list) ids.push_back(id.String());
  return ids;
}

core::Result<storage::ResultSet> Runner::Query(const core::Context& ctx, const Statement& s,
                                               Params params) const {
  return storage::TranslateSQLError(db_->dialect(),
                                    db_->Query(ctx, s.Text(db_->dialect()), params));
}

core::Result<std::int64_t> Runner::Run(const core::Context& ctx, const Statement& s,
                                       Params params) const {
  return storage::TranslateSQLError(db_->dialect(), db_->Exec(ctx, s.Text(db_->dialect()), params));
}

// Shares Run with ExecRows but drops the count, so a statement that changes no rows still
// succeeds.
core::Status Runner::Exec(const core::Context& ctx, const Statement& s, Params params) const {
  assert(s.kind == StatementKind::kExec);
  auto n = Run(ctx, s, std::move(params));
  if (!n.ok()) return std::move(n).error();
  return core::Ok();
}

core::Result<std::int64_t> Runner::ExecRows(const core::Context& ctx, const Statement& s,
                                            Params params) const {
  assert(s.kind == StatementKind::kExecRows);
  return Run(ctx, s, std::move(params));
}

}  // namespace kestro::queries
