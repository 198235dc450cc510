/*
 * Runs SQL on SQLite behind the Database and Tx interfaces. A connection string is parsed into
 * settings that open a new connection or, for an in-memory database, find a live one in a
 * process-wide registry. A call on a database handle copies the shared connection pointer, takes
 * the connection's mutex, and then prepares, binds and steps the statement while a guard watches
 * the caller's context. Begin moves the held mutex into the transaction, so other threads wait
 * until it commits or rolls back. List arguments are expanded into single placeholders before
 * SQLite sees the statement.
 */
#include "storage/sqlite_database.h"

#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>

#include "core/strings.h"
#include "storage/errors.h"
#include "storage/times.h"

namespace kestro::storage {
namespace {

using namespace std::chrono_literals;

constexpr int kDefaultBusyTimeoutMs = 5000;
constexpr std::string_view kSliceMarker = "/*SLICE:";

using core::Upper;

// What a connection string asks for, after the driver options are taken out of it.
struct ParsedDSN {
  std::string open_name;  // handed to sqlite3_open_v2
  bool uri = false;
  // An in-memory database is shared through the registry and is opened without setting a journal
  // mode.
  bool memory = false;
  int busy_timeout_ms = kDefaultBusyTimeoutMs;
  std::string journal_mode;  // validated keyword, empty for the default
  // IMMEDIATE takes the write lock at the start, so a transaction that reads first and writes
  // later does not fail halfway when it has to upgrade its lock.
  std::string begin_sql = "BEGIN IMMEDIATE";
};

// Splits the string at the first "?". Keys that start with an underscore are driver options and
// are taken out; the others stay for SQLite. "file:a.db?mode=rwc&_timeout=100" gives the name
// "file:a.db?mode=rwc" and a busy timeout of 100 ms. When an option is repeated, the last one
// wins.
core::Result<ParsedDSN> ParseDSN(std::string_view cs) {
  ParsedDSN out;
  if (cs.empty() || cs == ":memory:") {
    out.open_name = ":memory:";
    out.memory = true;
    return out;
  }
  std::string_view base = cs;
  std::string_view query;
  if (auto q = cs.find('?'); q != std::string_view::npos) {
    base = cs.substr(0, q);
    query = cs.substr(q + 1);
  }
  out.uri = base.starts_with("file:");
  std::string kept;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (!key.starts_with('_')) {
      if (key == "mode" && value == "memory") out.memory = true;
      if (!kept.empty()) kept += '&';
      kept += pair;
      continue;
    }
    if (key == "_busy_timeout" || key == "_timeout") {
      int ms = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), ms);
      // The number has to fill the whole value and must not be negative, so "100ms", "-1" and an
      // empty value are all refused.
      if (r.ec != std::errc() || r.ptr != value.data() + value.size() || ms < 0) {
        return core::Error("invalid " + std::string(key) + " option: " + std::string(value));
      }
      out.busy_timeout_ms = ms;
    } else if (key == "_journal_mode" || key == "_journal") {
      std::string mode = Upper(value);
      if (mode != "DELETE" && mode != "TRUNCATE" && mode != "PERSIST" && mode != "MEMORY" &&
          mode != "WAL" && mode != "OFF") {
        return core::Error("invalid " + std::string(key) + " option: " + std::string(value));
      }
      out.journal_mode = mode;
    } else if (key == "_txlock") {
      std::string mode = Upper(value);
      if (mode != "IMMEDIATE" && mode != "DEFERRED" && mode != "EXCLUSIVE") {
        return core::Error("invalid _txlock option: " + std::string(value));
      }
      out.begin_sql = "BEGIN " + mode;
    }
    // Other driver options (foreign keys and the like) are ours to decide; they are ignored.
  }
  if (out.uri) {
    out.open_name = std::string(base);
    if (!kept.empty()) out.open_name += "?" + kept;
    if (base == "file::memory:") out.memory = true;
  } else {
    // Without the "file:" prefix SQLite takes the name literally and would treat a query as part
    // of the file name, so the kept options are not appended.
    out.open_name = std::string(base);
    if (out.open_name == ":memory:") out.memory = true;
  }
  return out;
}

