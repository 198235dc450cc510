#include "http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace kestro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using core::Clock;

namespace {

using LoopExecutor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, LoopExecutor>;
using Acceptor = asio::basic_socket_acceptor<tcp, LoopExecutor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, LoopExecutor>;

constexpr Clock::time_point kNever = Clock::time_point::max();
// After an answer that refuses a request, the rest of what the client sends is read and dropped
// for this long (and at most this much), so that closing does not reset the answer away.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 256 * 1024;
// How long a forced shutdown waits for cancelled handlers to unwind before stopping the loops.
constexpr auto kUnwindGrace = std::chrono::seconds(2);
// Descriptors kept for everything but client connections when the cap is derived.
constexpr std::size_t kDescriptorReserve = 1024;
constexpr std::size_t kMinConnectionCap = 64;

// The IMF-fixdate of the current second, formatted once per second per thread.
std::string_view HttpDate() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[40];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return std::string_view(text, len);
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Header values come partly from outside input; a CR or LF would let it add headers or split
// the answer, so both (and NUL) become spaces.
void AppendHeaderValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back((c == '\r' || c == '\n' || c == '\0') ? ' ' : c);
}

// Status line and header block of an answer, without the framing headers the server sets.
// Returns true when the caller's headers asked for the connection to close.
bool AppendHead(std::string& out, int version, int status, const Headers& headers,
                bool* has_content_type) {
  out.append(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  bool close = false;
  bool has_date = false;
  for (const auto& [name, value] : headers) {
    if (!ValidHeaderName(name)) continue;
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    if (EqualFold(name, "Connection")) {
      if (EqualFold(value, "close")) close = true;
      continue;
    }
    if (EqualFold(name, "Content-Type")) *has_content_type = true;
    if (EqualFold(name, "Date")) has_date = true;
    out.append(name);
    out.append(": ");
    AppendHeaderValue(out, value);
    out.append("\r\n");
  }
  if (!has_date) {
    out.append("Date: ");
    out.append(HttpDate());
    out.append("\r\n");
  }
  return close;
}

int SanitizeStatus(int status) { return (status < 100 || status > 999) ? 500 : status; }

const boost::system::error_category& BeastHttpCategory() {
  static const boost::system::error_category& cat =
      bhttp::make_error_code(bhttp::error::bad_target).category();
  return cat;
}

std::string_view View(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// The connection cap when the options name none: what the soft descriptor limit leaves after a
// reserve for files, outgoing connections and the database.
std::size_t DerivedConnectionCap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::size_t{1} << 20;
  }
  auto soft = static_cast<std::size_t>(limit.rlim_cur);
  return soft > kDescriptorReserve + kMinConnectionCap ? soft - kDescriptorReserve
                                                       : kMinConnectionCap;
}

}  // namespace

class Connection;

// One I/O loop: an io_context run by one thread, and the connections that live on it.
struct Loop {
  Loop() : ioc(1), work(ioc.get_executor()) {}

  Connection* first = nullptr;  // the loop's connections; touched on its thread only
  // Declared after `first`: destroying the context destroys suspended connections, which unlink.
  asio::io_context ioc;
  asio::executor_work_guard<LoopExecutor> work;  // runs until stopped, even when idle
};

class Server::Impl {
 public:
  explicit Impl(ServerOptions options);
  ~Impl();

  core::Status Listen();
  core::Status Run();
  core::Status Shutdown(const core::Context& ctx);
  std::size_t OpenConnections() const { return open.load(); }

  // A connection object began or ended (on its loop, or during the teardown).
  void ConnectionStarted() { open.fetch_add(1); }
  void ConnectionEnded();

  ServerOptions opts;
  core::Logger log;
  Router router;
  std::atomic<bool> shutting_down{false};
  std::atomic<std::uint16_t> port{0};

 private:
  core::Status ListenLocked();
  core::Task<void> AcceptLoop();
  void Admit(Loop& loop, Socket socket);
  void RunLoop(Loop& loop);
  void CloseAcceptor();
  // Runs `fn` on each loop for each of its connections (queued; returns at once).
  void ForEachConnection(void (*fn)(Connection&));
  bool WaitDrained(const core::Context& ctx);

  std::size_t max_connections_;
  std::atomic<std::size_t> open{0};
  std::size_t next_loop_ = 0;  // used by the accept loop only

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool running_ = false;                // guarded by mu_: Run's loop threads are up
  bool stopped_ = false;                // guarded by mu_: a Shutdown finished
  std::unique_ptr<Acceptor> acceptor_;  // guarded by mu_ outside Run; used on loop 0 inside
  std::mutex shutdown_mu_;              // one Shutdown at a time
  std::optional<std::stop_callback<std::function<void()>>> root_link_;
  // Last: destroyed first, while everything a connection touches on its way out still exists.
  std::vector<std::unique_ptr<Loop>> loops_;
};

namespace {

// Set on the server's loop threads: Shutdown must not block there.
thread_local const Server::Impl* t_loop_owner = nullptr;

}  // namespace

