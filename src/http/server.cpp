#include "http/server.h"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestro::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// Set on the threads that run the server's I/O context: code there must never block.
thread_local bool t_io_thread = false;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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
    if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    if (EqualsIgnoreCase(name, "Connection")) {
      if (EqualsIgnoreCase(value, "close")) close = true;
      continue;
    }
    if (EqualsIgnoreCase(name, "Content-Type")) *has_content_type = true;
    if (EqualsIgnoreCase(name, "Date")) has_date = true;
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

}  // namespace

class Connection;
class StreamState;

class Server::Impl {
 public:
  explicit Impl(ServerOptions options);
  ~Impl();

  core::Status Listen();
  core::Status Run();
  core::Status Shutdown(const core::Context& ctx);
  void Remove(Connection* conn);

  ServerOptions opts;
  core::Logger log;
  Router router;
  std::unique_ptr<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Serializes the acceptor and the sweeper, which several I/O threads may otherwise touch.
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_retry;
  std::unique_ptr<asio::steady_timer> sweeper;
  std::unique_ptr<asio::thread_pool> pool;
  std::stop_source force_stop;
  std::optional<std::stop_callback<std::function<void()>>> root_link;
  core::Context base_ctx;
  std::atomic<bool> shutting_down{false};
  std::atomic<std::uint16_t> port{0};
  std::chrono::nanoseconds sweep_every{std::chrono::milliseconds(500)};

  std::mutex mu;
  std::condition_variable_any cv;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> conns;  // guarded by mu
  bool running = false;                                                // guarded by mu

 private:
  void Accept();
  void OnAccept(const ErrorCode& ec, tcp::socket socket);
  void Sweep();
};

// One request being answered: the request, the answer being built and the way back to the
// connection. Shared between the connection and the thread running the handler.
class ExchangeImpl final : public detail::Exchange {
 public:
  enum class Mode { kImmediate, kDeferred, kStreaming };

  std::shared_ptr<detail::ResponderSink> Defer(Response& response) override;
  core::Result<std::shared_ptr<detail::StreamSink>> Stream(Response& response,
                                                           std::size_t buffer_limit) override;

  std::shared_ptr<Connection> conn;
  Server::Impl* srv = nullptr;
  std::uint64_t seq = 0;
  const Route* route = nullptr;
  bool keep_alive = true;
  bool inline_run = false;
  Request req;
  Response res;
  Mode mode = Mode::kImmediate;  // touched only by the thread running the handler
  std::weak_ptr<detail::ResponderSink> deferred;
  std::weak_ptr<StreamState> stream;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& srv, tcp::socket socket) : srv_(srv), socket_(std::move(socket)) {
    ErrorCode ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = ep.address().to_string();
      remote_port_ = ep.port();
    }
  }

  asio::any_io_executor Executor() { return socket_.get_executor(); }
  std::int64_t Deadline() const { return deadline_.load(std::memory_order_relaxed); }
  bool PeerGone() const { return peer_gone_.load(std::memory_order_relaxed); }

  void Start() { WaitRequest(); }

  // Shutdown began: close at once when idle, else after the answer in flight.
  void OnShutdown() {
    if (state_ == State::kClosed) return;
    close_after_ = true;
    if (state_ == State::kIdle && buffer_.size() == 0) Close();
  }

  void OnDeadline() {
    std::int64_t d = Deadline();
    if (state_ == State::kClosed || d == 0 || d > NowNs()) return;
    Close();
  }

  void ForceClose() { Close(); }

  // Hands an answer for request `seq` to this connection from any thread.
  void PostDeliver(std::uint64_t seq, Response res) {
    asio::post(Executor(), [self = shared_from_this(), seq, res = std::move(res)]() mutable {
      self->Deliver(seq, std::move(res));
    });
  }

  void Deliver(std::uint64_t seq, Response res) {
    if (state_ != State::kHandling || seq != seq_) return;
    WriteResponse(std::move(res));
  }

  void StartWatch();
  void BeginStream(const std::shared_ptr<StreamState>& stream, std::uint64_t seq);
  void FlushStream(const std::shared_ptr<StreamState>& stream);

 private:
  enum class State { kIdle, kReading, kHandling, kWriting, kStreaming, kClosing, kClosed };

  void SetTimeout(core::Duration d) {
    deadline_.store(d.count() > 0 ? NowNs() + d.count() : 0, std::memory_order_relaxed);
  }

  void WaitRequest();
  void OnReadable(const ErrorCode& ec);
  void StartRead();
  void OnHeader(const ErrorCode& ec);
  void ReadBody();
  void HandleReadError(const ErrorCode& ec);
  void Dispatch();
  void AnswerAndClose(int status, std::string_view name, std::string_view message);
  void WriteResponse(Response res);
  void OnWritten(const ErrorCode& ec);
  void AfterAnswer();
  void GracefulClose();
  void DiscardRead();
  void OnWatch(const ErrorCode& ec, std::size_t n);
  void OnStreamWritten(const std::shared_ptr<StreamState>& stream, bool last, const ErrorCode& ec);
  void StreamEnded(const std::shared_ptr<StreamState>& stream);
  void Close();

  Server::Impl& srv_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  State state_ = State::kIdle;
  std::atomic<std::int64_t> deadline_{0};
  std::atomic<bool> peer_gone_{false};
  std::uint64_t seq_ = 0;
  bool first_ = true;
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool linger_ = false;
  bool watching_ = false;
  bool resume_after_watch_ = false;
  bool head_request_ = false;
  int version_ = 11;
  std::size_t discarded_ = 0;
  std::string out_head_;
  std::string out_body_;
  std::vector<std::string> stream_batch_;
  std::shared_ptr<StreamState> stream_;
  std::string remote_ip_;
  std::uint16_t remote_port_ = 0;
};