// Has to run before the connection is used again, since SQLite keeps only the message of the
// latest call. The low byte of a result code is the primary code: 2067, a unique violation, gives
// 19, the general constraint error. With no handle, the text comes from the code alone.
core::Error SQLiteError(sqlite3* db, int rc) {
  auto info = std::make_shared<SQLiteErrorInfo>();
  info->code = rc & 0xff;
  info->extended_code = db != nullptr ? sqlite3_extended_errcode(db) : rc;
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return core::Error::WithPayload(std::move(text), std::move(info));
}

// One open SQLite connection. `mu` guards every use of `db`; a transaction holds it from BEGIN to
// COMMIT or ROLLBACK, so statements of other tasks never land inside somebody else's transaction.
// The mutex is recursive so that the task owning a transaction can still use the database handle
// (its statements then run inside that transaction) instead of waiting for itself.
struct SQLiteConn {
  sqlite3* db = nullptr;
  std::recursive_timed_mutex mu;
  std::string begin_sql;
  int busy_timeout_ms = kDefaultBusyTimeoutMs;

  // sqlite3_open_v2 usually gives a handle even when it fails, so this also releases a connection
  // that OpenConn gave up on.
  ~SQLiteConn() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
};

using ConnLock = std::unique_lock<std::recursive_timed_mutex>;

// Waits in slices of 50 ms, so a context that ends is noticed soon after even while another thread
// keeps the connection busy. The second check stops work from starting when the context ended just
// as the lock was won.
core::Result<ConnLock> LockConn(SQLiteConn& conn, const core::Context& ctx) {
  ConnLock lock(conn.mu, std::defer_lock);
  while (!lock.try_lock_for(50ms)) {
    if (ctx.Done()) return ctx.Err().error();
  }
  if (ctx.Done()) return ctx.Err().error();
  return lock;
}

