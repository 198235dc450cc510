#include "identity/permission.h"

#include <utility>

namespace kestro::identity {

CloudPermissionManager::CloudPermissionManager(cloud::CloudOptions options, core::Context root)
    : coordinator_(std::move(options)), root_(std::move(root)) {}

core::Result<bool> CloudPermissionManager::CheckPermission(std::string_view raw_credential,
                                                           std::string_view operation) const {
  return coordinator_.CheckPermission(root_, raw_credential, operation);
}

}  // namespace kestro::identity
