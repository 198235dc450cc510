/*
 * Checks that prefixes show in printed ids but stay out of JSON, and that parsing refuses a
 * missing or foreign prefix and a malformed remainder. New ids differ on each run, so expected
 * texts are built from the id's own Text().
 */
#include "tool/identifiers.h"

#include <gtest/gtest.h>

#include "tool/json_text.h"

namespace kestro::tool {
namespace {

namespace json = boost::json;

TEST(ExecutionID, PrintsWithPrefixButJSONIsBare) {
  ExecutionID id = ExecutionID::New();
  std::string text = id.Text();
  ASSERT_EQ(text.size(), 27u);
  EXPECT_EQ(id.String(), "te_" + text);
  EXPECT_EQ(SerializeJSON(json::value_from(id)), "\"" + text + "\"");

  auto parsed = ParseExecutionID(id.String());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, id);
  EXPECT_EQ(json::value_to<ExecutionID>(json::value(text)), id);

  auto bare = ParseExecutionID(text);
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().Message(), "invalid execution ID format: " + text);
}

TEST(ExecutionID, MalformedRemainderGivesParserError) {
  // The prefix is accepted here, so the message comes from the KSUID parser, which sees only
  // "abc".
  EXPECT_EQ(ParseExecutionID("te_abc").error().Message(), "Valid encoded KSUIDs are 27 characters");
  EXPECT_FALSE(ParseExecutionID("te_!!!!!!!!!!!!!!!!!!!!!!!!!!").ok());
}

TEST(ExecutionID, NilAndTime) {
  ExecutionID nil;
  EXPECT_TRUE(nil.IsNil());
  EXPECT_EQ(nil.DatabaseValue(), std::nullopt);
  EXPECT_EQ(json::value_to<ExecutionID>(json::value("")), nil);

  // KSUIDs store whole seconds, so a time without a fraction comes back unchanged. It lies 1000
  // seconds after the KSUID epoch, hence the Timestamp() of 1000.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1400000000 + 1000));
  ExecutionID id{core::KSUID::NewAt(t)};
  EXPECT_FALSE(id.IsNil());
  EXPECT_EQ(id.Time(), t);
  EXPECT_EQ(id.Timestamp(), 1000u);
  EXPECT_EQ(id.DatabaseValue(), id.Text());
}

TEST(PrefixedID, PrefixOnlyAtTheEdge) {
  PrefixedID id = PrefixedID::New(kSecretIDPrefix);
  EXPECT_EQ(id.String(), "se_" + id.Text());
  EXPECT_EQ(SerializeJSON(json::value_from(id)), "\"" + id.Text() + "\"");

  auto parsed = ParsePrefixedID(kSecretIDPrefix, id.String());
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, id);

  // A valid id of another kind must fail on its prefix alone, and the message repeats the whole
  // text, "se_" included.
  auto wrong = ParsePrefixedID(kMCPServerIDPrefix, id.String());
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "invalid prefixed ID format: " + id.String());
  EXPECT_FALSE(ParsePrefixedID(kSecretIDPrefix, "se_short").ok());

  EXPECT_TRUE(PrefixedID{}.IsNil());
  EXPECT_EQ(PrefixedID{}.DatabaseValue(), std::nullopt);
}

TEST(ToolCallID, HasPrefix) {
  std::string a = NewToolCallID(), b = NewToolCallID();
  EXPECT_TRUE(a.starts_with("tc_"));
  // Three prefix characters plus the 27 of the KSUID.
  EXPECT_EQ(a.size(), 30u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kestro::tool
