#include "api/handler.h"

#include <boost/json/serialize.hpp>

namespace kestro::api {

void WriteError(http::Response& res, const core::Error& err, Span* span) {
  if (span != nullptr) {
    span->RecordError(err.Message());
    span->SetStatus(err.Message());
  }
  if (const auto* peer = err.As<PeerError>(); peer != nullptr && err.As<Error>() == nullptr) {
    auto body = peer->Body();
    if (!body.ok()) {
      res.SetError(500, "internal_error", err.Message());
      return;
    }
    res.SetJson(peer->Status(), *body);
    return;
  }
  Error answer = ErrorForAnswer(err);
  res.SetError(answer.Status(), answer.Name(), answer.Message());
}

namespace {

// The span and request data of one factory-built handler; false when an error was answered.
bool Prepare(const std::shared_ptr<Span>& span, bool requires_identity, const HandlerEnv& env,
             http::Request& req, http::Response& res, std::optional<RequestData>& out) {
  std::optional<binding::CallerIdentity> caller;
  if (const auto* found = req.ctx.Value<binding::CallerIdentity>(kCallerIdentityKey)) {
    caller = *found;
  } else if (requires_identity) {
    WriteError(res, kErrMissingAPIKey.ToError(), span.get());
    return false;
  }
  auto data = NewRequestData(span, req, env.services, std::move(caller));
  if (!data.ok()) {
    WriteError(res, data.error(), span.get());
    return false;
  }
  data->Permissions = env.permissions;
  out = std::move(*data);
  return true;
}

// Ends the span on every way out, a fault included.
struct EndSpan {
  Span* span;
  ~EndSpan() { span->End(); }
};

}  // namespace

http::Handler MakeRawHandler(std::string name, bool requires_identity, HandlerEnv env,
                             RawHandlerFunc fn) {
  return [name = std::move(name), requires_identity, env, fn = std::move(fn)](http::Request& req,
                                                                              http::Response& res) {
    auto span = StartSpan(req.ctx, name);
    EndSpan end_span{span.get()};
    std::optional<RequestData> data;
    if (!Prepare(span, requires_identity, env, req, res, data)) return;
    core::Status st = fn(*data, res);
    // After Defer or Stream the server no longer reads `res`; the error then stays on the span.
    if (!st.ok()) WriteError(res, st.error(), span.get());
  };
}

http::Handler MakeHandler(std::string name, bool requires_identity, HandlerEnv env,
                          HandlerFunc fn) {
  return MakeRawHandler(
      std::move(name), requires_identity, env,
      [fn = std::move(fn)](RequestData& data, http::Response& res) -> core::Status {
        KESTRO_ASSIGN_OR_RETURN(Reply reply, fn(data));
        if (!reply.has_value()) {
          res.status = 204;
          res.body.clear();
          res.headers.Remove("Content-Type");
          return core::Ok();
        }
        res.SetJson(200, *reply);
        return core::Ok();
      });
}

}  // namespace kestro::api
