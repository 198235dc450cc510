#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace kestro::core {

// An API error: the HTTP status and the {"name", "message"} envelope every error answer carries.
// It rides in an Error chain as a payload so the API frame finds it however deeply it is wrapped;
// it lives here so that every layer below the frame can produce one.
class APIError : public ErrorPayload {
 public:
  APIError(int status, std::string name, std::string message)
      : status_(status), name_(std::move(name)), message_(std::move(message)) {}

  int Status() const { return status_; }
  const std::string& Name() const { return name_; }
  const std::string& Message() const { return message_; }
  // "Error (<name>): <message>".
  std::string Text() const;
  // The error value carrying this API error; its text is Text(). This and Wrapping are the one
  // way to build an API error value.
  Error ToError() const;
  // `cause` carrying this API error: the text stays the cause's (the detail goes to the logs, the
  // API error to the caller) and the sentinels beneath stay visible.
  Error Wrapping(const Error& cause) const;

  friend bool operator==(const APIError& a, const APIError& b) {
    return a.status_ == b.status_ && a.name_ == b.name_ && a.message_ == b.message_;
  }

 private:
  int status_;
  std::string name_;
  std::string message_;
};

}  // namespace kestro::core
