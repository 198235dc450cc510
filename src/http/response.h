#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "http/headers.h"

namespace kestro::http {

// Write returned because the stream's buffer is full and the caller may not block.
inline constexpr core::Sentinel kErrWouldBlock{"stream buffer is full"};
// The client went away (or the server closed the connection) before the answer was written.
inline constexpr core::Sentinel kErrClientGone{"client disconnected"};
// The stream was closed already.
inline constexpr core::Sentinel kErrStreamClosed{"stream is closed"};
// The response was already sent, deferred or streamed.
inline constexpr core::Sentinel kErrAlreadyAnswered{"response already sent"};

struct Response;

namespace detail {

// The far end of a deferred answer; implemented by the server.
class ResponderSink {
 public:
  virtual ~ResponderSink() = default;
  virtual core::Status Send(Response response) = 0;
  virtual bool Canceled() const = 0;
};

// The far end of a streamed answer; implemented by the server.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual core::Status Write(std::string_view chunk, bool may_block) = 0;
  virtual void OnWritable(std::function<void(core::Status)> fn) = 0;
  virtual core::Status Close() = 0;
  virtual void Abort() = 0;
  virtual bool Gone() const = 0;
  virtual std::size_t Buffered() const = 0;
};

// The connection side of one exchange, reached from a Response; implemented by the server.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual std::shared_ptr<ResponderSink> Defer(Response& response) = 0;
  virtual core::Result<std::shared_ptr<StreamSink>> Stream(Response& response,
                                                           std::size_t buffer_limit) = 0;
};

}  // namespace detail

// Completes a deferred answer later, from any thread. Copies share one answer: the first Send
// wins. When the last copy is dropped without an answer, the client gets 500 "unknown_error".
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<detail::ResponderSink> sink) : sink_(std::move(sink)) {}

  // Hands the answer to the connection. kErrAlreadyAnswered on a second call, kErrClientGone
  // when the client went away (the answer is then written only on a best-effort basis).
  core::Status Send(Response response) const;
  // True once the client went away: the answer would be dropped.
  bool Canceled() const { return !sink_ || sink_->Canceled(); }
  explicit operator bool() const { return sink_ != nullptr; }

 private:
  std::shared_ptr<detail::ResponderSink> sink_;
};

// Writes a chunked response body with back-pressure. Move-only; destroying it ends the body.
class StreamWriter {
 public:
  StreamWriter() = default;
  explicit StreamWriter(std::shared_ptr<detail::StreamSink> sink) : sink_(std::move(sink)) {}
  StreamWriter(StreamWriter&&) noexcept = default;
  StreamWriter& operator=(StreamWriter&& other) noexcept;
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  ~StreamWriter();

  // Queues `chunk`, first waiting while the buffer holds its limit or more (on an I/O thread it
  // returns kErrWouldBlock instead of waiting). kErrClientGone once the client went away,
  // kErrStreamClosed after Close; the wait also ends when the server is forced to close.
  core::Status Write(std::string_view chunk);
  // Like Write but never waits: kErrWouldBlock when the buffer is full.
  core::Status TryWrite(std::string_view chunk);
  // Calls `fn` once (on an I/O thread; it must not block) when the buffer has room again, or
  // with the error once the stream failed.
  void OnWritable(std::function<void(core::Status)> fn);
  // Ends the body after what is queued; idempotent. kErrClientGone when the client went away.
  core::Status Close();
  // Drops the connection without ending the body (the client sees a truncated answer).
  void Abort();
  // True once the client went away.
  bool Gone() const { return !sink_ || sink_->Gone(); }
  // Bytes queued and not yet written to the socket.
  std::size_t Buffered() const { return sink_ ? sink_->Buffered() : 0; }

 private:
  std::shared_ptr<detail::StreamSink> sink_;
};

// One HTTP answer: status, headers and body. Inside a handler it can also be deferred (answered
// later through a Responder) or streamed (written in chunks through a StreamWriter).
struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // The body as serialized JSON with "Content-Type: application/json; charset=utf-8".
  void SetJson(int status_code, const boost::json::value& value);
  // The API error envelope {"name": ..., "message": ...}.
  void SetError(int status_code, std::string_view name, std::string_view message);
  void SetText(int status_code, std::string_view text,
               std::string_view content_type = "text/plain; charset=utf-8");

  static Response Json(int status_code, const boost::json::value& value);
  static Response Error(int status_code, std::string_view name, std::string_view message);

  // Answers later: the frame writes nothing when the handler returns; the returned Responder
  // sends the answer from any thread, without holding a handler thread while it waits.
  // The Request and Response references a handler received end with the handler: copy what
  // the answer needs. Outside a server exchange, or after a previous Defer/Stream, the
  // Responder is inert.
  Responder Defer();
  // Starts a chunked answer with this status and these headers, written at once. The buffer
  // limit (0: the server's default) is the number of unsent bytes at which Write waits.
  core::Result<StreamWriter> Stream(std::size_t buffer_limit = 0);

  // Runs `hook` with the final answer once it is complete (a deferred answer when it is sent;
  // a stream, without its body, when it ends). Hooks run on the thread that completes the
  // answer and must not block.
  void OnFinish(std::function<void(const Response&)> hook) {
    finish_hooks_.push_back(std::move(hook));
  }

  // Used by the server: runs and clears the finish hooks against `final_response`.
  static void RunFinishHooks(std::vector<std::function<void(const Response&)>>& hooks,
                             const Response& final_response);
  std::vector<std::function<void(const Response&)>> TakeFinishHooks() {
    return std::move(finish_hooks_);
  }
  void AttachExchange(detail::Exchange* exchange) { exchange_ = exchange; }

 private:
  detail::Exchange* exchange_ = nullptr;
  std::vector<std::function<void(const Response&)>> finish_hooks_;
};

// The JSON text of the error envelope {"name": ..., "message": ...}.
std::string ErrorEnvelope(std::string_view name, std::string_view message);

}  // namespace kestro::http
