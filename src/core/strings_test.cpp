#include "core/strings.h"

#include <gtest/gtest.h>

namespace kestro::core {
namespace {

TEST(Strings, TrimTakesOnlyASCIIWhiteSpace) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b\t", "a b"},
      {"x", "x"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in), c.want) << "input: \"" << c.in << '"';
}

TEST(Strings, CaseFoldingIsASCII) {
  EXPECT_EQ(Lower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_EQ(Upper("s256 plain-\xC3\xA9[`{"), "S256 PLAIN-\xC3\xA9[`{");  // only a to z change
  EXPECT_TRUE(EqualFold("Transfer-Encoding", "transfer-ENCODING"));
  EXPECT_FALSE(EqualFold("close", "closed"));
  EXPECT_FALSE(EqualFold("\xC3\xA9", "\xC3\x89"));  // é and É differ outside ASCII
  EXPECT_FALSE(EqualFold("[", "{"));                // bytes next to the letters are not folded
}

TEST(Strings, HexDigits) {
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(HexValue(c), -1) << c;
}

TEST(Strings, JoinAndJoinPath) {
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  EXPECT_EQ(Join({"a", "", "c"}, "; "), "a; ; c");
  EXPECT_EQ(JoinPath("/api/", "/v1"), "/api/v1");
  EXPECT_EQ(JoinPath("/api", "v1"), "/api/v1");
  EXPECT_EQ(JoinPath("", "/v1"), "/v1");
  EXPECT_EQ(JoinPath("//", ""), "/");
}

}  // namespace
}  // namespace kestro::core
