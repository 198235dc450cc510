/*
 * Picks the start-up check from the settings StorageSettings derives; without any, it succeeds
 * untested.
 */
#include "engine/database_check.h"

#include "engine/options.h"
#include "storage/check.h"

namespace kestro::engine {

core::Status CheckDatabase(const config::Config& cfg, bool migrate) {
  auto settings = StorageSettings(cfg);
  if (!settings) return core::Ok();
  if (const auto* sqlite = std::get_if<storage::SQLiteSettings>(&*settings)) {
    return storage::CheckSQLiteDatabase(sqlite->connection_string, migrate);
  }
  // std::get throws on any other alternative, so a third settings type needs its own branch above.
  return storage::CheckPostgresDatabase(std::get<storage::PostgresSettings>(*settings), migrate);
}

}  // namespace kestro::engine
