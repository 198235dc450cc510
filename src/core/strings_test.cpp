/*
 * Pins the edge cases of the text helpers, chiefly bytes just outside the ranges they handle and
 * URLs embedded in other text.
 */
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
  // '[' follows 'Z', and '`' and '{' sit on either side of a to z, so a range that is off by one
  // would change them.
  EXPECT_EQ(Upper("s256 plain-\xC3\xA9[`{"), "S256 PLAIN-\xC3\xA9[`{");  // only a to z change
  EXPECT_TRUE(EqualFold("Transfer-Encoding", "transfer-ENCODING"));
  EXPECT_FALSE(EqualFold("close", "closed"));
  EXPECT_FALSE(EqualFold("\xC3\xA9", "\xC3\x89"));  // é and É differ outside ASCII
  // These differ by 0x20, just as 'A' and 'a' do, so a comparison that merely ignored that bit
  // would call them equal.
  EXPECT_FALSE(EqualFold("[", "{"));                // bytes next to the letters are not folded
}

TEST(Strings, HexDigits) {
  EXPECT_EQ(HexValue('0'), 0);
  EXPECT_EQ(HexValue('9'), 9);
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  // Most of these are direct neighbours of the accepted ranges: '/' and ':' around the digits, '@'
  // and '`' before the letters, 'G' and 'g' after them.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(HexValue(c), -1) << c;
}

TEST(Strings, JoinAndJoinPath) {
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  // An empty part keeps its place, so two separators follow each other.
  EXPECT_EQ(Join({"a", "", "c"}, "; "), "a; ; c");
  EXPECT_EQ(JoinPath("/api/", "/v1"), "/api/v1");
  EXPECT_EQ(JoinPath("/api", "v1"), "/api/v1");
  EXPECT_EQ(JoinPath("", "/v1"), "/v1");
  // The prefix is stripped to nothing and the path is empty, which leaves the one slash that is
  // added.
  EXPECT_EQ(JoinPath("//", ""), "/");
}

// A URL inside JSON or an escaped string must end at the quote or backslash, or the rest of the
// text would be lost with its query. A full stop after a fragment does go with it. The bare "://"
// keeps its query because it has no scheme.
TEST(Strings, RedactURLsInKeepsSchemeHostAndPathOnly) {
  const struct {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"no links here", "no links here"},
      {"https://idp.test/authorize?client_id=c&state=s3cr3t", "https://idp.test/authorize"},
      {R"({"url":"http://u:pw@h:8/p?code=1#frag","n":1})", R"({"url":"http://h:8/p","n":1})"},
      {"see http://a/x?state=1 and https://b/y#t=2.", "see http://a/x and https://b/y"},
      {R"(escaped "http://a/b?c=d\" quote)", R"(escaped "http://a/b\" quote)"},
      {"://bare?state=1 ftp:// x", "://bare?state=1 ftp:// x"},
      {"http://h?only=query", "http://h"},
      {"http://user@h/p@q?x", "http://h/p@q"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURLsIn(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace kestro::core