// The queue between a handler writing a streamed body and the connection sending it.
class StreamState final : public detail::StreamSink,
                          public std::enable_shared_from_this<StreamState> {
 public:
  StreamState(std::weak_ptr<Connection> conn, std::size_t limit, core::Context ctx, bool chunked,
              bool discard_body)
      : conn_(std::move(conn)),
        limit_(limit),
        ctx_(std::move(ctx)),
        chunked_(chunked),
        discard_body_(discard_body) {}

  core::Status Write(std::string_view chunk, bool may_block) override {
    if (chunk.empty()) return Status();
    std::unique_lock lock(mu_);
    if (failure_) return *failure_;
    if (closed_) return kErrStreamClosed;
    if (BufferedLocked() >= limit_) {
      if (!may_block || t_io_thread) return kErrWouldBlock;
      auto ready = [&] { return failure_ || closed_ || BufferedLocked() < limit_; };
      if (auto deadline = ctx_.Deadline()) {
        cv_.wait_until(lock, ctx_.StopToken(), *deadline, ready);
      } else {
        cv_.wait(lock, ctx_.StopToken(), ready);
      }
      if (failure_) return *failure_;
      if (closed_) return kErrStreamClosed;
      if (!ready()) return ctx_.Err().ok() ? core::Status(kErrWouldBlock) : ctx_.Err();
    }
    if (discard_body_) return core::Ok();
    std::string framed;
    if (chunked_) {
      char size[24];
      int n = std::snprintf(size, sizeof(size), "%zx\r\n", chunk.size());
      framed.reserve(static_cast<std::size_t>(n) + chunk.size() + 2);
      framed.append(size, static_cast<std::size_t>(n));
      framed.append(chunk);
      framed.append("\r\n");
    } else {
      framed.assign(chunk);
    }
    pending_bytes_ += framed.size();
    pending_.push_back(std::move(framed));
    bool post = SchedulePostLocked();
    lock.unlock();
    if (post) PostFlush();
    return core::Ok();
  }

  void OnWritable(std::function<void(core::Status)> fn) override {
    std::unique_lock lock(mu_);
    if (!failure_ && BufferedLocked() >= limit_ && !closed_) {
      writable_.push_back(std::move(fn));
      return;
    }
    core::Status st = failure_ ? core::Status(*failure_)
                               : (closed_ ? core::Status(kErrStreamClosed) : core::Ok());
    lock.unlock();
    if (auto conn = conn_.lock()) {
      asio::post(conn->Executor(), [fn = std::move(fn), st] { fn(st); });
    } else {
      fn(st);
    }
  }

  core::Status Close() override {
    std::unique_lock lock(mu_);
    if (closed_) return failure_ ? core::Status(*failure_) : core::Ok();
    closed_ = true;
    bool post = SchedulePostLocked();
    cv_.notify_all();
    lock.unlock();
    if (post) PostFlush();
    return core::Ok();
  }

  void Abort() override {
    Fail(core::Error::WithDetail(kErrClientGone, "stream aborted"));
    if (auto conn = conn_.lock()) {
      asio::post(conn->Executor(), [conn] { conn->ForceClose(); });
    }
  }

  bool Gone() const override {
    std::lock_guard lock(mu_);
    return failure_.has_value();
  }

  std::size_t Buffered() const override {
    std::lock_guard lock(mu_);
    return BufferedLocked();
  }

  // Connection side (on the connection's strand).

  // Moves what is queued into `out`; `last` when the body's end is in this batch.
  // False when there is nothing to send now.
  bool TakeBatch(std::vector<std::string>& out, bool& last) {
    std::lock_guard lock(mu_);
    flush_posted_ = false;
    if (in_flight_ || failure_) return false;
    out.clear();
    for (auto& s : pending_) out.push_back(std::move(s));
    pending_.clear();
    in_flight_bytes_ = pending_bytes_;
    pending_bytes_ = 0;
    last = false;
    if (closed_ && !end_taken_) {
      end_taken_ = true;
      last = true;
      if (chunked_ && !discard_body_) out.emplace_back("0\r\n\r\n");
    }
    in_flight_ = !out.empty();
    return in_flight_ || last;
  }

  // A batch was written; returns true when more is waiting.
  bool Flushed() {
    std::vector<std::function<void(core::Status)>> ready;
    bool more;
    {
      std::lock_guard lock(mu_);
      in_flight_ = false;
      in_flight_bytes_ = 0;
      if (BufferedLocked() < limit_) ready.swap(writable_);
      more = !pending_.empty() || (closed_ && !end_taken_);
      if (more) flush_posted_ = true;
      cv_.notify_all();
    }
    for (auto& fn : ready) fn(core::Ok());
    return more;
  }

  void Fail(const core::Error& err) {
    std::vector<std::function<void(core::Status)>> waiting;
    {
      std::lock_guard lock(mu_);
      if (failure_) return;
      failure_ = err;
      closed_ = true;
      waiting.swap(writable_);
      pending_.clear();
      pending_bytes_ = 0;
      cv_.notify_all();
    }
    for (auto& fn : waiting) fn(err);
  }

  void SetHead(std::string head) {
    std::lock_guard lock(mu_);
    pending_bytes_ += head.size();
    pending_.push_back(std::move(head));
    flush_posted_ = true;  // the connection flushes when it takes the stream over
  }

  bool chunked() const { return chunked_; }

  std::vector<std::function<void(const Response&)>> hooks;
  Response head_response;  // status and headers, for the finish hooks

 private:
  std::size_t BufferedLocked() const { return pending_bytes_ + in_flight_bytes_; }
  bool SchedulePostLocked() {
    if (flush_posted_ || in_flight_) return false;
    flush_posted_ = true;
    return true;
  }
  void PostFlush() {
    auto conn = conn_.lock();
    if (!conn) {
      Fail(kErrClientGone);
      return;
    }
    asio::post(conn->Executor(), [conn, self = shared_from_this()] { conn->FlushStream(self); });
  }

  std::weak_ptr<Connection> conn_;
  const std::size_t limit_;
  const core::Context ctx_;
  const bool chunked_;
  const bool discard_body_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> pending_;                          // guarded by mu_
  std::size_t pending_bytes_ = 0;                            // guarded by mu_
  std::size_t in_flight_bytes_ = 0;                          // guarded by mu_
  bool flush_posted_ = false;                                // guarded by mu_
  bool in_flight_ = false;                                   // guarded by mu_
  bool closed_ = false;                                      // guarded by mu_
  bool end_taken_ = false;                                   // guarded by mu_
  std::optional<core::Error> failure_;                       // guarded by mu_
  std::vector<std::function<void(core::Status)>> writable_;  // guarded by mu_

  using Status = core::Status;
};

