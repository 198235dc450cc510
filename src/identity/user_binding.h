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

// A child of `ctx` carrying `identity` under kCallerIdentityKey.
core::Context WithCallerIdentity(const core::Context& ctx, binding::CallerIdentity identity);

// The identity stored in `ctx`. Fails with 401 "missing_api_key" (core::APIError) when none is
// stored as a CallerIdentity.
core::Result<binding::CallerIdentity> GetCallerIdentity(const core::Context& ctx);

// True when the caller acts for one end user: UserID present and not blank.
bool IsUserBound(const binding::CallerIdentity& identity);

// Succeeds only when the caller's UserID is present and equals `user_id` byte for byte; else
// kErrUserMismatch (a caller bound to no user never matches).
core::Status MustMatchUserID(const binding::CallerIdentity& identity, std::string_view user_id);

// The user-binding rule of the tool and chat endpoints, applied to the request's user
// identifier: a caller bound to a user fills a blank identifier with its own and refuses any
// other with 400 "user_mismatch" (core::APIError); a caller bound to no user leaves it as it is.
// No identity fails with kErrCallerIdentityNil.
core::Status ApplyUserIdentity(std::optional<std::string>& user_id,
                               const binding::CallerIdentity* identity);
core::Status ApplyUserIdentity(std::string& user_id, const binding::CallerIdentity* identity);

}  // namespace kestro::identity
