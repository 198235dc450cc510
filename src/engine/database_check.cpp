#include "engine/database_check.h"

#include "storage/check.h"

namespace kestro::engine {

core::Status CheckDatabase(const config::Config& cfg, bool migrate) {
  if (!cfg.storage) return core::Ok();
  const auto& s = *cfg.storage;
  if (s.sqlite || s.in_memory) {
    const auto& conn = s.sqlite ? s.sqlite->connection_string : s.in_memory->connection_string;
    return storage::CheckSQLiteDatabase(conn, migrate);
  }
  if (s.postgres) {
    storage::PostgresSettings pg;
    pg.user = s.postgres->user;
    pg.password = s.postgres->password;
    pg.host = s.postgres->host;
    pg.port = s.postgres->port;
    pg.db = s.postgres->db;
    pg.sslmode = s.postgres->sslmode;
    return storage::CheckPostgresDatabase(pg, migrate);
  }
  return core::Ok();
}

}  // namespace kestro::engine
