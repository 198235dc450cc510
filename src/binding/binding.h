#pragma once

#include <boost/json/fwd.hpp>
#include <boost/json/value.hpp>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "binding/caller_identity.h"
#include "core/error.h"
#include "core/result.h"

namespace kestro::binding {

inline constexpr core::Sentinel kErrDuplicateBinding{"duplicate binding"};
inline constexpr core::Sentinel kErrInvalidBinding{"invalid binding"};
inline constexpr core::Sentinel kErrInvalidBindingID{"invalid binding ID"};

// The scope of a configured item, ordered by granularity (rank = the enumerator's value).
enum class BindingType { kStatic = 0, kTenant = 1, kProject = 2, kAccount = 3 };

// "static", "tenant", "project" or "account".
std::string_view BindingTypeName(BindingType type);
// The type named by `name` (exact, lower-case); kErrInvalidBinding for anything else.
core::Result<BindingType> ParseBindingType(std::string_view name);
// Granularity: 0 for static up to 3 for account.
inline int Rank(BindingType type) { return static_cast<int>(type); }

// SHA-256 of the caller's id at `type`'s level (tenant, project or account id) as 64 lower-case
// hexadecimal characters. Fails on "static", which names no id.
core::Result<std::string> Hash(BindingType type, const CallerIdentity& caller);

// A binding type serialises as its plain text (read it back with ParseBindingType).
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, BindingType type);

// The scope of one configured item: its type and the id it names (empty for static). A plain
// immutable value.
class Binding {
 public:
  // The static binding (the configuration file), visible to every caller.
  Binding() = default;

  // -1, 0 or +1 as this binding's type is less, equally or more granular than `other`'s. The
  // bound ids take no part.
  int Compare(const Binding& other) const;
  // The bound id: tenant, project or account id; empty for static.
  const std::string& String() const { return id_; }
  BindingType Type() const { return type_; }

  friend bool operator==(const Binding&, const Binding&) = default;

 private:
  friend Binding StaticBinding();
  friend Binding TenantBinding(std::string);
  friend Binding ProjectBinding(std::string);
  friend Binding AccountBinding(std::string);
  Binding(BindingType type, std::string id) : type_(type), id_(std::move(id)) {}

  BindingType type_ = BindingType::kStatic;
  std::string id_;
};

Binding StaticBinding();
Binding TenantBinding(std::string tenant_id);
Binding ProjectBinding(std::string project_id);
Binding AccountBinding(std::string account_id);

// The slots of a validated binding list.
struct ValidatedBindings {
  Binding tenant;
  std::optional<Binding> project;
  std::optional<Binding> account;
};

// Checks a caller's binding list: one tenant binding, at most one project and one account
// binding, no static binding, and no account without a project. Empty ids are accepted.
// Errors wrap kErrDuplicateBinding or kErrInvalidBinding.
core::Result<ValidatedBindings> ValidateBindings(std::span<const Binding> bindings);

// The caller's binding list as handlers build it: tenant, project, account (ids as they are).
std::vector<Binding> CallerBindings(const CallerIdentity& caller);

// Keeps, for each identifier, the item with the most granular binding. Two items with the same
// identifier and binding type fail with kErrDuplicateBinding and the identifier. The result
// keeps the order in which identifiers first appear.
template <typename T, typename BindingOf, typename IdOf>
core::Result<std::vector<T>> OnlyMostGranularBy(std::span<const T> items, BindingOf binding_of,
                                                IdOf id_of) {
  std::vector<T> kept;
  std::unordered_map<std::string, std::size_t> index;
  for (const T& item : items) {
    std::string id(id_of(item));
    auto [it, inserted] = index.try_emplace(id, kept.size());
    if (inserted) {
      kept.push_back(item);
      continue;
    }
    int c = binding_of(item).Compare(binding_of(kept[it->second]));
    if (c == 0) return core::Error::WithDetail(kErrDuplicateBinding, id);
    if (c > 0) kept[it->second] = item;
  }
  return kept;
}

// Items that carry a binding and an identifier: `GetBinding()` and `ID()`, on the item or on
// what it points to.
template <typename T>
concept BoundItem = requires(const T& t) {
  { t.GetBinding() } -> std::convertible_to<Binding>;
  { t.ID() } -> std::convertible_to<std::string_view>;
};
template <typename T>
concept BoundItemPointer = requires(const T& t) {
  { *t } -> BoundItem;
};

// A list of configured items of one kind, reduced to the most granular item per identifier.
template <typename T>
requires BoundItem<T> || BoundItemPointer<T>
class BoundItemCollection {
 public:
  BoundItemCollection() = default;
  explicit BoundItemCollection(std::vector<T> items) : items_(std::move(items)) {}

  BoundItemCollection& Append(std::vector<T> items) {
    for (auto& item : items) items_.push_back(std::move(item));
    return *this;
  }

  // OnlyMostGranularBy over the items, with `id_of` naming each item's identifier.
  template <typename IdOf>
  core::Result<std::vector<T>> OnlyMostGranularBy(IdOf id_of) const {
    return binding::OnlyMostGranularBy<T>(
        std::span<const T>(items_), [](const T& t) { return Deref(t).GetBinding(); }, id_of);
  }
  // OnlyMostGranularBy with the item's own ID.
  core::Result<std::vector<T>> OnlyMostGranular() const {
    return OnlyMostGranularBy([](const T& t) { return std::string_view(Deref(t).ID()); });
  }

  const std::vector<T>& Items() const { return items_; }

 private:
  static decltype(auto) Deref(const T& t) {
    if constexpr (BoundItem<T>) {
      return (t);
    } else {
      return (*t);
    }
  }

  std::vector<T> items_;
};

// API input naming a binding type; only "static" and "tenant" are accepted.
struct BindingInput {
  std::string type;
};

// The binding that `input` asks for, bound to the caller: "static" gives the static binding,
// "tenant" the caller's tenant. A non-static type without a caller fails with
// kErrInvalidBindingID; any other type with kErrInvalidBinding.
core::Result<Binding> BindToCaller(const BindingInput& input, const CallerIdentity* caller);

// API form of a binding: {"type": ..., "id": ...}, "id" omitted for the static binding.
struct BindingResponse {
  BindingType type = BindingType::kStatic;
  std::optional<std::string> id;

  friend bool operator==(const BindingResponse&, const BindingResponse&) = default;
};

BindingResponse ToBindingResponse(const Binding& binding);

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv,
                const BindingResponse& response);

}  // namespace kestro::binding
