/*
 * Names, hashes, compares, builds and checks the scopes that configured items are bound to. A
 * binding starts in one of the factories, is compared by the numeric rank of its type, and reaches
 * JSON through ToBindingResponse. ParseBindingType and both JSON conversions go through
 * BindingTypeName, so their text forms stay in step, while BindToCaller compares its own literals.
 * No function keeps state between calls.
 */
#include "binding/binding.h"

#include <boost/json/value_from.hpp>

#include "secure/digest.h"

namespace kestro::binding {

std::string_view BindingTypeName(BindingType type) {
  switch (type) {
    case BindingType::kStatic:
      return "static";
    case BindingType::kTenant:
      return "tenant";
    case BindingType::kProject:
      return "project";
    case BindingType::kAccount:
      return "account";
  }
  return "";
}

// Searches the names BindingTypeName gives, so a new enumerator has to join this list as well as
// that switch before its name parses.
core::Result<BindingType> ParseBindingType(std::string_view name) {
  for (BindingType t :
       {BindingType::kStatic, BindingType::kTenant, BindingType::kProject, BindingType::kAccount}) {
    if (BindingTypeName(t) == name) return t;
  }
  return core::Error::WithDetail(kErrInvalidBinding, name);
}

core::Result<std::string> Hash(BindingType type, const CallerIdentity& caller) {
  switch (type) {
    case BindingType::kTenant:
      return secure::Sha256Hex(caller.tenant_id);
    case BindingType::kProject:
      return secure::Sha256Hex(caller.project_id);
    case BindingType::kAccount:
      return secure::Sha256Hex(caller.account_id);
    case BindingType::kStatic:
      break;
  }
  return core::Error("cannot hash on a static binding");
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, BindingType type) {
  jv = BindingTypeName(type);
}

int Binding::Compare(const Binding& other) const {
  int a = Rank(type_);
  int b = Rank(other.type_);
  // Yields a sign, not the rank difference: static against account compares 0 with 3 and gives -1,
  // not -3.
  return a < b ? -1 : (a > b ? 1 : 0);
}

Binding StaticBinding() { return Binding(); }
Binding TenantBinding(std::string tenant_id) {
  return Binding(BindingType::kTenant, std::move(tenant_id));
}
Binding ProjectBinding(std::string project_id) {
  return Binding(BindingType::kProject, std::move(project_id));
}
Binding AccountBinding(std::string account_id) {
  return Binding(BindingType::kAccount, std::move(account_id));
}

core::Result<ValidatedBindings> ValidateBindings(std::span<const Binding> bindings) {
  std::optional<Binding> tenant;
  std::optional<Binding> project;
  std::optional<Binding> account;
  for (const Binding& b : bindings) {
    std::optional<Binding>* slot = nullptr;
    std::string_view kind;
    switch (b.Type()) {
      case BindingType::kTenant:
        slot = &tenant;
        kind = "TenantBinding";
        break;
      case BindingType::kProject:
        slot = &project;
        kind = "ProjectBinding";
        break;
      case BindingType::kAccount:
        slot = &account;
        kind = "AccountBinding";
        break;
      case BindingType::kStatic:
        return core::Error::WithDetail(kErrInvalidBinding, b.String());
    }
    // `slot` is set here, since the static case has returned and the factories make no other type.
    // A second binding of a type fails even when its id equals the first.
    if (slot->has_value()) return core::Error::WithDetail(kErrDuplicateBinding, kind);
    *slot = b;
  }
  if (!tenant) return core::Error::WithDetail(kErrInvalidBinding, "tenant field is required");
  // Waits for the end of the loop because an account may come before its project in the list.
  if (account && !project) {
    return core::Error::WithDetail(kErrInvalidBinding, "cannot set account without project");
  }
  return ValidatedBindings{std::move(*tenant), std::move(project), std::move(account)};
}

std::vector<Binding> CallerBindings(const CallerIdentity& caller) {
  return {TenantBinding(caller.tenant_id), ProjectBinding(caller.project_id),
          AccountBinding(caller.account_id)};
}

core::Result<Binding> BindToCaller(const BindingInput& input, const CallerIdentity* caller) {
  // Has to precede the tenant branch, which dereferences `caller`. Without a caller, an unknown
  // type therefore fails here and not with kErrInvalidBinding.
  if (input.type != "static" && caller == nullptr) return kErrInvalidBindingID;
  if (input.type == "static") return StaticBinding();
  if (input.type == "tenant") return TenantBinding(caller->tenant_id);
  return kErrInvalidBinding;
}

BindingResponse ToBindingResponse(const Binding& binding) {
  BindingResponse out{binding.Type(), std::nullopt};
  // Decided by type, not by an empty id: an account binding with the id "" still gets an engaged
  // `id`.
  if (binding.Type() != BindingType::kStatic) out.id = binding.String();
  return out;
}

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const BindingResponse& response) {
  boost::json::object obj;
  obj["type"] = BindingTypeName(response.type);
  if (response.id) obj["id"] = *response.id;
  jv = std::move(obj);
}

}  // namespace kestro::binding
