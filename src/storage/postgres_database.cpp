/*
 * Implements the database interface on libpq's asynchronous calls, with a bounded pool of
 * connections behind it. A plain statement borrows a connection, goes through one shared routine
 * that sends text parameters and reads every result, and gives the connection back at once. A
 * transaction keeps its connection from BEGIN until commit or rollback, and rolls back on
 * destruction if neither was called. The pool's lists and counters are shared between threads
 * under a mutex; closing it frees idle connections immediately and borrowed ones when they return.
 * Contexts limit both the wait for a busy pool and the run of a statement.
 */
#include "storage/postgres_database.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/errors.h"
#include "storage/times.h"

namespace kestro::storage {
namespace {

using namespace std::chrono_literals;

// Type OIDs of the built-in types we bind and read.
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kOidOid = 26;
constexpr Oid kFloat4Oid = 700;
constexpr Oid kFloat8Oid = 701;
constexpr Oid kTextArrayOid = 1009;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestampTzOid = 1184;
constexpr Oid kNumericOid = 1700;

// Commit returns this when the server answers COMMIT with the tag ROLLBACK.
inline constexpr core::Sentinel kErrCommitRolledBack{"commit unexpectedly resulted in rollback"};

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

std::string Trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

core::Error ConnectionError(PGconn* conn) {
  std::string msg = Trimmed(PQerrorMessage(conn));
  if (msg.empty()) msg = "connection to the database failed";
  return core::Error(msg);
}

// A duplicate key reads like "ERROR: duplicate key value ... (SQLSTATE 23505)". The SQLSTATE also
// travels in the payload, so callers can test the code without parsing the text.
core::Error ResultError(const PGresult* res) {
  auto info = std::make_shared<PostgresErrorInfo>();
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  info->sqlstate = state != nullptr ? state : "";
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  std::string text;
  if (primary != nullptr) {
    text = std::string(severity != nullptr ? severity : "ERROR") + ": " + primary;
    if (!info->sqlstate.empty()) text += " (SQLSTATE " + info->sqlstate + ")";
  } else {
    // Without a primary message field, libpq's whole message is used and the SQLSTATE stays in the
    // payload alone.
    text = Trimmed(PQresultErrorMessage(res));
  }
  return core::Error::WithPayload(std::move(text), std::move(info));
}

// A list of texts as an array literal: every element quoted, quotes and backslashes escaped.
std::string ArrayLiteral(const std::vector<std::string>& items) {
  // Quoting each element keeps commas, braces and the word NULL plain text. The items x"y and a,b
  // give {"x\"y","a,b"}; an empty list gives {}, an empty array.
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// Parameters in libpq's text format. Texts go untyped so the server infers the column's type
// (CITEXT, JSONB, CHAR(27) compare as their columns do); other kinds carry their type.
struct BoundParams {
  // Owns the characters that the pointers in values refer to, so this object must live until the
  // send call returns, and a copy of it would still point into the source.
  std::vector<std::string> texts;
  std::vector<const char*> values;
  std::vector<Oid> types;

  explicit BoundParams(std::span<const Value> params) {
    // All three lists get their full size first, so texts never moves its strings while values
    // points into them.
    texts.resize(params.size());
    values.resize(params.size(), nullptr);
    types.resize(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Value& v = params[i];
      // A null pointer is how libpq is told SQL NULL; the type stays 0, which leaves it to the
      // server.
      if (std::holds_alternative<std::monostate>(v)) continue;
      if (auto* n = std::get_if<std::int64_t>(&v)) {
        texts[i] = std::to_string(*n);
        types[i] = kInt8Oid;
      } else if (auto* d = std::get_if<double>(&v)) {
        // to_chars writes the shortest text that reads back as the same double, at most 24
        // characters, and no terminator, so r.ptr marks the end.
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, *d);
        texts[i] = std::string(buf, r.ptr);
        types[i] = kFloat8Oid;
      } else if (auto* b = std::get_if<bool>(&v)) {
        texts[i] = *b ? "true" : "false";
        types[i] = kBoolOid;
      } else if (auto* s = std::get_if<std::string>(&v)) {
        texts[i] = *s;
      } else if (auto* t = std::get_if<TimePoint>(&v)) {
        texts[i] = FormatPostgresTime(*t);
        types[i] = kTimestampTzOid;
      } else if (auto* list = std::get_if<std::vector<std::string>>(&v)) {
        texts[i] = ArrayLiteral(*list);
        types[i] = kTextArrayOid;
      }
      // Taken after the text has its final content, because an assignment could replace the
      // buffer.
      values[i] = texts[i].c_str();
    }
  }
};

// Results arrive in text format, so the column's type OID decides how to read them. Types not
// listed, such as CITEXT and JSONB, stay text; NUMERIC becomes a double and is rounded to its
// precision.
Value ColumnValue(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return std::monostate{};
  std::string text(PQgetvalue(res, row, col), PQgetlength(res, row, col));
  switch (PQftype(res, col)) {
    case kBoolOid:
      return text == "t";
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: {
      std::int64_t n = 0;
      std::from_chars(text.data(), text.data() + text.size(), n);
      return n;
    }
    case kFloat4Oid:
    case kFloat8Oid:
    case kNumericOid: {
      double d = 0;
      std::from_chars(text.data(), text.data() + text.size(), d);
      return d;
    }
    case kDateOid:
    case kTimestampOid:
    case kTimestampTzOid:
      // A time that the parser can't read is passed on as text instead of being dropped.
      if (auto t = ParseDatabaseTime(text)) return *t;
      return text;
    default:
      return text;
  }
}

// Column names are filled even when no row came back; a command that yields no table gives neither
// columns nor rows.
ResultSet ToResultSet(const PGresult* res) {
  ResultSet rs;
  int cols = PQnfields(res);
  int rows = PQntuples(res);
  for (int c = 0; c < cols; ++c) rs.columns.emplace_back(PQfname(res, c));
  rs.rows.reserve(rows);
  for (int r = 0; r < rows; ++r) {
    std::vector<Value> row;
    row.reserve(cols);
    for (int c = 0; c < cols; ++c) row.push_back(ColumnValue(res, r, c));
    rs.rows.push_back(std::move(row));
  }
  return rs;
}

// What a statement gave: the last result, and whether the connection broke on the way.
struct RunOutcome {
  PgResult last;
  bool broken = false;
};

// Waits until libpq holds a complete result, cancelling the statement once the context ends.
// False when the connection failed.
bool WaitForResult(PGconn* conn, const core::Context& ctx, bool& cancelled) {
  // PQisBusy judges only what PQconsumeInput has already read, so each turn reads first, then
  // tests, and then sleeps until more data or the timeout.
  while (true) {
    if (PQconsumeInput(conn) == 0) return false;
    if (PQisBusy(conn) == 0) return true;
    // The cancel is only a request, so the loop goes on until the server's answer arrives and the
    // connection can be used again. The flag belongs to the caller and lasts across results, which
    // keeps it to one request per statement.
    if (!cancelled && ctx.Done()) {
      if (PGcancel* cancel = PQgetCancel(conn)) {
        char err[256];
        PQcancel(cancel, err, sizeof err);
        PQfreeCancel(cancel);
      }
      cancelled = true;
    }
    pollfd pfd{PQsocket(conn), POLLIN, 0};
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining());
    // With 30 s left the wait is 100 ms, with 20 ms left it is 20 ms, and with nothing left 1 ms.
    // The upper limit bounds how late an ended context is noticed; the lower one avoids 0, which
    // would spin, and negative values, which would block without limit.
    int timeout = static_cast<int>(std::clamp<std::int64_t>(remaining.count(), 1, 100));
    // EINTR only means that a signal arrived, so it leads to another turn, as a timeout does.
    if (::poll(&pfd, 1, timeout) < 0 && errno != EINTR) return false;
  }
}

// Sends one statement (with parameters) or a script (several statements, no parameters) and
// reads every result. The first failing result is the error.
core::Result<RunOutcome> Run(PGconn* conn, const core::Context& ctx, std::string_view sql,
                             std::span<const Value> params, bool script, RunOutcome& outcome) {
  // A context that has already ended stops here with nothing sent, which leaves the connection as
  // it was and outcome.broken false.
  KESTRO_RETURN_IF_ERROR(ctx.Err());
  // libpq needs a terminated string, which a string_view doesn't promise.
  std::string text(sql);
  int sent = 0;
  if (script) {
    // This call accepts several statements in one text; PQsendQueryParams takes just one.
    sent = PQsendQuery(conn, text.c_str());
  } else {
    // The parameters may die with this block, since libpq has copied them into its own buffer by
    // the time the call returns.
    BoundParams bound(params);
    sent = PQsendQueryParams(conn, text.c_str(), static_cast<int>(params.size()),
                             bound.types.data(), bound.values.data(), nullptr, nullptr, 0);
  }
  if (sent == 0) {
    // libpq can also refuse a call on a healthy connection, so the status decides whether it is
    // broken.
    outcome.broken = PQstatus(conn) != CONNECTION_OK;
    return ConnectionError(conn);
  }
  bool cancelled = false;
  std::optional<core::Error> first_error;
  // libpq refuses the next statement until PQgetResult has returned null, so the loop reads on
  // even after a failing result.
  while (true) {
    if (!WaitForResult(conn, ctx, cancelled)) {
      outcome.broken = true;
      return ConnectionError(conn);
    }
    PgResult res(PQgetResult(conn));
    if (!res) break;
    switch (PQresultStatus(res.get())) {
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_EMPTY_QUERY:
        break;
      default:
        if (!first_error) first_error = ResultError(res.get());
    }
    outcome.last = std::move(res);
  }
  // The server reports a cancelled statement with an error of its own; the context's error takes
  // its place so that callers can recognise a deadline.
  if (cancelled && ctx.Done()) return ctx.Err().error();
  if (first_error) return *first_error;
  // The result leaves through the return value, while the broken flag stays in the caller's
  // outcome, where it can be read even when an error is returned.
  return RunOutcome{std::move(outcome.last), false};
}

// The tag "UPDATE 3" gives 3. Commands without a count, such as CREATE TABLE, give an empty text,
// which doesn't parse and leaves 0.
std::int64_t AffectedRows(const PGresult* res) {
  if (res == nullptr) return 0;
  const char* n = PQcmdTuples(const_cast<PGresult*>(res));
  std::int64_t out = 0;
  if (n != nullptr) std::from_chars(n, n + std::strlen(n), out);
  return out;
}

// A fixed-size pool of connections. Shared by the database and its open transactions, so a
// transaction keeps it alive.
class Pool {
 public:
  Pool(const PostgresSettings& settings, const PostgresPoolOptions& options) {
    // hardware_concurrency may return 0 when the number is unknown; the lower limit of 4 covers
    // that too.
    max_ = options.max_connections > 0
               ? options.max_connections
               : std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
    auto add = [this](const char* key, std::string value) {
      keys_.emplace_back(key);
      values_.push_back(std::move(value));
    };
    add("host", settings.host);
    // For a port of 0 or less an empty value is passed, and libpq falls back to its default.
    add("port", settings.port > 0 ? std::to_string(settings.port) : "");
    add("user", settings.user);
    add("password", settings.password);
    add("dbname", options.database_override.empty() ? settings.db : options.database_override);
    add("sslmode", settings.sslmode);
    add("connect_timeout", std::to_string(options.connect_timeout_seconds));
    add("application_name", "kestro-engine");
    // The server writes TIMESTAMPTZ in the session's time zone, so fixing it makes the texts that
    // ColumnValue parses independent of the server's setting.
    add("options", "-c TimeZone=UTC");
  }

