/*
 * Runs the storage layer against a real PostgreSQL server: schema and migrations, parameter
 * binding, transactions, cancellation and the start-up check. The fixture creates a scratch
 * database, opens a pool on it and takes both down in reverse order; most schema tests migrate
 * first and then hand the database to a body from a shared header. The start-up check tests work
 * without the fixture, because they manage the database or its settings themselves, and two of
 * them compare the lines on standard error exactly.
 */
#include <gtest/gtest.h>

#include <thread>

#include "storage/check.h"
#include "storage/check_test_support.h"
#include "storage/errors.h"
#include "storage/migrator.h"
#include "storage/postgres_database.h"
#include "storage/schema_test_bodies.h"
#include "storage/testing.h"

namespace kestro::storage {
namespace {

using namespace std::chrono_literals;
using namespace schema_testing;
using check_testing::kMigratedFromEmpty;
using check_testing::StderrLines;

// Each test gets an empty database of its own on the test server.
class Postgres : public testing::Test {
 protected:
  void SetUp() override {
    auto scratch = ScratchPostgresDatabase::Create();
    ASSERT_TRUE(scratch.ok()) << scratch.error().Message();
    scratch_.emplace(std::move(*scratch));
    auto db = NewPostgresConnection(scratch_->settings());
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped early, so db_ may be null. The pool closes before the
    // scratch database goes, since PostgreSQL refuses a plain drop while sessions are open.
    if (db_) db_->Close();
    db_.reset();
    scratch_.reset();
  }

  void Migrate() {
    auto st = MigrateToLatest(Ctx(), *db_);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }

  // Declared before db_, so that even without TearDown it is destroyed after the connections.
  std::optional<ScratchPostgresDatabase> scratch_;
  std::unique_ptr<Database> db_;
};

TEST_F(Postgres, MigratedSchemaIsFinal) {
  Migrate();
  SchemaIsFinal(*db_);
  // CITEXT comes from an extension, for which data_type would only say USER-DEFINED; udt_name
  // gives the real name.
  ResultSet type = Query(*db_,
                         "SELECT udt_name FROM information_schema.columns WHERE table_name = "
                         "'secret' AND column_name = 'key'");
  ASSERT_EQ(type.size(), 1u);
  EXPECT_EQ(AsText(type.rows[0][0]), "citext");
}

TEST_F(Postgres, RowsSurviveCustomerIdMigration) {
  // Starts unmigrated, unlike its neighbours: the body gets the script list along with the empty
  // database.
  RowsSurviveCustomerIdMigration(*db_, PostgresMigrations());
}

TEST_F(Postgres, DeletesCascadeAsDeclared) {
  Migrate();
  DeletesCascadeAsDeclared(*db_);
}

TEST_F(Postgres, SecretKeysFollowTheirRules) {
  Migrate();
  SecretKeysFollowTheirRules(*db_);
}

TEST_F(Postgres, UpdatedAtIsMaintainedByTriggers) {
  Migrate();
  UpdatedAtIsMaintainedByTriggers(*db_);
}

TEST_F(Postgres, DownScriptsUndoTheUpScripts) {
  Migrate();
  auto files = PostgresMigrations();
  // Going backwards undoes the newest version first, because later scripts build on earlier
  // tables. This relies on the list being in rising order of version.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    if (!it->name.ends_with(".down.sql")) continue;
    auto st = db_->ExecScript(Ctx(), it->sql);
    ASSERT_TRUE(st.ok()) << it->name << ": " << st.error().Message();
  }
  // The scripts ran directly and not through the migrator, so its table schema_migrations is still
  // there and is left out.
  ResultSet rs = Query(*db_,
                       "SELECT table_name FROM information_schema.tables WHERE table_schema = "
                       "current_schema() AND table_name <> 'schema_migrations'");
  EXPECT_TRUE(rs.empty()) << rs.size() << " tables left";
}

// Engine instances that share one database may start together; each applies what is left.
TEST_F(Postgres, ConcurrentMigrationsApplyEachVersionOnce) {
  // A second pool stands in for a second engine instance: the two threads share no connection, so
  // only the database can put their work in order.
  auto other = NewPostgresConnection(scratch_->settings());
  ASSERT_TRUE(other.ok());
  core::Status first, second;
  std::thread a([&] { first = MigrateToLatest(Ctx(), *db_); });
  std::thread b([&] { second = MigrateToLatest(Ctx(), **other); });
  // Both statuses are written by the threads, so they may be read only after the joins.
  a.join();
  b.join();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  auto migrator = Migrator::New(Ctx(), *db_, PostgresMigrations());
  ASSERT_TRUE(migrator.ok());
  auto version = migrator->Version(Ctx());
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->version, 14);
  EXPECT_FALSE(version->dirty);
}

