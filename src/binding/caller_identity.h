#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace kestro::binding {

// The authenticated caller of a request, made from an API key or an access token.
struct CallerIdentity {
  std::string customer_id;
  std::string tenant_id;
  std::string project_id;
  // The account that made the request.
  std::string account_id;
  // The end user the caller acts for; absent for callers not bound to a user.
  std::optional<std::string> user_id;

  friend bool operator==(const CallerIdentity&, const CallerIdentity&) = default;
};

// An identity from a coordinator answer that lacks a field, checked in this order.
inline constexpr core::Sentinel kErrAccountIDEmpty{"validation failed: account_id is empty"};
inline constexpr core::Sentinel kErrProjectIDEmpty{"validation failed: project_id is empty"};
inline constexpr core::Sentinel kErrTenantIDEmpty{"validation failed: tenant_id is empty"};
inline constexpr core::Sentinel kErrCustomerIDEmpty{"validation failed: customer_id is empty"};

// Ok when `identity` names an account, project, tenant and customer; else the first missing one
// (kErrAccountIDEmpty ...).
inline core::Status CheckIdentityComplete(const CallerIdentity& identity) {
  if (identity.account_id.empty()) return core::Error(kErrAccountIDEmpty);
  if (identity.project_id.empty()) return core::Error(kErrProjectIDEmpty);
  if (identity.tenant_id.empty()) return core::Error(kErrTenantIDEmpty);
  if (identity.customer_id.empty()) return core::Error(kErrCustomerIDEmpty);
  return core::Ok();
}

}  // namespace kestro::binding