// The deferred answer of one request; completes it at most once.
class DeferredSink final : public detail::ResponderSink {
 public:
  DeferredSink(std::weak_ptr<Connection> conn, std::uint64_t seq,
               std::vector<std::function<void(const Response&)>> hooks)
      : conn_(std::move(conn)), seq_(seq), hooks_(std::move(hooks)) {}

  ~DeferredSink() override {
    if (done_.exchange(true)) return;
    (void)Deliver(Response::Error(500, "unknown_error", "handler did not answer"));
  }

  core::Status Send(Response response) override {
    if (done_.exchange(true)) return kErrAlreadyAnswered;
    return Deliver(std::move(response));
  }

  bool Canceled() const override {
    auto conn = conn_.lock();
    return !conn || conn->PeerGone();
  }

 private:
  core::Status Deliver(Response response) {
    response.AttachExchange(nullptr);
    Response::RunFinishHooks(hooks_, response);
    auto conn = conn_.lock();
    if (!conn) return kErrClientGone;
    // Written even when the client looks gone: a half-closed client may still read it, and
    // the write is what finally closes the connection.
    bool gone = conn->PeerGone();
    conn->PostDeliver(seq_, std::move(response));
    return gone ? core::Status(kErrClientGone) : core::Ok();
  }

  std::weak_ptr<Connection> conn_;
  std::uint64_t seq_;
  std::atomic<bool> done_{false};
  std::vector<std::function<void(const Response&)>> hooks_;
};