core::Result<std::shared_ptr<SQLiteConn>> OpenConn(const ParsedDSN& dsn) {
  auto conn = std::make_shared<SQLiteConn>();
  conn->begin_sql = dsn.begin_sql;
  conn->busy_timeout_ms = dsn.busy_timeout_ms;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (dsn.uri) flags |= SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(dsn.open_name.c_str(), &conn->db, flags, nullptr);
  if (rc != SQLITE_OK) return SQLiteError(conn->db, rc);
  // With extended codes on, step and prepare return the detailed code, so code that compares with
  // a primary code has to mask the low byte first.
  sqlite3_extended_result_codes(conn->db, 1);
  sqlite3_busy_timeout(conn->db, dsn.busy_timeout_ms);
  // SQLite leaves foreign keys off for each new connection unless told otherwise, and cascading
  // deletes depend on them.
  rc = sqlite3_exec(conn->db, "PRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return SQLiteError(conn->db, rc);
  if (!dsn.memory) {
    std::string mode = dsn.journal_mode.empty() ? "WAL" : dsn.journal_mode;
    rc = sqlite3_exec(conn->db, ("PRAGMA journal_mode = " + mode + ";").c_str(), nullptr, nullptr,
                      nullptr);
    // Write-ahead logging is our default, not a requirement: a database that cannot switch
    // (another process holds it, a read-only medium) keeps working in its current mode.
    if (rc != SQLITE_OK && !dsn.journal_mode.empty()) return SQLiteError(conn->db, rc);
  }
  return conn;
}

// Process-wide table of in-memory databases, keyed by connection string. `open` lets handles on
// the same string share one connection while any of them lives; `pinned` keeps a database for
// the rest of the process.
struct MemoryRegistry {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<SQLiteConn>, std::less<>> open;      // guarded by mu
  std::map<std::string, std::shared_ptr<SQLiteConn>, std::less<>> pinned;  // guarded by mu
};

// The registry is created on first use and not destroyed at exit, so destructors of static objects
// can still reach it.
MemoryRegistry& Registry() {
  static auto* registry = new MemoryRegistry();
  return *registry;
}

// An empty string and ":memory:" mean the same database. Other strings are compared as written, so
// two spellings with different options get separate entries.
std::string MemoryKey(std::string_view cs) { return cs.empty() ? ":memory:" : std::string(cs); }

core::Result<std::shared_ptr<SQLiteConn>> OpenShared(std::string_view cs) {
  KESTRO_ASSIGN_OR_RETURN(ParsedDSN dsn, ParseDSN(cs));
  if (!dsn.memory) return OpenConn(dsn);
  MemoryRegistry& reg = Registry();
  // Held while opening too, so two threads that ask for the same string at once cannot each create
  // a database.
  std::lock_guard guard(reg.mu);
  std::string key = MemoryKey(cs);
  if (auto it = reg.open.find(key); it != reg.open.end()) {
    // The entry may outlive its connection. Once the last owner is gone, lock() gives null, and a
    // new, empty database replaces the entry below.
    if (auto conn = it->second.lock()) return conn;
  }
  KESTRO_ASSIGN_OR_RETURN(auto conn, OpenConn(dsn));
  reg.open[key] = conn;
  return conn;
}

// Interrupts a running statement once its context ends.
// While a statement runs, the context can interrupt it and ends the wait for a lock that another
// connection holds (SQLite's own busy timeout would sleep through the context's end).
class StatementGuard {
 public:
  StatementGuard(SQLiteConn& conn, const core::Context& ctx)
      : conn_(conn), ctx_(ctx), start_(std::chrono::steady_clock::now()) {
    // SQLite calls Progress about every 1000 steps of its virtual machine; a nonzero answer stops
    // the statement with SQLITE_INTERRUPT. The handlers keep a pointer to this object, so it has
    // to stay in place while they are set.
    sqlite3_progress_handler(conn_.db, 1000, &StatementGuard::Progress, this);
    sqlite3_busy_handler(conn_.db, &StatementGuard::Busy, this);
  }
  ~StatementGuard() {
    sqlite3_progress_handler(conn_.db, 0, nullptr, nullptr);
    // A connection has one busy handler, and the constructor replaced the timeout set in OpenConn.
    // Setting the timeout again removes the pointer to this object and brings back the normal
    // waiting.
    sqlite3_busy_timeout(conn_.db, conn_.busy_timeout_ms);
  }

 private:
  static int Progress(void* arg) { return static_cast<StatementGuard*>(arg)->ctx_.Done() ? 1 : 0; }

  // Returns 0 to give up with SQLITE_BUSY, 1 to try again.
  static int Busy(void* arg, int attempts) {
    auto* self = static_cast<StatementGuard*>(arg);
    // Attempt 0 marks a new wait. The clock restarts there, so a statement that waits for a lock
    // twice gets the full timeout each time.
    if (attempts == 0) self->start_ = std::chrono::steady_clock::now();
    auto waited = std::chrono::steady_clock::now() - self->start_;
    if (self->ctx_.Done() || waited >= std::chrono::milliseconds(self->conn_.busy_timeout_ms)) {
      return 0;
    }
    // With the default of 5000 ms this makes at most about 1000 attempts. A sleep that fails ends
    // the wait as well.
    return self->ctx_.SleepFor(5ms).ok() ? 1 : 0;
  }

  SQLiteConn& conn_;
  const core::Context& ctx_;
  std::chrono::steady_clock::time_point start_;
};

// When the context has ended, an interrupt or a busy result is most likely its doing, so the
// caller gets the context's error instead of SQLite's. The mask matters because codes are
// extended: 517, a form of busy, gives 5. Other errors are passed on even after the context has
// ended.
core::Error StepError(sqlite3* db, int rc, const core::Context& ctx) {
  int primary = rc & 0xff;
  if ((primary == SQLITE_INTERRUPT || primary == SQLITE_BUSY) && ctx.Done()) {
    return ctx.Err().error();
  }
  return SQLiteError(db, rc);
}

// True when `s` holds only blanks, semicolons and comments.
bool OnlyTrivia(std::string_view s) {
  // Used on the text left after the first statement: "SELECT 1; -- done" passes, while "SELECT 1;
  // SELECT 2" does not.
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';') {
      ++i;
    } else if (s.substr(i).starts_with("--")) {
      auto nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (s.substr(i).starts_with("/*")) {
      auto end = s.find("*/", i + 2);
      // SQLite lets an unclosed comment run to the end of the text, so nothing after it can be a
      // statement.
      if (end == std::string_view::npos) return true;
      i = end + 2;
    } else {
      return false;
    }
  }
  return true;
}

