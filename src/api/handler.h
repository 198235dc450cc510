#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <optional>
#include <string>

#include "api/errors.h"
#include "api/request_data.h"
#include "api/span.h"
#include "core/result.h"
#include "core/task.h"
#include "http/router.h"
#include "identity/permission.h"

namespace kestro::api {

// A handler's answer: a JSON value (200) or nothing (204).
using Reply = std::optional<boost::json::value>;
// A named API handler: a coroutine on the connection's loop.
using HandlerFunc = std::function<core::Task<core::Result<Reply>>(RequestData&)>;

// What the factory hands every handler besides the request.
struct HandlerEnv {
  const identity::PermissionManager* permissions = nullptr;
};

// Builds a route handler: starts a span named `name`, takes the caller's identity from the
// request context when `requires_identity`, builds the RequestData, calls `fn` and writes its
// value as JSON (200), nothing as 204, or its error as the error envelope.
http::Handler MakeHandler(std::string name, bool requires_identity, HandlerEnv env, HandlerFunc fn);

// A handler that writes its own answer (redirects, streams, deferred answers, protocol errors).
// An error it returns is answered with the error envelope unless it streamed.
using RawHandlerFunc = std::function<core::Task<core::Status>(RequestData&, http::Response&)>;

// The factory for handlers that write their own answer; otherwise as MakeHandler.
http::Handler MakeRawHandler(std::string name, bool requires_identity, HandlerEnv env,
                             RawHandlerFunc fn);

// Answers `err` with the error envelope (or a peer error's own body), recording it on `span`.
void WriteError(http::Response& res, const core::Error& err, Span* span);

}  // namespace kestro::api