class StreamSinkImpl;

// One client connection on one loop: reads requests, runs their handlers and writes the answers
// in order. Everything here runs on the connection's loop.
class Connection final : public detail::Exchange, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, Loop& loop, Socket socket);
  ~Connection() override;

  // The connection's whole life.
  core::Task<void> Serve();
  // Cancels the handler in flight through Asio's per-operation cancellation.
  asio::cancellation_slot CancelSlot() { return cancel_.slot(); }

  // Shutdown began: close at once when idle, else after the answer in flight.
  void OnShutdown();
  // Shutdown ran out of time: stop the request in flight, cancel its handler and close.
  void ForceClose();
  // The server's root context ended: stop the request in flight.
  void OnRootStop();

  core::Result<std::shared_ptr<detail::StreamSink>> Stream(Response& response,
                                                           std::size_t buffer_limit) override;

  // Used by the stream of the request in flight.
  Socket& socket() { return socket_; }
  void StreamWriteStarted();
  void StreamWriteEnded();
  void CloseSocket();

  Connection* prev = nullptr;  // neighbours in the loop's list
  Connection* next = nullptr;

 private:
  enum class Phase { kIdle, kReading, kHandling, kWriting, kLingering };

  core::Task<bool> ReadRequest(bool first);
  core::Task<bool> Answer();
  core::Task<bool> EndExchange(bool handler_ok, Response& res);
  core::Task<bool> EndStream(bool handler_ok, Response& res);
  core::Task<bool> WriteAnswer(const Response& res);
  core::Task<void> Refuse(int status, std::string_view name, std::string_view message);
  core::Task<void> RefuseRead(const ErrorCode& ec);
  core::Task<void> Linger();

  void NewParser();
  bool TransferEncodingSupported() const;
  bool ExpectsContinue() const;
  void TakeRequest(Request& req);
  void BeginHandling(Request& req, core::Duration route_timeout);

  void Link();
  void Unlink();

  void SetDeadline(core::Duration d) { SetDeadlineAt(d.count() > 0 ? Clock::now() + d : kNever); }
  void SetDeadlineAt(Clock::time_point at);
  void ArmTimer();
  void OnTimer(std::uint64_t generation);
  void OnDeadline();

  void StartWatch(std::uint64_t seq);
  void OnWatch(const ErrorCode& ec);
  void StopRequest();
  void CancelHandler();

  Server::Impl& srv_;
  Loop& loop_;
  Socket socket_;
  Timer timer_;
  asio::cancellation_signal cancel_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string out_head_;
  std::string remote_ip_;
  std::uint16_t remote_port_ = 0;

  Phase phase_ = Phase::kIdle;
  Clock::time_point deadline_ = kNever;        // of the current phase
  Clock::time_point write_deadline_ = kNever;  // of the stream write in flight
  Clock::time_point request_deadline_ = kNever;
  bool timer_pending_ = false;
  std::uint64_t timer_generation_ = 0;
  bool linked_ = false;
  bool closed_ = false;
  bool peer_gone_ = false;
  bool close_after_ = false;
  bool keep_alive_ = true;
  bool head_request_ = false;
  int version_ = 11;
  bool watching_ = false;
  bool timed_out_ = false;
  bool cancel_emitted_ = false;
  std::uint64_t seq_ = 0;  // requests read so far
  std::stop_source stop_{std::nostopstate};
  Request* request_ = nullptr;  // the request whose handler runs
  std::shared_ptr<StreamSinkImpl> stream_;
};

