#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/api_error.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"

namespace kestro::api {

// The API error payload; shared with the layers below the frame.
using Error = core::APIError;

// An error answered with its own status and JSON body instead of the envelope (errors of peers
// that speak their own protocol). Protocol parts derive from it.
class PeerError : public core::ErrorPayload {
 public:
  virtual int Status() const = 0;
  virtual core::Result<boost::json::value> Body() const = 0;
};

// Shorthand for building an API error value.
core::Error NewError(int status, std::string name, std::string message);
inline core::Error MalformedRequest(std::string message) {
  return NewError(400, "malformed_request", std::move(message));
}

// The API error in `err`'s chain, or 500 "unknown_error" with the error's text.
Error FromErr(const core::Error& err);

// How the frame answers a handler's error: the API error in the chain; storage's "key not found"
// as 404 "resource_not_found" with the error's text; a context that ran out as kErrRequestTimeout
// and one that was cancelled as kErrRequestCanceled; anything else as kErrInternal, whose fixed
// text never carries what a driver, a transport or a peer said (the caller logs the detail).
Error ErrorForAnswer(const core::Error& err);

// `err` as the answer to a request whose context is `ctx`: the server stops a request's context
// at its deadline, so a wait cut short then reads as cancelled; past the deadline such an error
// is the request running out of time (kErrRequestTimeout around `err`).
core::Error ForRequest(const core::Error& err, const core::Context& ctx);

// The predefined errors.
inline const Error kErrUnsupportedMediaType{400, "unsupported_media_type",
                                            "application/json is the only supported media type"};
inline const Error kErrRateLimitExceeded{429, "rate_limit_exceeded", "Kestro rate limit exceeded"};
inline const Error kErrRouteNotFound{404, "route_not_found",
                                     "requested route is not found or method is not allowed"};
inline const Error kErrDirectorNotFound{400, "director_unavailable", "director is not found"};
inline const Error kErrWorkerUnavailable{500, "worker_unavailable", "worker is unavailable"};
inline const Error kErrInvalidToolChoice{400, "tool_choice_error", "invalid tool choice"};
inline const Error kErrAllDirectorsUnavailable{500, "all_directors_unavailable",
                                               "all directors are unavailable"};
inline const Error kErrAllModelsUnavailable{500, "all_models_unavailable",
                                            "all models are unavailable"};
inline const Error kErrAllWorkersUnavailable{500, "all_workers_unavailable",
                                             "all workers are unavailable"};
inline const Error kErrUserRequired{400, "tool_call_error", "a user ID must be provided"};
inline const Error kErrToolCallsError{400, "tool_call_error", "error occurred during tool call"};
inline const Error kErrToolExecutionError{500, "tool_execution_error",
                                          "error occurred during tool execution"};
inline const Error kErrInvocationMismatch{
    500, "tool_call_error", "error occurred during tool call (invocation ID mismatch)"};
inline const Error kErrToolAuthorizationRequired{403, "tool_authorization_required",
                                                 "authorization required"};
inline const Error kErrKeyTooLong{400, "key_too_long", "key is too long"};
inline const Error kErrRouterNotFound{404, "router_not_found", "router is not found"};
inline const Error kErrNoModelAvailable{500, "all_models_unavailable",
                                        "all providers are unavailable"};
inline const Error kErrMissingAPIKey{401, "missing_api_key", "Missing API key"};
inline const Error kErrMalformedAPIKey{401, "malformed_api_key", "Malformed API key"};
inline const Error kErrTenantRequired{400, "malformed_request", "tenant ID is required"};
inline const Error kErrForbidden{403, "forbidden",
                                 "you do not have permission to perform this operation"};
// The request's deadline passed before its handler finished (the server answers the same for a
// handler that overruns it).
inline const Error kErrRequestTimeout{504, "request_timeout", "the request did not finish in time"};
// The request was cancelled (its client went away or the server is closing); nobody may read it.
inline const Error kErrRequestCanceled{503, "request_canceled", "the request was canceled"};
// Any failure that is not the client's: the detail goes to the logs, never into the answer.
inline const Error kErrInternal{500, "internal_error",
                                "internal error, check logs for more details"};

// The user-mismatch and binding errors carry texts owned by other parts.
Error UserMismatch(std::string_view text);
Error InvalidBinding(std::string_view text);

}  // namespace kestro::api