core::Status Bind(sqlite3* db, sqlite3_stmt* stmt, std::span<const Value> params) {
  int expected = sqlite3_bind_parameter_count(stmt);
  // SQLite would treat a parameter that was not bound as NULL without complaint, so a count that
  // does not match is refused here.
  if (expected != static_cast<int>(params.size())) {
    return core::Error("sql: expected " + std::to_string(expected) + " arguments, got " +
                       std::to_string(params.size()));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1.
    int idx = static_cast<int>(i) + 1;
    const Value& v = params[i];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, idx);
    } else if (auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, idx, *d);
    } else if (auto* b = std::get_if<bool>(&v)) {
      rc = sqlite3_bind_int(stmt, idx, *b ? 1 : 0);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto* t = std::get_if<TimePoint>(&v)) {
      std::string text = FormatSQLiteTime(*t);
      // SQLITE_TRANSIENT makes SQLite copy the text at once. The formatted time is a local that is
      // gone before the statement runs.
      rc = sqlite3_bind_text64(stmt, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      return core::Error("sql: list argument " + std::to_string(idx) +
                         " needs a list marker in the statement");
    }
    if (rc != SQLITE_OK) return SQLiteError(db, rc);
  }
  return core::Ok();
}

// Looks for a part of the declared type, so DATETIME, TIMESTAMP and DATE all match. SQLite gives
// no declared type for an expression, which therefore does not count as a time.
bool IsTimeType(const char* decl) {
  if (decl == nullptr) return false;
  std::string d = Upper(decl);
  return d.find("DATE") != std::string::npos || d.find("TIME") != std::string::npos;
}

bool IsBoolType(const char* decl) {
  if (decl == nullptr) return false;
  std::string d = Upper(decl);
  return d == "BOOLEAN" || d == "BOOL";
}

// The storage class of the value decides first, and the declared column type only refines it: an
// integer in a BOOLEAN column becomes a bool, and text in a time column a time point. An
// expression such as MAX(created_at) has no declared type, so its text stays text.
Value Column(sqlite3_stmt* stmt, int i) {
  const char* decl = sqlite3_column_decltype(stmt, i);
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL:
      return std::monostate{};
    case SQLITE_INTEGER: {
      std::int64_t n = sqlite3_column_int64(stmt, i);
      if (IsBoolType(decl)) return n != 0;
      return n;
    }
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    default: {
      // The text is fetched before its length, since fetching may convert the value and change the
      // byte count. Using the length keeps zero bytes inside the value.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      std::string s(text != nullptr ? text : "", sqlite3_column_bytes(stmt, i));
      if (IsTimeType(decl)) {
        // Text that does not parse as a time is returned as a string and not treated as an error.
        if (auto t = ParseDatabaseTime(s)) return *t;
      }
      return s;
    }
  }
}

// Runs one statement; fills `out` when given. Gives the number of changed rows.
core::Result<std::int64_t> RunStatement(SQLiteConn& conn, const core::Context& ctx,
                                        std::string_view sql, std::span<const Value> params,
                                        ResultSet* out) {
  KESTRO_RETURN_IF_ERROR(ctx.Err());
  sqlite3* db = conn.db;
  // The expanded statement has to live until the end of the function, because the tail pointer
  // refers into its text.
  KESTRO_ASSIGN_OR_RETURN(ExpandedStatement st, ExpandListParams(sql, params));
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, st.sql.data(), static_cast<int>(st.sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return SQLiteError(db, rc);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt, &sqlite3_finalize);
  if (stmt == nullptr) return core::Error("sql: empty statement");
  // SQLite compiles just the first statement and would leave the rest unrun, so anything but
  // blanks and comments after it is refused.
  if (!OnlyTrivia(std::string_view(tail, st.sql.data() + st.sql.size() - tail))) {
    return core::Error("sql: several statements given where one is expected");
  }
  KESTRO_RETURN_IF_ERROR(Bind(db, stmt, st.params));
  // Declared after the owner of the statement, so the handlers are removed before the statement is
  // finalized.
  StatementGuard guard_ctx(conn, ctx);
  if (out != nullptr) {
    int n = sqlite3_column_count(stmt);
    // The names are filled in before the first step, so a query without rows still reports its
    // columns.
    out->columns.clear();
    for (int i = 0; i < n; ++i) out->columns.emplace_back(sqlite3_column_name(stmt, i));
  }
  while (true) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return StepError(db, rc, ctx);
    if (out != nullptr) {
      int n = sqlite3_column_count(stmt);
      std::vector<Value> row;
      row.reserve(n);
      for (int i = 0; i < n; ++i) row.push_back(Column(stmt, i));
      out->rows.push_back(std::move(row));
    }
  }
  // The count is meaningful after an INSERT, UPDATE or DELETE. It covers rows changed directly and
  // leaves out those changed by triggers or cascades: deleting one user along with three
  // connections gives 1.
  return static_cast<std::int64_t>(sqlite3_changes64(db));
}