  ~Pool() {
    // Matters for a pool that goes away without Close, as after a failed start; Close leaves idle_
    // empty.
    for (PGconn* c : idle_) PQfinish(c);
  }

  // Prefers an idle connection, then opens a new one while open_ is below max_, and otherwise
  // waits. With max_ at 4 and four handed out, a fifth caller waits for a Release, for Close or
  // for the end of its context. The caller must give the connection back through Release exactly
  // once.
  core::Result<PGconn*> Acquire(const core::Context& ctx) {
    std::unique_lock lock(mu_);
    while (true) {
      if (closed_) return core::Error("sql: database is closed");
      if (!idle_.empty()) {
        PGconn* c = idle_.back();
        idle_.pop_back();
        return c;
      }
      if (open_ < max_) {
        // The slot is counted before the lock is dropped, so other threads can't exceed max_ while
        // this one blocks in Connect, and they can go on using the pool meanwhile.
        ++open_;
        lock.unlock();
        auto conn = Connect();
        if (!conn.ok()) {
          lock.lock();
          --open_;
          // The slot is free again, so one waiting thread may try to open a connection itself.
          cv_.notify_one();
        }
        return conn;
      }
      if (ctx.Done()) return ctx.Err().error();
      // Nothing signals cv_ when a context ends, so the wait is cut into pieces of at most 100 ms.
      cv_.wait_for(lock, std::min<core::Clock::duration>(ctx.Remaining(), 100ms));
    }
  }

