/*
 * Turns failures into the status, name and message a caller receives. ForRequest comes first and
 * tells a passed deadline from a plain cancellation; ErrorForAnswer then searches the error's
 * chain and falls back to a fixed internal error.
 */
#include "api/errors.h"

#include <memory>

#include "core/fault.h"
#include "storage/db.h"

namespace kestro::api {

std::string Error::Text() const { return "Error (" + name_ + "): " + message_; }

core::Error Error::ToError() const {
  return core::Error::WithPayload(Text(), std::make_shared<Error>(*this));
}

core::Error Error::Wrapping(const core::Error& cause) const {
  return core::Error::WithPayload(cause.Message(), std::make_shared<Error>(*this), &cause);
}

int StatusOf(core::Code code) {
  switch (code) {
    case core::Code::kInvalidArgument:
    case core::Code::kFailedPrecondition:
      return 400;
    case core::Code::kUnauthenticated:
      return 401;
    case core::Code::kPermissionDenied:
      return 403;
    case core::Code::kNotFound:
      return 404;
    case core::Code::kConflict:
      return 409;
    case core::Code::kResourceExhausted:
      return 429;
    case core::Code::kInternal:
      return 500;
    case core::Code::kUnavailable:
      return 503;
    case core::Code::kDeadlineExceeded:
      return 504;
  }
  // Reached only by a value outside the cases above.
  return 500;
}

bool IsAnswered(const core::Error& err) {
  return err.As<Error>() != nullptr || err.As<core::Fault>() != nullptr;
}

Error ErrorForAnswer(const core::Error& err) {
  // The order matters: an explicit API error wins over what it wraps, so kErrForbidden around a
  // missing key answers 403, not 404.
  if (const auto* api = err.As<Error>()) return *api;
  if (const auto* fault = err.As<core::Fault>()) {
    return Error(StatusOf(fault->code()), fault->Name(), fault->Message());
  }
  if (err.Is(storage::kErrKeyNotFound)) return Error(404, "resource_not_found", err.Message());
  if (err.Is(core::kErrDeadlineExceeded)) return kErrRequestTimeout;
  if (err.Is(core::kErrCanceled)) return kErrRequestCanceled;
  return kErrInternal;
}

core::Error ForRequest(const core::Error& err, const core::Context& ctx) {
  // Errors that already carry an answer keep it, even past the deadline.
  if (IsAnswered(err) || !err.Is(core::kErrCanceled)) return err;
  auto deadline = ctx.Deadline();
  // A clock reading equal to the deadline counts as past it.
  if (!deadline || core::Clock::now() < *deadline) return err;
  return kErrRequestTimeout.Wrapping(err);
}

}  // namespace kestro::api
