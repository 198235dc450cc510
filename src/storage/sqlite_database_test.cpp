/*
 * Checks how the SQLite backend treats statements, values, errors, transactions and connection
 * strings. Two table tests call the list expansion directly, without a database; the fixture tests
 * then run SQL on an in-memory database made afresh for each test. The last three tests open their
 * own handles, since they need files or several connections. Some tests hold a transaction open
 * while a second thread or handle tries to get in, so the order of begin, join and rollback
 * decides what they prove.
 */
#include "storage/sqlite_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "storage/errors.h"
#include "storage/testing.h"

namespace kestro::storage {
namespace {

using namespace std::chrono_literals;

using Texts = std::vector<std::string>;

// Each case gives the expected SQL and the length of the flat parameter list. In the second, a
// plain value, a list of three and another plain value make 1 + 3 + 1 = 5; the empty list adds
// none, because its NULL is written into the SQL.
TEST(ExpandListParams, ReplacesMarkersByOnePlaceholderPerElement) {
  struct Case {
    const char* name;
    std::string sql;
    std::vector<Value> params;
    std::string want_sql;
    std::size_t want_params;
  };
  const Case cases[] = {
      {"no list", "SELECT ? WHERE x = ?", {std::int64_t{1}, "a"}, "SELECT ? WHERE x = ?", 2},
      {"list between plain parameters",
       "SELECT * FROM t WHERE a = ? AND k IN (/*SLICE:ksuids*/?) AND b = ?",
       {"t", Texts{"x", "y", "z"}, "b"},
       "SELECT * FROM t WHERE a = ? AND k IN (?, ?, ?) AND b = ?",
       5},
      {"empty list matches nothing",
       "SELECT 1 WHERE k IN (/*SLICE:names*/?)",
       {Texts{}},
       "SELECT 1 WHERE k IN (NULL)",
       0},
      {"question marks in literals and comments stay",
       "SELECT '?', \"?\" -- ?\n WHERE k IN (/*SLICE:n*/?) /* ? */",
       {Texts{"a"}},
       "SELECT '?', \"?\" -- ?\n WHERE k IN (?) /* ? */",
       1},
  };
  for (const Case& c : cases) {
    auto out = ExpandListParams(c.sql, c.params);
    ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().Message();
    EXPECT_EQ(out->sql, c.want_sql) << c.name;
    EXPECT_EQ(out->params.size(), c.want_params) << c.name;
  }
  // The table compares counts, so this checks the order: list elements must land where their
  // marker stood, or they would be bound to the wrong placeholders.
  auto out = ExpandListParams("SELECT 1 WHERE a = ? AND k IN (/*SLICE:k*/?)",
                              std::vector<Value>{"first", Texts{"x", "y"}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->params, (std::vector<Value>{"first", "x", "y"})) << "order kept";
}

TEST(ExpandListParams, RejectsMismatchedParameters) {
  struct Case {
    const char* name;
    std::string sql;
    std::vector<Value> params;
  };
  // In the second case the counts agree, two placeholders and two values, but the list meets the
  // plain placeholder and the text meets the marker, so kinds are matched position by position. In
  // the last, the value left over is the error.
  const Case cases[] = {
      {"list without marker", "SELECT ?", {Texts{"a"}}},
      {"marker without list", "SELECT ? IN (/*SLICE:a*/?)", {Texts{"a"}, "b"}},
      {"too few parameters", "SELECT ? IN (/*SLICE:a*/?)", {Texts{"a"}}},
      {"too many parameters", "SELECT 1 IN (/*SLICE:a*/?)", {Texts{"a"}, "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ExpandListParams(c.sql, c.params).ok()) << c.name;
  }
}

class SQLiteDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    auto db = NewSQLiteConnection(UniqueSQLiteMemoryConnectionString());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->ExecScript(Ctx(),
                                "CREATE TABLE item (id TEXT PRIMARY KEY, n INTEGER, r REAL, "
                                "flag BOOLEAN, at DATETIME, note TEXT);"
                                "CREATE TABLE child (id TEXT REFERENCES item (id));")
                    .ok());
  }

  // Takes a Handle so that the same insert can run on the database or inside an open transaction;
  // the other columns stay NULL.
  core::Result<std::int64_t> Insert(Handle& h, const std::string& id) {
    Value params[] = {id};
    return h.Exec(Ctx(), "INSERT INTO item (id) VALUES (?)", params);
  }

  // A failed query gives -1, which no real count can equal, so the comparison fails instead of
  // reading a missing row.
  std::int64_t Rows() {
    auto rs = db_->Query(Ctx(), "SELECT COUNT(*) FROM item");
    return rs.ok() ? *AsInt(rs->rows[0][0]) : -1;
  }

  std::unique_ptr<Database> db_;
};

TEST_F(SQLiteDatabaseTest, ValuesRoundTripAsTheirColumnTypes) {
  TimePoint at =
      std::chrono::sys_days(std::chrono::year(2024) / 3 / 9) + 10h + 11min + 12s + 345678us;
  // SQLite stores neither booleans nor times as types of their own, so the handle has to turn flag
  // and at back into bool and TimePoint for the rows to compare equal. The time must also keep its
  // microseconds.
  Value params[] = {"a", std::int64_t{42}, 2.5, true, at, Value{}};
  ASSERT_TRUE(db_->Exec(Ctx(),
                        "INSERT INTO item (id, n, r, flag, at, note) VALUES (?, ?, ?, ?, ?, ?)",
                        params)
                  .ok());
  auto rs = db_->Query(Ctx(), "SELECT id, n, r, flag, at, note FROM item");
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(rs->columns, (std::vector<std::string>{"id", "n", "r", "flag", "at", "note"}));
  ASSERT_EQ(rs->size(), 1u);
  EXPECT_EQ(rs->rows[0], (std::vector<Value>{"a", std::int64_t{42}, 2.5, true, at, Value{}}));
}

TEST_F(SQLiteDatabaseTest, ListParametersMatchTheirElements) {
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(Insert(*db_, id).ok());
  Value some[] = {Texts{"a", "c", "x"}};
  auto rs = db_->Query(Ctx(), "SELECT id FROM item WHERE id IN (/*SLICE:ids*/?) ORDER BY id", some);
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  ASSERT_EQ(rs->size(), 2u);
  EXPECT_EQ(AsText(rs->rows[1][0]), "c");
  // An empty list turns the condition into id IN (NULL), which is never true, so the query
  // succeeds with no rows although the table holds three.
  Value none[] = {Texts{}};
  rs = db_->Query(Ctx(), "SELECT id FROM item WHERE id IN (/*SLICE:ids*/?)", none);
  ASSERT_TRUE(rs.ok());
  EXPECT_TRUE(rs->empty());
}

TEST_F(SQLiteDatabaseTest, ErrorsTranslateToStorageErrors) {
  ASSERT_TRUE(Insert(*db_, "a").ok());
  auto dup = Insert(*db_, "a");
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(TranslateSQLError(Dialect::kSQLite, dup.error()).Is(kErrKeyAlreadyExists));
  EXPECT_TRUE(TranslateSQLError(Dialect::kSQLite, core::Error(kErrNoRows)).Is(kErrKeyNotFound));

  // No item has this id, so the insert breaks the REFERENCES clause. SQLite checks that only when
  // foreign keys are switched on for the connection.
  Value orphan[] = {"nobody"};
  auto fk = db_->Exec(Ctx(), "INSERT INTO child (id) VALUES (?)", orphan);
  ASSERT_FALSE(fk.ok()) << "foreign keys are enforced";
  core::Error other = TranslateSQLError(Dialect::kSQLite, fk.error());
  EXPECT_FALSE(other.Is(kErrKeyAlreadyExists));
  EXPECT_EQ(other.Message(), fk.error().Message()) << "other errors pass unchanged";
}

TEST_F(SQLiteDatabaseTest, TransactionsCommitRollBackAndEndOnce) {
  {
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(Insert(**tx, "kept").ok());
    ASSERT_TRUE((*tx)->Commit(Ctx()).ok());
    EXPECT_TRUE((*tx)->Commit(Ctx()).error().Is(kErrTxDone));
    EXPECT_TRUE((*tx)->Rollback().error().Is(kErrTxDone));
    EXPECT_TRUE(Insert(**tx, "late").error().Is(kErrTxDone));
  }
  {
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(Insert(**tx, "undone").ok());
    ASSERT_TRUE((*tx)->Rollback().ok());
  }
  {
    // The closing brace runs the transaction's destructor before Rows() counts. Of the rows
    // inserted in this test, "kept" alone was committed, hence 1.
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(Insert(**tx, "dropped").ok());
  }  // destroyed without commit
  EXPECT_EQ(Rows(), 1);
}

// Another task's statements wait for an open transaction instead of landing inside it.
TEST_F(SQLiteDatabaseTest, TransactionExcludesOtherTasks) {
  auto tx = db_->Begin(Ctx());
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(Insert(**tx, "in-tx").ok());
  // While the transaction is open, another task's statement waits: one whose context ends
  // first gives up with the context's error and lands nowhere.
  std::thread impatient([&] {
    Value params[] = {std::string("impatient")};
    auto r = db_->Exec(core::Context::Background().WithTimeout(100ms),
                       "INSERT INTO item (id) VALUES (?)", params);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(core::kErrDeadlineExceeded)) << r.error().Message();
  });
  // Joining before the rollback keeps the transaction open for the whole wait, so the deadline is
  // what ends it.
  impatient.join();
  // One that waits long enough lands once the transaction is over.
  std::thread other([&] { EXPECT_TRUE(Insert(*db_, "outside").ok()); });
  // The second thread may reach its insert before or after this rollback; both orders leave one
  // row. Had the insert landed inside the transaction, the rollback would have removed it as well.
  ASSERT_TRUE((*tx)->Rollback().ok());
  other.join();
  auto rs = db_->Query(Ctx(), "SELECT id FROM item");
  ASSERT_TRUE(rs.ok());
  ASSERT_EQ(rs->size(), 1u);
  EXPECT_EQ(AsText(rs->rows[0][0]), "outside");
}

TEST_F(SQLiteDatabaseTest, ExpiredContextStopsTheWait) {
  auto tx = db_->Begin(Ctx());
  ASSERT_TRUE(tx.ok());
  // The thread hands its outcome over in this variable, which is read after the join, so no lock
  // is needed.
  core::Status result;
  std::thread other([&] {
    auto r = db_->Exec(core::Context::Background().WithTimeout(50ms), "DELETE FROM item");
    result = r.ok() ? core::Ok() : core::Status(r.error());
  });
  other.join();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().Is(core::kErrDeadlineExceeded));
}

