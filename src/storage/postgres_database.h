#pragma once

#include <memory>

#include "core/result.h"
#include "storage/config.h"
#include "storage/db.h"

namespace kestro::storage {

// Settings of the PostgreSQL connection pool.
struct PostgresPoolOptions {
  // Most connections open at once; 0 means max(4, number of processors).
  int max_connections = 0;
  // Seconds allowed to open one connection.
  int connect_timeout_seconds = 10;
  // Connect to this database instead of the settings' own (empty: the settings' database).
  std::string database_override;
};

// Opens a pool of PostgreSQL connections with `settings` and checks that one connection can be
// made. Parameters are always sent apart from the statement text; a list of texts is one text
// array parameter. Sessions run with the time zone UTC.
core::Result<std::unique_ptr<Database>> NewPostgresConnection(const PostgresSettings& settings,
                                                              PostgresPoolOptions options = {});

}  // namespace kestro::storage