TEST_F(Postgres, ValuesAndListsBindAsParameters) {
  ASSERT_TRUE(db_->ExecScript(Ctx(),
                              "CREATE TABLE item (id CHAR(27) PRIMARY KEY, n INT, r FLOAT8, flag "
                              "BOOLEAN, at TIMESTAMPTZ, note TEXT, doc JSONB)")
                  .ok());
  // This is 2024-03-09 10:00:00.123456 UTC. TIMESTAMPTZ keeps microseconds and nothing finer, so
  // the value can come back equal.
  TimePoint at = std::chrono::sys_days(std::chrono::year(2024) / 3 / 9) + 10h + 123456us;
  // CHAR(27) pads shorter texts with blanks, so the comparisons below also need Id() to fill the
  // column.
  std::string a = Id(), b = Id();
  // A quote in a value stays a value.
  Value row[] = {a, std::int64_t{7}, 2.5, true, at, "it's \"quoted\"", "{\"k\": [1]}"};
  ASSERT_TRUE(db_->Exec(Ctx(),
                        "INSERT INTO item (id, n, r, flag, at, note, doc) VALUES ($1, $2, $3, $4, "
                        "$5, $6, $7)",
                        row)
                  .ok());
  Value other[] = {b};
  ASSERT_TRUE(db_->Exec(Ctx(), "INSERT INTO item (id) VALUES ($1)", other).ok());

  auto rs = db_->Query(Ctx(), "SELECT id, n, r, flag, at, note, doc FROM item WHERE id = $1",
                       std::vector<Value>{a});
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  ASSERT_EQ(rs->size(), 1u);
  // JSONB is printed in a normal form with a space after the colon; the input is already written
  // that way, so the text matches.
  EXPECT_EQ(rs->rows[0], (std::vector<Value>{a, std::int64_t{7}, 2.5, true, at, "it's \"quoted\"",
                                             "{\"k\": [1]}"}));

  // The whole list is one parameter. The cast makes its elements compare as the column does, x"y
  // exercises the escaping, and only a is in the table, so one row comes back.
  Value ids[] = {std::vector<std::string>{a, "x\"y", Id()}};
  rs = db_->Query(Ctx(), "SELECT id FROM item WHERE id = ANY($1::char(27) [])", ids);
  ASSERT_TRUE(rs.ok()) << rs.error().Message();
  ASSERT_EQ(rs->size(), 1u);
  EXPECT_EQ(AsText(rs->rows[0][0]), a);
  // An empty list binds as an empty array, and ANY over it is true for no row, where a spelled-out
  // IN () would be a syntax error.
  Value none[] = {std::vector<std::string>{}};
  rs = db_->Query(Ctx(), "SELECT id FROM item WHERE note = ANY($1::text [])", none);
  ASSERT_TRUE(rs.ok());
  EXPECT_TRUE(rs->empty());

  auto updated = db_->Exec(Ctx(), "UPDATE item SET n = n + 1");
  ASSERT_TRUE(updated.ok());
  // Both rows count, even though n is NULL in the second and stays NULL after adding 1.
  EXPECT_EQ(*updated, 2);
  auto returned = db_->Query(Ctx(), "UPDATE item SET n = 1 WHERE id = $1 RETURNING id, n",
                             std::vector<Value>{b});
  ASSERT_TRUE(returned.ok());
  EXPECT_EQ(returned->rows, (std::vector<std::vector<Value>>{{b, std::int64_t{1}}}));

  // The id b is already stored, so this breaks the primary key; the translation must turn the
  // server's error into the storage layer's own kind.
  auto dup = db_->Exec(Ctx(), "INSERT INTO item (id) VALUES ($1)", other);
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(TranslateSQLError(Dialect::kPostgres, dup.error()).Is(kErrKeyAlreadyExists));
  EXPECT_TRUE(TranslateSQLError(Dialect::kPostgres, core::Error(kErrNoRows)).Is(kErrKeyNotFound));
}

