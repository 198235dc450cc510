/*
 * Pins down how bindings are ordered, parsed, hashed, validated and serialised, how the most
 * granular item per identifier is chosen, and in what order a caller identity is checked. Most
 * tests walk a local table of cases, where a null sentinel pointer marks a row that has to
 * succeed. Error rows check the sentinel, and some also the exact message, so changing a message
 * text in the library breaks them. The tests share only small helpers and no mutable state, so
 * they can run in any order.
 */
#include "binding/binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "binding/caller_identity.h"

namespace kestro::binding {
namespace {

// Returns a fresh value on each call, so a test can change fields of its copy without affecting
// the others. The initialisers are positional and depend on the field order of CallerIdentity.
CallerIdentity Caller() {
  return CallerIdentity{"cust", "tenant-1", "proj-1", "acct-1", std::nullopt};
}

// The ids differ or match independently of the expected sign, which shows that they take no part:
// tenant "a" against tenant "b" gives 0, while project "p" against account "p" gives -1. A tenant
// with an empty id still ranks above static.
TEST(Binding, CompareByGranularityOnly) {
  struct Case {
    Binding a, b;
    int want;
  } cases[] = {
      {AccountBinding("x"), ProjectBinding("y"), 1}, {StaticBinding(), TenantBinding("t"), -1},
      {TenantBinding("a"), TenantBinding("b"), 0},   {ProjectBinding("p"), AccountBinding("p"), -1},
      {StaticBinding(), StaticBinding(), 0},         {TenantBinding(""), StaticBinding(), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Compare(c.b), c.want)
        << BindingTypeName(c.a.Type()) << " vs " << BindingTypeName(c.b.Type());
  }
  EXPECT_EQ(StaticBinding().String(), "");
  EXPECT_EQ(AccountBinding("acct").String(), "acct");
}

TEST(Binding, TypeNamesAndHash) {
  for (auto t :
       {BindingType::kStatic, BindingType::kTenant, BindingType::kProject, BindingType::kAccount}) {
    // Round trip: each name has to parse back to the type it came from.
    EXPECT_EQ(*ParseBindingType(BindingTypeName(t)), t);
    EXPECT_EQ(boost::json::value_from(t), boost::json::value(BindingTypeName(t)));
  }
  // The capital letter alone makes this fail, as names are matched exactly.
  EXPECT_TRUE(ParseBindingType("Tenant").error().Is(kErrInvalidBinding));

  EXPECT_EQ(Hash(BindingType::kStatic, Caller()).error().Message(),
            "cannot hash on a static binding");
  // SHA-256("tenant-1"), and only the tenant id counts.
  auto tenant = Hash(BindingType::kTenant, Caller());
  ASSERT_TRUE(tenant.ok());
  EXPECT_EQ(tenant->size(), 64u);
  auto other = Caller();
  other.project_id = "proj-2";
  other.account_id = "acct-2";
  // `other` differs from Caller() in project and account only, so the tenant digest stays the same
  // while the project digest on the next line changes.
  EXPECT_EQ(*Hash(BindingType::kTenant, other), *tenant);
  EXPECT_NE(*Hash(BindingType::kProject, other), *Hash(BindingType::kProject, Caller()));
  // A default-constructed caller is hashed like any other; Hash does not check that the id is
  // filled in.
  EXPECT_EQ(*Hash(BindingType::kTenant, CallerIdentity{}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ValidateBindings, Table) {
  struct Case {
    const char* name;
    std::vector<Binding> list;
    const core::Sentinel* want;  // nullptr: valid
    // Compared in full: the sentinel's text, then ": " and the detail.
    const char* message;
  } cases[] = {
      {"caller list", CallerBindings(Caller()), nullptr, ""},
      {"tenant only", {TenantBinding("t")}, nullptr, ""},
      {"empty ids", {TenantBinding(""), ProjectBinding("")}, nullptr, ""},
      {"empty list", {}, &kErrInvalidBinding, "invalid binding: tenant field is required"},
      {"project only",
       {ProjectBinding("p")},
       &kErrInvalidBinding,
       "invalid binding: tenant field is required"},
      {"account without project",
       {TenantBinding("t"), AccountBinding("a")},
       &kErrInvalidBinding,
       "invalid binding: cannot set account without project"},
      {"two tenants",
       {TenantBinding("t"), TenantBinding("u")},
       &kErrDuplicateBinding,
       "duplicate binding: TenantBinding"},
      {"static entry",
       {TenantBinding("t"), StaticBinding()},
       &kErrInvalidBinding,
       "invalid binding: "},
      // The walk stops at the first failure, before the missing tenant is noticed.
      {"first failure wins",
       {ProjectBinding("p"), ProjectBinding("q")},
       &kErrDuplicateBinding,
       "duplicate binding: ProjectBinding"},
  };
  for (const auto& c : cases) {
    auto got = ValidateBindings(c.list);
    if (c.want == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      // A valid row holds no error, so the checks below don't apply to it.
      continue;
    }
    // ASSERT rather than EXPECT, because the next lines read error(), which needs a failed result.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
  auto slots = ValidateBindings(CallerBindings(Caller()));
  EXPECT_EQ(slots->tenant, TenantBinding("tenant-1"));
  EXPECT_EQ(slots->project, ProjectBinding("proj-1"));
  EXPECT_EQ(slots->account, AccountBinding("acct-1"));
}

// Meets the BoundItem concept through GetBinding() and ID(). `tag` plays no part in the selection;
// it only tells which of several items with the same id survived.
struct Item {
  std::string id;
  Binding binding;
  std::string tag;
  const Binding& GetBinding() const { return binding; }
  const std::string& ID() const { return id; }
};

// Sorted, so the comparisons below check which items are kept and not their order.
std::vector<std::string> Tags(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.tag);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MostGranular, KeepsTheMostGranularItemPerIdentifier) {
  Item static_gh{"github", StaticBinding(), "static-gh"};
  Item tenant_gh{"github", TenantBinding("t"), "tenant-gh"};
  Item account_gh{"github", AccountBinding("a"), "account-gh"};
  Item static_slack{"slack", StaticBinding(), "static-slack"};

  // The two orders take both paths of the selection. In the first, tenant_gh (rank 1) replaces
  // static_gh (rank 0) in its slot; in the second, static_gh arrives last, compares as -1 and is
  // dropped.
  for (auto order : {std::vector<Item>{static_gh, tenant_gh, static_slack},
                     std::vector<Item>{tenant_gh, static_slack, static_gh}}) {
    auto got = BoundItemCollection<Item>(order).OnlyMostGranular();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(Tags(*got), (std::vector<std::string>{"static-slack", "tenant-gh"}));
  }
  auto three =
      BoundItemCollection<Item>({account_gh}).Append({static_gh, tenant_gh}).OnlyMostGranular();
  // The account item comes first with rank 3, so the appended static and tenant items both lose to
  // it.
  EXPECT_EQ(Tags(*three), (std::vector<std::string>{"account-gh"}));

  // Same identifier and type is a conflict even when the bound ids differ.
  auto dup = BoundItemCollection<Item>({tenant_gh, Item{"github", TenantBinding("other"), "x"}})
                 .OnlyMostGranular();
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().Is(kErrDuplicateBinding));
  // The detail is the shared item identifier, not either of the bound tenant ids.
  EXPECT_EQ(dup.error().Message(), "duplicate binding: github");

  // A custom identifier, over items held by pointer.
  std::vector<std::shared_ptr<Item>> ptrs = {std::make_shared<Item>(static_gh),
                                             std::make_shared<Item>(static_slack)};
  // Both items are static and the lambda gives them one identifier, so the second compares as 0
  // and fails. Under their own ids, "github" and "slack", they would not meet.
  auto by_binding = BoundItemCollection<std::shared_ptr<Item>>(ptrs).OnlyMostGranularBy(
      [](const std::shared_ptr<Item>& i) { return std::string("same"); });
  EXPECT_TRUE(by_binding.error().Is(kErrDuplicateBinding));
}

TEST(BindToCaller, Table) {
  const auto caller = Caller();
  struct Case {
    const char* type;
    const CallerIdentity* caller;
    // Also selects the branch in the loop: an empty `want` means that `err` is set and gets
    // checked.
    std::optional<Binding> want;
    const core::Sentinel* err;
  } cases[] = {
      {"static", &caller, StaticBinding(), nullptr},
      {"static", nullptr, StaticBinding(), nullptr},
      {"tenant", &caller, TenantBinding("tenant-1"), nullptr},
      {"tenant", nullptr, std::nullopt, &kErrInvalidBindingID},
      {"project", &caller, std::nullopt, &kErrInvalidBinding},
      {"", nullptr, std::nullopt, &kErrInvalidBindingID},
  };
  for (const auto& c : cases) {
    // The two failing sentinels depend on the order of checks. "project" with a caller passes the
    // null check and ends as an invalid binding, while "" without a caller stops at the null
    // check.
    auto got = BindToCaller(BindingInput{c.type}, c.caller);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.type;
      EXPECT_EQ(*got, *c.want) << c.type;
    } else {
      ASSERT_FALSE(got.ok()) << c.type;
      EXPECT_TRUE(got.error().Is(*c.err)) << c.type << ": " << got.error().Message();
    }
  }
}

TEST(BindingResponse, StaticOmitsTheId) {
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(ToBindingResponse(StaticBinding()))),
            R"({"type":"static"})");
  // The expected text relies on "type" being inserted before "id", since a Boost.JSON object keeps
  // insertion order.
  EXPECT_EQ(
      boost::json::serialize(boost::json::value_from(ToBindingResponse(TenantBinding("t-1")))),
      R"({"type":"tenant","id":"t-1"})");
  // An empty account id stays present as "", which differs from the absent id of a static binding.
  EXPECT_EQ(ToBindingResponse(AccountBinding("")), (BindingResponse{BindingType::kAccount, ""}));
}

