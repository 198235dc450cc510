#include "identity/user_binding.h"

#include <gtest/gtest.h>

#include "identity/errors.h"

namespace kestro::identity {
namespace {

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
    std::optional<std::string> user = c.request_user;
    auto status = ApplyUserIdentity(user, &caller);
    if (!c.mismatch) {
      ASSERT_TRUE(status.ok()) << c.name;
      EXPECT_EQ(user, c.want_user) << c.name;
      continue;
    }
    ASSERT_FALSE(status.ok()) << c.name;
    EXPECT_TRUE(core::Is(status.error(), kErrUserMismatch)) << c.name;
    const auto* api = core::As<core::APIError>(status.error());
    ASSERT_NE(api, nullptr) << c.name;
    EXPECT_EQ(api->Status(), 400);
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
  user = "B";
  EXPECT_FALSE(ApplyUserIdentity(user, &caller).ok());

  auto status = ApplyUserIdentity(user, nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(), "caller identity is nil");
}

TEST(MustMatchUserID, OnlyThePresentEqualUserMatches) {
  EXPECT_TRUE(MustMatchUserID(Caller("A"), "A").ok());
  EXPECT_FALSE(MustMatchUserID(Caller("A"), "B").ok());
  EXPECT_FALSE(MustMatchUserID(Caller("A"), "A ").ok());
  // A caller bound to no user never matches, not even an empty user.
  auto status = MustMatchUserID(Caller(std::nullopt), "");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().Message(),
            "the user parameter in the request must match the user ID of the caller");
  EXPECT_EQ(core::As<core::APIError>(status.error()), nullptr);
}

TEST(IsUserBound, BlankUserIsNotBound) {
  EXPECT_TRUE(IsUserBound(Caller("A")));
  EXPECT_FALSE(IsUserBound(Caller(std::nullopt)));
  EXPECT_FALSE(IsUserBound(Caller("")));
  EXPECT_FALSE(IsUserBound(Caller(" \t")));
}

TEST(GetCallerIdentity, ReadsTheStoredIdentity) {
  auto ctx = WithCallerIdentity(core::Context::Background(), Caller("A"));
  auto identity = GetCallerIdentity(ctx);
  ASSERT_TRUE(identity.ok());
  EXPECT_EQ(*identity, Caller("A"));

  for (const auto& bare : {core::Context::Background(),
                           core::Context::Background().WithValue(std::string(kCallerIdentityKey),
                                                                 std::string("not an identity"))}) {
    auto missing = GetCallerIdentity(bare);
    ASSERT_FALSE(missing.ok());
    const auto* api = core::As<core::APIError>(missing.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Status(), 401);
    EXPECT_EQ(api->Name(), "missing_api_key");
    EXPECT_EQ(api->Message(), "Missing API key");
  }
}

}  // namespace
}  // namespace kestro::identity
