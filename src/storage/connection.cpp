#include "storage/connection.h"

#include "storage/postgres_database.h"
#include "storage/sqlite_database.h"

namespace kestro::storage {

core::Result<std::unique_ptr<Database>> NewConnection(const Configurer& configurer) {
  if (const auto* sqlite = std::get_if<SQLiteSettings>(&configurer)) {
    return NewSQLiteConnection(sqlite->connection_string);
  }
  return NewPostgresConnection(std::get<PostgresSettings>(configurer));
}

}  // namespace kestro::storage