// The queue between a handler writing a streamed body and the socket, with back-pressure. Used
// on the connection's loop only.
class StreamSinkImpl final : public detail::StreamSink,
                             public std::enable_shared_from_this<StreamSinkImpl> {
 public:
  StreamSinkImpl(Connection& conn, std::size_t limit, bool chunked, bool discard_body,
                 core::Context ctx)
      : conn_(&conn),
        wake_(conn.socket().get_executor(), kNever),
        limit_(limit),
        chunked_(chunked),
        discard_body_(discard_body),
        ctx_(std::move(ctx)) {}

  core::Task<core::Status> Write(std::string_view chunk) override {
    auto self = shared_from_this();
    if (failure_) co_return *failure_;
    if (closed_) co_return kErrStreamClosed;
    if (chunk.empty()) co_return core::Ok();
    if (!discard_body_) Queue(Frame(chunk));
    Flush();
    co_return co_await WaitUntil([this] { return Buffered() < limit_; });
  }

  core::Task<core::Status> Close() override {
    auto self = shared_from_this();
    Finish();
    co_return co_await WaitUntil([this] { return !Pending(); });
  }

  void Finish() override {
    if (closed_) return;
    closed_ = true;
    if (chunked_ && !discard_body_) Queue("0\r\n\r\n");
    Flush();
  }

  void Abort() override {
    Fail(core::Error::WithDetail(kErrClientGone, "stream aborted"));
    if (conn_ != nullptr) conn_->CloseSocket();
  }

  bool Gone() const override { return failure_.has_value(); }
  std::size_t Buffered() const override { return queued_bytes_ + sending_bytes_; }

  // Connection side.

  void Start(std::string head) {
    Queue(std::move(head));
    Flush();
  }

  // Ends the body and waits until everything is written; false when the stream failed. Bounded
  // by the write timeout of each batch, not by the request's context.
  core::Task<bool> Drain() {
    auto self = shared_from_this();
    Finish();
    while (!failure_ && (sending_ || !queued_.empty())) {
      ErrorCode ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return !failure_;
  }

  void Fail(const core::Error& err) {
    if (failure_) return;
    failure_ = err;
    closed_ = true;
    queued_.clear();
    queued_bytes_ = 0;
    Wake();
  }

  // Something a waiting writer looks at changed: wakes every waiter (the timer never expires).
  void Wake() { wake_.cancel(); }

  // The exchange is over: later writes find the stream closed and never reach the connection.
  void Detach() {
    conn_ = nullptr;
    closed_ = true;
    Wake();
  }

  Response head_response;  // status and headers, for the finish hooks

 private:
  bool Pending() const { return !failure_ && (sending_ || !queued_.empty()); }

  std::string Frame(std::string_view chunk) const {
    if (!chunked_) return std::string(chunk);
    char size[24];
    int n = std::snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
    std::string framed;
    framed.reserve(static_cast<std::size_t>(n) + chunk.size() + 2);
    framed.append(size, static_cast<std::size_t>(n));
    framed.append(chunk);
    framed.append("\r\n");
    return framed;
  }

  void Queue(std::string bytes) {
    queued_bytes_ += bytes.size();
    queued_.push_back(std::move(bytes));
  }

  // Writes what is queued as one batch unless a batch is on its way already.
  void Flush() {
    if (sending_ || queued_.empty() || failure_ || conn_ == nullptr) return;
    batch_.clear();
    for (auto& s : queued_) batch_.push_back(std::move(s));
    queued_.clear();
    sending_bytes_ = queued_bytes_;
    queued_bytes_ = 0;
    buffers_.clear();
    for (const auto& s : batch_) buffers_.emplace_back(asio::buffer(s));
    sending_ = true;
    conn_->StreamWriteStarted();
    asio::async_write(conn_->socket(), buffers_,
                      [self = shared_from_this(), conn = conn_->shared_from_this()](
                          const ErrorCode& ec, std::size_t) {
                        conn->StreamWriteEnded();
                        self->OnWritten(ec);
                      });
  }

  void OnWritten(const ErrorCode& ec) {
    sending_ = false;
    sending_bytes_ = 0;
    batch_.clear();
    if (ec) {
      Fail(core::Error::WithDetail(kErrClientGone, ec.message()));
      if (conn_ != nullptr) conn_->CloseSocket();
      return;
    }
    Wake();
    Flush();
  }

  // Suspends until `done()` holds. An error when the stream fails, when the writer's request
  // ends first, or when the wait itself is cancelled.
  template <typename Done>
  core::Task<core::Status> WaitUntil(Done done) {
    while (!failure_ && !done()) {
      if (auto err = ctx_.Err(); !err.ok()) co_return err;
      ErrorCode ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (failure_ || done()) break;
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return core::kErrCanceled;
    }
    if (failure_) co_return *failure_;
    co_return core::Ok();
  }

  Connection* conn_;  // null once the exchange is over
  Timer wake_;
  const std::size_t limit_;
  const bool chunked_;
  const bool discard_body_;
  const core::Context ctx_;
  std::deque<std::string> queued_;
  std::size_t queued_bytes_ = 0;
  std::vector<std::string> batch_;  // the batch being written
  std::vector<asio::const_buffer> buffers_;
  std::size_t sending_bytes_ = 0;
  bool sending_ = false;
  bool closed_ = false;
  std::optional<core::Error> failure_;
};

// ---- Connection ----

Connection::Connection(Server::Impl& srv, Loop& loop, Socket socket)
    : srv_(srv), loop_(loop), socket_(std::move(socket)), timer_(loop.ioc.get_executor()) {
  ErrorCode ec;
  auto ep = socket_.remote_endpoint(ec);
  if (!ec) {
    remote_ip_ = ep.address().to_string();
    remote_port_ = ep.port();
  }
  socket_.set_option(tcp::no_delay(true), ec);
  // Synchronous peeks while a handler runs must never wait.
  socket_.non_blocking(true, ec);
  srv_.ConnectionStarted();  // last: the destructor, which releases it, runs only after this
}

Connection::~Connection() {
  if (linked_) Unlink();
  srv_.ConnectionEnded();
}

void Connection::Link() {
  next = loop_.first;
  if (next != nullptr) next->prev = this;
  loop_.first = this;
  linked_ = true;
}

void Connection::Unlink() {
  if (prev != nullptr) prev->next = next;
  if (next != nullptr) next->prev = prev;
  if (loop_.first == this) loop_.first = next;
  prev = next = nullptr;
  linked_ = false;
}

core::Task<void> Connection::Serve() {
  Link();
  // The first request: waiting for it and reading it share one read_timeout.
  SetDeadline(srv_.opts.read_timeout);
  for (bool first = true; !closed_; first = false) {
    bool got_request = co_await ReadRequest(first);
    if (!got_request) break;
    bool keep_open = co_await Answer();
    if (!keep_open) break;
  }
  CloseSocket();
  timer_.cancel();
  Unlink();
}

core::Task<bool> Connection::ReadRequest(bool first) {
  ErrorCode ec;
  version_ = 11;
  head_request_ = false;
  // Wait for the first byte without holding a read buffer; keep-alive waits use idle_timeout.
  if (buffer_.size() == 0) {
    if (srv_.shutting_down.load()) co_return false;
    phase_ = Phase::kIdle;
    if (!first) SetDeadline(srv_.opts.idle_timeout);
    if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
    co_await socket_.async_wait(Socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) co_return false;
  }
  // Read the request line and header fields under read_timeout.
  phase_ = Phase::kReading;
  if (!first) SetDeadline(srv_.opts.read_timeout);
  NewParser();
  co_await bhttp::async_read_header(socket_, buffer_, *parser_,
                                    asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_await RefuseRead(ec);
    co_return false;
  }
  version_ = static_cast<int>(parser_->get().version());
  // Any coding but plain chunked would be misread as a request without a body.
  if (!TransferEncodingSupported()) {
    co_await Refuse(400, "malformed_request", "unsupported Transfer-Encoding");
    co_return false;
  }
  if (parser_->is_done()) co_return true;
  // A client that asks first is told to send its body.
  if (ExpectsContinue()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || closed_) co_return false;
  }
  // Read the body, within max_request_body_size, under the same read_timeout.
  co_await bhttp::async_read(socket_, buffer_, *parser_,
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_await RefuseRead(ec);
    co_return false;
  }
  co_return true;
}

