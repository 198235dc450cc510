/*
 * Puts a heap copy of the fault into each error as its payload, so the error can outlive the
 * fault.
 */
#include "core/fault.h"

#include <memory>

namespace kestro::core {

std::string Fault::Text() const { return "Error (" + name_ + "): " + message_; }

Error Fault::ToError() const { return Error::WithPayload(Text(), std::make_shared<Fault>(*this)); }

Error Fault::Wrapping(const Error& cause) const {
  return Error::WithPayload(cause.Message(), std::make_shared<Fault>(*this), &cause);
}

}  // namespace kestro::core
