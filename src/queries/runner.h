#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/ids.h"
#include "core/result.h"
#include "queries/columns.h"
#include "queries/statement.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace kestro::queries {

// The field types of the subsystems' parameter and row records: nullable columns are optional,
// identifier columns are KSUIDs, JSON columns are text.
using core::KSUID;
using storage::TimePoint;
using OptText = std::optional<std::string>;
using OptTime = std::optional<TimePoint>;
using OptInt = std::optional<std::int64_t>;
using OptKSUID = std::optional<KSUID>;

// The parameter values of one statement, in placeholder order.
using Params = std::vector<storage::Value>;

// One parameter value; a KSUID is bound as its text, an empty optional as NULL.
storage::Value ToValue(std::string_view s);
storage::Value ToValue(const std::string& s);
storage::Value ToValue(const char* s) = delete;  // would otherwise bind as a bool
storage::Value ToValue(std::int64_t i);
storage::Value ToValue(bool b);
storage::Value ToValue(TimePoint t);
storage::Value ToValue(const KSUID& id);
// A list parameter, for a statement's slice marker (SQLite) or array parameter (PostgreSQL).
storage::Value ToValue(std::span<const std::string> list);
storage::Value ToValue(std::span<const KSUID> list);
template <typename T>
storage::Value ToValue(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  return ToValue(*v);
}

// The parameters `values`, in order.
template <typename... Ts>
Params Args(const Ts&... values) {
  return Params{ToValue(values)...};
}

// A decoder of the single column `column` as a KSUID / an integer.
inline auto KsuidColumn(std::string_view column) {
  return [column](RowReader& r) { return r.Ksuid(column); };
}
inline auto IntColumn(std::string_view column) {
  return [column](RowReader& r) { return r.Int(column); };
}

// Runs named statements over one handle (a database or a transaction): the handle's dialect picks
// the text, the storage layer binds the parameters and expands the lists, and errors come back as
// the storage layer translates them. Holds no state besides the handle.
class Runner {
 public:
  explicit Runner(storage::Handle& db) : db_(&db) {}

  storage::Dialect dialect() const { return db_->dialect(); }

  // The first row of a `:one` statement, decoded by `decode(RowReader&)`; no row gives
  // storage::kErrKeyNotFound.
  template <typename Decode>
  auto One(const core::Context& ctx, const Statement& s, Params params, Decode decode) const
      -> core::Result<std::invoke_result_t<Decode&, RowReader&>> {
    assert(s.kind == StatementKind::kOne);
    auto rs = Query(ctx, s, std::move(params));
    if (!rs.ok()) return std::move(rs).error();
    if (rs->empty()) return storage::kErrKeyNotFound;
    RowReader r(*rs, 0);
    auto out = decode(r);
    KESTRO_RETURN_IF_ERROR(r.Err());
    return out;
  }

  // Every row of a `:many` statement, decoded by `decode(RowReader&)`.
  template <typename Decode>
  auto Many(const core::Context& ctx, const Statement& s, Params params, Decode decode) const
      -> core::Result<std::vector<std::invoke_result_t<Decode&, RowReader&>>> {
    assert(s.kind == StatementKind::kMany);
    auto rs = Query(ctx, s, std::move(params));
    if (!rs.ok()) return std::move(rs).error();
    std::vector<std::invoke_result_t<Decode&, RowReader&>> out;
    out.reserve(rs->size());
    for (std::size_t i = 0; i < rs->size(); ++i) {
      RowReader r(*rs, i);
      out.push_back(decode(r));
      KESTRO_RETURN_IF_ERROR(r.Err());
    }
    return out;
  }

  // Runs an `:exec` statement.
  core::Status Exec(const core::Context& ctx, const Statement& s, Params params) const;

  // Runs an `:execrows` statement; gives the number of rows it changed.
  core::Result<std::int64_t> ExecRows(const core::Context& ctx, const Statement& s,
                                      Params params) const;

 private:
  core::Result<storage::ResultSet> Query(const core::Context& ctx, const Statement& s,
                                         Params params) const;
  core::Result<std::int64_t> Run(const core::Context& ctx, const Statement& s, Params params) const;

  storage::Handle* db_;
};

}  // namespace kestro::queries