// ---- Exchange ----

std::shared_ptr<detail::ResponderSink> ExchangeImpl::Defer(Response& response) {
  if (mode != Mode::kImmediate) return nullptr;
  mode = Mode::kDeferred;
  auto sink = std::make_shared<DeferredSink>(conn, seq, response.TakeFinishHooks());
  deferred = sink;
  // While the answer waits, watch the socket so a departed client is noticed.
  asio::post(conn->Executor(), [c = conn] { c->StartWatch(); });
  return sink;
}

core::Result<std::shared_ptr<detail::StreamSink>> ExchangeImpl::Stream(Response& response,
                                                                       std::size_t buffer_limit) {
  if (mode != Mode::kImmediate) return core::Error(kErrAlreadyAnswered);
  mode = Mode::kStreaming;
  bool chunked = req.version >= 11;
  bool head = req.method == "HEAD";
  auto stream = std::make_shared<StreamState>(
      conn, buffer_limit != 0 ? buffer_limit : srv->opts.stream_buffer_limit, req.ctx, chunked,
      head);
  int status = SanitizeStatus(response.status);
  std::string out;
  bool has_content_type = false;
  AppendHead(out, req.version, status, response.headers, &has_content_type);
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  if (!chunked || !keep_alive) out.append("Connection: close\r\n");
  out.append("\r\n");
  stream->SetHead(std::move(out));
  stream->head_response.status = status;
  stream->head_response.headers = response.headers;
  stream->hooks = response.TakeFinishHooks();
  this->stream = stream;
  asio::post(conn->Executor(), [c = conn, stream, s = seq] { c->BeginStream(stream, s); });
  return std::shared_ptr<detail::StreamSink>(stream);
}

namespace {

// Runs the route's chain on the current thread and passes an immediate answer back.
void RunExchange(const std::shared_ptr<ExchangeImpl>& ex) {
  bool ok = ex->srv->router.Serve(*ex->route, ex->req, ex->res);
  switch (ex->mode) {
    case ExchangeImpl::Mode::kImmediate: {
      ex->res.AttachExchange(nullptr);
      auto hooks = ex->res.TakeFinishHooks();
      Response::RunFinishHooks(hooks, ex->res);
      if (ex->inline_run) {
        ex->conn->Deliver(ex->seq, std::move(ex->res));
      } else {
        ex->conn->PostDeliver(ex->seq, std::move(ex->res));
      }
      break;
    }
    case ExchangeImpl::Mode::kDeferred:
      if (!ok) {
        if (auto sink = ex->deferred.lock()) (void)sink->Send(std::move(ex->res));
      }
      break;
    case ExchangeImpl::Mode::kStreaming:
      if (!ok) {
        if (auto stream = ex->stream.lock()) stream->Abort();
      }
      break;
  }
}

}  // namespace

// ---- Connection ----

void Connection::WaitRequest() {
  state_ = State::kIdle;
  if (srv_.shutting_down.load()) {
    Close();
    return;
  }
  if (buffer_.size() > 0) {
    StartRead();
    return;
  }
  // Idle connections hold no read buffer: thousands of them may wait at once.
  if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
  SetTimeout(first_ ? srv_.opts.read_timeout : srv_.opts.idle_timeout);
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](const ErrorCode& ec) { self->OnReadable(ec); });
}

void Connection::OnReadable(const ErrorCode& ec) {
  if (state_ == State::kClosed) return;
  if (ec) {
    Close();
    return;
  }
  StartRead();
}

void Connection::StartRead() {
  state_ = State::kReading;
  first_ = false;
  SetTimeout(srv_.opts.read_timeout);
  parser_.emplace();
  parser_->header_limit(
      static_cast<std::uint32_t>(std::min<std::size_t>(srv_.opts.max_header_size, 0xffffffffu)));
  if (srv_.opts.max_request_body_size > 0) {
    parser_->body_limit(srv_.opts.max_request_body_size);
  } else {
    parser_->body_limit(boost::none);
  }
  bhttp::async_read_header(
      socket_, buffer_, *parser_,
      [self = shared_from_this()](const ErrorCode& ec, std::size_t) { self->OnHeader(ec); });
}

