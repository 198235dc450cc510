#pragma once

#include <string_view>

#include "cloud/coordinator.h"
#include "cloud/options.h"
#include "core/context.h"
#include "core/result.h"

namespace kestro::identity {

// The operations administrative endpoints ask permission for.
inline constexpr std::string_view kOperationRead = "read";
inline constexpr std::string_view kOperationUpdate = "update";

// The refusal handlers answer when CheckPermission says no.
inline constexpr int kForbiddenStatus = 403;
inline constexpr std::string_view kForbiddenName = "forbidden";
inline constexpr std::string_view kForbiddenMessage =
    "you do not have permission to perform this operation";

// Whether a caller may perform an operation. Safe for concurrent use.
class PermissionManager {
 public:
  virtual ~PermissionManager() = default;
  // True when permitted, false when refused; an error when the answer could not be had.
  virtual core::Result<bool> CheckPermission(std::string_view raw_credential,
                                             std::string_view operation) const = 0;
};

// Asks the hosted coordinator. One HTTP client shared by all requests; calls are not tied to the
// incoming request, only to the engine generation's root context.
class CloudPermissionManager : public PermissionManager {
 public:
  explicit CloudPermissionManager(cloud::CloudOptions options,
                                  core::Context root = core::Context::Background());

  core::Result<bool> CheckPermission(std::string_view raw_credential,
                                     std::string_view operation) const override;

 private:
  cloud::Coordinator coordinator_;
  core::Context root_;
};

}  // namespace kestro::identity
