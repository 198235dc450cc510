#include "httpclient/client.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <deque>
#include <mutex>
#include <stop_token>
#include <unordered_map>
#include <utility>

namespace kestro::httpclient {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using core::Clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Response heads larger than this are refused (many cookies fit; a runaway head does not).
constexpr std::uint32_t kMaxHeaderBytes = 256 * 1024;
// The most of a body read from the connection before it is handed on.
constexpr std::size_t kReadPiece = 16 * 1024;
// The room of the read buffer, so that a head with a small body, or a few streamed events, take
// one read rather than several of the buffer's default 512 bytes.
constexpr std::size_t kReadBuffer = 4 * 1024;

// "Post", as the start of an error text.
std::string MethodWord(std::string_view method) {
  std::string word(method);
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (i == 0 && c >= 'a' && c <= 'z') word[i] = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') word[i] = static_cast<char>(c - 'A' + 'a');
  }
  return word;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c > ' ' && c < 127 && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' &&
           c != '"' && c != '/' && c != '[' && c != ']' && c != '?' && c != '=' && c != '{' &&
           c != '}' && c != '\\' && c != '<' && c != '>' && c != '@';
  });
}

// Outside input may end up in a header value; a line break there would let it add header
// fields or a second request of its own.
bool IsSafeHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Methods that a server may receive twice without harm (a stale connection is retried for them).
bool IsIdempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == m) return true;
  }
  return false;
}

bool SendsBody(std::string_view method, const std::string& body) {
  return !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
}

// Where one request goes, taken apart from its URL.
struct Target {
  bool tls = false;
  std::string host;  // decoded, without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  bool ip_literal = false;
  std::string authority;  // the Host header: host[:port] as written in the URL
  std::string resource;   // path and query, as sent on the request line

  // Scheme, host and port: connections are shared between requests with the same origin.
  std::string Origin() const {
    std::string lower = host;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return std::string(tls ? "https://" : "http://") + lower + ":" + std::to_string(port);
  }
};

core::Result<Target> ParseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return core::Error::WithDetail(kErrInvalidRequest, parsed.error().message());
  std::string_view scheme = parsed->scheme();
  Target t;
  if (EqualFold(scheme, "https")) {
    t.tls = true;
  } else if (!EqualFold(scheme, "http")) {
    return core::Error::WithDetail(kErrInvalidRequest,
                                   "unsupported protocol scheme \"" + std::string(scheme) + "\"");
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return core::Error::WithDetail(kErrInvalidRequest, "no host in request URL");
  }
  switch (parsed->host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.ip_literal = true;
      break;
    case boost::urls::host_type::name:
      break;
    default:
      return core::Error::WithDetail(kErrInvalidRequest, "unsupported host in request URL");
  }
  t.host = parsed->host_address();
  if (t.host.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos) {
    return core::Error::WithDetail(kErrInvalidRequest, "invalid host in request URL");
  }
  if (parsed->has_port()) {
    std::string_view text = parsed->port();
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
      return core::Error::WithDetail(kErrInvalidRequest, "invalid port in request URL");
    }
    t.port = static_cast<std::uint16_t>(port);
  } else {
    t.port = t.tls ? 443 : 80;
  }
  t.authority = std::string(parsed->encoded_host_and_port());
  t.resource = std::string(parsed->encoded_target());
  if (t.resource.empty() || t.resource.front() != '/') t.resource.insert(0, "/");
  return t;
}

// The method and header fields are fit to be sent as they are (the URL is checked by
// ParseTarget).
core::Status CheckRequest(const Request& request) {
  if (!IsToken(request.method)) {
    return core::Error::WithDetail(kErrInvalidRequest, "invalid method");
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name) || !IsSafeHeaderValue(value)) {
      return core::Error::WithDetail(kErrInvalidRequest,
                                     "invalid header field \"" + std::string(name) + "\"");
    }
  }
  return core::Ok();
}

