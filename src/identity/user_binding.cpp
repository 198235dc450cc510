#include "identity/user_binding.h"

#include <algorithm>
#include <cctype>

#include "identity/errors.h"

namespace kestro::identity {
namespace {

bool IsBlankText(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

bool IsBlank(const std::optional<std::string>& s) { return !s.has_value() || IsBlankText(*s); }

core::Error UserMismatch() {
  const core::APIError answer(kUserMismatchStatus, std::string(kUserMismatchName),
                              std::string(kErrUserMismatch.text));
  return answer.Wrapping(kErrUserMismatch);
}

}  // namespace

core::Context WithCallerIdentity(const core::Context& ctx, binding::CallerIdentity identity) {
  return ctx.WithValue(std::string(kCallerIdentityKey), std::move(identity));
}

core::Result<binding::CallerIdentity> GetCallerIdentity(const core::Context& ctx) {
  // The context cannot tell an absent value from one of another type, so both read as missing.
  const auto* identity = ctx.Value<binding::CallerIdentity>(kCallerIdentityKey);
  if (identity == nullptr) {
    return kErrMissingAPIKey.ToError();
  }
  return *identity;
}

bool IsUserBound(const binding::CallerIdentity& identity) { return !IsBlank(identity.UserID); }

core::Status MustMatchUserID(const binding::CallerIdentity& identity, std::string_view user_id) {
  if (!identity.UserID.has_value() || *identity.UserID != user_id)
    return core::Error(kErrUserMismatch);
  return {};
}

core::Status ApplyUserIdentity(std::optional<std::string>& user_id,
                               const binding::CallerIdentity* identity) {
  if (identity == nullptr) return core::Error(kErrCallerIdentityNil);
  if (!IsUserBound(*identity)) return {};
  if (IsBlank(user_id)) user_id = identity->UserID;
  if (*user_id != *identity->UserID) return UserMismatch();
  return {};
}

core::Status ApplyUserIdentity(std::string& user_id, const binding::CallerIdentity* identity) {
  std::optional<std::string> value = user_id;
  KESTRO_RETURN_IF_ERROR(ApplyUserIdentity(value, identity));
  user_id = *value;
  return {};
}

}  // namespace kestro::identity