// Compiles and runs one statement at a time, because a later one may need a table that an earlier
// one creates. Result rows are dropped. It opens no transaction of its own, so outside one, the
// statements before a failure stay in effect.
core::Status RunScript(SQLiteConn& conn, const core::Context& ctx, std::string_view sql) {
  KESTRO_RETURN_IF_ERROR(ctx.Err());
  sqlite3* db = conn.db;
  StatementGuard guard_ctx(conn, ctx);
  const char* rest = sql.data();
  const char* end = sql.data() + sql.size();
  while (rest < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db, rest, static_cast<int>(end - rest), &stmt, &tail);
    if (rc != SQLITE_OK) return StepError(db, rc, ctx);
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(stmt, &sqlite3_finalize);
    // Moves on before the check for an empty statement, since the loop would otherwise compile the
    // same comment again without end.
    rest = tail;
    if (stmt == nullptr) continue;  // blanks or comments only
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return StepError(db, rc, ctx);
  }
  return core::Ok();
}

// Holds the connection's mutex until the transaction ends. A recursive mutex belongs to the thread
// that locked it, so a transaction has to be ended or destroyed on the thread that began it. Once
// it has ended, further calls give kErrTxDone.
class SQLiteTx : public Tx {
 public:
  SQLiteTx(std::shared_ptr<SQLiteConn> conn, ConnLock lock)
      : conn_(std::move(conn)), lock_(std::move(lock)) {}
  ~SQLiteTx() override {
    // A transaction dropped without a commit, for instance by an early return, is rolled back.
    if (!done_) (void)Rollback();
  }

  using Tx::Exec;
  using Tx::Query;

  Dialect dialect() const override { return Dialect::kSQLite; }

  core::Result<ResultSet> Query(const core::Context& ctx, std::string_view sql,
                                std::span<const Value> params) override {
    if (done_) return kErrTxDone;
    ResultSet rs;
    KESTRO_RETURN_IF_ERROR(RunStatement(*conn_, ctx, sql, params, &rs));
    return rs;
  }

  core::Result<std::int64_t> Exec(const core::Context& ctx, std::string_view sql,
                                  std::span<const Value> params) override {
    if (done_) return kErrTxDone;
    return RunStatement(*conn_, ctx, sql, params, nullptr);
  }

  core::Status ExecScript(const core::Context& ctx, std::string_view sql) override {
    if (done_) return kErrTxDone;
    return RunScript(*conn_, ctx, sql);
  }

  core::Status Commit(const core::Context& ctx) override {
    if (done_) return kErrTxDone;
    // The caller's context is not used here, so one that has just ended cannot interrupt the
    // commit.
    core::Status st = RunScript(*conn_, core::Context::Background(), "COMMIT");
    // Autocommit is off while a transaction is open. A COMMIT can fail with SQLITE_BUSY and leave
    // it so. The caller still gets the error of the commit, not the result of the rollback.
    if (!st.ok() && sqlite3_get_autocommit(conn_->db) == 0) {
      // The commit failed and left the transaction open: end it so the connection is usable.
      (void)RunScript(*conn_, core::Context::Background(), "ROLLBACK");
    }
    Finish();
    return st;
  }

  core::Status Rollback() override {
    if (done_) return kErrTxDone;
    core::Status st = core::Ok();
    // SQLite may already have rolled back by itself (after some errors); nothing is left to undo.
    if (sqlite3_get_autocommit(conn_->db) == 0) {
      st = RunScript(*conn_, core::Context::Background(), "ROLLBACK");
    }
    Finish();
    return st;
  }

 private:
  // Releases the mutex right away, so other threads can go on while the finished Tx object still
  // exists.
  void Finish() {
    done_ = true;
    if (lock_.owns_lock()) lock_.unlock();
  }

