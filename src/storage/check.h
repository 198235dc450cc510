#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "storage/config.h"

namespace kestro::storage {

// The schema version this program needs: the number of its newest migration.
inline constexpr std::int64_t kMinimumSchemaVersion = 12;

inline constexpr core::Sentinel kErrDatabaseOutOfDate{
    "database is out of date; please run with --migrate=true to apply the required migrations"};

// Hooks of the start-up checks.
struct CheckOptions {
  // Called when the database cannot be opened or the migration runner cannot be set up. By
  // default it writes the error as a plain line on standard error and ends the process with
  // status 1; when it returns, the check returns the error.
  std::function<void(const core::Error&)> fatal;
};

// The start-up check of an SQLite database: reads its schema version and, below
// kMinimumSchemaVersion, applies the migrations when `migrate` is set and refuses otherwise
// (kErrDatabaseOutOfDate). Progress lines go to standard error. A database in memory is kept for
// the rest of the process, so that the stores opened later find the migrated schema.
core::Status CheckSQLiteDatabase(std::string_view connection_string, bool migrate,
                                 const CheckOptions& options = {});

// The same for PostgreSQL; it first creates the database when it does not exist yet.
core::Status CheckPostgresDatabase(const PostgresSettings& settings, bool migrate,
                                   const CheckOptions& options = {});

}  // namespace kestro::storage
