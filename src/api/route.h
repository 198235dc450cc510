#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/handler.h"
#include "api/request_data.h"
#include "core/co_result.h"
#include "core/task.h"
#include "http/router.h"

// Declared routes: a route says its method, path, what it requires of its caller and its body
// type, and the frame checks and decodes before the handler runs. Handlers hold no permission or
// tenant preamble and no body decoding of their own.
namespace kestro::api {

class Server;

// What a route requires of its caller, checked by the frame before the body is read.
struct Access {
  // A tenant must be known: 400 "malformed_request" "tenant ID is required" otherwise.
  bool tenant = false;
  // The operation the caller's credential must be permitted (identity::kOperationRead, ...):
  // 403 "forbidden" otherwise. None when empty. Asking implies a tenant.
  std::string_view permission{};
  // Refused to callers that act for one end user: 403 "forbidden" "this endpoint is not
  // available to users". Checked first.
  bool no_user_callers = false;
};

// One route of the protected group ("/v1"): method, path relative to "/v1", the handler's name
// (its span and logs), what it requires, and the route's own deadline when it has one.
struct RouteSpec {
  std::string_view method;
  std::string_view path;
  std::string name;
  Access access{};
  http::RouteOptions options{};
};

// A declared route as the server lists it.
struct DeclaredRoute {
  std::string method;
  std::string path;  // with "/v1"
  std::string name;
  Access access;
  // The body's type, empty for routes without a body.
  std::string body;
};

// The frame's checks of `access` for one request.
core::Task<core::Status> CheckAccess(const Access& access, const RequestData& rd);

// The body type's name as the route list shows it: its `kBodyName` when it declares one.
template <typename Body>
std::string BodyName() {
  if constexpr (requires { Body::kBodyName; }) {
    return std::string(Body::kBodyName);
  } else {
    return "object";
  }
}

namespace detail {

// The handler of a declared route whose body is a `Body`: decoded and validated by the frame.
template <typename Body, typename Fn>
core::Task<core::Result<Reply>> ServeWithBody(const Access& access, const Fn& fn, RequestData& rd) {
  KESTRO_CO_RETURN_IF_ERROR(co_await CheckAccess(access, rd));
  Body body;
  KESTRO_CO_RETURN_IF_ERROR(rd.RequireValidatedBodyJSON(body));
  co_return co_await fn(rd, std::move(body));
}

template <typename Fn>
core::Task<core::Result<Reply>> ServeWithoutBody(const Access& access, const Fn& fn,
                                                 RequestData& rd) {
  KESTRO_CO_RETURN_IF_ERROR(co_await CheckAccess(access, rd));
  co_return co_await fn(rd);
}

template <typename Fn>
core::Task<core::Status> ServeRaw(const Access& access, const Fn& fn, RequestData& rd,
                                  http::Response& res) {
  KESTRO_CO_RETURN_IF_ERROR(co_await CheckAccess(access, rd));
  co_return co_await fn(rd, res);
}

// Registers the handler on the server's protected group and lists the route.
void Register(Server& server, const RouteSpec& spec, std::string body, HandlerFunc fn);
void RegisterRaw(Server& server, const RouteSpec& spec, std::string body, RawHandlerFunc fn);

}  // namespace detail

// Declares a route without a body: `fn(RequestData&)` yields the reply.
template <typename Fn>
void Declare(Server& server, RouteSpec spec, Fn fn) {
  Access access = spec.access;
  detail::Register(
      server, spec, "",
      [access, fn = std::move(fn)](RequestData& rd) -> core::Task<core::Result<Reply>> {
        return detail::ServeWithoutBody(access, fn, rd);
      });
}

// Declares a route whose body is a `Body` (decoded with boost::json::value_to, then its
// Validate() when it has one): `fn(RequestData&, Body)` yields the reply.
template <typename Body, typename Fn>
void DeclareWithBody(Server& server, RouteSpec spec, Fn fn) {
  Access access = spec.access;
  detail::Register(
      server, spec, BodyName<Body>(),
      [access, fn = std::move(fn)](RequestData& rd) -> core::Task<core::Result<Reply>> {
        return detail::ServeWithBody<Body>(access, fn, rd);
      });
}

// Declares a route that writes its own answer (text it assembled, a stream, a protocol's own
// errors): `fn(RequestData&, http::Response&)` yields a status; `body` names what it reads.
template <typename Fn>
void DeclareRaw(Server& server, RouteSpec spec, std::string body, Fn fn) {
  Access access = spec.access;
  detail::RegisterRaw(server, spec, std::move(body),
                      [access, fn = std::move(fn)](
                          RequestData& rd, http::Response& res) -> core::Task<core::Status> {
                        return detail::ServeRaw(access, fn, rd, res);
                      });
}

}  // namespace kestro::api