TEST_F(Postgres, TransactionsCommitRollBackAndReportAbortedCommits) {
  ASSERT_TRUE(db_->ExecScript(Ctx(), "CREATE TABLE t (x INT PRIMARY KEY)").ok());
  auto insert = [](Handle& h, std::int64_t x) {
    Value p[] = {x};
    return h.Exec(Ctx(), "INSERT INTO t (x) VALUES ($1)", p);
  };
  {
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(insert(**tx, 1).ok());
    ASSERT_TRUE((*tx)->Commit(Ctx()).ok());
    // Commit has already given the connection back, so Rollback must refuse instead of using it.
    EXPECT_TRUE((*tx)->Rollback().error().Is(kErrTxDone));
  }
  {
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(insert(**tx, 2).ok());
  }  // destroyed without commit
  {
    auto tx = db_->Begin(Ctx());
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(insert(**tx, 3).ok());
    // Key 1 was committed in the first block, so this insert fails and aborts the transaction. The
    // server then answers COMMIT with the tag ROLLBACK and no error, which Commit has to turn into
    // one.
    EXPECT_FALSE(insert(**tx, 1).ok());
    auto commit = (*tx)->Commit(Ctx());
    ASSERT_FALSE(commit.ok()) << "a failed transaction must not report a successful commit";
  }
  auto rs = db_->Query(Ctx(), "SELECT x FROM t");
  ASSERT_TRUE(rs.ok());
  // Row 2 went with the destructor's rollback and row 3 with the aborted transaction.
  EXPECT_EQ(rs->rows, (std::vector<std::vector<Value>>{{std::int64_t{1}}}));
}

TEST_F(Postgres, EndedContextCancelsTheStatement) {
  // The wait loop notices the end after about 100 ms and asks the server to cancel, long before
  // the 30 s are over; the caller sees the deadline, not the server's cancel error.
  auto r = db_->Query(core::Context::Background().WithTimeout(100ms), "SELECT pg_sleep(30)");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(core::kErrDeadlineExceeded)) << r.error().Message();
  // The cancelled statement was read to its end, so its connection can serve again.
  EXPECT_TRUE(db_->Query(Ctx(), "SELECT 1").ok()) << "the pool stays usable";
}

// The start-up check creates the database, migrates it, and then leaves it alone.
TEST(PostgresCheck, CreatesMigratesAndThenLeavesTheDatabaseAlone) {
  auto base = TestPostgresSettings();
  ASSERT_TRUE(base.ok()) << base.error().Message();
  auto scratch = ScratchPostgresDatabase::Create();  // only for its name and its cleanup
  ASSERT_TRUE(scratch.ok()) << scratch.error().Message();
  PostgresSettings settings = scratch->settings();
  {
    // Connects to the base database, since a session can't drop the database it is in. The name is
    // joined into the text because an identifier can't be a parameter, and Exec runs outside a
    // transaction block, as DROP DATABASE requires.
    auto admin = NewPostgresConnection(*base);
    ASSERT_TRUE(admin.ok());
    ASSERT_TRUE((*admin)->Exec(Ctx(), "DROP DATABASE " + settings.db).ok());
  }

  core::Status st;
  // The comparison is exact, so a line saying that the database already exists would fail this
  // first run.
  std::vector<std::string> want = {"Creating postgres migration manager",
                                   "Checking for migrations"};
  want.insert(want.end(), kMigratedFromEmpty.begin(), kMigratedFromEmpty.end());
  EXPECT_EQ(StderrLines([&] { st = CheckPostgresDatabase(settings, true); }), want);
  ASSERT_TRUE(st.ok()) << st.error().Message();

  // Migrating is switched off this time, and the check still passes because the first run left
  // nothing to apply.
  EXPECT_EQ(
      StderrLines([&] { st = CheckPostgresDatabase(settings, false); }),
      (std::vector<std::string>{"Database already exists: " + settings.db,
                                "Creating postgres migration manager", "Checking for migrations"}));
  EXPECT_TRUE(st.ok());
}

TEST(PostgresCheck, EmptyDatabaseWithoutMigrateIsRefused) {
  auto scratch = ScratchPostgresDatabase::Create();
  ASSERT_TRUE(scratch.ok()) << scratch.error().Message();
  core::Status st;
  EXPECT_EQ(
      StderrLines([&] { st = CheckPostgresDatabase(scratch->settings(), false); }),
      (std::vector<std::string>{"Database already exists: " + scratch->settings().db,
                                "Creating postgres migration manager", "Checking for migrations",
                                "Found empty database, assuming current version is 0."}));
  // The database exists but has no schema; without leave to migrate, the check must fail and not
  // change it.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "database is out of date; please run with --migrate=true to apply the required "
            "migrations");
}

TEST(PostgresCheck, UnreachableServerIsAnError) {
  auto settings = TestPostgresSettings();
  ASSERT_TRUE(settings.ok()) << settings.error().Message();
  settings->port = 1;  // nothing listens there
  bool fatal = false;
  // The callback only sets a flag, which lets the test tell a returned error from one reported as
  // fatal.
  CheckOptions options{[&](const core::Error&) { fatal = true; }};
  auto st = CheckPostgresDatabase(*settings, true, options);
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(fatal) << "the first connection's failure ends the check with its error";
}

}  // namespace
}  // namespace kestro::storage
