/*
 * Sends Redis commands over blocking hiredis connections and keeps idle ones for reuse. Command
 * takes a connection from the pool or opens one with Connect, runs the arguments through RunOn,
 * and returns the connection with Release unless it broke. RunOn reports the connection's
 * condition in a ConnState, apart from its result: an error reply from the server leaves the
 * connection usable, while a failed read or write does not. mu_ guards only the idle list and is
 * not held during network calls, so commands can run in parallel, each on its own connection.
 */
#include "redis/client.h"

#include <hiredis/hiredis.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <utility>

namespace kestro::redis {
namespace {

// Splits a duration into whole seconds and the remaining microseconds: 1500 ms becomes {1,
// 500000}.
timeval ToTimeval(core::Duration d) {
  if (d <= core::Duration::zero()) return timeval{0, 0};  // no limit
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // A positive duration under one microsecond truncates to 0, which a socket would take as no
  // time-out at all.
  if (us == 0) us = 1;
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// hiredis writes with write(2): a peer that closed the socket would raise SIGPIPE and end the
// process. Block it on this thread for the duration of one command and swallow what it raised.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // Pending signals are read before blocking, so that the destructor can tell a SIGPIPE that was
    // already waiting from one raised by the command. The earlier one is left for whoever blocked
    // it.
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        // The signal must be taken before the old mask returns; unblocking it while pending would
        // deliver it and end the process after all. The zero time-out keeps this from waiting.
        sigtimedwait(&set_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Copies a hiredis reply into a Reply that owns its data, so the source can be freed afterwards.
// Arrays are converted recursively, and an error in any element makes the whole array an error.
core::Result<Reply> Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_NIL:
      out.type = Reply::Type::kNil;
      return out;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      // The length is passed explicitly because a value may contain zero bytes.
      out.str.assign(r->str, r->len);
      return out;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      return out;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      return out;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) {
        KESTRO_ASSIGN_OR_RETURN(Reply e, Convert(r->element[i]));
        out.elements.push_back(std::move(e));
      }
      return out;
    case REDIS_REPLY_ERROR:
      return core::Error(std::string(r->str, r->len));
    default:
      return core::Error("redis: unexpected reply type " + std::to_string(r->type));
  }
}

// Errors after which the command never reached the server's processing: the pooled connection
// had been closed by the other side while idle.
bool IsStaleConnection(int err, int saved_errno) {
  if (err == REDIS_ERR_EOF) return true;
  return err == REDIS_ERR_IO && (saved_errno == ECONNRESET || saved_errno == EPIPE);
}

}  // namespace

// Splits an address into host and port, leaving the port at its default when none is given. A
// colon with nothing after it is an error, not a request for the default.
core::Result<Address> ParseAddress(std::string_view addr) {
  Address out;
  std::string_view port;
  bool has_port = false;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos) {
      return core::Error("redis: invalid address \"" + std::string(addr) + "\": missing ']'");
    }
    // For "[::1]:6390" the bracket closes at index 4, so the host is the 3 characters from index
    // 1, "::1", and the rest is ":6390".
    out.host = std::string(addr.substr(1, close - 1));
    auto rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return core::Error("redis: invalid address \"" + std::string(addr) + "\"");
      }
      port = rest.substr(1);
      has_port = true;
    }
  } else {
    auto colon = addr.rfind(':');
    // The first and last colon differ when there are several, as in "::1:6379", where host and
    // port can't be told apart.
    if (colon != std::string_view::npos && addr.find(':') != colon) {
      return core::Error("redis: invalid address \"" + std::string(addr) +
                         "\": too many colons (IPv6 hosts need brackets)");
    }
    if (colon == std::string_view::npos) {
      out.host = std::string(addr);
    } else {
      out.host = std::string(addr.substr(0, colon));
      port = addr.substr(colon + 1);
      has_port = true;
    }
  }
  if (out.host.empty()) out.host = "localhost";
  if (has_port) {
    int p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    // from_chars stops at the first character that isn't a digit, so the end check rejects "63x".
    // An empty port or one too large for an int sets ec, and 65536 fails the range check.
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
      return core::Error("redis: invalid port in address \"" + std::string(addr) + "\"");
    }
    out.port = p;
  }
  return out;
}

void Client::ContextDeleter::operator()(redisContext* c) const { redisFree(c); }

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Client::~Client() = default;

std::size_t Client::IdleConnections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

