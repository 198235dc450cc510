/*
 * Reconciles a supplied user ID with the one the caller's identity is bound to: a blank ID is
 * filled in, a differing one is refused, and an unbound identity leaves it as it was.
 */
#include "identity/user_binding.h"

#include "core/strings.h"
#include "identity/errors.h"

namespace kestro::identity {
namespace {

bool IsBlank(const std::optional<std::string>& s) {
  return !s.has_value() || core::Trim(*s).empty();
}

}  // namespace

bool IsUserBound(const binding::CallerIdentity& identity) { return !IsBlank(identity.user_id); }

core::Status ApplyUserIdentity(std::optional<std::string>& user_id,
                               const binding::CallerIdentity* identity) {
  if (identity == nullptr) return core::Error(kErrCallerIdentityNil);
  if (!IsUserBound(*identity)) return {};
  // From here both optionals hold a value, which the dereferences below rely on.
  if (IsBlank(user_id)) user_id = identity->user_id;
  // Byte for byte: user IDs are case- and space-sensitive, unlike the blank check above.
  if (*user_id != *identity->user_id) return kErrUserMismatchAnswer.Wrapping(kErrUserMismatch);
  return {};
}

core::Status ApplyUserIdentity(std::string& user_id, const binding::CallerIdentity* identity) {
  // Working on a copy leaves `user_id` unchanged when the check fails.
  std::optional<std::string> value = user_id;
  KESTRO_RETURN_IF_ERROR(ApplyUserIdentity(value, identity));
  user_id = *value;
  return {};
}

}  // namespace kestro::identity
