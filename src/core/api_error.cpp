/*
 * Builds Error values that carry a shared copy of the APIError, so the payload does not depend on
 * the original's lifetime.
 */
#include "core/api_error.h"

#include <memory>

namespace kestro::core {

std::string APIError::Text() const { return "Error (" + name_ + "): " + message_; }

Error APIError::ToError() const {
  return Error::WithPayload(Text(), std::make_shared<APIError>(*this));
}

Error APIError::Wrapping(const Error& cause) const {
  return Error::WithPayload(cause.Message(), std::make_shared<APIError>(*this), &cause);
}

}  // namespace kestro::core
