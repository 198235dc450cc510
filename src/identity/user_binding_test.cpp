/*
 * Checks the user-binding rule with a table of caller user, request user and expected outcome,
 * then the plain-string overload, a missing identity and the test for a bound caller on its own.
 */
#include "identity/user_binding.h"

#include <gtest/gtest.h>

#include "identity/errors.h"

namespace kestro::identity {
namespace {

// The first four fields are fixed fillers; the fifth, the user, is the one the rule looks at.
binding::CallerIdentity Caller(std::optional<std::string> user) {
  return {"c", "t", "p", "a", std::move(user)};
}

TEST(ApplyUserIdentity, BindsRequestToCallersUser) {
  struct Case {
    std::string name;
    std::optional<std::string> caller_user;
    std::optional<std::string> request_user;
    std::optional<std::string> want_user;  // after a success
    bool mismatch;
  };
  const Case cases[] = {
      {"bound caller fills an empty user", "A", "", "A", false},
      {"bound caller fills an absent user", "A", std::nullopt, "A", false},
      {"bound caller fills a blank user", "A", "  ", "A", false},
      {"bound caller, same user", "A", "A", "A", false},
      {"bound caller, other user", "A", "B", std::nullopt, true},
      {"match is byte for byte", "A", "a", std::nullopt, true},
      {"unbound caller keeps the request's user", std::nullopt, "B", "B", false},
      {"blank caller user counts as unbound", " ", "B", "B", false},
      {"unbound caller, no user", std::nullopt, std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto caller = Caller(c.caller_user);
    // ApplyUserIdentity writes into its argument, so each row works on a copy and the table can
    // stay const.
    std::optional<std::string> user = c.request_user;
    auto status = ApplyUserIdentity(user, &caller);
    if (!c.mismatch) {
      ASSERT_TRUE(status.ok()) << c.name;
      EXPECT_EQ(user, c.want_user) << c.name;
      // Rows that expect a mismatch go on below. What a refusal leaves in the variable is not
      // checked, so their want_user is just nullopt.
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_TRUE(core::Is(status.error(), kErrUserMismatch)) << c.name;
    const auto* api = core::As<core::Fault>(status.error());
    // This has to be an ASSERT, since the lines below dereference the pointer.
    ASSERT_NE(api, nullptr) << c.name;
    EXPECT_EQ(api->code(), core::Code::kInvalidArgument);
    EXPECT_EQ(api->Name(), "user_mismatch");
    EXPECT_EQ(api->Message(),
              "the user parameter in the request must match the user ID of the caller");
  }
}

TEST(ApplyUserIdentity, PlainStringAndNoIdentity) {
  auto caller = Caller("A");
  std::string user;
  ASSERT_TRUE(ApplyUserIdentity(user, &caller).ok());
  EXPECT_EQ(user, "A");
  // The fill above left "A" here, which would match the caller; "B" forces the mismatch.
  user = "B";
  EXPECT_FALSE(ApplyUserIdentity(user, &caller).ok());

  auto status = ApplyUserIdentity(user, nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "caller identity is nil");
}

TEST(IsUserBound, BlankUserIsNotBound) {
  EXPECT_TRUE(IsUserBound(Caller("A")));
  EXPECT_FALSE(IsUserBound(Caller(std::nullopt)));
  EXPECT_FALSE(IsUserBound(Caller("")));
  // A tab counts as blank just as a space does.
  EXPECT_FALSE(IsUserBound(Caller(" \t")));
}

}  // namespace
}  // namespace kestro::identity