// The request line and header fields. The body's framing is always ours: a caller's
// Content-Length or Transfer-Encoding could disagree with the body actually sent.
std::string RequestHead(std::string_view method, const Target& target, const Headers& headers,
                        const std::string& body, const std::string& user_agent) {
  std::string out;
  out.reserve(256);
  out.append(method).append(" ").append(target.resource).append(" HTTP/1.1\r\n");
  if (!headers.Has("Host")) out.append("Host: ").append(target.authority).append("\r\n");
  if (!user_agent.empty() && !headers.Has("User-Agent")) {
    out.append("User-Agent: ").append(user_agent).append("\r\n");
  }
  if (!headers.Has("Accept")) out.append("Accept: */*\r\n");
  for (const auto& [name, value] : headers) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    out.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  if (SendsBody(method, body)) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n");
  return out;
}

// True when the unparsed rest of a head declares a Content-Length too long for any integer:
// such a body is over every cap, though the parser only sees a malformed number.
bool DeclaresOverflowingLength(std::string_view raw) {
  std::string_view head = raw.substr(0, raw.find("\r\n\r\n"));
  while (!head.empty()) {
    std::size_t end = std::min(head.find("\r\n"), head.size());
    std::string_view line = head.substr(0, end);
    head.remove_prefix(std::min(end + 2, head.size()));
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !EqualFold(line.substr(0, colon), "Content-Length")) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return value.size() >= 20 &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  return false;
}

// One outgoing connection, plain or TLS. It is an Asio stream in its own right, so that the
// HTTP reading code exists once for both kinds.
class Conn {
 public:
  using executor_type = asio::any_io_executor;

  Conn(const executor_type& ex, std::string origin, std::shared_ptr<ssl::context> tls_context)
      : origin_(std::move(origin)), tls_context_(std::move(tls_context)), plain_(ex) {
    if (tls_context_) tls_.emplace(ex, *tls_context_);
  }

