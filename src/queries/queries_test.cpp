/*
 * Checks how a statement's kind is read from its header comment, then drives Runner with four
 * statements, each written once with ? and once with $n placeholders. RunnerTest creates and seeds
 * the table through that same Runner before each test body, so a broken Exec stops those tests in
 * SetUp. The bodies look a statement up by name, bind values with Args and decode rows through
 * ReadProbe, and their expected values depend on the three seeded rows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "queries/runner.h"
#include "queries/statement.h"
#include "queries/testing.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace kestro::queries {
namespace {

TEST(Statements, ParseStatementKind) {
  struct Case {
    const char* text;
    std::optional<StatementKind> want;
  };
  // An unknown kind such as :batch and a text without the header both give nullopt rather than a
  // default kind.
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

// A small table of the runner's own, over a table the tests create.
constexpr Statement kProbe[] = {
    {"InsertProbe", StatementKind::kExec,
     R"(-- name: InsertProbe :exec
INSERT INTO runner_probe (id, n, note) VALUES (?, ?, ?))",
     R"(-- name: InsertProbe :exec
INSERT INTO runner_probe (id, n, note) VALUES ($1, $2, $3))"},
    {"BumpProbes", StatementKind::kExecRows,
     R"(-- name: BumpProbes :execrows
UPDATE runner_probe SET n = n + 1 WHERE n >= ?)",
     R"(-- name: BumpProbes :execrows
UPDATE runner_probe SET n = n + 1 WHERE n >= $1)"},
    {"GetProbe", StatementKind::kOne,
     R"(-- name: GetProbe :one
SELECT id, n, note FROM runner_probe WHERE id = ?)",
     R"(-- name: GetProbe :one
SELECT id, n, note FROM runner_probe WHERE id = $1)"},
    {"GetProbesByIDs", StatementKind::kMany,
     R"(-- name: GetProbesByIDs :many
SELECT id, n, note FROM runner_probe WHERE n >= ? AND id IN (/*SLICE:ids*/?) ORDER BY id)",
     R"(-- name: GetProbesByIDs :many
SELECT id, n, note FROM runner_probe WHERE n >= $1 AND id = ANY($2::text []) ORDER BY id)"},
};

// Proves at compile time that Find returns a reference into the table, not a copy. The index is
// positional, so reordering kProbe breaks the build here.
static_assert(&Find(kProbe, "GetProbe") == &kProbe[2]);

TEST(Statements, ProbeTableIsWellFormed) {
  testing::ExpectNamedOnce(kProbe);
  testing::ExpectOwnParameterStyle(kProbe);
}

struct Probe {
  std::string id;
  std::int64_t n = 0;
  OptText note;
};

// Columns are fetched by name, so both SELECT statements must keep returning id, n and note.
Probe ReadProbe(RowReader& r) { return {r.Text("id"), r.Int("n"), r.OptText("note")}; }

class RunnerTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so this one must
    // stop too before it uses db_.
    if (IsSkipped() || HasFatalFailure()) return;
    // Without IF NOT EXISTS, this needs a database where runner_probe is still absent.
    ASSERT_TRUE(db_->ExecScript(ctx_,
                                "CREATE TABLE runner_probe (id TEXT PRIMARY KEY, n BIGINT NOT "
                                "NULL, note TEXT)")
                    .ok());
    // The first element fixes the type as a pair of const char* and int, hence the explicit
    // conversions in Args below.
    for (const auto& [id, n] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}}) {
      OptText note;
      // Only "a" gets a note; "b" and "c" store NULL, which the decoding test relies on.
      if (n == 1) note = "first";
      auto st = run().Exec(ctx_, Find(kProbe, "InsertProbe"),
                           Args(std::string(id), std::int64_t{n}, note));
      ASSERT_TRUE(st.ok()) << st.error().Message();
    }
  }

  Runner run() { return Runner(*db_); }
};

TEST_P(RunnerTest, OneDecodesTheRowAndWithoutARowIsKeyNotFound) {
  auto a = run().One(ctx_, Find(kProbe, "GetProbe"), Args(std::string("a")), ReadProbe);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(a->n, 1);
  EXPECT_EQ(a->note, "first");
  auto b = run().One(ctx_, Find(kProbe, "GetProbe"), Args(std::string("b")), ReadProbe);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_FALSE(b->note.has_value());

  auto none = run().One(ctx_, Find(kProbe, "GetProbe"), Args(std::string("zz")), ReadProbe);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(core::Is(none.error(), storage::kErrKeyNotFound)) << none.error().Message();
}

TEST_P(RunnerTest, ListParametersExpandInBothDialects) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::vector<std::string> want;
  };
  // The lower bound 0 admits every seeded row, so the ids alone decide. An empty list yields no
  // rows and no error, "zz" matches nothing, and ORDER BY turns c, a into a, c.
  const std::vector<Case> cases = {
      {"empty list", {}, {}},
      {"one", {"b"}, {"b"}},
      {"several and an unknown", {"c", "zz", "a"}, {"a", "c"}},
  };
  for (const auto& c : cases) {
    std::span<const std::string> ids = c.ids;
    auto rows =
        run().Many(ctx_, Find(kProbe, "GetProbesByIDs"), Args(std::int64_t{0}, ids), ReadProbe);
    ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().Message();
    EXPECT_EQ(testing::Project(*rows, [](const Probe& p) { return p.id; }), c.want) << c.name;
  }
  // The parameter before the list still binds to its own placeholder.
  std::vector<std::string> all = {"a", "b", "c"};
  // n >= 2 drops "a" although it is listed, leaving "b" and "c".
  auto rows = run().Many(ctx_, Find(kProbe, "GetProbesByIDs"),
                         Args(std::int64_t{2}, std::span<const std::string>(all)), ReadProbe);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(rows->size(), 2u);
}

TEST_P(RunnerTest, ExecRowsCountsTheChangedRows) {
  // Of the seeded values 1, 2 and 3, two are at least 2. The later bound of 100 matches none,
  // which is a successful count of 0, not an error.
  auto n = run().ExecRows(ctx_, Find(kProbe, "BumpProbes"), Args(std::int64_t{2}));
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 2);
  n = run().ExecRows(ctx_, Find(kProbe, "BumpProbes"), Args(std::int64_t{100}));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

TEST_P(RunnerTest, ErrorsComeBackAsTheStorageTranslatesThem) {
  OptText none;
  auto dup =
      run().Exec(ctx_, Find(kProbe, "InsertProbe"), Args(std::string("a"), std::int64_t{9}, none));
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(core::Is(dup.error(), storage::kErrKeyAlreadyExists)) << dup.error().Message();

  // A row that lacks a decoded column is an error naming the column, not a default value.
  auto missing = run().One(ctx_, Find(kProbe, "GetProbe"), Args(std::string("a")),
                           [](RowReader& r) { return r.Text("absent"); });
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), ::testing::HasSubstr("absent"));
  // Row "a" exists, so a decoding failure must stay distinguishable from a missing row.
  EXPECT_FALSE(core::Is(missing.error(), storage::kErrKeyNotFound));
}

// TEST_P bodies run only once their suite is instantiated with parameters.
KESTRO_INSTANTIATE_DATABASE_TESTS(RunnerTest);

}  // namespace
}  // namespace kestro::queries
