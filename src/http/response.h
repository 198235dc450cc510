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
#include "core/task.h"
#include "http/headers.h"

namespace kestro::http {

// The client went away (or the server closed the connection) before the answer was written.
inline constexpr core::Sentinel kErrClientGone{"client disconnected"};
// The stream was closed already.
inline constexpr core::Sentinel kErrStreamClosed{"stream is closed"};
// The response was already streamed.
inline constexpr core::Sentinel kErrAlreadyAnswered{"response already sent"};

struct Response;

namespace detail {

// The far end of a streamed answer; implemented by the server, used on the connection's loop.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual core::Task<core::Status> Write(std::string_view chunk) = 0;
  virtual core::Task<core::Status> Close() = 0;
  // Ends the body after what is queued without waiting (best effort); idempotent.
  virtual void Finish() = 0;
  virtual void Abort() = 0;
  virtual bool Gone() const = 0;
  virtual std::size_t Buffered() const = 0;
};

// The connection side of one exchange, reached from a Response; implemented by the server.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual core::Result<std::shared_ptr<StreamSink>> Stream(Response& response,
                                                           std::size_t buffer_limit) = 0;
};

}  // namespace detail

// Writes a chunked response body with back-pressure, from the handler's coroutine on the
// connection's loop. Move-only; destroying it without Close ends the body as Close would (best
// effort, without waiting), except while an exception unwinds the handler: that stream is cut
// short. A stream still open when the handler returns is closed by the server.
class StreamWriter {
 public:
  StreamWriter() = default;
  explicit StreamWriter(std::shared_ptr<detail::StreamSink> sink) : sink_(std::move(sink)) {}
  StreamWriter(StreamWriter&&) noexcept = default;
  StreamWriter& operator=(StreamWriter&& other) noexcept;
  StreamWriter(const StreamWriter&) = delete;
  StreamWriter& operator=(const StreamWriter&) = delete;
  ~StreamWriter();

  // Queues `chunk` (copied once the write is awaited); suspends while the unsent bytes hold
  // the buffer limit or more (back-pressure from a slow client). kErrClientGone once the client
  // went away, kErrStreamClosed after Close; the request's context error when it ends while
  // the write waits.
  core::Task<core::Status> Write(std::string_view chunk);
  // Ends the body after what is queued and waits until it is written; idempotent.
  // kErrClientGone when the client went away.
  core::Task<core::Status> Close();
  // Drops the connection without ending the body (the client sees a truncated answer).
  void Abort();
  // True once the client went away.
  bool Gone() const { return !sink_ || sink_->Gone(); }
  // Bytes queued and not yet written to the socket.
  std::size_t Buffered() const { return sink_ ? sink_->Buffered() : 0; }

 private:
  std::shared_ptr<detail::StreamSink> sink_;
};

// One HTTP answer: status, headers and body. Inside a handler it can also be streamed (written
// in chunks through a StreamWriter).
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

  // Starts a chunked answer with this status and these headers, written at once. The buffer
  // limit (0: the server's default) is the number of unsent bytes at which Write suspends.
  // kErrAlreadyAnswered after a previous Stream, kErrClientGone once the client went away;
  // outside a server exchange an error too.
  core::Result<StreamWriter> Stream(std::size_t buffer_limit = 0);

  // Runs `hook` with the final answer once it is complete (a stream, without its body, when it
  // ends). Hooks run on the connection's loop and must not block.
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