  const std::string& origin() const { return origin_; }
  bool tls() const { return tls_.has_value(); }
  beast::ssl_stream<tcp::socket>& tls_stream() { return *tls_; }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : plain_; }

  // Ends the connection at once; pending operations complete with an error.
  void Close() {
    ErrorCode ignored;
    socket().close(ignored);
  }

  // True when an idle connection is still open and the peer has neither closed it nor sent
  // anything unasked (both make it unusable).
  bool StillIdle() {
    if (!socket().is_open()) return false;
    char byte;
    ssize_t n = ::recv(socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  executor_type get_executor() { return plain_.get_executor(); }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            plain_.async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            plain_.async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // When this idle connection stops being reusable.
  Clock::time_point idle_until = Clock::time_point::max();

 private:
  std::string origin_;
  std::shared_ptr<ssl::context> tls_context_;  // outlives the stream built on it
  tcp::socket plain_;                          // unused by a TLS connection
  std::optional<beast::ssl_stream<tcp::socket>> tls_;
};

// The idle keep-alive connections of one execution context (one I/O loop), by origin. It lives
// and dies with its loop: connections never outlive the loop that opened them. The lock makes a
// loop run by several threads safe; on a one-thread loop it is never contended. It is held for
// container operations only, never across a wait. Idle connections have no pending operation
// (which would keep a loop that has nothing else to do running): expired ones are closed at the
// loop's next pool operation, and none is handed out after its time.
class PoolService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PoolService(asio::execution_context& owner) : asio::execution_context::service(owner) {}

  // An idle connection to `origin` that still looks usable, or nullptr.
  std::shared_ptr<Conn> Take(const std::string& origin) {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    PruneLocked(now);
    auto it = idle_.find(origin);
    if (it == idle_.end()) return nullptr;
    auto& conns = it->second;
    std::shared_ptr<Conn> found;
    // The most recently used first: it is the likeliest to be alive.
    while (!conns.empty() && !found) {
      std::shared_ptr<Conn> conn = std::move(conns.back());
      conns.pop_back();
      if (conn->idle_until > now && conn->StillIdle()) found = std::move(conn);
    }
    if (conns.empty()) idle_.erase(it);
    return found;
  }

  // Keeps `conn` for later requests to its origin, within the per-origin limit.
  void Put(std::shared_ptr<Conn> conn, std::size_t max_idle, core::Duration idle_timeout) {
    if (max_idle == 0) return;
    const auto now = Clock::now();
    conn->idle_until =
        idle_timeout > core::Duration::zero() ? now + idle_timeout : Clock::time_point::max();
    std::lock_guard lock(mu_);
    PruneLocked(now);
    auto& conns = idle_[conn->origin()];
    while (conns.size() >= max_idle) conns.pop_front();
    next_expiry_ = std::min(next_expiry_, conn->idle_until);
    conns.push_back(std::move(conn));
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mu_);
    idle_.clear();
  }

  void PruneLocked(Clock::time_point now) {
    if (now < next_expiry_) return;
    next_expiry_ = Clock::time_point::max();
    for (auto it = idle_.begin(); it != idle_.end();) {
      std::erase_if(it->second, [now](const auto& c) { return c->idle_until <= now; });
      for (const auto& c : it->second) next_expiry_ = std::min(next_expiry_, c->idle_until);
      it = it->second.empty() ? idle_.erase(it) : std::next(it);
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Conn>>> idle_;  // guarded by mu_
  Clock::time_point next_expiry_ = Clock::time_point::max();                 // guarded by mu_
};

// Why an exchange was cut short from outside its own steps.
enum class Interruption { kNone, kCanceled, kDeadline, kConnectTimeout };

// A name lookup that the exchange can stop waiting for: the lookup itself cannot be interrupted,
// so it finishes on its own and its outcome is then dropped.
struct Lookup {
  explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  tcp::resolver resolver;
  asio::steady_timer wake;  // cancelled when the lookup ends or the exchange is interrupted
  bool finished = false;
  ErrorCode ec;
  tcp::resolver::results_type results;
};

// The part of an exchange that its watchdog timer and its stop callback reach. Both hold it
// weakly and act on the exchange's own executor; once `finished` is set they do nothing. That
// executor serializes them with the exchange's steps: on a loop run by one thread by nature, on
// a loop run by several threads when the awaiting coroutine runs on a strand.
struct Guard : std::enable_shared_from_this<Guard> {
  explicit Guard(const asio::any_io_executor& ex) : timer(ex) {}

  // Cuts the exchange short: the first reason wins; whatever it waits on ends with an error.
  void Interrupt(Interruption why) {
    if (finished || interrupted != Interruption::kNone) return;
    interrupted = why;
    if (conn) conn->Close();
    if (lookup) {
      lookup->resolver.cancel();
      lookup->wake.cancel();
    }
  }

  // Sets the watchdog to the earlier of the exchange's deadline and the connection deadline.
  void Arm() {
    std::optional<Clock::time_point> until = deadline;
    if (connect_until && (!until || *connect_until < *until)) until = connect_until;
    if (!until) {
      timer.cancel();
      return;
    }
    timer.expires_at(*until);
    timer.async_wait([weak = weak_from_this()](ErrorCode ec) {
      if (ec) return;
      auto self = weak.lock();
      if (self && !self->finished) self->OnTimer();
    });
  }

  void OnTimer() {
    const auto now = Clock::now();
    if (deadline && now >= *deadline) return Interrupt(Interruption::kDeadline);
    if (connect_until && now >= *connect_until) return Interrupt(Interruption::kConnectTimeout);
    Arm();  // woken by a setting that has changed since
  }

  void Finish() {
    finished = true;
    conn.reset();
    lookup.reset();
    timer.cancel();
  }

  asio::steady_timer timer;
  std::optional<Clock::time_point> deadline;
  std::optional<Clock::time_point> connect_until;  // set while a connection is being opened
  std::shared_ptr<Conn> conn;                      // the connection in use
  std::shared_ptr<Lookup> lookup;                  // the name lookup in progress
  Interruption interrupted = Interruption::kNone;
  bool finished = false;
};

// Relays a stop request from any thread to the exchange's executor. Holding the guard weakly,
// it is harmless when it arrives after the exchange ended.
struct StopRelay {
  void operator()() const {
    asio::post(executor, [guard = guard] {
      if (auto g = guard.lock()) g->Interrupt(Interruption::kCanceled);
    });
  }
  asio::any_io_executor executor;
  std::weak_ptr<Guard> guard;
};

using Parser = bhttp::response_parser<bhttp::buffer_body>;

}  // namespace

