#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "cloud/coordinator.h"
#include "cloud/options.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/result.h"
#include "core/task.h"

namespace kestro::identity {

// The operations administrative endpoints ask permission for.
inline constexpr std::string_view kOperationRead = "read";
inline constexpr std::string_view kOperationUpdate = "update";
// Asked besides "update" before a write of an installation-wide ("static") record: only the
// administrators of the whole installation hold it, never a tenant's ordinary caller, because
// such a record reaches every tenant's tools. The coordinator decides who holds it, as it does
// for the other two.
inline constexpr std::string_view kOperationAdmin = "admin";

// Whether a caller may perform an operation: the one permission question of the engine, asked
// by the API frame's handlers. Safe for concurrent use.
class PermissionManager {
 public:
  virtual ~PermissionManager() = default;
  // True when permitted, false when refused; an error when the answer could not be had. Bounded
  // by `ctx` (the request's) and by a default time limit of its own.
  virtual core::Task<core::Result<bool>> CheckPermission(const core::Context& ctx,
                                                         std::string_view raw_credential,
                                                         std::string_view operation) const = 0;
};

// The time limit of one permission check, besides the request's context.
inline constexpr core::Duration kPermissionCheckTimeout = std::chrono::seconds(10);

// Asks a coordinator (the hosted one over HTTP, or the local one in process), bounded by the
// request's context and kPermissionCheckTimeout.
class CoordinatorPermissionManager final : public PermissionManager {
 public:
  explicit CoordinatorPermissionManager(std::shared_ptr<const cloud::CoordinatorService> c);

  core::Task<core::Result<bool>> CheckPermission(const core::Context& ctx,
                                                 std::string_view raw_credential,
                                                 std::string_view operation) const override;

 private:
  std::shared_ptr<const cloud::CoordinatorService> coordinator_;
};

}  // namespace kestro::identity