// A file locked by another connection is waited for until the busy timeout or the context's end,
// whichever comes first.
TEST(SQLiteConnection, LockedFileWaitEndsWithContextOrBusyTimeout) {
  auto dir =
      std::filesystem::temp_directory_path() / ("kestro-sqlite-busy-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "x.db").string();
  auto holder = NewSQLiteConnection(path);
  auto patient = NewSQLiteConnection(path);  // default busy timeout of 5 s
  auto impatient = NewSQLiteConnection(path + "?_busy_timeout=20");
  ASSERT_TRUE(holder.ok() && patient.ok() && impatient.ok());
  // With the default "immediate" lock mode, Begin takes the write lock at once, so the other
  // handles already fail in their own Begin, before running a statement.
  auto tx = (*holder)->Begin(Ctx());
  ASSERT_TRUE(tx.ok());

  // The context allows 50 ms against a busy timeout of 5000 ms, so it ends first and its error is
  // reported.
  auto waited = (*patient)->Begin(core::Context::Background().WithTimeout(50ms));
  ASSERT_FALSE(waited.ok());
  EXPECT_TRUE(waited.error().Is(core::kErrDeadlineExceeded)) << waited.error().Message();

  // This context has no deadline, so the 20 ms busy timeout ends the wait and SQLite's own message
  // comes through.
  auto busy = (*impatient)->Begin(Ctx());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Message(), "database is locked");

  ASSERT_TRUE((*tx)->Rollback().ok());
  EXPECT_TRUE((*impatient)->Begin(Ctx()).ok());
  std::filesystem::remove_all(dir);
}