// What exchanges share with the client that started them; they keep it alive.
struct Client::State {
  explicit State(Options o)
      : options(std::move(o)),
        logger(options.logger.value_or(core::DefaultLogger()).With({{"component", "httpclient"}})) {
  }

  // The TLS settings of this client, built on first use (reading the trusted certificates
  // blocks: call it through core::Blocking).
  core::Result<std::shared_ptr<ssl::context>> LoadTLS() {
    std::lock_guard lock(tls_mu);
    if (tls) return tls;
    if (tls_error) return *tls_error;
    try {
      auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
      SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
      ctx->set_verify_mode(ssl::verify_peer);
      ErrorCode ec;
      ctx->set_default_verify_paths(ec);
      if (!options.ca_file.empty()) {
        ctx->load_verify_file(options.ca_file, ec);
        if (ec) {
          tls_error =
              core::Error("failed to load CA file \"" + options.ca_file + "\": " + ec.message());
          return *tls_error;
        }
      }
      tls = std::move(ctx);
      return tls;
    } catch (const std::exception& e) {
      tls_error = core::Error(std::string("failed to set up TLS: ") + e.what());
      return *tls_error;
    }
  }

  // The TLS settings when they are ready, without waiting.
  std::shared_ptr<ssl::context> ReadyTLS() {
    std::lock_guard lock(tls_mu);
    return tls;
  }

  const Options options;
  const core::Logger logger;

  std::mutex tls_mu;
  std::shared_ptr<ssl::context> tls;     // guarded by tls_mu
  std::optional<core::Error> tls_error;  // guarded by tls_mu
};

namespace {

// One exchange: the request, its redirects, and the response handed over as asked.
class Exchange {
 public:
  Exchange(std::shared_ptr<Client::State> state, core::Context ctx, Request request,
           HeadersCallback on_headers, ChunkCallback on_chunk, bool streamed)
      : state_(std::move(state)),
        options_(state_->options),
        ctx_(std::move(ctx)),
        request_(std::move(request)),
        on_headers_(std::move(on_headers)),
        on_chunk_(std::move(on_chunk)),
        streamed_(streamed) {
    buffer_.reserve(kReadBuffer);
    const Overrides& o = request_.overrides;
    max_body_ = o.max_response_body.value_or(options_.max_response_body);
    too_large_ =
        o.response_too_large != nullptr ? o.response_too_large : options_.response_too_large;
    max_request_ = o.max_request_body.value_or(options_.max_request_body);
    timeout_ = o.timeout.value_or(options_.timeout);
    if (options_.egress) egress_key_ = options_.egress->Key();
  }

  // Runs the exchange, wording its failure and logging it.
  core::Task<core::Result<Response>> Run() {
    const auto started = Clock::now();
    // As asked: redirects may change both.
    const std::string method = request_.method;
    const std::string shown_url =
        request_.shown_url ? *request_.shown_url : RedactURL(request_.url);
    auto result = co_await Perform();
    if (!result.ok()) {
      result = core::Wrap(MethodWord(method) + " \"" + shown_url + "\"", result.error());
    }
    const core::Logger& log = state_->logger;
    if (log.Enabled(core::Level::kDebug)) {
      const core::Duration elapsed = Clock::now() - started;
      if (result.ok()) {
        log.Debug("HTTP request", {{"method", method},
                                   {"url", shown_url},
                                   {"status", result->status},
                                   {"duration", elapsed}});
      } else {
        log.Debug("HTTP request failed", {{"method", method},
                                          {"url", shown_url},
                                          {"status", status_},
                                          {"duration", elapsed},
                                          {"error", result.error()}});
      }
    }
    co_return result;
  }

