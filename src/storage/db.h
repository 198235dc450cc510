#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace kestro::storage {

// Storage errors that callers test for.
inline constexpr core::Sentinel kErrKeyAlreadyExists{"key already exists"};
inline constexpr core::Sentinel kErrKeyNotFound{"key not found"};
// A statement that must give one row gave none; TranslateSQLError turns it into kErrKeyNotFound.
inline constexpr core::Sentinel kErrNoRows{"sql: no rows in result set"};
// Commit or Rollback on a transaction that has already been committed or rolled back.
inline constexpr core::Sentinel kErrTxDone{
    "sql: transaction has already been committed or rolled back"};

enum class Dialect { kSQLite, kPostgres };

using TimePoint = std::chrono::system_clock::time_point;

// One bound parameter or one scanned column. `std::monostate` is SQL NULL. A list of texts is
// only valid as a parameter (PostgreSQL binds it as one array; SQLite expands its marker).
using Value = std::variant<std::monostate, std::int64_t, double, bool, std::string, TimePoint,
                           std::vector<std::string>>;

// A fully read result: column names and rows of values. Drivers convert column types to the
// closest Value alternative (integers, reals, text; times as TimePoint where the column is a
// timestamp type or the statement asks for it via the accessors below).
class ResultSet {
 public:
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;

  bool empty() const { return rows.empty(); }
  std::size_t size() const { return rows.size(); }
};

// Typed accessors for one row; they convert between the stored forms of the two dialects (for
// example SQLite's integer booleans and text timestamps).
bool IsNull(const Value& v);
std::optional<std::string> AsText(const Value& v);
std::optional<std::int64_t> AsInt(const Value& v);
std::optional<bool> AsBool(const Value& v);
std::optional<double> AsReal(const Value& v);
std::optional<TimePoint> AsTime(const Value& v);

// Something that runs statements: a database (pool) or a transaction.
class Handle {
 public:
  virtual ~Handle() = default;
  virtual Dialect dialect() const = 0;
  // Runs a statement that returns rows.
  virtual core::Result<ResultSet> Query(const core::Context& ctx, std::string_view sql,
                                        std::span<const Value> params) = 0;
  // Runs a statement and gives the number of affected rows.
  virtual core::Result<std::int64_t> Exec(const core::Context& ctx, std::string_view sql,
                                          std::span<const Value> params) = 0;
  // Runs a script of several statements without parameters (migrations, test fixtures).
  virtual core::Status ExecScript(const core::Context& ctx, std::string_view sql) {
    return core::Error("scripts are not supported by this handle");
  }

  // Shorthands for statements without parameters.
  core::Result<ResultSet> Query(const core::Context& ctx, std::string_view sql) {
    return Query(ctx, sql, {});
  }
  core::Result<std::int64_t> Exec(const core::Context& ctx, std::string_view sql) {
    return Exec(ctx, sql, {});
  }
};

// A transaction; rolled back when destroyed without Commit. It keeps what it needs of its
// database alive, and belongs to the task that began it. Commit or Rollback after either gives
// kErrTxDone.
class Tx : public Handle {
 public:
  using Handle::Exec;
  using Handle::Query;
  virtual core::Status Commit(const core::Context& ctx) = 0;
  virtual core::Status Rollback() = 0;
};

// A database: a connection pool (PostgreSQL) or a shared connection (SQLite).
class Database : public Handle {
 public:
  using Handle::Exec;
  using Handle::Query;
  virtual core::Result<std::unique_ptr<Tx>> Begin(const core::Context& ctx) = 0;
  virtual void Close() = 0;
};

}  // namespace kestro::storage