core::Task<bool> Connection::Answer() {
  Request req;
  Response res;
  TakeRequest(req);
  if (auto st = ParseTarget(req.target, req); !st.ok()) {
    co_await Refuse(400, "malformed_request", st.error().Message());
    co_return false;
  }
  const Route& route = srv_.router.Match(req);
  BeginHandling(req, srv_.router.OptionsOf(route).timeout);
  res.AttachExchange(this);
  bool ok = co_await srv_.router.Serve(route, req, res);
  // A cancelled handler leaves the coroutine's cancellation state set: clear it before the next
  // co_await, which would otherwise throw, so that the answer still goes out.
  if (cancel_emitted_) {
    co_await asio::this_coro::reset_cancellation_state();
    cancel_emitted_ = false;
  }
  co_return co_await EndExchange(ok, res);
}

core::Task<bool> Connection::EndExchange(bool handler_ok, Response& res) {
  phase_ = Phase::kWriting;
  deadline_ = kNever;  // the handler's deadline is over; writes set their own
  request_ = nullptr;
  res.AttachExchange(nullptr);
  if (stream_) co_return co_await EndStream(handler_ok, res);
  auto hooks = res.TakeFinishHooks();
  // Past the deadline the answer is 504, unless the handler gave its own error answer.
  bool expired = timed_out_ || Clock::now() >= request_deadline_;
  if (expired && !(handler_ok && res.status >= 400)) {
    res = Response::Error(504, "request_timeout", "the request did not finish in time");
    close_after_ = true;
  }
  Response::RunFinishHooks(hooks, res);
  // Nothing is written to a client that went away.
  if (peer_gone_ || closed_) co_return false;
  bool written = co_await WriteAnswer(res);
  co_return written && !close_after_;
}

core::Task<bool> Connection::EndStream(bool handler_ok, Response& res) {
  auto stream = stream_;
  auto hooks = res.TakeFinishHooks();
  // A stream cut short (fault, deadline, departed client) is not ended cleanly: the client sees
  // a truncated body and the connection closes.
  bool intact = handler_ok && !timed_out_ && !peer_gone_ && !closed_ && !stream->Gone();
  if (intact) {
    intact = co_await stream->Drain();
  } else {
    stream->Fail(kErrClientGone);
    CloseSocket();
  }
  stream->Detach();
  stream_.reset();
  Response::RunFinishHooks(hooks, stream->head_response);
  co_return intact && !closed_ && !close_after_;
}