 private:
  core::Task<core::Result<Response>> Perform() {
    auto target = ParseTarget(request_.url);
    if (!target.ok()) co_return target.error();
    if (auto st = CheckRequest(request_); !st.ok()) co_return st.error();
    if (max_request_ > 0 && static_cast<std::int64_t>(request_.body.size()) > max_request_) {
      co_return core::Error(kErrRequestTooLarge);
    }
    if (auto st = ctx_.Err(); !st.ok()) co_return st.error();

    auto ex = co_await asio::this_coro::executor;
    pools_ = &asio::use_service<PoolService>(
        asio::query(ex, asio::execution::context_as<asio::execution_context&>));
    guard_ = std::make_shared<Guard>(ex);
    guard_->deadline = ctx_.Deadline();
    if (timeout_ > core::Duration::zero()) {
      const auto own = Clock::now() + timeout_;
      if (!guard_->deadline || own < *guard_->deadline) guard_->deadline = own;
    }
    guard_->Arm();
    std::optional<std::stop_callback<StopRelay>> on_stop;
    if (ctx_.StopToken().stop_possible()) {
      on_stop.emplace(ctx_.StopToken(), StopRelay{ex, guard_});
    }
    // Whatever way this ends, the watchdog and a late stop request find nothing to act on.
    struct Finally {
      Guard& g;
      ~Finally() { g.Finish(); }
    } finally{*guard_};

    for (int redirects = 0;; ++redirects) {
      if (auto st = co_await Send(*target); !st.ok()) co_return st.error();

      const int status = parser_->get().result_int();
      auto location = parser_->get().find(bhttp::field::location);
      const bool redirect =
          status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      if (options_.follow_redirects && redirect && location != parser_->get().end()) {
        co_await Discard();
        if (guard_->interrupted != Interruption::kNone) co_return Interrupted();
        if (redirects >= options_.max_redirects) {
          co_return core::Error("stopped after " + std::to_string(options_.max_redirects) +
                                " redirects");
        }
        auto next = Redirect(*target, status, location->value());
        if (!next.ok()) co_return next.error();
        target = std::move(next);
        continue;
      }

      Response response{.status = status};
      for (const auto& field : parser_->get()) {
        response.headers.Add(field.name_string(), field.value());
      }
      if (on_headers_ && !on_headers_(response)) {
        Release();
        co_return response;
      }
      if (auto st = co_await ReadBody(response); !st.ok()) co_return st.error();
      Release();
      co_return response;
    }
  }

  // Sends the request to `target` and reads the head of its final response into parser_. A
  // pooled connection that turns out to be closed is replaced by a fresh one, once.
  core::Task<core::Status> Send(const Target& target) {
    std::shared_ptr<ssl::context> tls;
    if (target.tls) {
      tls = state_->ReadyTLS();
      if (!tls) {
        // Named, not a temporary of the co_await expression: GCC 12 destroys those twice.
        auto load = [state = state_] { return state->LoadTLS(); };
        auto loaded = co_await core::Blocking(std::move(load));
        if (!loaded.ok()) co_return loaded.error();
        tls = *loaded;
      }
    }
    // TLS connections are shared only between clients that trust the same authorities, and
    // checked connections only between clients under the same egress policy: a connection an
    // unchecked client opened may lead where the policy forbids.
    std::string origin = target.Origin() + (target.tls ? " " + options_.ca_file : "");
    if (options_.egress) origin += " egress " + egress_key_;
    const std::string head =
        RequestHead(request_.method, target, request_.headers, request_.body, options_.user_agent);
    const bool may_repeat = IsIdempotent(request_.method);

    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<Conn> conn = attempt == 0 ? pools_->Take(origin) : nullptr;
      const bool reused = conn != nullptr;
      if (!reused) {
        conn = std::make_shared<Conn>(guard_->timer.get_executor(), origin, tls);
        guard_->conn = conn;
        if (auto st = co_await Open(*conn, target); !st.ok()) co_return st;
      }
      guard_->conn = conn;
      buffer_.clear();

      std::array<asio::const_buffer, 2> wire{asio::buffer(head), asio::buffer(request_.body)};
      auto [write_ec, written] = co_await asio::async_write(*conn, wire, kTuple);
      if (write_ec) {
        if (reused && attempt == 0 && guard_->interrupted == Interruption::kNone) continue;
        co_return Failure(write_ec, "writing request");
      }

      bool received = false;
      ErrorCode read_ec;
      for (;;) {
        parser_.emplace();
        parser_->header_limit(kMaxHeaderBytes);
        if (max_body_ > 0) {
          parser_->body_limit(static_cast<std::uint64_t>(max_body_));
        } else {
          parser_->body_limit(boost::none);
        }
        if (request_.method == "HEAD") parser_->skip(true);
        auto [ec, n] = co_await bhttp::async_read_header(*conn, buffer_, *parser_, kTuple);
        received = received || n > 0 || parser_->got_some() || buffer_.size() > 0;
        if (ec) {
          read_ec = ec;
          break;
        }
        const int status = parser_->get().result_int();
        // Interim answers (100 Continue, 103 Early Hints) precede the real one.
        if (status >= 100 && status < 200 && status != 101) continue;
        status_ = status;
        co_return core::Ok();
      }
      if (read_ec == bhttp::error::body_limit) co_return core::Error(*too_large_);
      if (read_ec == bhttp::error::bad_content_length &&
          DeclaresOverflowingLength(
              std::string_view(static_cast<const char*>(buffer_.data().data()), buffer_.size()))) {
        co_return core::Error(*too_large_);
      }
      if (reused && attempt == 0 && !received && may_repeat &&
          guard_->interrupted == Interruption::kNone) {
        continue;
      }
      co_return Failure(read_ec, "reading response");
    }
  }