  // Gives a connection back; one that broke or is still inside a transaction is closed.
  void Release(PGconn* conn, bool broken) {
    bool keep =
        !broken && PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
    std::lock_guard guard(mu_);
    if (keep && !closed_) {
      idle_.push_back(conn);
    } else {
      PQfinish(conn);
      --open_;
    }
    // Either way a waiter can proceed: it finds an idle connection or a free slot, or sees that
    // the pool is closed.
    cv_.notify_one();
  }

  void Close() {
    // Connections still handed out stay counted in open_ and are closed by Release. A second call
    // finds idle_ empty, so the explicit Close and the database's destructor may both run.
    std::lock_guard guard(mu_);
    closed_ = true;
    for (PGconn* c : idle_) PQfinish(c);
    open_ -= static_cast<int>(idle_.size());
    idle_.clear();
    cv_.notify_all();
  }

 private:
  // Blocks while connecting and takes no context; connect_timeout sets the limit. Acquire
  // therefore calls it without holding mu_.
  core::Result<PGconn*> Connect() {
    std::vector<const char*> keys, values;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      keys.push_back(keys_[i].c_str());
      values.push_back(values_[i].c_str());
    }
    // libpq takes no length and finds the end of the lists by the null entry.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (conn == nullptr) return core::Error("failed to connect to the database: out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
      // A failed attempt still yields a connection object that holds the message, so the text is
      // copied before PQfinish frees it.
      core::Error err = core::Wrap("failed to connect to the database", ConnectionError(conn));
      PQfinish(conn);
      return err;
    }
    // Server notices ("... will be truncated", "... already exists, skipping") are no failures;
    // libpq would print them on standard error, between the start-up lines.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    return conn;
  }

  std::vector<std::string> keys_;
  std::vector<std::string> values_;  // holds the password; never logged
  int max_ = 4;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PGconn*> idle_;  // guarded by mu_
  int open_ = 0;               // guarded by mu_: connections handed out or idle
  bool closed_ = false;        // guarded by mu_
};

