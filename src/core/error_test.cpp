/*
 * Checks that wrapping keeps text, identity and payload reachable, and that the Result macros pass
 * errors on. Half, Quarter and CheckEven exist to run those macros.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include "core/result.h"

namespace kestro::core {
namespace {

inline constexpr Sentinel kErrThing{"thing not found"};
// Shares its text with kErrThing to show that matching goes by address.
inline constexpr Sentinel kErrSameText{"thing not found"};

struct CodePayload : ErrorPayload {
  int code = 0;
};

TEST(Error, WrapPutsContextFirstAndKeepsSentinel) {
  Error err = Wrap("failed to shutdown servers", Error::WithDetail(kErrThing, "id 7"));
  EXPECT_EQ(err.Message(), "failed to shutdown servers: thing not found: id 7");
  EXPECT_TRUE(Is(err, kErrThing));
  EXPECT_FALSE(Is(err, kErrSameText));  // identity, not text
  ASSERT_TRUE(err.Cause().has_value());
  EXPECT_EQ(err.Cause()->Message(), "thing not found: id 7");
}

TEST(Error, PayloadFoundThroughChain) {
  auto payload = std::make_shared<CodePayload>();
  // Set before the payload is handed over, since the chain exposes it only as const.
  payload->code = 42;
  Error inner = Error::WithPayload("rpc error", payload);
  Error outer = Wrap("calling", inner);
  const auto* found = As<CodePayload>(outer);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 42);
  EXPECT_EQ(As<CodePayload>(Error("plain")), nullptr);
}

Result<int> Half(int v) {
  if (v % 2 != 0) return Error("odd");
  return v / 2;
}

// For 8 the steps give 4, then 2; for 6 the first gives 3, which the second refuses as odd.
Result<int> Quarter(int v) {
  KESTRO_ASSIGN_OR_RETURN(int h, Half(v));
  return Half(h);
}

Status CheckEven(int v) {
  // Half's number is dropped here; only its success or error matters.
  KESTRO_RETURN_IF_ERROR(Half(v));
  return Ok();
}

TEST(Result, MacrosPropagateErrors) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd");
  EXPECT_TRUE(CheckEven(4).ok());
  EXPECT_FALSE(CheckEven(3).ok());
  Result<std::string> from_literal = "text";
  EXPECT_EQ(*from_literal, "text");
  Result<int> from_sentinel = kErrThing;
  EXPECT_TRUE(Is(from_sentinel.error(), kErrThing));
}

}  // namespace
}  // namespace kestro::core