core::Task<bool> Connection::WriteAnswer(const Response& res) {
  if (!keep_alive_ || srv_.shutting_down.load()) close_after_ = true;
  int status = SanitizeStatus(res.status);
  bool no_body = status < 200 || status == 204 || status == 304;
  out_head_.clear();
  bool has_content_type = false;
  if (AppendHead(out_head_, version_, status, res.headers, &has_content_type)) close_after_ = true;
  if (!no_body) {
    if (!has_content_type && !res.body.empty()) {
      out_head_.append("Content-Type: text/plain; charset=utf-8\r\n");
    }
    out_head_.append("Content-Length: ");
    out_head_.append(std::to_string(res.body.size()));
    out_head_.append("\r\n");
  }
  if (close_after_) {
    out_head_.append("Connection: close\r\n");
  } else if (version_ == 10) {
    out_head_.append("Connection: keep-alive\r\n");
  }
  out_head_.append("\r\n");
  std::string_view body = (no_body || head_request_) ? std::string_view() : res.body;
  // Write the head and the body under write_timeout.
  phase_ = Phase::kWriting;
  SetDeadline(srv_.opts.write_timeout);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out_head_),
                                            asio::buffer(body.data(), body.size())};
  ErrorCode ec;
  co_await asio::async_write(socket_, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (out_head_.capacity() > 16 * 1024) std::string().swap(out_head_);
  co_return !ec && !closed_;
}

core::Task<void> Connection::Refuse(int status, std::string_view name, std::string_view message) {
  parser_.reset();
  keep_alive_ = false;
  close_after_ = true;
  if (closed_) co_return;
  Response answer = Response::Error(status, name, message);
  bool written = co_await WriteAnswer(answer);
  if (written) co_await Linger();
}

core::Task<void> Connection::RefuseRead(const ErrorCode& ec) {
  if (ec == bhttp::error::header_limit) {
    co_await Refuse(431, "request_header_fields_too_large", "request header fields are too large");
  } else if (ec == bhttp::error::body_limit) {
    co_await Refuse(413, "request_entity_too_large", "request body is too large");
  } else if (ec == bhttp::error::bad_transfer_encoding) {
    co_await Refuse(400, "malformed_request", "unsupported Transfer-Encoding");
  } else if (&ec.category() == &BeastHttpCategory() && ec != bhttp::error::end_of_stream &&
             ec != bhttp::error::partial_message) {
    std::string message = "malformed HTTP request: " + ec.message();
    co_await Refuse(400, "malformed_request", message);
  }
  // Otherwise the client went away or the read timed out: nothing to answer.
}

