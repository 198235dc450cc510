#include "queries/queries.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "queries/queries_suite.h"
#include "queries/statements.h"
#include "queries/test_databases.h"
#include "storage/migrator.h"
#include "storage/sqlite_database.h"

namespace kestro::queries {
namespace {

using storage::Dialect;

TEST(Statements, BothDialectsHaveEveryStatementUnderItsName) {
  EXPECT_EQ(kStatementCount, 59u);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kStatementCount; ++i) {
    auto s = static_cast<Statement>(i);
    std::string_view name = StatementName(s);
    EXPECT_TRUE(names.insert(name).second) << "duplicate name " << name;
    std::string header = "-- name: " + std::string(name) + " :";
    for (Dialect d : {Dialect::kSQLite, Dialect::kPostgres}) {
      std::string_view text = StatementText(d, s);
      EXPECT_TRUE(text.starts_with(header)) << name << ": " << text.substr(0, text.find('\n'));
      EXPECT_TRUE(ParseStatementKind(text).has_value()) << name;
    }
    EXPECT_EQ(ParseStatementKind(StatementText(Dialect::kSQLite, s)),
              ParseStatementKind(StatementText(Dialect::kPostgres, s)))
        << name;
  }
}

TEST(Statements, EachDialectUsesItsOwnParameterStyle) {
  for (std::size_t i = 0; i < kStatementCount; ++i) {
    auto s = static_cast<Statement>(i);
    std::string_view pg = StatementText(Dialect::kPostgres, s);
    std::string_view lite = StatementText(Dialect::kSQLite, s);
    EXPECT_EQ(pg.find('?'), std::string_view::npos) << StatementName(s);
    EXPECT_EQ(pg.find("SLICE"), std::string_view::npos) << StatementName(s);
    EXPECT_EQ(lite.find('$'), std::string_view::npos) << StatementName(s);
    EXPECT_EQ(lite.find("::"), std::string_view::npos) << StatementName(s);
    // The same number of placeholders in both texts, so one parameter list serves both.
    std::size_t pg_params = 0;
    for (std::size_t p = pg.find('$'); p != std::string_view::npos; p = pg.find('$', p + 1)) {
      ++pg_params;
    }
    std::size_t lite_params = 0;
    for (char c : lite) lite_params += c == '?';
    EXPECT_EQ(pg_params, lite_params) << StatementName(s);
  }
}

TEST(Statements, ParseStatementKind) {
  struct Case {
    const char* text;
    std::optional<StatementKind> want;
  };
  const Case cases[] = {
      {"-- name: A :one\nSELECT 1", StatementKind::kOne},
      {"-- name: A :many\nSELECT 1", StatementKind::kMany},
      {"-- name: A :exec\nDELETE", StatementKind::kExec},
      {"-- name: A :execrows\nDELETE", StatementKind::kExecRows},
      {"-- name: A :batch\nSELECT 1", std::nullopt},
      {"SELECT 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseStatementKind(c.text), c.want) << c.text;
}

}  // namespace

namespace testing {
namespace {

core::Result<std::unique_ptr<storage::Database>> Migrated(
    core::Result<std::unique_ptr<storage::Database>> db) {
  if (!db.ok()) return db;
  KESTRO_RETURN_IF_ERROR(storage::MigrateToLatest(core::Context::Background(), **db));
  return db;
}

INSTANTIATE_TEST_SUITE_P(
    SQLite, QueriesTest,
    ::testing::Values(Backend{"Memory",
                              [] { return Migrated(storage::NewPrivateSQLiteMemoryDatabase()); }},
                      Backend{"File",
                              [] {
                                auto path = ScratchDir() / (UniqueName("queries_") + ".db");
                                return Migrated(storage::NewSQLiteConnection(path.string()));
                              }}),
    BackendName);

}  // namespace
}  // namespace testing
}  // namespace kestro::queries