  std::shared_ptr<SQLiteConn> conn_;
  // Declared after conn_ and so destroyed before it: the mutex has to be released while the
  // connection that contains it is still alive.
  ConnLock lock_;
  bool done_ = false;
};

// Each call works on its own copy of the connection pointer, so Close does not pull the connection
// away from a running statement or an open transaction. It goes away with its last owner.
class SQLiteDatabase : public Database {
 public:
  explicit SQLiteDatabase(std::shared_ptr<SQLiteConn> conn) : conn_(std::move(conn)) {}

  using Database::Exec;
  using Database::Query;

  Dialect dialect() const override { return Dialect::kSQLite; }

  core::Result<ResultSet> Query(const core::Context& ctx, std::string_view sql,
                                std::span<const Value> params) override {
    KESTRO_ASSIGN_OR_RETURN(auto conn, Conn());
    KESTRO_ASSIGN_OR_RETURN(ConnLock lock, LockConn(*conn, ctx));
    ResultSet rs;
    KESTRO_RETURN_IF_ERROR(RunStatement(*conn, ctx, sql, params, &rs));
    return rs;
  }

  core::Result<std::int64_t> Exec(const core::Context& ctx, std::string_view sql,
                                  std::span<const Value> params) override {
    KESTRO_ASSIGN_OR_RETURN(auto conn, Conn());
    KESTRO_ASSIGN_OR_RETURN(ConnLock lock, LockConn(*conn, ctx));
    return RunStatement(*conn, ctx, sql, params, nullptr);
  }

  core::Status ExecScript(const core::Context& ctx, std::string_view sql) override {
    KESTRO_ASSIGN_OR_RETURN(auto conn, Conn());
    KESTRO_ASSIGN_OR_RETURN(ConnLock lock, LockConn(*conn, ctx));
    return RunScript(*conn, ctx, sql);
  }

  core::Result<std::unique_ptr<Tx>> Begin(const core::Context& ctx) override {
    KESTRO_ASSIGN_OR_RETURN(auto conn, Conn());
    KESTRO_ASSIGN_OR_RETURN(ConnLock lock, LockConn(*conn, ctx));
    // If this fails, the lock is released on return and no Tx exists. A second Begin on the thread
    // that already has a transaction gets past the recursive mutex and fails here, because SQLite
    // does not nest BEGIN.
    KESTRO_RETURN_IF_ERROR(RunScript(*conn, ctx, conn->begin_sql));
    return std::unique_ptr<Tx>(std::make_unique<SQLiteTx>(std::move(conn), std::move(lock)));
  }

  void Close() override {
    std::lock_guard guard(mu_);
    conn_.reset();
  }

 private:
  core::Result<std::shared_ptr<SQLiteConn>> Conn() {
    std::lock_guard guard(mu_);
    if (!conn_) return core::Error("sql: database is closed");
    return conn_;
  }

  // Guards the pointer only, and is not held while a statement runs; the mutex inside SQLiteConn
  // does that part.
  std::mutex mu_;
  std::shared_ptr<SQLiteConn> conn_;  // guarded by mu_; null once closed
};

}  // namespace

