#pragma once

#include <string>
#include <utility>

#include "core/error.h"

namespace kestro::core {

// What kind of failure an error is, in words every caller understands; the API frame holds the
// one table from a code to an HTTP status.
enum class Code {
  kInvalidArgument,     // the caller's own mistake: fix the request
  kNotFound,            // what the caller named does not exist for it
  kUnauthenticated,     // no valid credential
  kPermissionDenied,    // a valid credential that may not do this
  kConflict,            // the request clashes with what is stored
  kResourceExhausted,   // a limit of the caller's was reached
  kFailedPrecondition,  // the caller must do something else first
  kUnavailable,         // a service the engine needs cannot answer now
  kDeadlineExceeded,    // the work did not finish in time
  kInternal,            // the engine's own failure
};

// A failure that domain code reports to whoever called the engine: its kind, the name and the
// message the caller is told, and whether trying again may succeed. It rides in an Error chain as
// a payload, so an entry point finds it however deeply it is wrapped and answers it in its own
// protocol; domain code never picks a status.
class Fault : public ErrorPayload {
 public:
  Fault(Code code, std::string name, std::string message, bool retryable = false)
      : code_(code), name_(std::move(name)), message_(std::move(message)), retryable_(retryable) {}

  Code code() const { return code_; }
  const std::string& Name() const { return name_; }
  const std::string& Message() const { return message_; }
  bool Retryable() const { return retryable_; }
  // "Error (<name>): <message>".
  std::string Text() const;
  // The error value carrying this fault; its text is Text().
  Error ToError() const;
  // `cause` carrying this fault: the text stays the cause's (the detail goes to the logs, the
  // fault to the caller) and the sentinels beneath stay visible.
  Error Wrapping(const Error& cause) const;

 private:
  Code code_;
  std::string name_;
  std::string message_;
  bool retryable_;
};

}  // namespace kestro::core
