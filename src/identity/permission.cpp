/*
 * Forwards a permission question to the coordinator and hands back its answer or error unchanged,
 * adding only a time limit.
 */
#include "identity/permission.h"

#include <utility>

namespace kestro::identity {

CoordinatorPermissionManager::CoordinatorPermissionManager(
    std::shared_ptr<const cloud::CoordinatorService> c)
    : coordinator_(std::move(c)) {}

core::Task<core::Result<bool>> CoordinatorPermissionManager::CheckPermission(
    const core::Context& ctx, std::string_view raw_credential, std::string_view operation) const {
  const core::Context bounded = ctx.WithTimeout(kPermissionCheckTimeout);
  // Awaiting here keeps `bounded` alive in this frame until the check ends.
  co_return co_await coordinator_->CheckPermission(bounded, raw_credential, operation);
}

}  // namespace kestro::identity
