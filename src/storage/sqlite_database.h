#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/db.h"

namespace kestro::storage {

// Opens an SQLite database on `connection_string` (a file path, a "file:" URI, or ":memory:"),
// with foreign keys on, a busy timeout and, for files, write-ahead logging. Driver options may
// follow a "?" as "_name=value": "_busy_timeout" (or "_timeout", milliseconds, default 5000),
// "_journal_mode" (or "_journal", default WAL for files) and "_txlock" ("immediate" by default,
// "deferred" or "exclusive").
//
// A database in memory (":memory:", an empty string, "file::memory:..." or a URI with
// "mode=memory") is one database per connection string for as long as any handle on it is open:
// every handle opened on the same string shares one connection, so that the stores of an engine
// see one schema and one set of rows.
core::Result<std::unique_ptr<Database>> NewSQLiteConnection(std::string_view connection_string);

// An in-memory database of its own that no other handle can reach.
core::Result<std::unique_ptr<Database>> NewPrivateSQLiteMemoryDatabase();

// True when `connection_string` names a database in memory (see NewSQLiteConnection).
bool IsSQLiteMemoryConnectionString(std::string_view connection_string);

// Keeps the in-memory database of `connection_string` alive for the rest of the process, even
// while no handle is open on it: the start-up check migrates it before the stores open it.
core::Status PinSQLiteMemoryDatabase(std::string_view connection_string);

// The statement text and the flat parameters after every list marker ("/*SLICE:name*/?") has been
// replaced by one "?" per element of its list ("NULL" for an empty list). Exposed for tests.
struct ExpandedStatement {
  std::string sql;
  std::vector<Value> params;
};
core::Result<ExpandedStatement> ExpandListParams(std::string_view sql,
                                                 std::span<const Value> params);

}  // namespace kestro::storage
