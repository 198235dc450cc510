#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "httpclient/egress.h"
#include "httpclient/headers.h"

namespace kestro::httpclient {

// Default identity of a response body that exceeds the allowed size; callers with their own
// wording pass their sentinel in `Options::response_too_large`.
inline constexpr core::Sentinel kErrResponseTooLarge{"response body is too large"};
// A request body above the allowed size; nothing was sent.
inline constexpr core::Sentinel kErrRequestTooLarge{"request body is too large"};
// A request that cannot be sent as given (bad URL, unsupported scheme, bad header field).
inline constexpr core::Sentinel kErrInvalidRequest{"invalid request"};

// The response body cap of a client that names none.
inline constexpr std::int64_t kDefaultMaxResponseBody = 16 << 20;

// Settings of one client. Zero durations and sizes mean "no limit" unless said otherwise.
struct Options {
  // Time limit of a whole exchange, body included; the context's deadline applies as well and
  // the earlier of the two wins.
  core::Duration timeout{0};
  // Time limit for resolving and opening the connection, TLS handshake included.
  core::Duration connect_timeout = std::chrono::seconds(10);
  // Largest response body accepted, declared or received (streamed bodies included).
  std::int64_t max_response_body = kDefaultMaxResponseBody;
  // Largest request body sent.
  std::int64_t max_request_body = 0;
  // Sent as "User-Agent" unless the request sets that header itself.
  std::string user_agent = "kestro-engine";
  // Redirects are followed (at most `max_redirects`, http and https only) when true; otherwise a
  // 3xx answer is returned as it is.
  bool follow_redirects = false;
  int max_redirects = 10;
  // The error returned when a response body exceeds `max_response_body`.
  const core::Sentinel* response_too_large = &kErrResponseTooLarge;
  // Where exchanges are logged (at DEBUG); the default logger when unset.
  std::optional<core::Logger> logger{};
  // A PEM file of certificate authorities trusted besides the system's (tests, private CAs).
  // Peer certificates and host names are always verified.
  std::string ca_file{};
  // Idle keep-alive connections kept per host and I/O loop (zero keeps none), and how long one
  // may stay idle (zero: as long as the loop lives).
  std::size_t max_idle_per_host = 64;
  core::Duration idle_timeout = std::chrono::seconds(30);
  // The addresses this client may connect to, checked on every connection it opens (redirects
  // included), after the name is resolved. Set for URLs a caller supplied; none (URLs of the
  // configuration file) connects anywhere. A refusal fails the request with kErrEgressRefused.
  std::shared_ptr<const EgressPolicy> egress{};
};

// Per-request replacements for the client's options; unset fields keep the client's value.
struct Overrides {
  std::optional<core::Duration> timeout{};
  std::optional<std::int64_t> max_response_body{};
  std::optional<std::int64_t> max_request_body{};
  const core::Sentinel* response_too_large = nullptr;
};

// One outgoing request.
struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  Overrides overrides{};
  // What logs and errors show instead of the URL (default: RedactURL of it), for a URL whose
  // path carries a secret.
  std::optional<std::string> shown_url{};
};

// A received response. From `Stream` the body stays empty: it went to the chunk callback.
struct Response {
  int status = 0;
  Headers headers{};
  std::string body{};
};

// Called once with the status and headers of the final response (body empty); returning false
// ends the exchange without reading the body.
using HeadersCallback = std::function<bool(const Response& head)>;
// Called with each piece of the body as it arrives; yielding false ends the exchange. The next
// piece is not read until it completes, which is the back-pressure of a streamed answer.
using ChunkCallback = std::function<core::Task<bool>(std::string_view chunk)>;

// The one client for outgoing HTTP calls: asynchronous on the awaiting coroutine's I/O loop,
// bounded by the context and the options, cancelled through the context's stop token (a client
// that goes away cancels the calls its request made), TLS with certificate and host-name
// verification, and keep-alive connection pools per host per loop. One client may be used from
// any number of loops at once; each exchange runs on the loop of the coroutine that awaits it.
class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and reads the whole response. Any status is a response; errors are transport
  // failures, limits, cancellation (core::kErrCanceled) and time-outs
  // (core::kErrDeadlineExceeded), worded as `Post "http://host/path": cause`.
  // The coroutine keeps its own copies: `ctx` and `request` may end once it started.
  core::Task<core::Result<Response>> Do(core::Context ctx, Request request) const;

  // Sends `request` and hands the response over as it arrives: `on_headers` once, then
  // `on_chunk` for every piece of the body. Either callback may return false to end the
  // exchange early, which is not an error. Returns the status and headers (body empty).
  core::Task<core::Result<Response>> Stream(core::Context ctx, Request request,
                                            HeadersCallback on_headers,
                                            ChunkCallback on_chunk) const;

  const Options& options() const { return options_; }

  struct State;  // shared with exchanges in flight; defined by the implementation

 private:
  Options options_;
  std::shared_ptr<State> state_;
};

// `url` as it may appear in logs and errors: without user information, query and fragment.
std::string RedactURL(std::string_view url);

}  // namespace kestro::httpclient
