#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/fault.h"
#include "core/result.h"
#include "identity/errors.h"

namespace kestro::api {

// An API error: the HTTP status and the {"name", "message"} envelope every error answer carries.
// It rides in an Error chain as a payload so the frame finds it however deeply it is wrapped.
// Only the edge builds one: domain code reports a core::Fault, which the frame answers through
// StatusOf.
class Error : public core::ErrorPayload {
 public:
  Error(int status, std::string name, std::string message)
      : status_(status), name_(std::move(name)), message_(std::move(message)) {}

  int Status() const { return status_; }
  const std::string& Name() const { return name_; }
  const std::string& Message() const { return message_; }
  // "Error (<name>): <message>".
  std::string Text() const;
  // The error value carrying this API error; its text is Text(). This and Wrapping are the one
  // way to build an API error value.
  core::Error ToError() const;
  // `cause` carrying this API error: the text stays the cause's (the detail goes to the logs, the
  // API error to the caller) and the sentinels beneath stay visible.
  core::Error Wrapping(const core::Error& cause) const;

  friend bool operator==(const Error& a, const Error& b) {
    return a.status_ == b.status_ && a.name_ == b.name_ && a.message_ == b.message_;
  }

 private:
  int status_;
  std::string name_;
  std::string message_;
};

// An error answered with its own status and JSON body instead of the envelope (errors of peers
// that speak their own protocol). Protocol parts derive from it.
class PeerError : public core::ErrorPayload {
 public:
  virtual int Status() const = 0;
  virtual core::Result<boost::json::value> Body() const = 0;
};

// How the frame answers a handler's error: the API error in the chain, else a domain fault under
// its code's status; storage's "key not found"
// as 404 "resource_not_found" with the error's text; a context that ran out as kErrRequestTimeout
// and one that was cancelled as kErrRequestCanceled; anything else as kErrInternal, whose fixed
// text never carries what a driver, a transport or a peer said (the caller logs the detail).
Error ErrorForAnswer(const core::Error& err);

// The HTTP status of a failure's kind: the frame's one table from a domain code to a status. A
// domain fault is answered with its own name and message under that status.
int StatusOf(core::Code code);

// Whether `err` carries what its caller is told (an API error or a domain fault), rather than
// detail that stays in the logs.
bool IsAnswered(const core::Error& err);

// `err` as the answer to a request whose context is `ctx`: the server stops a request's context
// at its deadline, so a wait cut short then reads as cancelled; past the deadline such an error
// is the request running out of time (kErrRequestTimeout around `err`).
core::Error ForRequest(const core::Error& err, const core::Context& ctx);

// The predefined errors.
inline const Error kErrRateLimitExceeded{429, "rate_limit_exceeded", "Kestro rate limit exceeded"};
inline const Error kErrAllDirectorsUnavailable{500, "all_directors_unavailable",
                                               "all directors are unavailable"};
inline const Error kErrToolAuthorizationRequired{403, "tool_authorization_required",
                                                 "authorization required"};
// Owned by identity, which refuses a request without a caller identity the same way.
using identity::kErrMissingAPIKey;
// Answered under the generic "malformed_request" name on purpose; clients match that name.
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

}  // namespace kestro::api
