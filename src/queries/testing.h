#pragma once

// Test helpers of the query layer, shared by the statement tests of every subsystem: the
// databases to run them on and the checks every statement table must pass.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/ids.h"
#include "core/result.h"
#include "queries/runner.h"
#include "queries/statement.h"
#include "storage/db.h"
#include "storage/migrator.h"
#include "storage/sqlite_database.h"
#include "storage/testing.h"

namespace kestro::queries::testing {

// A directory of its own for this process's database files, removed at exit. The path is never
// destroyed, so the exit handler can still read it after static destructors ran.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path* dir = [] {
    auto* base = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("kestro-queries-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*base);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return base;
  }();
  return *dir;
}

// A fresh name for a database of this process.
inline std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// One way of opening an empty, migrated database.
struct Backend {
  std::string name;
  std::function<core::Result<std::unique_ptr<storage::Database>>()> open;
  // Set for the PostgreSQL test server: its tests are skipped when the server is not configured.
  bool needs_test_server = false;
};

inline void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param.name;
}

inline core::Result<std::unique_ptr<storage::Database>> Migrated(
    core::Result<std::unique_ptr<storage::Database>> db) {
  if (!db.ok()) return db;
  KESTRO_RETURN_IF_ERROR(storage::MigrateToLatest(core::Context::Background(), **db));
  return db;
}

// A private in-memory SQLite database and one in a file of its own.
inline std::vector<Backend> SQLiteBackends() {
  return {Backend{"Memory", [] { return Migrated(storage::NewPrivateSQLiteMemoryDatabase()); }},
          Backend{"File", [] {
                    auto path = ScratchDir() / (UniqueName("queries_") + ".db");
                    return Migrated(storage::NewSQLiteConnection(path.string()));
                  }}};
}

// A scratch database of the PostgreSQL test server (scripts/pg-test-server).
inline std::vector<Backend> PostgresBackends() {
  return {Backend{"Server", storage::OpenMigratedScratchPostgres, true}};
}

// A test over one freshly migrated database per case.
class DatabaseTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam().needs_test_server) {
      const char* url = std::getenv(storage::kTestPostgresURLVariable);
      if (url == nullptr || *url == '\0') {
        GTEST_SKIP() << storage::kTestPostgresURLVariable
                     << " is not set (scripts/run-tests starts the test server)";
      }
    }
    auto db = GetParam().open();
    ASSERT_TRUE(db.ok()) << "cannot open the test database: " << db.error().Message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    if (db_) db_->Close();
  }

  // Whole seconds, so that stored times compare equal in both dialects.
  static TimePoint Now() {
    return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  }

  static KSUID NewID() { return KSUID::New(); }

  core::Context ctx_ = core::Context::Background();
  std::unique_ptr<storage::Database> db_;
};

// `f` of every row, for comparing lists of rows by one field.
template <typename T, typename F>
std::vector<std::string> Project(const std::vector<T>& rows, F f) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(f(r));
  return out;
}

// Every statement of `table` is listed under its own name, with the same kind in the row and in
// both texts' headers.
inline void ExpectNamedOnce(std::span<const Statement> table) {
  std::set<std::string_view> names;
  for (const Statement& s : table) {
    EXPECT_TRUE(names.insert(s.name).second) << "duplicate name " << s.name;
    std::string header = "-- name: " + std::string(s.name) + " :";
    for (std::string_view text : {s.sqlite, s.postgres}) {
      EXPECT_TRUE(text.starts_with(header)) << s.name << ": " << text.substr(0, text.find('\n'));
      EXPECT_EQ(ParseStatementKind(text), s.kind) << s.name;
    }
  }
}

// Each text of `table` uses its own dialect's parameter style, and both take the same number of
// parameters, so that one parameter list serves both.
inline void ExpectOwnParameterStyle(std::span<const Statement> table) {
  for (const Statement& s : table) {
    std::string_view pg = s.postgres;
    std::string_view lite = s.sqlite;
    EXPECT_EQ(pg.find('?'), std::string_view::npos) << s.name;
    EXPECT_EQ(pg.find("SLICE"), std::string_view::npos) << s.name;
    EXPECT_EQ(lite.find('$'), std::string_view::npos) << s.name;
    EXPECT_EQ(lite.find("::"), std::string_view::npos) << s.name;
    std::size_t pg_params = 0;
    for (std::size_t p = pg.find('$'); p != std::string_view::npos; p = pg.find('$', p + 1)) {
      ++pg_params;
    }
    std::size_t lite_params = 0;
    for (char c : lite) lite_params += c == '?';
    EXPECT_EQ(pg_params, lite_params) << s.name;
  }
}

}  // namespace kestro::queries::testing

// The checks every statement table passes, as two tests of `Queries` (a class whose static
// Statements() gives its table), which has `count` statements.
#define KESTRO_STATEMENT_TABLE_TESTS(Queries, count)                            \
  TEST(Queries##Table, BothDialectsHaveEveryStatementUnderItsName) {            \
    EXPECT_EQ(Queries::Statements().size(), std::size_t{count});                \
    ::kestro::queries::testing::ExpectNamedOnce(Queries::Statements());         \
  }                                                                             \
  TEST(Queries##Table, EachDialectUsesItsOwnParameterStyle) {                   \
    ::kestro::queries::testing::ExpectOwnParameterStyle(Queries::Statements()); \
  }

// Runs the parameterised tests of `Fixture` (a DatabaseTest) on every SQLite backend and on the
// PostgreSQL test server.
#define KESTRO_INSTANTIATE_DATABASE_TESTS(Fixture)                                              \
  INSTANTIATE_TEST_SUITE_P(SQLite, Fixture,                                                     \
                           ::testing::ValuesIn(::kestro::queries::testing::SQLiteBackends()),   \
                           ::kestro::queries::testing::BackendName);                            \
  INSTANTIATE_TEST_SUITE_P(Postgres, Fixture,                                                   \
                           ::testing::ValuesIn(::kestro::queries::testing::PostgresBackends()), \
                           ::kestro::queries::testing::BackendName)