// Opens a connection and prepares it for use. An early return on any failure destroys conn and
// closes the socket, so the ConnState filled by RunOn needs no look here.
core::Result<Client::Conn> Client::Connect() {
  KESTRO_ASSIGN_OR_RETURN(Address a, ParseAddress(options_.addr));
  Conn conn(redisConnectWithTimeout(a.host.c_str(), a.port, ToTimeval(options_.connect_timeout)));
  // hiredis returns null only when it cannot allocate the context; a failed dial gives a context
  // with err set.
  if (!conn) return core::Error("redis: cannot allocate a connection");
  if (conn->err != 0) {
    return core::Error("redis: dial " + options_.addr + ": " + std::string(conn->errstr));
  }
  ConnState state;
  // AUTH comes before SELECT because a server that requires a password refuses other commands
  // until then.
  if (!options_.password.empty()) {
    auto r = RunOn(conn.get(), {"AUTH", options_.password}, options_.connect_timeout, &state);
    if (!r.ok()) return core::Wrap("redis: auth", r.error());
  }
  // A new connection starts on database 0, so selecting it would cost a round trip for nothing.
  if (options_.db != 0) {
    auto r = RunOn(conn.get(), {"SELECT", std::to_string(options_.db)}, options_.connect_timeout,
                   &state);
    if (!r.ok()) return core::Wrap("redis: select " + std::to_string(options_.db), r.error());
  }
  return conn;
}

core::Result<Reply> Client::RunOn(redisContext* c, const std::vector<std::string>& args,
                                  core::Duration timeout, ConnState* state) {
  // Set for every command, as a pooled connection still carries the time-out of its previous one.
  if (redisSetTimeout(c, ToTimeval(timeout)) != REDIS_OK) {
    state->broken = true;
    return core::Error("redis: cannot set the socket time-out");
  }
  std::vector<const char*> argv;
  std::vector<std::size_t> argvlen;
  argv.reserve(args.size());
  argvlen.reserve(args.size());
  for (const auto& a : args) {
    // The pointers refer to the strings in args, which must stay unchanged until redisCommandArgv
    // returns.
    argv.push_back(a.data());
    argvlen.push_back(a.size());
  }

  std::unique_ptr<redisReply, ReplyDeleter> reply;
  int saved_errno = 0;
  {
    SigpipeGuard guard;
    errno = 0;
    reply.reset(static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), argvlen.data())));
    // errno is saved inside the guard's scope, since the guard's destructor makes system calls
    // that may overwrite it.
    saved_errno = errno;
  }
  if (!reply) {
    // After a time-out the reply may still arrive, and the next command on this connection would
    // read it as its own. Marking it broken keeps it out of the pool; it isn't stale, so Command
    // doesn't send the command again.
    state->broken = true;
    state->stale = IsStaleConnection(c->err, saved_errno);
    if (c->err == REDIS_ERR_IO && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) {
      return core::Error(kErrTimeout);
    }
    std::string text = c->errstr[0] != '\0' ? std::string(c->errstr) : "connection failed";
    return core::Error("redis: " + text);
  }
  return Convert(reply.get());
}

void Client::Release(Conn conn) {
  std::lock_guard lock(mu_);
  // With the pool full, or max_idle at 0, conn keeps its ownership and closes the connection when
  // the parameter is destroyed, after the lock is released.
  if (static_cast<int>(idle_.size()) < options_.max_idle) idle_.push_back(std::move(conn));
}

core::Result<Reply> Client::Command(const std::vector<std::string>& args, core::Duration timeout) {
  if (args.empty()) return core::Error("redis: empty command");
  // A pooled connection may have been closed by the server while idle; such a failure is retried
  // once on a new connection. Fresh connections are never retried.
  for (int attempt = 0;; ++attempt) {
    Conn conn;
    bool reused = false;
    // Only the first attempt looks in the pool, taking the connection returned last. The second
    // goes straight to Connect, since other idle connections may have been closed by the same
    // server restart.
    if (attempt == 0) {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
        reused = true;
      }
    }
    if (!conn) {
      KESTRO_ASSIGN_OR_RETURN(conn, Connect());
    }
    ConnState state;
    auto result = RunOn(conn.get(), args, timeout, &state);
    if (!state.broken) {
      Release(std::move(conn));
      return result;
    }
    // On `continue` the broken connection is closed as conn leaves scope. The next pass has reused
    // false, so the loop ends after two attempts at most.
    if (reused && state.stale && attempt == 0) continue;
    return result;
  }
}

}  // namespace kestro::redis