core::Task<void> Connection::Linger() {
  // Closing with unread request bytes would reset the connection and could destroy the answer
  // before the client reads it: stop sending, then drop what the client still sends, briefly.
  phase_ = Phase::kLingering;
  ErrorCode ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  SetDeadline(kLingerTime);
  buffer_.consume(buffer_.size());
  for (std::size_t dropped = 0; !closed_ && dropped < kLingerBytes;) {
    std::size_t n = co_await socket_.async_read_some(buffer_.prepare(4096),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    dropped += n;
  }
}

void Connection::NewParser() {
  parser_.emplace();
  std::size_t header_limit = srv_.opts.max_header_size;
  if (header_limit == 0 || header_limit > std::numeric_limits<std::uint32_t>::max()) {
    header_limit = std::numeric_limits<std::uint32_t>::max();
  }
  parser_->header_limit(static_cast<std::uint32_t>(header_limit));
  if (srv_.opts.max_request_body_size > 0) {
    parser_->body_limit(srv_.opts.max_request_body_size);
  } else {
    parser_->body_limit(boost::none);
  }
}

bool Connection::TransferEncodingSupported() const {
  const auto& msg = parser_->get();
  std::size_t count = msg.count(bhttp::field::transfer_encoding);
  if (count == 0) return true;
  if (count > 1) return false;
  return EqualFold(View(msg[bhttp::field::transfer_encoding]), "chunked");
}

bool Connection::ExpectsContinue() const {
  const auto& msg = parser_->get();
  return msg.version() >= 11 && EqualFold(View(msg[bhttp::field::expect]), "100-continue");
}

void Connection::TakeRequest(Request& req) {
  auto& msg = parser_->get();
  req.method.assign(View(msg.method_string()));
  req.target.assign(View(msg.target()));
  req.version = static_cast<int>(msg.version());
  for (const auto& field : msg) req.headers.Add(View(field.name_string()), View(field.value()));
  req.body = std::move(msg.body());
  req.remote_address = remote_ip_;
  req.remote_port = remote_port_;
  keep_alive_ = msg.keep_alive();
  head_request_ = req.method == "HEAD";
  parser_.reset();
  ++seq_;
}

void Connection::BeginHandling(Request& req, core::Duration route_timeout) {
  phase_ = Phase::kHandling;
  timed_out_ = false;
  core::Duration timeout = route_timeout.count() > 0 ? route_timeout : srv_.opts.handler_timeout;
  core::Context ctx = srv_.opts.root_context;
  if (timeout.count() > 0) ctx = ctx.WithDeadline(Clock::now() + timeout);
  stop_ = std::stop_source();
  if (srv_.opts.root_context.StopToken().stop_requested()) stop_.request_stop();
  req.ctx = ctx.WithStopToken(stop_.get_token());
  request_ = &req;
  request_deadline_ = ctx.Deadline().value_or(kNever);
  SetDeadlineAt(request_deadline_);
  // Watch for the client leaving once the handler waits: a handler that never suspends has
  // finished before this runs, and costs no socket operation.
  asio::post(loop_.ioc, [self = shared_from_this(), seq = seq_] { self->StartWatch(seq); });
}

void Connection::SetDeadlineAt(Clock::time_point at) {
  deadline_ = at;
  ArmTimer();
}

// One timer per connection, moved only when a deadline comes earlier than its expiry: a later
// deadline is picked up when the timer fires, so most phases cost no timer operation.
void Connection::ArmTimer() {
  Clock::time_point due = std::min(deadline_, write_deadline_);
  if (due == kNever || closed_) return;
  if (timer_pending_ && timer_.expiry() <= due) return;
  timer_.expires_at(due);
  timer_pending_ = true;
  timer_.async_wait([self = shared_from_this(), generation = ++timer_generation_](
                        const ErrorCode&) { self->OnTimer(generation); });
}

void Connection::OnTimer(std::uint64_t generation) {
  if (generation != timer_generation_) return;  // replaced by an earlier deadline
  timer_pending_ = false;
  if (closed_) return;
  auto now = Clock::now();
  if (now >= write_deadline_) {
    // The client stopped reading a streamed answer.
    write_deadline_ = kNever;
    if (stream_) stream_->Fail(core::Error::WithDetail(kErrClientGone, "write timed out"));
    CloseSocket();
    return;
  }
  if (now >= deadline_) {
    OnDeadline();
    return;
  }
  ArmTimer();
}

void Connection::OnDeadline() {
  deadline_ = kNever;
  if (phase_ != Phase::kHandling) {
    CloseSocket();  // idle, read, write or linger time is up
    return;
  }
  // The handler is past its deadline: cancel what it awaits and end its context; the answer
  // follows once it has unwound. The stop comes a turn later, so that a handler resuming from
  // the cancelled wait reads its context's error as the deadline, not as a cancellation.
  timed_out_ = true;
  CancelHandler();
  asio::post(loop_.ioc, [self = shared_from_this(), seq = seq_] {
    if (self->phase_ == Phase::kHandling && self->seq_ == seq) self->StopRequest();
  });
}

void Connection::StartWatch(std::uint64_t seq) {
  if (phase_ != Phase::kHandling || seq != seq_ || closed_ || peer_gone_ || watching_) return;
  if (buffer_.size() > 0) return;  // a pipelined request is waiting: the client is there
  watching_ = true;
  socket_.async_wait(Socket::wait_read,
                     [self = shared_from_this()](const ErrorCode& ec) { self->OnWatch(ec); });
}

void Connection::OnWatch(const ErrorCode& ec) {
  watching_ = false;
  if (closed_ || phase_ != Phase::kHandling) return;
  if (!ec) {
    char byte;
    ErrorCode peek_ec;
    std::size_t n = socket_.receive(asio::buffer(&byte, 1), Socket::message_peek, peek_ec);
    if (peek_ec == asio::error::would_block || peek_ec == asio::error::try_again) {
      StartWatch(seq_);
      return;
    }
    if (!peek_ec && n > 0) return;  // the next request, pipelined: the client is there
  }
  // End of stream or an error: the client went away.
  peer_gone_ = true;
  StopRequest();
  if (stream_) stream_->Fail(kErrClientGone);
}

void Connection::StopRequest() {
  if (stop_.stop_possible() && !stop_.stop_requested()) stop_.request_stop();
  if (stream_) stream_->Wake();
}

void Connection::CancelHandler() {
  if (cancel_emitted_) return;
  cancel_emitted_ = true;
  cancel_.emit(asio::cancellation_type::terminal);
}

void Connection::OnShutdown() {
  close_after_ = true;
  if (phase_ != Phase::kIdle) return;
  // A request whose bytes have arrived is in flight although nothing has read it yet: it is
  // answered, then the connection closes, as for a request being handled.
  ErrorCode ec;
  if (socket_.available(ec) > 0 && !ec) return;
  CloseSocket();
}

void Connection::ForceClose() {
  bool handling = phase_ == Phase::kHandling;
  CloseSocket();
  if (stream_) stream_->Fail(kErrClientGone);
  if (handling) {
    StopRequest();
    CancelHandler();
  }
}

void Connection::OnRootStop() {
  if (phase_ == Phase::kHandling) StopRequest();
}

void Connection::CloseSocket() {
  if (closed_) return;
  closed_ = true;
  ErrorCode ignored;
  socket_.shutdown(Socket::shutdown_both, ignored);
  socket_.close(ignored);
}

void Connection::StreamWriteStarted() {
  write_deadline_ =
      srv_.opts.write_timeout.count() > 0 ? Clock::now() + srv_.opts.write_timeout : kNever;
  ArmTimer();
}

void Connection::StreamWriteEnded() { write_deadline_ = kNever; }

core::Result<std::shared_ptr<detail::StreamSink>> Connection::Stream(Response& response,
                                                                     std::size_t buffer_limit) {
  if (stream_) return core::Error(kErrAlreadyAnswered);
  if (phase_ != Phase::kHandling || closed_ || peer_gone_) return core::Error(kErrClientGone);
  // HTTP/1.0 has no chunks: the body runs until the connection closes.
  bool chunked = version_ >= 11;
  if (!chunked || !keep_alive_ || srv_.shutting_down.load()) close_after_ = true;
  int status = SanitizeStatus(response.status);
  std::string head;
  bool has_content_type = false;
  if (AppendHead(head, version_, status, response.headers, &has_content_type)) {
    close_after_ = true;
  }
  if (chunked) head.append("Transfer-Encoding: chunked\r\n");
  if (close_after_) head.append("Connection: close\r\n");
  head.append("\r\n");
  auto stream = std::make_shared<StreamSinkImpl>(
      *this, buffer_limit != 0 ? buffer_limit : srv_.opts.stream_buffer_limit, chunked,
      head_request_, request_->ctx);
  stream->head_response.status = status;
  stream->head_response.headers = response.headers;
  stream->Start(std::move(head));
  stream_ = stream;
  return std::shared_ptr<detail::StreamSink>(std::move(stream));
}

// ---- Server ----

Server::Impl::Impl(ServerOptions options) : opts(std::move(options)), log(opts.logger) {
  router.SetLogger(log);
  int threads =
      opts.io_threads > 0 ? opts.io_threads : static_cast<int>(std::thread::hardware_concurrency());
  threads = std::max(threads, 1);
  for (int i = 0; i < threads; ++i) loops_.push_back(std::make_unique<Loop>());
  max_connections_ = opts.max_connections != 0 ? opts.max_connections : DerivedConnectionCap();
  // The root context ending stops every request in flight (their tokens are the server's own).
  root_link_.emplace(opts.root_context.StopToken(), std::function<void()>([this] {
                       ForEachConnection([](Connection& c) { c.OnRootStop(); });
                     }));
}

Server::Impl::~Impl() {
  if (t_loop_owner != this) {
    (void)Shutdown(core::Context::Background().WithTimeout(core::Duration::zero()));
  }
  root_link_.reset();
  {
    std::lock_guard lock(mu_);
    acceptor_.reset();
  }
  loops_.clear();
}

void Server::Impl::ConnectionEnded() {
  if (open.fetch_sub(1) != 1) return;
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

core::Status Server::Impl::Listen() {
  std::lock_guard lock(mu_);
  return ListenLocked();
}

core::Status Server::Impl::ListenLocked() {
  std::string host = opts.host.empty() ? std::string("0.0.0.0") : opts.host;
  std::string where = host + ":" + std::to_string(opts.port);
  if (acceptor_ && acceptor_->is_open()) return core::Ok();
  if (shutting_down.load())
    return core::Error("failed to listen on " + where + ": server is shut down");
  auto fail = [&](const ErrorCode& ec) {
    acceptor_.reset();
    return core::Error("failed to listen on " + where + ": " + ec.message());
  };
  ErrorCode ec;
  tcp::endpoint endpoint;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, opts.port);
  } else {
    tcp::resolver resolver(loops_[0]->ioc);
    auto results = resolver.resolve(host, std::to_string(opts.port), ec);
    if (ec) return fail(ec);
    if (results.empty()) return core::Error("failed to listen on " + where + ": no address");
    endpoint = results.begin()->endpoint();
  }
  acceptor_ = std::make_unique<Acceptor>(loops_[0]->ioc);
  acceptor_->open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  // A restarted server binds at once even while closed connections linger in TIME_WAIT.
  acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail(ec);
  acceptor_->bind(endpoint, ec);
  if (ec) return fail(ec);
  acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  port = acceptor_->local_endpoint(ec).port();
  return core::Ok();
}

