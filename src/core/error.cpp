/*
 * Builds and searches chains of error nodes. A node is filled in while still private to its
 * builder and then held through a pointer to const, so copies and wrappers can share it.
 */
#include "core/error.h"

namespace kestro::core {

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

Error::Error(const Sentinel& s) {
  auto n = std::make_shared<Node>();
  n->text = std::string(s.text);
  // Keeps the address, not a copy, so the sentinel must outlive the errors made from it.
  n->sentinel = &s;
  node_ = std::move(n);
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text.reserve(context.size() + 2 + cause.Message().size());
  // The cause's text already includes its own causes, so one level is enough here.
  n->text.append(context).append(": ").append(cause.Message());
  n->cause = cause.node_;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::WithDetail(const Sentinel& s, std::string_view detail) {
  auto n = std::make_shared<Node>();
  n->text.append(s.text).append(": ").append(detail);
  // The identity sits on this same node, so Cause() finds nothing beneath it.
  n->sentinel = &s;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::WithPayload(std::string text, std::shared_ptr<const ErrorPayload> payload,
                         const Error* cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->payload = std::move(payload);
  if (cause != nullptr) n->cause = cause->node_;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

bool Error::Is(const Sentinel& s) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->sentinel == &s) return true;
  }
  return false;
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

}  // namespace kestro::core
