#include "api/handler.h"

#include <boost/json/serialize.hpp>
#include <memory>
#include <utility>

#include "core/log.h"

namespace kestro::api {

void WriteError(http::Response& res, const core::Error& err, Span* span) {
  if (span != nullptr) {
    span->RecordError(err.Message());
    span->SetStatus(err.Message());
  }
  if (const auto* peer = err.As<PeerError>(); peer != nullptr && !IsAnswered(err)) {
    auto body = peer->Body();
    if (body.ok()) {
      res.SetJson(peer->Status(), *body);
      return;
    }
    core::DefaultLogger().Error("Request failed", {{"error", err}, {"body_error", body.error()}});
    res.SetError(kErrInternal.Status(), kErrInternal.Name(), kErrInternal.Message());
    return;
  }
  Error answer = ErrorForAnswer(err);
  // The client sees a fixed text for what is not its fault; the detail is logged here, once.
  if (!IsAnswered(err) && answer.Status() >= 500) {
    core::DefaultLogger().Error("Request failed", {{"status", answer.Status()}, {"error", err}});
  }
  res.SetError(answer.Status(), answer.Name(), answer.Message());
}

namespace {

// One factory-built route: what every request of it shares.
struct RawRoute {
  std::string name;
  bool requires_identity = false;
  HandlerEnv env;
  RawHandlerFunc fn;
};

// The span and request data of one factory-built handler; false when an error was answered.
bool Prepare(const std::shared_ptr<Span>& span, const RawRoute& route, http::Request& req,
             http::Response& res, std::optional<RequestData>& out) {
  std::optional<binding::CallerIdentity> caller;
  if (const auto* found = req.ctx.Value<binding::CallerIdentity>(kCallerIdentityKey)) {
    caller = *found;
  } else if (route.requires_identity) {
    WriteError(res, kErrMissingAPIKey.ToError(), span.get());
    return false;
  }
  auto data = NewRequestData(span, req, std::move(caller));
  if (!data.ok()) {
    WriteError(res, data.error(), span.get());
    return false;
  }
  data->permissions = route.env.permissions;
  out = std::move(*data);
  return true;
}

// Ends the span on every way out, a fault included.
struct EndSpan {
  Span* span;
  ~EndSpan() { span->End(); }
};

// The route is held by value: the coroutine keeps what it runs alive.
core::Task<void> ServeRaw(std::shared_ptr<const RawRoute> route, http::Request& req,
                          http::Response& res) {
  auto span = StartSpan(req.ctx, route->name);
  EndSpan end_span{span.get()};
  std::optional<RequestData> data;
  if (!Prepare(span, *route, req, res, data)) co_return;
  core::Status st = co_await route->fn(*data, res);
  // After Stream the server no longer reads `res`; the error then stays on the span.
  if (!st.ok()) WriteError(res, ForRequest(st.error(), req.ctx), span.get());
}

// Writes a handler's reply: JSON with 200, or 204 without a body.
core::Task<core::Status> AnswerReply(const HandlerFunc& fn, RequestData& data,
                                     http::Response& res) {
  core::Result<Reply> reply = co_await fn(data);
  if (!reply.ok()) co_return reply.error();
  if (!reply->has_value()) {
    res.status = 204;
    res.body.clear();
    res.headers.Remove("Content-Type");
    co_return core::Ok();
  }
  res.SetJson(200, **reply);
  co_return core::Ok();
}

}  // namespace

http::Handler MakeRawHandler(std::string name, bool requires_identity, HandlerEnv env,
                             RawHandlerFunc fn) {
  auto route = std::make_shared<const RawRoute>(
      RawRoute{std::move(name), requires_identity, env, std::move(fn)});
  return [route](http::Request& req, http::Response& res) { return ServeRaw(route, req, res); };
}

http::Handler MakeHandler(std::string name, bool requires_identity, HandlerEnv env,
                          HandlerFunc fn) {
  // The reply step refers to `fn` inside the raw handler, which the route keeps.
  return MakeRawHandler(std::move(name), requires_identity, env,
                        [fn = std::move(fn)](RequestData& data, http::Response& res) {
                          return AnswerReply(fn, data, res);
                        });
}

}  // namespace kestro::api