TEST(SQLiteConnection, MemoryDatabasesAreSharedByNameOnly) {
  std::string name = UniqueSQLiteMemoryConnectionString();
  auto a = NewSQLiteConnection(name);
  auto b = NewSQLiteConnection(name);
  auto other = NewSQLiteConnection(UniqueSQLiteMemoryConnectionString());
  auto priv = NewPrivateSQLiteMemoryDatabase();
  ASSERT_TRUE(a.ok() && b.ok() && other.ok() && priv.ok());
  ASSERT_TRUE((*a)->ExecScript(Ctx(), "CREATE TABLE shared (x INTEGER)").ok());
  EXPECT_TRUE((*b)->Query(Ctx(), "SELECT * FROM shared").ok());
  EXPECT_FALSE((*other)->Query(Ctx(), "SELECT * FROM shared").ok());
  EXPECT_FALSE((*priv)->Query(Ctx(), "SELECT * FROM shared").ok());

  (*a)->Close();
  // Closing one handle cuts that handle off, while the shared connection and its table live on
  // through b.
  EXPECT_FALSE((*a)->Query(Ctx(), "SELECT 1").ok());
  EXPECT_TRUE((*b)->Query(Ctx(), "SELECT * FROM shared").ok()) << "other handles stay open";
}

TEST(SQLiteConnection, FilesUseForeignKeysAndWriteAheadLog) {
  auto dir =
      std::filesystem::temp_directory_path() / ("kestro-sqlite-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "x.db").string();
  // The three strings open the same file. SQLite keeps WAL mode in the file, so later passes find
  // it already set; foreign keys are a setting of the connection and must be turned on at each
  // open.
  for (const std::string& cs : {path, "file:" + path + "?_busy_timeout=100&_txlock=deferred",
                                path + "?_journal_mode=WAL&_fk=1"}) {
    auto db = NewSQLiteConnection(cs);
    ASSERT_TRUE(db.ok()) << cs << ": " << db.error().Message();
    auto fk = (*db)->Query(Ctx(), "PRAGMA foreign_keys");
    ASSERT_TRUE(fk.ok());
    EXPECT_EQ(AsInt(fk->rows[0][0]), 1) << cs;
    auto mode = (*db)->Query(Ctx(), "PRAGMA journal_mode");
    ASSERT_TRUE(mode.ok());
    EXPECT_EQ(AsText(mode->rows[0][0]), "wal") << cs;
  }
  // Each string gives one option a value it doesn't accept: text after the journal mode, an
  // unknown lock mode, a timeout that isn't a number. Opening has to fail instead of falling back
  // to a default.
  for (const std::string& cs : {path + "?_journal_mode=WAL;DROP", path + "?_txlock=sometimes",
                                path + "?_busy_timeout=soon"}) {
    EXPECT_FALSE(NewSQLiteConnection(cs).ok()) << cs;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::storage
