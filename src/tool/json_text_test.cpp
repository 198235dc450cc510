/*
 * Pins down exact outputs for the JSON writer and reader, the text helpers and the names of
 * execution states. Number cases go from text through ParseJSON to SerializeJSON, so a fault in
 * either step shows up as a changed string. Other cases compare parsed doubles with
 * std::from_chars, or written text with Boost's own parser, as an independent reference. The tests
 * share no state and can run in any order.
 */
#include "tool/json_text.h"

#include <gtest/gtest.h>

#include <charconv>

#include "tool/execution.h"
#include "tool/text.h"

namespace kestro::tool {
namespace {

namespace json = boost::json;

// Whole doubles lose their fraction (100.0 becomes 100), negative zero keeps its sign, and the
// exponent form starts at 1e21, while 1e20 is still written out in full. Both ends of the 64-bit
// integer range must survive digit for digit.
TEST(SerializeJSON, NumbersInPlainDecimal) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"0.1", "0.1"},
      {"12.5", "12.5"},
      {"100.0", "100"},
      {"-0.0", "-0"},
      {"1.10", "1.1"},
      {"1e21", "1e+21"},
      {"1e20", "100000000000000000000"},
      {"0.000001", "0.000001"},
      {"1.5e-7", "1.5e-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"123456789012345678901234", "1.2345678901234569e+23"},  // Boost alone reads ...567
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    EXPECT_EQ(SerializeJSON(*v), c.out) << c.in;
  }
  // JSON has no form for infinity, so the writer must give null.
  EXPECT_EQ(SerializeJSON(json::value(std::numeric_limits<double>::infinity())), "null");
}

TEST(SerializeJSON, StringsAndNesting) {
  json::value v = {{"s", "q\"b\\\n\t\x01/é<"}, {"a", json::array{true, nullptr, "x"}}};
  std::string text = SerializeJSON(v);
  EXPECT_EQ(text, "{\"s\":\"q\\\"b\\\\\\n\\t\\u0001/é<\",\"a\":[true,null,\"x\"]}");
  EXPECT_EQ(json::parse(text), v);
}

TEST(ParseJSON, DoublesAreCorrectlyRounded) {
  // Long decimals, split across the parser's internal buffer or not, read as the nearest double.
  for (const char* text :
       {"123456789012345678901234", "0.30000000000000004441", "2.2250738585072011e-308",
        "9007199254740993.0", "[1.7976931348623157e308, -4.9e-324]"}) {
    auto v = ParseJSON(text);
    ASSERT_TRUE(v.ok()) << text;
    const json::value& first = v->is_array() ? v->get_array()[0] : *v;
    double want = 0;
    // For the array case, the 22 characters after the bracket are exactly 1.7976931348623157e308,
    // the first element.
    std::string_view t = text[0] == '[' ? std::string_view(text + 1, 22) : std::string_view(text);
    std::from_chars(t.data(), t.data() + t.size(), want);
    // The comparison is exact, so a result one bit off the nearest double fails.
    EXPECT_EQ(first.get_double(), want) << text;
  }
}

TEST(ParseJSON, ReportsDecoderError) {
  auto bad = ParseJSON("{\"a\":");
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(bad.error().Message().empty());
  EXPECT_TRUE(ParseJSON("[1]").ok());
  // A number too large for a double is an error, but one too small, such as 1e-400 below, reads as
  // zero.
  EXPECT_FALSE(ParseJSON("[1e400]").ok());
  EXPECT_FALSE(ParseJSON("{\"a\":1} x").ok());
  EXPECT_EQ(ParseJSON("1e-400")->get_double(), 0.0);
}

TEST(Text, WhiteSpaceAndTrim) {
  EXPECT_EQ(TrimSpace(" \t\xC2\xA0x y\xE3\x80\x80\n"), "x y");
  EXPECT_EQ(TrimSpace("\xC3\xA9"), "\xC3\xA9");
  // 0x80 alone is not valid UTF-8; it must be kept while the space after it is trimmed.
  EXPECT_EQ(TrimSpace("\x80 "), "\x80");
  EXPECT_TRUE(IsWhiteSpace(" \n"));
  EXPECT_TRUE(IsWhiteSpace(""));
  EXPECT_FALSE(IsWhiteSpace(" a "));
  EXPECT_TRUE(IsNilOrWhiteSpace(static_cast<const std::string*>(nullptr)));
  EXPECT_TRUE(IsNilOrWhiteSpace(std::optional<std::string>("  ")));
  EXPECT_FALSE(IsNilOrWhiteSpace(std::optional<std::string>("x")));
}

TEST(Text, StringValueAndDereference) {
  struct Printable {
    std::string String() const { return "printed"; }
  };
  struct Opaque {};
  const std::string* absent = nullptr;
  std::string s = "text";
  EXPECT_EQ(GetStringValue(s), "text");
  EXPECT_EQ(GetStringValue(absent), "");
  EXPECT_EQ(GetStringValue(&s), "text");
  // The type decides the result: a String() method is used, an integer is formatted, and a type
  // with neither gives empty text.
  EXPECT_EQ(GetStringValue(Printable{}), "printed");
  EXPECT_EQ(GetStringValue(42), "42");
  EXPECT_EQ(GetStringValue(Opaque{}), "");

  int x = 5;
  int* px = &x;
  int** ppx = &px;
  int* none = nullptr;
  int** pnone = &none;
  EXPECT_EQ(*DereferenceValue(ppx), 5);
  // A null found at the inner level gives a null result instead of being followed.
  EXPECT_EQ(DereferenceValue(pnone), nullptr);
}

TEST(Execution, APINames) {
  EXPECT_EQ(ToString(ExecutionStatus::kPendingRetry), "pending_retry");
  EXPECT_EQ(ToString(ExecutionStatus::kSuccess), "success");
  EXPECT_EQ(ExecutionStatusFromInt(100), ExecutionStatus::kSuccess);
  EXPECT_EQ(ExecutionStatusFromInt(4), std::nullopt);
  EXPECT_EQ(ToString(ExecutionType::kScheduled), "scheduled");
}

}  // namespace
}  // namespace kestro::tool