// Rows with several empty fields reveal the order: account, project, tenant, then customer. With
// all four empty the account is reported; with tenant and project empty, the project is.
TEST(CheckIdentityComplete, ChecksFieldsInOrder) {
  struct Case {
    CallerIdentity identity;
    const core::Sentinel* want;  // nullptr: accepted
  };
  const Case cases[] = {
      {{"c", "t", "p", "a", std::nullopt}, nullptr},
      {{"", "", "", "", std::nullopt}, &kErrAccountIDEmpty},
      {{"c", "", "", "a", std::nullopt}, &kErrProjectIDEmpty},
      {{"", "", "p", "a", std::nullopt}, &kErrTenantIDEmpty},
      {{"", "t", "p", "a", "user"}, &kErrCustomerIDEmpty},
  };
  for (const auto& c : cases) {
    auto status = CheckIdentityComplete(c.identity);
    if (c.want == nullptr) {
      EXPECT_TRUE(status.ok());
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_TRUE(core::Is(status.error(), *c.want)) << status.error().Message();
    }
  }
  // Fixes the sentinel's own text, which the table above does not compare.
  EXPECT_EQ(core::Error(kErrProjectIDEmpty).Message(), "validation failed: project_id is empty");
}

}  // namespace
}  // namespace kestro::binding
