#include "api/errors.h"

#include "storage/db.h"

namespace kestro::api {

core::Error NewError(int status, std::string name, std::string message) {
  return core::NewAPIError(status, std::move(name), std::move(message));
}

Error FromErr(const core::Error& err) {
  if (const auto* api = err.As<Error>()) return *api;
  return Error(500, "unknown_error", err.Message());
}

Error ErrorForAnswer(const core::Error& err) {
  if (const auto* api = err.As<Error>()) return *api;
  if (err.Is(storage::kErrKeyNotFound)) return Error(404, "resource_not_found", err.Message());
  if (err.Is(core::kErrDeadlineExceeded)) return kErrRequestTimeout;
  if (err.Is(core::kErrCanceled)) return kErrRequestCanceled;
  return kErrInternal;
}

core::Error ForRequest(const core::Error& err, const core::Context& ctx) {
  if (err.As<Error>() != nullptr || !err.Is(core::kErrCanceled)) return err;
  auto deadline = ctx.Deadline();
  if (!deadline || core::Clock::now() < *deadline) return err;
  return kErrRequestTimeout.Wrapping(err);
}

Error UserMismatch(std::string_view text) { return Error(400, "user_mismatch", std::string(text)); }
Error InvalidBinding(std::string_view text) {
  return Error(400, "invalid_binding", std::string(text));
}

}  // namespace kestro::api