core::Result<ExpandedStatement> ExpandListParams(std::string_view sql,
                                                 std::span<const Value> params) {
  bool has_list = false;
  for (const Value& v : params) {
    if (std::holds_alternative<std::vector<std::string>>(v)) has_list = true;
  }
  // Without a list the text stays as it is, numbered placeholders included, and Bind checks the
  // number of arguments.
  if (!has_list) return ExpandedStatement{std::string(sql), {params.begin(), params.end()}};

  ExpandedStatement out;
  out.sql.reserve(sql.size() + 16);
  std::size_t next = 0;  // index of the parameter that the next placeholder takes
  auto take = [&](bool marker) -> core::Status {
    if (next >= params.size()) {
      return core::Error("sql: statement has more placeholders than the " +
                         std::to_string(params.size()) + " arguments given");
    }
    const Value& v = params[next++];
    auto* list = std::get_if<std::vector<std::string>>(&v);
    if (!marker) {
      if (list != nullptr) {
        // next has already moved on, so it is the argument's number counted from 1.
        return core::Error("sql: list argument " + std::to_string(next) +
                           " needs a list marker in the statement");
      }
      out.sql += '?';
      out.params.push_back(v);
      return core::Ok();
    }
    if (list == nullptr) {
      return core::Error("sql: argument " + std::to_string(next) + " of a list marker is no list");
    }
    if (list->empty()) {
      out.sql += "NULL";  // matches nothing
      return core::Ok();
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out.sql += ", ";
      out.sql += '?';
      out.params.emplace_back((*list)[i]);
    }
    return core::Ok();
  };

  std::size_t i = 0;
  while (i < sql.size()) {
    char c = sql[i];
    // Quoted text is copied whole, so a "?" inside it is not taken for a placeholder. A doubled
    // quote needs no special case: 'it''s' is read as two quoted pieces, one right after the
    // other.
    if (c == '\'' || c == '"' || c == '`' || c == '[') {
      char close = c == '[' ? ']' : c;
      auto end = sql.find(close, i + 1);
      end = end == std::string_view::npos ? sql.size() : end + 1;
      out.sql.append(sql.substr(i, end - i));
      i = end;
    } else if (sql.substr(i).starts_with("--")) {
      auto end = sql.find('\n', i);
      end = end == std::string_view::npos ? sql.size() : end + 1;
      out.sql.append(sql.substr(i, end - i));
      i = end;
    } else if (sql.substr(i).starts_with("/*")) {
      auto end = sql.find("*/", i + 2);
      end = end == std::string_view::npos ? sql.size() : end + 2;
      // The marker itself is dropped from the output. Without a "?" directly behind it, it is
      // copied like an ordinary comment.
      if (sql.substr(i).starts_with(kSliceMarker) && end < sql.size() && sql[end] == '?') {
        KESTRO_RETURN_IF_ERROR(take(true));
        i = end + 1;
      } else {
        out.sql.append(sql.substr(i, end - i));
        i = end;
      }
    } else if (c == '?') {
      // A list changes how many placeholders come before the later ones, so a fixed number such as
      // ?2 could end up pointing to the wrong argument.
      if (i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
        return core::Error("sql: numbered placeholders cannot be mixed with list arguments");
      }
      KESTRO_RETURN_IF_ERROR(take(false));
      ++i;
    } else {
      out.sql += c;
      ++i;
    }
  }
  if (next != params.size()) {
    return core::Error("sql: statement has " + std::to_string(next) + " placeholders, " +
                       std::to_string(params.size()) + " arguments given");
  }
  return out;
}

// A string that does not parse counts as not in-memory; the parse error comes up when the string
// is opened.
bool IsSQLiteMemoryConnectionString(std::string_view connection_string) {
  auto dsn = ParseDSN(connection_string);
  return dsn.ok() && dsn->memory;
}

core::Result<std::unique_ptr<Database>> NewSQLiteConnection(std::string_view connection_string) {
  KESTRO_ASSIGN_OR_RETURN(auto conn, OpenShared(connection_string));
  return std::unique_ptr<Database>(std::make_unique<SQLiteDatabase>(std::move(conn)));
}

// Goes around the registry, so each call gets a database of its own although the name is the same.
core::Result<std::unique_ptr<Database>> NewPrivateSQLiteMemoryDatabase() {
  KESTRO_ASSIGN_OR_RETURN(ParsedDSN dsn, ParseDSN(":memory:"));
  KESTRO_ASSIGN_OR_RETURN(auto conn, OpenConn(dsn));
  return std::unique_ptr<Database>(std::make_unique<SQLiteDatabase>(std::move(conn)));
}

core::Status PinSQLiteMemoryDatabase(std::string_view connection_string) {
  // A file database needs no pinning, as its data outlives the connection.
  if (!IsSQLiteMemoryConnectionString(connection_string)) return core::Ok();
  // Has to come before the lock below, because OpenShared takes the same mutex and that mutex is
  // not recursive. Pinning a string again finds the pinned connection and changes nothing.
  KESTRO_ASSIGN_OR_RETURN(auto conn, OpenShared(connection_string));
  MemoryRegistry& reg = Registry();
  std::lock_guard guard(reg.mu);
  reg.pinned[MemoryKey(connection_string)] = std::move(conn);
  return core::Ok();
}

}  // namespace kestro::storage
