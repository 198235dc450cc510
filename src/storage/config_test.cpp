#include "storage/config.h"

#include <gtest/gtest.h>

namespace kestro::storage {
namespace {

TEST(StorageConfig, ChoosesAtMostOneDialect) {
  SQLiteSettings file{"engine.db"};
  SQLiteSettings memory{":memory:"};
  PostgresSettings pg{"u", "p", "localhost", 5432, "kestro", "disable"};
  struct Case {
    const char* name;
    Config config;
    int want;  // -1 error, 0 none, 1 SQLite with `memory`, 2 SQLite with `file`, 3 PostgreSQL
  };
  const Case cases[] = {
      {"nothing", Config{}, 0},
      {"in_memory", Config{memory, std::nullopt, std::nullopt}, 1},
      {"sqlite", Config{std::nullopt, file, std::nullopt}, 2},
      {"postgres", Config{std::nullopt, std::nullopt, pg}, 3},
      {"sqlite and in_memory", Config{memory, file, std::nullopt}, -1},
      {"sqlite and postgres", Config{std::nullopt, file, pg}, -1},
      {"in_memory and postgres", Config{memory, std::nullopt, pg}, -1},
  };
  for (const Case& c : cases) {
    auto got = c.config.GetValidConfig();
    EXPECT_EQ(c.config.HasValidConfig(), c.want != 0) << c.name;
    if (c.want == -1) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(),
                "only one storage configuration must be configured at a time");
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name;
    if (c.want == 0) {
      EXPECT_FALSE(got->has_value()) << c.name;
    } else if (c.want == 3) {
      EXPECT_TRUE(std::holds_alternative<PostgresSettings>(**got)) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<SQLiteSettings>(**got)) << c.name;
      EXPECT_EQ(std::get<SQLiteSettings>(**got).connection_string,
                c.want == 1 ? ":memory:" : "engine.db")
          << c.name;
    }
  }
}

TEST(PostgresSettings, ConnectionStringEscapesEveryPart) {
  PostgresSettings plain{"kestro", "secret", "db.internal", 5433, "engine", "require"};
  EXPECT_EQ(plain.ConnectionString(),
            "postgres://kestro:secret@db.internal:5433/engine?sslmode=require");

  // Reserved characters in the password must not move the host, port or database.
  PostgresSettings tricky{"me@corp", "p@ss:w/rd?#%", "127.0.0.1", 5432, "my db", "disable"};
  EXPECT_EQ(tricky.ConnectionString(),
            "postgres://me%40corp:p%40ss%3Aw%2Frd%3F%23%25@127.0.0.1:5432/my%20db?sslmode=disable");
  auto back = PostgresSettings::FromURL(tricky.ConnectionString());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->user, tricky.user);
  EXPECT_EQ(back->password, tricky.password);
  EXPECT_EQ(back->host, tricky.host);
  EXPECT_EQ(back->port, 5432);
  EXPECT_EQ(back->db, tricky.db);
  EXPECT_EQ(back->sslmode, "disable");

  PostgresSettings v6{"u", "", "::1", 5432, "d", "disable"};
  EXPECT_EQ(v6.ConnectionString(), "postgres://u:@[::1]:5432/d?sslmode=disable");
  EXPECT_FALSE(PostgresSettings::FromURL("mysql://u@h/d").ok());
}

}  // namespace
}  // namespace kestro::storage
