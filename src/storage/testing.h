#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "storage/config.h"
#include "storage/db.h"

namespace kestro::storage {

// Support for tests that need a database of their own.

// The context of a test's database calls.
inline core::Context Ctx() { return core::Context::Background(); }

// The variable that scripts/pg-test-server writes and the tests read.
inline constexpr const char* kTestPostgresURLVariable = "KESTRO_TEST_PG_URL";

// The settings of the test PostgreSQL server; an error naming the variable and the script when
// KESTRO_TEST_PG_URL is not set.
core::Result<PostgresSettings> TestPostgresSettings();

// A PostgreSQL database created for one test and dropped when this object goes away.
class ScratchPostgresDatabase {
 public:
  // Creates an empty database with a random name on the test server.
  static core::Result<ScratchPostgresDatabase> Create();

  ScratchPostgresDatabase(ScratchPostgresDatabase&& other) noexcept;
  ScratchPostgresDatabase& operator=(ScratchPostgresDatabase&&) = delete;
  ~ScratchPostgresDatabase();

  // Settings that connect to the scratch database.
  const PostgresSettings& settings() const { return settings_; }

 private:
  explicit ScratchPostgresDatabase(PostgresSettings settings) : settings_(std::move(settings)) {}

  PostgresSettings settings_;
  bool owned_ = true;
};

// A connection string for an in-memory SQLite database that no other test shares.
std::string UniqueSQLiteMemoryConnectionString();

// A private in-memory SQLite database with every migration applied.
core::Result<std::unique_ptr<Database>> OpenMigratedMemoryDatabase();

// A migrated scratch database of the test server whose handle drops the database when closed.
core::Result<std::unique_ptr<Database>> OpenMigratedScratchPostgres();

}  // namespace kestro::storage