void Connection::OnHeader(const ErrorCode& ec) {
  if (state_ == State::kClosed) return;
  if (ec) {
    HandleReadError(ec);
    return;
  }
  if (parser_->is_done()) {
    Dispatch();
    return;
  }
  const auto& msg = parser_->get();
  auto expect = msg[bhttp::field::expect];
  if (msg.version() >= 11 &&
      EqualsIgnoreCase(std::string_view(expect.data(), expect.size()), "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](const ErrorCode& wec, std::size_t) {
                        if (self->state_ == State::kClosed) return;
                        if (wec) {
                          self->Close();
                          return;
                        }
                        self->ReadBody();
                      });
    return;
  }
  ReadBody();
}

void Connection::ReadBody() {
  bhttp::async_read(socket_, buffer_, *parser_,
                    [self = shared_from_this()](const ErrorCode& ec, std::size_t) {
                      if (self->state_ == State::kClosed) return;
                      if (ec) {
                        self->HandleReadError(ec);
                        return;
                      }
                      self->Dispatch();
                    });
}

void Connection::HandleReadError(const ErrorCode& ec) {
  if (ec == bhttp::error::body_limit) {
    AnswerAndClose(413, "payload_too_large", "request body is too large");
  } else if (ec == bhttp::error::header_limit) {
    AnswerAndClose(431, "request_header_fields_too_large", "request header fields are too large");
  } else if (&ec.category() == &BeastHttpCategory() && ec != bhttp::error::end_of_stream &&
             ec != bhttp::error::partial_message) {
    AnswerAndClose(400, "malformed_request", "malformed HTTP request: " + ec.message());
  } else {
    Close();  // the client went away, or the read timed out
  }
}

void Connection::AnswerAndClose(int status, std::string_view name, std::string_view message) {
  parser_.reset();
  keep_alive_ = false;
  close_after_ = true;
  linger_ = true;  // the rest of the request is unread
  ++seq_;
  state_ = State::kHandling;
  WriteResponse(Response::Error(status, name, message));
}

void Connection::Dispatch() {
  auto& msg = parser_->get();
  auto ex = std::make_shared<ExchangeImpl>();
  ex->conn = shared_from_this();
  ex->srv = &srv_;
  ex->seq = ++seq_;
  Request& req = ex->req;
  req.method.assign(msg.method_string().data(), msg.method_string().size());
  req.target.assign(msg.target().data(), msg.target().size());
  req.version = static_cast<int>(msg.version());
  for (const auto& field : msg) {
    req.headers.Add(std::string_view(field.name_string().data(), field.name_string().size()),
                    std::string_view(field.value().data(), field.value().size()));
  }
  req.body = std::move(msg.body());
  req.remote_address = remote_ip_;
  req.remote_port = remote_port_;
  keep_alive_ = msg.keep_alive();
  version_ = req.version;
  head_request_ = req.method == "HEAD";
  parser_.reset();

  state_ = State::kHandling;
  SetTimeout(core::Duration::zero());
  if (auto st = ParseTarget(req.target, req); !st.ok()) {
    AnswerAndClose(400, "malformed_request", st.error().Message());
    return;
  }
  req.ctx = srv_.base_ctx;
  ex->keep_alive = keep_alive_;
  ex->route = &srv_.router.Match(req);
  ex->res.AttachExchange(ex.get());
  if (srv_.router.ExecutionOf(*ex->route) == Execution::kInline) {
    ex->inline_run = true;
    RunExchange(ex);
  } else {
    asio::post(*srv_.pool, [ex] { RunExchange(ex); });
  }
}

void Connection::WriteResponse(Response res) {
  state_ = State::kWriting;
  if (!keep_alive_ || srv_.shutting_down.load()) close_after_ = true;
  int status = SanitizeStatus(res.status);
  bool no_body = status < 200 || status == 204 || status == 304;
  out_head_.clear();
  bool has_content_type = false;
  if (AppendHead(out_head_, version_, status, res.headers, &has_content_type)) {
    close_after_ = true;
  }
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
  if (no_body || head_request_) {
    out_body_.clear();
  } else {
    out_body_ = std::move(res.body);
  }
  SetTimeout(srv_.opts.write_timeout);
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out_head_), asio::buffer(out_body_)};
  asio::async_write(
      socket_, buffers,
      [self = shared_from_this()](const ErrorCode& ec, std::size_t) { self->OnWritten(ec); });
}