// Runs one statement on a connection taken from the pool for just that statement.
template <typename F>
auto WithConn(Pool& pool, const core::Context& ctx, F&& f) -> decltype(f(nullptr, nullptr)) {
  // If no connection can be had, that error is returned and f never runs.
  KESTRO_ASSIGN_OR_RETURN(PGconn * conn, pool.Acquire(ctx));
  bool broken = false;
  auto result = f(conn, &broken);
  pool.Release(conn, broken);
  return result;
}

// Holds one connection from a successful BEGIN until Finish, after which done_ makes further calls
// fail with kErrTxDone. libpq doesn't allow two threads on one connection at the same time, so
// neither does a transaction.
class PostgresTx : public Tx {
 public:
  PostgresTx(std::shared_ptr<Pool> pool, PGconn* conn) : pool_(std::move(pool)), conn_(conn) {}
  ~PostgresTx() override {
    // A destructor can't report the error, but Finish gives the connection back whether or not the
    // rollback works.
    if (!done_) (void)Rollback();
  }

  using Tx::Exec;
  using Tx::Query;

  Dialect dialect() const override { return Dialect::kPostgres; }

  core::Result<ResultSet> Query(const core::Context& ctx, std::string_view sql,
                                std::span<const Value> params) override {
    if (done_) return kErrTxDone;
    RunOutcome outcome;
    // A statement the server rejects leaves the transaction open but aborted: it refuses further
    // work until the transaction ends, and a later Commit reports the loss.
    KESTRO_ASSIGN_OR_RETURN(auto out, Run(conn_, ctx, sql, params, false, outcome));
    return ToResultSet(out.last.get());
  }

  core::Result<std::int64_t> Exec(const core::Context& ctx, std::string_view sql,
                                  std::span<const Value> params) override {
    if (done_) return kErrTxDone;
    RunOutcome outcome;
    KESTRO_ASSIGN_OR_RETURN(auto out, Run(conn_, ctx, sql, params, false, outcome));
    return AffectedRows(out.last.get());
  }

  core::Status ExecScript(const core::Context& ctx, std::string_view sql) override {
    if (done_) return kErrTxDone;
    RunOutcome outcome;
    KESTRO_RETURN_IF_ERROR(Run(conn_, ctx, sql, {}, true, outcome));
    return core::Ok();
  }

