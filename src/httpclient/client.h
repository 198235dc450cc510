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
#include "httpclient/headers.h"

namespace kestro::httpclient {

// Default identity of a response body that exceeds the allowed size; callers with their own
// wording pass their sentinel in `Options::response_too_large`.
inline constexpr core::Sentinel kErrResponseTooLarge{"response body is too large"};
// A request body above the allowed size; nothing was sent.
inline constexpr core::Sentinel kErrRequestTooLarge{"request body is too large"};
// A request that cannot be sent as given (bad URL, unsupported scheme, bad header field).
inline constexpr core::Sentinel kErrInvalidRequest{"invalid request"};

// Settings of one client. Zero durations and sizes mean "no limit".
struct Options {
  // Time limit of a whole exchange, body included; the context's deadline applies as well and
  // the earlier of the two wins.
  core::Duration timeout{0};
  // Time limit for opening the connection (zero: the transport's own default).
  core::Duration connect_timeout{0};
  // Largest response body accepted, declared or received.
  std::int64_t max_response_body = 0;
  // Largest request body sent.
  std::int64_t max_request_body = 0;
  // Sent as "User-Agent" unless the request sets that header itself.
  std::string user_agent = "kestro-engine";
  // Redirects are followed (at most `max_redirects`, http and https only) when true.
  bool follow_redirects = true;
  int max_redirects = 10;
  // The error returned when a response body exceeds `max_response_body`.
  const core::Sentinel* response_too_large = &kErrResponseTooLarge;
  // Where exchanges are logged (at DEBUG); the default logger when unset.
  std::optional<core::Logger> logger{};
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
// Called with each piece of the body as it arrives; returning false ends the exchange.
using ChunkCallback = std::function<bool(std::string_view chunk)>;

// Prepares the transport library for the process. The engine calls it at start, before it starts
// any thread; every client also calls it, so that code without the engine is safe too.
void GlobalInit();

// The one wrapper for outgoing HTTP calls: blocking, bounded by the context and the options,
// cancelled through the context's stop token, and reusing its connections per thread.
// Thread-safe: any number of threads may use one client at once.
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
  core::Result<Response> Do(const core::Context& ctx, const Request& request) const;

  // Sends `request` and hands the response over as it arrives: `on_headers` once, then
  // `on_chunk` for every piece of the body. Either callback may return false to end the
  // exchange early, which is not an error. Returns the status and headers (body empty).
  core::Result<Response> Stream(const core::Context& ctx, const Request& request,
                                const HeadersCallback& on_headers,
                                const ChunkCallback& on_chunk) const;

  const Options& options() const { return options_; }

 private:
  core::Result<Response> Exchange(const core::Context& ctx, const Request& request,
                                  const HeadersCallback* on_headers,
                                  const ChunkCallback* on_chunk) const;

  Options options_;
  core::Logger logger_;
  std::uint64_t id_ = 0;
  // Handles cached per thread hold a weak reference to this; they are dropped once it expires.
  std::shared_ptr<const int> alive_;
};

// `url` as it may appear in logs and errors: without user information, query and fragment.
std::string RedactURL(std::string_view url);

}  // namespace kestro::httpclient
