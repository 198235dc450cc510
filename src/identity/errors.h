#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cache/errors.h"
#include "core/error.h"
#include "core/fault.h"

namespace kestro::identity {

// The single answer of the credential middleware to every refused credential; the detailed
// reason goes to the logs only.
inline const core::Fault kErrInvalidAuthorization{
    core::Code::kUnauthenticated, "invalid_authorization", "Invalid API credentials"};

// The answer to a request whose context carries no caller identity.
inline const core::Fault kErrMissingAPIKey{core::Code::kUnauthenticated, "missing_api_key",
                                           "Missing API key"};

// API-key path: every failure, whatever its cause (which is logged, not passed up). The cache
// owns it, since it refuses an empty key the same way.
using cache::kErrInvalidAPIKey;

// Access-token claims that do not make an identity.
inline constexpr core::Sentinel kErrMissingAccountID{"missing account_id in JWT token"};
inline constexpr core::Sentinel kErrInvalidExtraClaims{"invalid extra claims in JWT token"};
inline constexpr core::Sentinel kErrInvalidCustomerID{"invalid customer_id in JWT token"};
inline constexpr core::Sentinel kErrInvalidTenantID{"invalid tenant_id in JWT token"};
inline constexpr core::Sentinel kErrInvalidProjectID{"invalid project_id in JWT token"};
inline constexpr core::Sentinel kErrMissingEmail{"missing email in JWT token"};

// User binding.
inline constexpr core::Sentinel kErrCallerIdentityNil{"caller identity is nil"};
inline constexpr core::Sentinel kErrUserMismatch{
    "the user parameter in the request must match the user ID of the caller"};
// How the tool and chat endpoints answer kErrUserMismatch.
inline const core::Fault kErrUserMismatchAnswer{core::Code::kInvalidArgument, "user_mismatch",
                                                std::string(kErrUserMismatch.text)};

}  // namespace kestro::identity