  core::Status Commit(const core::Context& ctx) override {
    if (done_) return kErrTxDone;
    RunOutcome outcome;
    auto out = Run(conn_, ctx, "COMMIT", {}, false, outcome);
    core::Status st = core::Ok();
    if (!out.ok()) {
      st = out.error();
    } else if (std::string_view(PQcmdStatus(out->last.get())) == "ROLLBACK") {
      // COMMIT of a transaction that failed earlier rolls it back without an error of its own.
      st = core::Error(kErrCommitRolledBack);
    }
    // After any error the connection is given up, not reused. If the context ended before COMMIT
    // was sent, the transaction is still open, and closing the connection makes the server roll it
    // back.
    Finish(outcome.broken || !out.ok());
    return st;
  }

  core::Status Rollback() override {
    if (done_) return kErrTxDone;
    RunOutcome outcome;
    // Uses the background context because a rollback is often needed just when the caller's own
    // context has ended.
    auto out = Run(conn_, core::Context::Background(), "ROLLBACK", {}, false, outcome);
    Finish(outcome.broken || !out.ok());
    if (!out.ok()) return out.error();
    return core::Ok();
  }

 private:
  // Must run once per transaction: after Release another thread may hold the connection, so the
  // pointer is cleared.
  void Finish(bool broken) {
    done_ = true;
    pool_->Release(conn_, broken);
    conn_ = nullptr;
  }

  std::shared_ptr<Pool> pool_;
  PGconn* conn_;
  bool done_ = false;
};

// Successive calls may run on different connections, so session state such as SET or temporary
// tables doesn't carry over; work that belongs together needs Begin.
class PostgresDatabase : public Database {
 public:
  explicit PostgresDatabase(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  // Open transactions share the pool and can still finish after this; their connections are closed
  // on release.
  ~PostgresDatabase() override { pool_->Close(); }

  using Database::Exec;
  using Database::Query;

  Dialect dialect() const override { return Dialect::kPostgres; }

  core::Result<ResultSet> Query(const core::Context& ctx, std::string_view sql,
                                std::span<const Value> params) override {
    return WithConn(*pool_, ctx, [&](PGconn* conn, bool* broken) -> core::Result<ResultSet> {
      RunOutcome outcome;
      // The error isn't returned straight away, because the broken flag has to reach WithConn
      // first.
      auto out = Run(conn, ctx, sql, params, false, outcome);
      *broken = outcome.broken;
      if (!out.ok()) return out.error();
      return ToResultSet(out->last.get());
    });
  }

  core::Result<std::int64_t> Exec(const core::Context& ctx, std::string_view sql,
                                  std::span<const Value> params) override {
    return WithConn(*pool_, ctx, [&](PGconn* conn, bool* broken) -> core::Result<std::int64_t> {
      RunOutcome outcome;
      auto out = Run(conn, ctx, sql, params, false, outcome);
      *broken = outcome.broken;
      if (!out.ok()) return out.error();
      return AffectedRows(out->last.get());
    });
  }

  core::Status ExecScript(const core::Context& ctx, std::string_view sql) override {
    // Unless the script holds its own BEGIN or COMMIT, the server runs it as one transaction, so a
    // failing statement undoes those before it.
    return WithConn(*pool_, ctx, [&](PGconn* conn, bool* broken) -> core::Status {
      RunOutcome outcome;
      auto out = Run(conn, ctx, sql, {}, true, outcome);
      *broken = outcome.broken;
      if (!out.ok()) return out.error();
      return core::Ok();
    });
  }

  core::Result<std::unique_ptr<Tx>> Begin(const core::Context& ctx) override {
    KESTRO_ASSIGN_OR_RETURN(PGconn * conn, pool_->Acquire(ctx));
    RunOutcome outcome;
    auto out = Run(conn, ctx, "BEGIN", {}, false, outcome);
    // After a failed BEGIN the state of the session is unclear, so the connection is closed
    // instead of going back to the idle list.
    if (!out.ok()) {
      pool_->Release(conn, true);
      return out.error();
    }
    return std::unique_ptr<Tx>(std::make_unique<PostgresTx>(pool_, conn));
  }

  void Close() override { pool_->Close(); }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace

core::Result<std::unique_ptr<Database>> NewPostgresConnection(const PostgresSettings& settings,
                                                              PostgresPoolOptions options) {
  auto pool = std::make_shared<Pool>(settings, options);
  // Open one connection now, so that bad settings fail here rather than at the first query.
  KESTRO_ASSIGN_OR_RETURN(PGconn * conn, pool->Acquire(core::Context::Background()));
  // The tested connection becomes the first idle one, ready for the first query.
  pool->Release(conn, false);
  return std::unique_ptr<Database>(std::make_unique<PostgresDatabase>(std::move(pool)));
}

}  // namespace kestro::storage
