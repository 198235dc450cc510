#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "binding/caller_identity.h"
#include "core/context.h"
#include "core/result.h"

namespace kestro::identity {

// The request-context key under which the credential middleware stores the caller's identity.
inline constexpr std::string_view kCallerIdentityKey = "apiKeyInfo";

// True when the caller acts for one end user: `user_id` present and not blank.
bool IsUserBound(const binding::CallerIdentity& identity);

// The user-binding rule of the tool and chat endpoints, applied to the request's user
// identifier: a caller bound to a user fills a blank identifier with its own and refuses any
// other with the fault "user_mismatch" (invalid argument); a caller bound to no user leaves it as
// it is. No identity fails with kErrCallerIdentityNil.
core::Status ApplyUserIdentity(std::optional<std::string>& user_id,
                               const binding::CallerIdentity* identity);
core::Status ApplyUserIdentity(std::string& user_id, const binding::CallerIdentity* identity);

}  // namespace kestro::identity
