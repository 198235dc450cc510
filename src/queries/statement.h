#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "storage/db.h"

namespace kestro::queries {

// What a statement gives back.
enum class StatementKind {
  kOne,       // exactly one row; none is kErrKeyNotFound
  kMany,      // a list of rows
  kExec,      // nothing
  kExecRows,  // the number of affected rows
};

// One named statement in both dialects. Each text starts with its "-- name: <Name> :<kind>"
// header; both texts take the same parameters in the same order (SQLite writes a list as a slice
// marker, PostgreSQL as one array parameter).
struct Statement {
  std::string_view name;
  StatementKind kind;
  std::string_view sqlite;
  std::string_view postgres;

  // The text to run on a handle of `dialect`.
  std::string_view Text(storage::Dialect dialect) const {
    return dialect == storage::Dialect::kPostgres ? postgres : sqlite;
  }
};

// The row of `table` named `name`, found while compiling: a name missing from the table does not
// compile.
template <std::size_t N>
consteval const Statement& Find(const Statement (&table)[N], std::string_view name) {
  for (const Statement& s : table) {
    if (s.name == name) return s;
  }
  throw "no statement of this name in the table";
}

// The kind declared in a text's header line; an unknown or missing header gives nullopt.
std::optional<StatementKind> ParseStatementKind(std::string_view text);

}  // namespace kestro::queries
