#include "core/api_error.h"

#include <memory>

namespace kestro::core {

std::string APIError::Text() const { return "Error (" + name_ + "): " + message_; }

Error APIError::ToError() const {
  return Error::WithPayload(Text(), std::make_shared<APIError>(*this));
}

Error APIError::Wrapping(const Error& cause) const {
  return Error::WithPayload(Text(), std::make_shared<APIError>(*this), &cause);
}

Error NewAPIError(int status, std::string name, std::string message) {
  return APIError(status, std::move(name), std::move(message)).ToError();
}

Error WithAPIError(const Error& cause, int status, std::string_view name,
                   std::string_view message) {
  return Error::WithPayload(
      cause.Message(), std::make_shared<APIError>(status, std::string(name), std::string(message)),
      &cause);
}

}  // namespace kestro::core
