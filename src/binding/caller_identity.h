#pragma once

#include <optional>
#include <string>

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

}  // namespace kestro::binding