  // Resolves, connects and (for https) verifies a fresh connection within connect_timeout.
  core::Task<core::Status> Open(Conn& conn, const Target& target) {
    if (options_.connect_timeout > core::Duration::zero()) {
      guard_->connect_until = Clock::now() + options_.connect_timeout;
      guard_->Arm();
    }
    auto st = co_await Connect(conn, target);
    if (st.ok() && conn.tls()) st = co_await Handshake(conn, target);
    if (guard_->connect_until) {
      guard_->connect_until.reset();
      guard_->Arm();
    }
    co_return st;
  }

  core::Task<core::Status> Connect(Conn& conn, const Target& target) {
    std::vector<tcp::endpoint> endpoints;
    const EgressPolicy* egress = options_.egress.get();
    const auto* listed = egress != nullptr ? egress->Listed(target.host) : nullptr;
    if (listed != nullptr) {
      for (const auto& address : *listed) endpoints.emplace_back(address, target.port);
    } else if (target.ip_literal) {
      ErrorCode ec;
      auto address = asio::ip::make_address(target.host, ec);
      if (ec) co_return core::Error::WithDetail(kErrInvalidRequest, "invalid address");
      endpoints.emplace_back(address, target.port);
    } else {
      auto lookup = std::make_shared<Lookup>(guard_->timer.get_executor());
      guard_->lookup = lookup;
      lookup->resolver.async_resolve(target.host, std::to_string(target.port),
                                     [lookup](ErrorCode ec, tcp::resolver::results_type results) {
                                       lookup->finished = true;
                                       lookup->ec = ec;
                                       lookup->results = std::move(results);
                                       lookup->wake.cancel();
                                     });
      while (!lookup->finished && guard_->interrupted == Interruption::kNone) {
        co_await lookup->wake.async_wait(kTuple);
      }
      guard_->lookup.reset();
      if (guard_->interrupted != Interruption::kNone) co_return Interrupted();
      if (lookup->ec) co_return core::Error("lookup " + target.host + ": " + lookup->ec.message());
      for (const auto& entry : lookup->results) endpoints.push_back(entry.endpoint());
    }
    // Every address first: a name that also leads somewhere refused is refused as a whole, not
    // tried until an allowed address answers.
    if (egress != nullptr) {
      for (const auto& endpoint : endpoints) {
        if (auto st = egress->Check(endpoint); !st.ok()) co_return st.error();
      }
    }
    // One address after another; an interruption closes the socket, ending the attempt at once.
    ErrorCode last = asio::error::host_not_found;
    for (const auto& endpoint : endpoints) {
      if (guard_->interrupted != Interruption::kNone) co_return Interrupted();
      tcp::socket& socket = conn.socket();
      ErrorCode ignored;
      socket.close(ignored);
      socket.open(endpoint.protocol(), last);
      if (last) continue;
      auto [ec] = co_await socket.async_connect(endpoint, kTuple);
      last = ec;
      if (!ec) {
        socket.set_option(tcp::no_delay(true), ignored);
        co_return core::Ok();
      }
    }
    if (guard_->interrupted != Interruption::kNone) co_return Interrupted();
    co_return core::Error("connect to " + target.authority + ": " + last.message());
  }

