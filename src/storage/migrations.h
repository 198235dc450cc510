#pragma once

#include <span>
#include <string_view>

namespace kestro::storage {

// One migration script compiled into the program: its file name (for example
// "000003_add_scheduler.up.sql") and its SQL text.
struct MigrationFile {
  std::string_view name;
  std::string_view sql;
};

// The scripts of migrations/sqlite and migrations/postgres, sorted by file name.
std::span<const MigrationFile> SQLiteMigrations();
std::span<const MigrationFile> PostgresMigrations();

// The names under which the two sets are known.
inline constexpr std::string_view kSQLiteMigrationsDir = "migrations/sqlite";
inline constexpr std::string_view kPostgresMigrationsDir = "migrations/postgres";

}  // namespace kestro::storage