void Connection::OnWritten(const ErrorCode& ec) {
  if (state_ == State::kClosed) return;
  SetTimeout(core::Duration::zero());
  if (out_body_.capacity() > 64 * 1024) {
    std::string().swap(out_body_);
  } else {
    out_body_.clear();
  }
  if (ec) {
    Close();
    return;
  }
  AfterAnswer();
}

void Connection::AfterAnswer() {
  if (close_after_ || PeerGone()) {
    GracefulClose();
    return;
  }
  if (watching_) {
    // The watch read is still pending; it resumes reading when the client sends more.
    state_ = State::kIdle;
    resume_after_watch_ = true;
    SetTimeout(srv_.opts.idle_timeout);
    return;
  }
  WaitRequest();
}

void Connection::GracefulClose() {
  ErrorCode ignored;
  if (!linger_ || PeerGone()) {
    Close();
    return;
  }
  // Closing with unread request bytes would reset the connection and could destroy the answer
  // before the client reads it: stop sending, then drain what the client still sends, briefly.
  state_ = State::kClosing;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  SetTimeout(std::chrono::seconds(1));
  buffer_.consume(buffer_.size());
  discarded_ = 0;
  if (!watching_) DiscardRead();
}

void Connection::DiscardRead() {
  watching_ = true;
  socket_.async_read_some(
      buffer_.prepare(4096),
      [self = shared_from_this()](const ErrorCode& ec, std::size_t n) { self->OnWatch(ec, n); });
}

void Connection::StartWatch() {
  if (watching_ || PeerGone() || buffer_.size() > 0) return;
  if (state_ != State::kHandling && state_ != State::kStreaming) return;
  watching_ = true;
  socket_.async_read_some(
      buffer_.prepare(1024),
      [self = shared_from_this()](const ErrorCode& ec, std::size_t n) { self->OnWatch(ec, n); });
}

void Connection::OnWatch(const ErrorCode& ec, std::size_t n) {
  watching_ = false;
  if (state_ == State::kClosed) return;
  if (ec) {
    peer_gone_ = true;
    if (state_ == State::kHandling || state_ == State::kWriting) {
      // The answer is still written (a half-closed client may read it), then the
      // connection closes.
      close_after_ = true;
      return;
    }
    Close();
    return;
  }
  buffer_.commit(n);
  if (state_ == State::kClosing) {
    discarded_ += n;
    buffer_.consume(buffer_.size());
    if (discarded_ > 256 * 1024) {
      Close();
      return;
    }
    DiscardRead();
    return;
  }
  if (state_ == State::kIdle && resume_after_watch_) {
    resume_after_watch_ = false;
    WaitRequest();
  }
  // Otherwise a pipelined request waits in the buffer until the current answer is written.
}

void Connection::BeginStream(const std::shared_ptr<StreamState>& stream, std::uint64_t seq) {
  if (state_ != State::kHandling || seq != seq_) {
    stream->Fail(kErrClientGone);
    return;
  }
  state_ = State::kStreaming;
  stream_ = stream;
  if (!stream->chunked() || !keep_alive_) close_after_ = true;
  StartWatch();
  FlushStream(stream);
}

void Connection::FlushStream(const std::shared_ptr<StreamState>& stream) {
  if (state_ != State::kStreaming || stream_ != stream) return;
  bool last = false;
  if (!stream->TakeBatch(stream_batch_, last)) return;
  if (stream_batch_.empty()) {
    StreamEnded(stream);
    return;
  }
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(stream_batch_.size());
  for (const auto& s : stream_batch_) buffers.emplace_back(asio::buffer(s));
  SetTimeout(srv_.opts.write_timeout);
  asio::async_write(socket_, buffers,
                    [self = shared_from_this(), stream, last](const ErrorCode& ec, std::size_t) {
                      self->OnStreamWritten(stream, last, ec);
                    });
}

void Connection::OnStreamWritten(const std::shared_ptr<StreamState>& stream, bool last,
                                 const ErrorCode& ec) {
  stream_batch_.clear();
  if (state_ == State::kClosed) return;
  SetTimeout(core::Duration::zero());
  if (ec) {
    stream->Fail(core::Error::WithDetail(kErrClientGone, ec.message()));
    Close();
    return;
  }
  bool more = stream->Flushed();
  if (last) {
    StreamEnded(stream);
  } else if (more) {
    FlushStream(stream);
  }
}

void Connection::StreamEnded(const std::shared_ptr<StreamState>& stream) {
  Response::RunFinishHooks(stream->hooks, stream->head_response);
  stream_.reset();
  state_ = State::kWriting;
  AfterAnswer();
}

