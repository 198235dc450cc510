#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestro::core {

// A fixed error identity with its exact text. Declare one per sentinel, beside the code that owns
// it, as `inline constexpr Sentinel kErrKeyNotFound{"key not found"};`. Identity is the object's
// address, so two sentinels with the same text stay distinct.
struct Sentinel {
  std::string_view text;
};

// Extra, typed information carried by one link of an error chain (an API error, a JSON-RPC
// error, ...). Subclasses are plain records; find them with `As<T>(err)`.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
};

// An error value: its full text, an optional sentinel identity, an optional payload and the
// wrapped cause. Cheap to copy (shared, immutable links).
class Error {
 public:
  // A plain error with the given text.
  explicit Error(std::string text);
  // The sentinel itself: text and identity of `s`.
  Error(const Sentinel& s);  // NOLINT(google-explicit-constructor): sentinels read as errors

  // "context: cause", keeping the cause's identity in the chain.
  static Error Wrap(std::string_view context, const Error& cause);
  // "sentinel: detail" whose identity is the sentinel (the "%w: %s" form).
  static Error WithDetail(const Sentinel& s, std::string_view detail);
  // An error whose text is `text` carrying `payload`, optionally wrapping `cause` (text is not
  // extended by the cause's text: the payload's owner decides the text).
  static Error WithPayload(std::string text, std::shared_ptr<const ErrorPayload> payload,
                           const Error* cause = nullptr);

  // The full text, causes included.
  const std::string& Message() const { return node_->text; }
  const char* what() const { return node_->text.c_str(); }

  // True when `s` is this error or any error it wraps.
  bool Is(const Sentinel& s) const;

  // The first payload of type T along the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* p = dynamic_cast<const T*>(n->payload.get())) return p;
    }
    return nullptr;
  }

  // The error this one wraps, if any.
  std::optional<Error> Cause() const;

 private:
  struct Node {
    std::string text;
    const Sentinel* sentinel = nullptr;
    std::shared_ptr<const ErrorPayload> payload;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// Free-function spellings used across the code base.
inline bool Is(const Error& err, const Sentinel& s) { return err.Is(s); }
inline Error Wrap(std::string_view context, const Error& cause) {
  return Error::Wrap(context, cause);
}
template <typename T>
const T* As(const Error& err) {
  return err.As<T>();
}

// Common sentinels of the core.
inline constexpr Sentinel kErrCanceled{"context canceled"};
inline constexpr Sentinel kErrDeadlineExceeded{"context deadline exceeded"};

}  // namespace kestro::core
