#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

namespace kestro::api {

// One trace span of a request. A stand-in for the telemetry tracer: it records what the frame
// reports (name, attributes, errors, status) and hands the finished span to the tracing hook.
class Span {
 public:
  using Sink = std::function<void(const Span&)>;

  Span(std::string name, std::shared_ptr<const Span> parent, Sink sink)
      : name_(std::move(name)), parent_(std::move(parent)), sink_(std::move(sink)) {}

  const std::string& Name() const { return name_; }
  const Span* Parent() const { return parent_.get(); }

  void SetAttribute(std::string key, std::string value) {
    std::lock_guard lock(mu_);
    attributes_[std::move(key)] = std::move(value);
  }
  void RecordError(std::string text) {
    std::lock_guard lock(mu_);
    errors_.push_back(std::move(text));
  }
  // An error status with its description.
  void SetStatus(std::string description) {
    std::lock_guard lock(mu_);
    status_ = std::move(description);
  }
  // Hands the span to the hook once; later calls do nothing.
  void End() {
    std::call_once(ended_, [this] {
      if (sink_) sink_(*this);
    });
  }

  std::map<std::string, std::string> Attributes() const {
    std::lock_guard lock(mu_);
    return attributes_;
  }
  std::vector<std::string> Errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::string Status() const {
    std::lock_guard lock(mu_);
    return status_;
  }

 private:
  std::string name_;
  std::shared_ptr<const Span> parent_;
  Sink sink_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> attributes_;  // guarded by mu_
  std::vector<std::string> errors_;                // guarded by mu_
  std::string status_;                             // guarded by mu_
  std::once_flag ended_;
};

// Request-context key of the current span (a std::shared_ptr<Span>).
inline constexpr std::string_view kSpanKey = "kestro.span";
// Request-context key of the tracing hook (a Span::Sink).
inline constexpr std::string_view kSpanSinkKey = "kestro.span_sink";

// Starts a child of the context's span (a root span when there is none), reporting to the
// context's tracing hook.
inline std::shared_ptr<Span> StartSpan(const core::Context& ctx, std::string name) {
  const auto* parent = ctx.Value<std::shared_ptr<Span>>(kSpanKey);
  const auto* sink = ctx.Value<Span::Sink>(kSpanSinkKey);
  return std::make_shared<Span>(std::move(name), parent ? *parent : nullptr,
                                sink ? *sink : Span::Sink{});
}

}  // namespace kestro::api