void Connection::Close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  SetTimeout(core::Duration::zero());
  peer_gone_ = true;
  ErrorCode ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  // parser_ and buffer_ stay: a pending read still refers to them until it completes.
  if (stream_) {
    stream_->Fail(kErrClientGone);
    stream_.reset();
  }
  srv_.Remove(this);
}

// ---- Server ----

Server::Impl::Impl(ServerOptions options) : opts(std::move(options)), log(opts.logger) {
  router.SetLogger(log);
  if (opts.io_threads < 1) opts.io_threads = 1;
  if (opts.handler_threads < 1) opts.handler_threads = 1;
  ioc = std::make_unique<asio::io_context>(opts.io_threads);
  work.emplace(ioc->get_executor());
  strand.emplace(asio::make_strand(*ioc));
  pool = std::make_unique<asio::thread_pool>(static_cast<std::size_t>(opts.handler_threads));
  accept_retry = std::make_unique<asio::steady_timer>(*strand);
  sweeper = std::make_unique<asio::steady_timer>(*strand);
  root_link.emplace(opts.root_context.StopToken(),
                    std::function<void()>([this] { force_stop.request_stop(); }));
  base_ctx = opts.root_context.WithStopToken(force_stop.get_token());
  // Deadlines are checked by one sweep over the connections; a quarter of the shortest
  // timeout keeps them reasonably exact without a timer per connection.
  core::Duration shortest = std::chrono::seconds(2);
  for (auto d : {opts.read_timeout, opts.write_timeout, opts.idle_timeout}) {
    if (d.count() > 0 && d < shortest) shortest = d;
  }
  sweep_every = std::clamp<core::Duration>(shortest / 4, std::chrono::milliseconds(5),
                                           std::chrono::milliseconds(500));
}

Server::Impl::~Impl() {
  (void)Shutdown(core::Context::Background().WithTimeout(core::Duration::zero()));
  pool->join();
  {
    std::lock_guard lock(mu);
    conns.clear();
  }
  acceptor.reset();
  accept_retry.reset();
  sweeper.reset();
  work.reset();
  strand.reset();
  ioc.reset();
}

core::Status Server::Impl::Listen() {
  std::string host = opts.host.empty() ? std::string("0.0.0.0") : opts.host;
  std::string where = host + ":" + std::to_string(opts.port);
  auto fail = [&](const ErrorCode& ec) {
    acceptor.reset();
    return core::Error("failed to listen on " + where + ": " + ec.message());
  };
  ErrorCode ec;
  tcp::endpoint endpoint;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(address, opts.port);
  } else {
    tcp::resolver resolver(*ioc);
    auto results = resolver.resolve(host, std::to_string(opts.port), ec);
    if (ec) return fail(ec);
    if (results.empty()) return core::Error("failed to listen on " + where + ": no address");
    endpoint = results.begin()->endpoint();
  }
  acceptor = std::make_unique<tcp::acceptor>(*strand);
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail(ec);
  acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  acceptor->bind(endpoint, ec);
  if (ec) return fail(ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(ec);
  port = acceptor->local_endpoint(ec).port();
  return core::Ok();
}

