#include "chatapi/routes.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "api/handler.h"
#include "api/route.h"
#include "chat/completion.h"
#include "core/co_result.h"
#include "models/stream_queue.h"

namespace kestro::chatapi {
namespace {

using models::StreamQueue;

// A streamed answer may last as long as the model writes; plain answers end far earlier.
constexpr auto kRouteTimeout = std::chrono::minutes(10);

// Writes each queued message as one server-sent event until the queue closes. The answer's
// head goes out with the first message, so a producer that fails before queuing anything can
// still answer with a JSON error. Yields whether the stream was started.
core::Task<bool> WriteEvents(const core::Context& ctx, http::Response& res, StreamQueue& queue) {
  std::optional<http::StreamWriter> writer;
  for (;;) {
    std::optional<models::ChatStreamMessage> message = co_await queue.Pop(ctx);
    if (!message) break;
    if (!writer) {
      res.status = 200;
      res.headers.Set("Content-Type", "text/event-stream");
      res.headers.Set("Cache-Control", "no-cache");
      res.headers.Set("Connection", "keep-alive");
      auto started = res.Stream();
      if (!started.ok()) break;
      writer.emplace(std::move(started).value());
    }
    std::string event = "data: ";
    event += message->Serialize();
    event += "\n\n";
    core::Status written = co_await writer->Write(event);
    if (!written.ok()) break;
  }
  // A writer that stopped early stops the producer: its next push fails.
  queue.Close();
  if (writer) co_await writer->Close();
  co_return writer.has_value();
}

core::Task<core::Status> StreamChat(chat::Completion& completion, const core::Context& ctx,
                                    const Services& services, http::Response& res) {
  using namespace boost::asio::experimental::awaitable_operators;
  StreamQueue queue(kStreamQueueCapacity);
  auto [produced, started] = co_await (completion.Stream(queue) && WriteEvents(ctx, res, queue));
  if (produced.ok()) co_return core::Ok();
  if (started) {
    services.logger.Error("Streamed chat failed after the stream began",
                          {{"error", produced.error()}});
    co_return core::Ok();
  }
  co_return produced;
}

core::Task<core::Status> HandleChat(api::RequestData& rd, http::Response& res,
                                    std::shared_ptr<const Services> services) {
  const core::Context& ctx = rd.request->ctx;
  auto parsed = models::ChatRequest::Parse(rd.request->body);
  if (!parsed.ok()) {
    co_return api::Error(400, "payload_parse_error",
                         "Invalid request body: " + parsed.error().Message())
        .ToError();
  }
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto completion,
      chat::Completion::Start(*services, ctx, *rd.caller_identity, std::move(parsed).value()));
  if (completion->Streaming()) {
    co_return co_await StreamChat(*completion, ctx, *services, res);
  }
  KESTRO_CO_ASSIGN_OR_RETURN(auto answer, co_await completion->Answer());
  res.status = 200;
  res.body = answer.Serialize();
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  co_return core::Ok();
}

}  // namespace

void RegisterRoutes(api::Server& server, Services services) {
  auto shared = std::make_shared<const Services>(std::move(services));
  http::RouteOptions options;
  options.timeout = kRouteTimeout;
  // Answers as JSON or as an event stream: the handler writes its own answer.
  api::DeclareRaw(
      server, {"POST", "/chat/completions", "ChatHandler", {}, options}, "ChatRequest",
      [shared](api::RequestData& rd, http::Response& res) { return HandleChat(rd, res, shared); });
}

}  // namespace kestro::chatapi
