#include "api/errors.h"

#include "storage/db.h"

namespace kestro::api {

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

}  // namespace kestro::api