core::Status Server::Impl::Run() {
  {
    std::lock_guard lock(mu_);
    if (running_) return core::Error("server is already running");
    if (shutting_down.load()) {
      CloseAcceptor();
      return core::Ok();
    }
    KESTRO_RETURN_IF_ERROR(ListenLocked());
    running_ = true;
  }
  asio::co_spawn(loops_[0]->ioc, AcceptLoop(), [this](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log.Error("accept loop failed", {{"error", ex.what()}});
    }
  });
  {
    // The calling thread runs the first loop itself: serving costs no thread that only waits.
    std::vector<std::thread> threads;
    threads.reserve(loops_.size() - 1);
    for (std::size_t i = 1; i < loops_.size(); ++i) {
      threads.emplace_back([this, &loop = *loops_[i]] { RunLoop(loop); });
    }
    RunLoop(*loops_[0]);
    for (auto& t : threads) t.join();
  }
  std::lock_guard lock(mu_);
  CloseAcceptor();  // closed by Shutdown already; the loops are stopped, so this is safe here
  running_ = false;
  cv_.notify_all();
  return core::Ok();
}

void Server::Impl::RunLoop(Loop& loop) {
  t_loop_owner = this;
  while (true) {
    try {
      loop.ioc.run();
      break;
    } catch (const std::exception& e) {
      log.Error("I/O handler failed", {{"error", e.what()}});
    }
  }
  t_loop_owner = nullptr;
}