  core::Task<core::Status> Handshake(Conn& conn, const Target& target) {
    auto& stream = conn.tls_stream();
    // Server name indication names hosts, never addresses.
    if (!target.ip_literal &&
        !SSL_set_tlsext_host_name(stream.native_handle(), target.host.c_str())) {
      co_return core::Error("TLS handshake: cannot set the server name");
    }
    stream.set_verify_callback(ssl::host_name_verification(target.host));
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTuple);
    if (ec) co_return Failure(ec, "TLS handshake");
    co_return core::Ok();
  }

  // Reads the body of the final response: into `response` for Do, to the chunk callback for
  // Stream. Ending early on the callback's word is not an error.
  core::Task<core::Status> ReadBody(Response& response) {
    Conn& conn = *guard_->conn;
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = piece_.data();
      body.size = piece_.size();
      auto [ec, n] = co_await bhttp::async_read_some(conn, buffer_, *parser_, kTuple);
      if (guard_->interrupted != Interruption::kNone) co_return Interrupted();
      if (ec == bhttp::error::need_buffer) ec = {};
      // A TLS peer that ends a body delimited by the connection's end without a close alert.
      if (ec == ssl::error::stream_truncated && parser_->need_eof()) {
        ec = {};
        parser_->put_eof(ec);
      }
      if (ec == bhttp::error::body_limit) co_return core::Error(*too_large_);
      if (ec) co_return Failure(ec, "reading response body");
      const std::size_t got = piece_.size() - parser_->get().body().size;
      if (got == 0) continue;
      std::string_view chunk(piece_.data(), got);
      if (!streamed_) {
        response.body.append(chunk);
        continue;
      }
      if (!on_chunk_) continue;
      const bool more = co_await on_chunk_(chunk);
      if (guard_->interrupted != Interruption::kNone) co_return Interrupted();
      if (!more) {
        FinishFromBuffer();
        break;
      }
    }
    co_return core::Ok();
  }

  // After the chunk callback stopped reading: when the rest of the body already arrived (an
  // event stream's end usually comes with its last event), parses it, dropping it, so that the
  // connection can serve another request. Never waits for more.
  void FinishFromBuffer() {
    while (!parser_->is_done() && buffer_.size() > 0) {
      auto& body = parser_->get().body();
      body.data = piece_.data();
      body.size = piece_.size();
      ErrorCode ec;
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec || (used == 0 && parser_->get().body().size == piece_.size())) return;
    }
  }

  // Reads and drops the body of a redirect, so that its connection can serve the next request.
  core::Task<void> Discard() {
    Conn& conn = *guard_->conn;
    while (!parser_->is_done() && guard_->interrupted == Interruption::kNone) {
      auto& body = parser_->get().body();
      body.data = piece_.data();
      body.size = piece_.size();
      auto [ec, n] = co_await bhttp::async_read_some(conn, buffer_, *parser_, kTuple);
      if (ec && ec != bhttp::error::need_buffer) break;
    }
    Release();
  }

  // Prepares the request for the redirect's target and returns that target.
  core::Result<Target> Redirect(const Target& from, int status, std::string_view location) {
    auto ref = boost::urls::parse_uri_reference(location);
    auto base = boost::urls::parse_uri(request_.url);
    if (!ref || !base) return core::Error("invalid redirect location");
    boost::urls::url next;
    if (auto r = boost::urls::resolve(*base, *ref, next); !r) {
      return core::Error("invalid redirect location");
    }
    next.remove_fragment();
    auto to = ParseTarget(next.buffer());
    if (!to.ok()) {
      return core::Error("redirect to unsupported location \"" + RedactURL(next.buffer()) + "\"");
    }
    const bool to_get = (status == 303 && request_.method != "HEAD") ||
                        ((status == 301 || status == 302) && request_.method == "POST");
    if (to_get) {
      request_.method = "GET";
      request_.body.clear();
      request_.headers.Remove("Content-Type");
    }
    if (to->Origin() != from.Origin()) {
      // Credentials were meant for the first origin only.
      for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"}) {
        request_.headers.Remove(name);
      }
    }
    // A Host header named by the caller belongs to the first target.
    request_.headers.Remove("Host");
    request_.url = std::string(next.buffer());
    return to;
  }

  // Returns the connection to its loop's pool when the response was read to its end and both
  // sides allow another request on it; otherwise closes it.
  void Release() {
    std::shared_ptr<Conn> conn = std::move(guard_->conn);
    if (!conn) return;
    const bool reusable = guard_->interrupted == Interruption::kNone && parser_ &&
                          parser_->is_done() && parser_->keep_alive() && buffer_.size() == 0 &&
                          !HasCloseToken(request_.headers) && conn->socket().is_open();
    if (reusable) {
      pools_->Put(std::move(conn), options_.max_idle_per_host, options_.idle_timeout);
    } else {
      conn->Close();
    }
  }

  static bool HasCloseToken(const Headers& headers) {
    for (std::string_view value : headers.Values("Connection")) {
      if (EqualFold(value, "close")) return true;
    }
    return false;
  }

  // The error of an interrupted exchange: the context's own when it has ended.
  core::Error Interrupted() const {
    if (auto st = ctx_.Err(); !st.ok()) return st.error();
    switch (guard_->interrupted) {
      case Interruption::kCanceled:
        return core::Error(core::kErrCanceled);
      case Interruption::kConnectTimeout:
        return core::Error::WithDetail(
            core::kErrDeadlineExceeded,
            "connection not open after " + core::FormatDuration(options_.connect_timeout));
      default:
        return core::Error::WithDetail(core::kErrDeadlineExceeded,
                                       "client time-out after " + core::FormatDuration(timeout_));
    }
  }

  core::Error Failure(const ErrorCode& ec, std::string_view step) const {
    if (guard_->interrupted != Interruption::kNone) return Interrupted();
    return core::Error(std::string(step) + ": " + ec.message());
  }

  std::shared_ptr<Client::State> state_;
  const Options& options_;
  core::Context ctx_;
  Request request_;
  HeadersCallback on_headers_;
  ChunkCallback on_chunk_;
  const bool streamed_;

  std::int64_t max_body_ = 0;
  const core::Sentinel* too_large_ = nullptr;
  std::int64_t max_request_ = 0;
  core::Duration timeout_{0};
  std::string egress_key_;  // of the options' policy, when there is one

  PoolService* pools_ = nullptr;
  std::shared_ptr<Guard> guard_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::array<char, kReadPiece> piece_{};
  int status_ = 0;  // of the final response, once its head arrived
};

