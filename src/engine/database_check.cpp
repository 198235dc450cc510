#include "engine/database_check.h"

#include "storage/check.h"

namespace kestro::engine {

std::optional<storage::Configurer> StorageSettings(const config::Config& cfg) {
  if (!cfg.storage) return std::nullopt;
  const auto& s = *cfg.storage;
  if (s.sqlite || s.in_memory) {
    return storage::SQLiteSettings{s.sqlite ? s.sqlite->connection_string
                                            : s.in_memory->connection_string};
  }
  if (s.postgres) {
    const auto& p = *s.postgres;
    return storage::PostgresSettings{p.user, p.password, p.host, p.port, p.db, p.sslmode};
  }
  return std::nullopt;
}

core::Status CheckDatabase(const config::Config& cfg, bool migrate) {
  auto settings = StorageSettings(cfg);
  if (!settings) return core::Ok();
  if (const auto* sqlite = std::get_if<storage::SQLiteSettings>(&*settings)) {
    return storage::CheckSQLiteDatabase(sqlite->connection_string, migrate);
  }
  return storage::CheckPostgresDatabase(std::get<storage::PostgresSettings>(*settings), migrate);
}

}  // namespace kestro::engine
