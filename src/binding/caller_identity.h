#pragma once

#include <optional>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace kestro::binding {

// The authenticated caller of a request, made from an API key or an access token.
struct CallerIdentity {
  std::string CustomerID;
  std::string TenantID;
  std::string ProjectID;
  // The account that made the request.
  std::string AccountID;
  // The end user the caller acts for; absent for callers not bound to a user.
  std::optional<std::string> UserID;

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
  if (identity.AccountID.empty()) return core::Error(kErrAccountIDEmpty);
  if (identity.ProjectID.empty()) return core::Error(kErrProjectIDEmpty);
  if (identity.TenantID.empty()) return core::Error(kErrTenantIDEmpty);
  if (identity.CustomerID.empty()) return core::Error(kErrCustomerIDEmpty);
  return core::Ok();
}

}  // namespace kestro::binding