core::Task<void> Server::Impl::AcceptLoop() {
  for (;;) {
    // Round-robin: the new socket lives on its loop from the start.
    Loop& loop = *loops_[next_loop_++ % loops_.size()];
    ErrorCode ec;
    Socket socket =
        co_await acceptor_->async_accept(loop.ioc, asio::redirect_error(asio::use_awaitable, ec));
    if (shutting_down.load() || !acceptor_->is_open() || ec == asio::error::operation_aborted) {
      co_return;
    }
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      log.Warn("accept failed", {{"error", ec.message()}});
      Timer pause(loops_[0]->ioc.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    try {
      Admit(loop, std::move(socket));
    } catch (const std::exception& e) {
      log.Error("connection setup failed", {{"error", e.what()}});
    }
  }
}

void Server::Impl::Admit(Loop& loop, Socket socket) {
  ErrorCode ignored;
  if (open.load() >= max_connections_) {
    // Over the cap: a short answer if the socket takes it at once, then close, without reading.
    static const std::string kRefusal = [] {
      std::string body = ErrorEnvelope("service_unavailable", "too many open connections");
      return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json; "
             "charset=utf-8\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }();
    socket.non_blocking(true, ignored);
    socket.send(asio::buffer(kRefusal), 0, ignored);
    socket.shutdown(Socket::shutdown_both, ignored);
    socket.close(ignored);
    log.Debug("connection refused: too many open connections",
              {{"max_connections", max_connections_}});
    return;
  }
  auto conn = std::make_shared<Connection>(*this, loop, std::move(socket));
  auto slot = conn->CancelSlot();
  asio::co_spawn(
      loop.ioc, conn->Serve(),
      asio::bind_cancellation_slot(slot, [this, &loop, conn](std::exception_ptr e) mutable {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            log.Error("connection failed", {{"error", ex.what()}});
          } catch (...) {
            log.Error("connection failed", {{"error", "unknown exception"}});
          }
        }
        // Released on the next turn of the loop, once the coroutine is gone: the
        // connection owns the signal its cancellation slot belongs to.
        asio::post(loop.ioc, [conn = std::move(conn)] {});
      }));
}

void Server::Impl::CloseAcceptor() {
  if (!acceptor_) return;
  ErrorCode ignored;
  acceptor_->close(ignored);
}

void Server::Impl::ForEachConnection(void (*fn)(Connection&)) {
  for (auto& loop : loops_) {
    asio::post(loop->ioc, [l = loop.get(), fn] {
      std::vector<std::shared_ptr<Connection>> conns;
      for (Connection* c = l->first; c != nullptr; c = c->next) {
        conns.push_back(c->shared_from_this());
      }
      for (auto& c : conns) fn(*c);
    });
  }
}

bool Server::Impl::WaitDrained(const core::Context& ctx) {
  std::unique_lock lock(mu_);
  auto drained = [&] { return open.load() == 0; };
  if (auto deadline = ctx.Deadline()) {
    return cv_.wait_until(lock, ctx.StopToken(), *deadline, drained);
  }
  return cv_.wait(lock, ctx.StopToken(), drained);
}

core::Status Server::Impl::Shutdown(const core::Context& ctx) {
  if (t_loop_owner == this) {
    return core::Error("server shutdown called on one of its own I/O threads");
  }
  std::lock_guard serial(shutdown_mu_);
  {
    std::lock_guard lock(mu_);
    shutting_down.store(true);
    if (stopped_) return core::Ok();
    if (!running_) {
      CloseAcceptor();
      stopped_ = true;
      return core::Ok();
    }
  }
  // The listening socket goes first: once it is closed another server may bind the port.
  std::promise<void> closed;
  asio::post(loops_[0]->ioc, [this, &closed] {
    CloseAcceptor();
    closed.set_value();
  });
  closed.get_future().wait();
  // Idle connections close now, busy ones after their answer.
  ForEachConnection([](Connection& c) { c.OnShutdown(); });
  bool clean = WaitDrained(ctx);
  if (!clean) {
    // Out of time: stop, cancel and close what is left, and let the handlers unwind.
    ForEachConnection([](Connection& c) { c.ForceClose(); });
    if (!WaitDrained(core::Context::Background().WithTimeout(kUnwindGrace))) {
      log.Warn("handlers still running after shutdown", {{"connections", open.load()}});
    }
  }
  for (auto& loop : loops_) loop->ioc.stop();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !running_; });
  stopped_ = true;
  if (clean) return core::Ok();
  auto err = ctx.Err();
  return err.ok() ? core::Status(core::kErrDeadlineExceeded) : err;
}

// ---- public API ----

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;

Router& Server::GetRouter() { return impl_->router; }
core::Status Server::Listen() { return impl_->Listen(); }
std::uint16_t Server::Port() const { return impl_->port.load(); }
core::Status Server::Run() { return impl_->Run(); }
core::Status Server::Shutdown(const core::Context& ctx) { return impl_->Shutdown(ctx); }
std::size_t Server::OpenConnections() const { return impl_->OpenConnections(); }

}  // namespace kestro::http