core::Task<core::Result<Response>> Run(std::shared_ptr<Client::State> state, core::Context ctx,
                                       Request request, HeadersCallback on_headers,
                                       ChunkCallback on_chunk, bool streamed) {
  Exchange exchange(std::move(state), std::move(ctx), std::move(request), std::move(on_headers),
                    std::move(on_chunk), streamed);
  co_return co_await exchange.Run();
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  std::size_t start = out.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t authority_end = std::min(out.find('/', start), out.size());
  std::size_t at = out.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
  if (at != std::string::npos && at >= start && at < authority_end) {
    out.erase(start, at + 1 - start);
  }
  return out;
}

Client::Client(Options options)
    : options_(options), state_(std::make_shared<State>(std::move(options))) {}

Client::~Client() = default;

core::Task<core::Result<Response>> Client::Do(core::Context ctx, Request request) const {
  assert(state_ != nullptr);  // not a moved-from client
  // A plain function handing its own copy of the state to the coroutine: the client may be
  // destroyed before the returned task first runs.
  return Run(state_, std::move(ctx), std::move(request), nullptr, nullptr, false);
}

core::Task<core::Result<Response>> Client::Stream(core::Context ctx, Request request,
                                                  HeadersCallback on_headers,
                                                  ChunkCallback on_chunk) const {
  assert(state_ != nullptr);
  return Run(state_, std::move(ctx), std::move(request), std::move(on_headers), std::move(on_chunk),
             true);
}

}  // namespace kestro::httpclient