void Server::Impl::Accept() {
  acceptor->async_accept(asio::make_strand(*ioc), [this](const ErrorCode& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(const ErrorCode& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || shutting_down.load() || !acceptor->is_open()) {
    return;
  }
  if (ec) {
    // Out of descriptors and the like: back off instead of spinning.
    log.Warn("accept failed", {{"error", ec.message()}});
    accept_retry->expires_after(std::chrono::milliseconds(50));
    accept_retry->async_wait([this](const ErrorCode& wec) {
      if (!wec && !shutting_down.load()) Accept();
    });
    return;
  }
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto conn = std::make_shared<Connection>(*this, std::move(socket));
  {
    std::lock_guard lock(mu);
    conns.emplace(conn.get(), conn);
  }
  asio::post(conn->Executor(), [conn] { conn->Start(); });
  Accept();
}

void Server::Impl::Sweep() {
  std::int64_t now = NowNs();
  {
    std::lock_guard lock(mu);
    for (auto& [ptr, conn] : conns) {
      std::int64_t d = conn->Deadline();
      if (d != 0 && d <= now) asio::post(conn->Executor(), [c = conn] { c->OnDeadline(); });
    }
  }
  sweeper->expires_after(sweep_every);
  sweeper->async_wait([this](const ErrorCode& ec) {
    if (!ec) Sweep();
  });
}

void Server::Impl::Remove(Connection* conn) {
  std::lock_guard lock(mu);
  conns.erase(conn);
  if (conns.empty()) cv.notify_all();
}

core::Status Server::Impl::Run() {
  if (!acceptor) KESTRO_RETURN_IF_ERROR(Listen());
  {
    std::lock_guard lock(mu);
    if (shutting_down.load()) return core::Ok();
    running = true;
  }
  asio::post(*strand, [this] {
    if (!shutting_down.load()) Accept();
    Sweep();
  });
  auto run = [this] {
    t_io_thread = true;
    while (true) {
      try {
        ioc->run();
        break;
      } catch (const std::exception& e) {
        log.Error("I/O handler failed", {{"error", e.what()}});
      }
    }
    t_io_thread = false;
  };
  {
    std::vector<std::jthread> extra;
    for (int i = 1; i < opts.io_threads; ++i) extra.emplace_back(run);
    run();
  }
  {
    std::lock_guard lock(mu);
    running = false;
  }
  cv.notify_all();
  return core::Ok();
}

core::Status Server::Impl::Shutdown(const core::Context& ctx) {
  if (!shutting_down.exchange(true)) {
    asio::post(*strand, [this] {
      ErrorCode ignored;
      if (acceptor) acceptor->close(ignored);
      accept_retry->cancel();
    });
    std::lock_guard lock(mu);
    for (auto& [ptr, conn] : conns) {
      asio::post(conn->Executor(), [c = conn] { c->OnShutdown(); });
    }
  }
  std::unique_lock lock(mu);
  auto drained = [&] { return conns.empty(); };
  bool clean;
  if (auto deadline = ctx.Deadline()) {
    clean = cv.wait_until(lock, ctx.StopToken(), *deadline, drained);
  } else {
    clean = cv.wait(lock, ctx.StopToken(), drained);
  }
  if (!clean) {
    // Out of time: cancel what still runs and close every connection.
    // Close first, then cancel: an answer that the cancellation hurries along must find its
    // connection already closed rather than slip out half-way through the shutdown.
    for (auto& [ptr, conn] : conns) {
      asio::post(conn->Executor(), [c = conn] { c->ForceClose(); });
    }
    force_stop.request_stop();
    if (running && !t_io_thread) {
      cv.wait_for(lock, std::chrono::seconds(1), drained);
    }
  }
  lock.unlock();
  asio::post(*strand, [this] { sweeper->cancel(); });
  work.reset();
  ioc->stop();
  lock.lock();
  if (!t_io_thread) cv.wait(lock, [&] { return !running; });
  if (clean) return core::Ok();
  auto err = ctx.Err();
  return err.ok() ? core::Status(core::kErrDeadlineExceeded) : err;
}

// ---- public API ----

struct TimerState {
  explicit TimerState(asio::io_context& ioc) : timer(asio::make_strand(ioc)) {}
  asio::steady_timer timer;
  std::function<void()> fn;
  std::atomic<bool> canceled{false};
};

void TimerHandle::Cancel() const {
  if (!state_) return;
  auto st = std::static_pointer_cast<TimerState>(state_);
  if (st->canceled.exchange(true)) return;
  asio::post(st->timer.get_executor(), [st] { st->timer.cancel(); });
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Server::~Server() = default;

Router& Server::GetRouter() { return impl_->router; }
core::Status Server::Listen() { return impl_->Listen(); }
std::uint16_t Server::Port() const { return impl_->port.load(); }
core::Status Server::Run() { return impl_->Run(); }
core::Status Server::Shutdown(const core::Context& ctx) { return impl_->Shutdown(ctx); }

TimerHandle Server::After(core::Duration delay, std::function<void()> fn) {
  auto st = std::make_shared<TimerState>(*impl_->ioc);
  st->fn = std::move(fn);
  st->timer.expires_after(delay);
  core::Logger log = impl_->log;
  st->timer.async_wait([st, log](const ErrorCode& ec) {
    if (ec || st->canceled.load()) return;
    try {
      st->fn();
    } catch (const std::exception& e) {
      log.Error("timer callback failed", {{"error", e.what()}});
    }
    st->fn = nullptr;
  });
  return TimerHandle(st);
}

void Server::Post(std::function<void()> fn) {
  core::Logger log = impl_->log;
  asio::post(*impl_->ioc, [fn = std::move(fn), log] {
    try {
      fn();
    } catch (const std::exception& e) {
      log.Error("posted callback failed", {{"error", e.what()}});
    }
  });
}

}  // namespace kestro::http
