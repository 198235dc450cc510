/*
 * Checks the dotenv parser on plain strings and the loader on real files. The two parser tests run
 * tables of inputs against exact entries or exact error messages, line numbers included. The
 * loader test changes the process environment and writes to a directory under the system's
 * temporary path, which it removes at the end.
 */
#include "config/dotenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestro::config {
namespace {

using Entries = std::vector<DotenvEntry>;

TEST(Dotenv, Parses) {
  struct Case {
    std::string name;
    std::string text;
    Entries want;
  };
  // Entries are compared in order and with duplicates kept, because the parser does not merge
  // them; which one takes effect is decided when they are loaded.
  const Case cases[] = {
      {"plain", "A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"blank lines and comments", "\n# note\n  \nA=1\n#B=2", {{"A", "1"}}},
      {"export prefix and spaces", "export A = spaced value \n", {{"A", "spaced value"}}},
      {"colon separator", "A: 1\n", {{"A", "1"}}},
      {"trailing comment on a bare value", "A=1 # the first\nB=x#y\n", {{"A", "1"}, {"B", "x#y"}}},
      {"single quotes are literal", "A='a\\nb # c'\n", {{"A", "a\\nb # c"}}},
      {"double quotes take escapes",
       R"(A="l1\nl2\t\"q\" \\ end")",
       {{"A", "l1\nl2\t\"q\" \\ end"}}},
      {"quoted value spans lines", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"windows line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"empty value", "A=\nB=''\n", {{"A", ""}, {"B", ""}}},
      {"equals inside the value",
       "URL=postgres://u:p@h/db?x=1\n",
       {{"URL", "postgres://u:p@h/db?x=1"}}},
      {"later duplicate kept in order", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseDotenv(c.text);
    // ASSERT leaves the test on failure, so `*got` below is not reached without a value.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Dotenv, RejectsMalformedLines) {
  const std::pair<std::string, std::string> cases[] = {
      {"A=1\njust words\n", "unexpected character in line 2 of dotenv file"},
      {"BAD KEY=1\n", "invalid variable name in line 1 of dotenv file"},
      {"=1\n", "invalid variable name in line 1 of dotenv file"},
      {"A=\"open\nB=2\n", "unterminated quoted value in line 1 of dotenv file"},
      {"A=\"two\nlines\"\nnothing\n", "unexpected character in line 3 of dotenv file"},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseDotenv(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().Message(), want) << text;
  }
}

TEST(Dotenv, LoadKeepsSetVariablesAndSetsNothingOnError) {
  auto dir = std::filesystem::temp_directory_path() / "kestro-dotenv-test";
  std::filesystem::create_directories(dir);
  ::setenv("KESTRO_DOTENV_SET", "from-env", 1);
  ::unsetenv("KESTRO_DOTENV_NEW");
  ::unsetenv("KESTRO_DOTENV_NEVER");

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before LoadDotenv reads it.
  std::ofstream(dir / "good.env") << "KESTRO_DOTENV_SET=from-file\nKESTRO_DOTENV_NEW=new\n";
  ASSERT_TRUE(LoadDotenv((dir / "good.env").string()).ok());
  EXPECT_STREQ(std::getenv("KESTRO_DOTENV_SET"), "from-env");
  EXPECT_STREQ(std::getenv("KESTRO_DOTENV_NEW"), "new");

  std::ofstream(dir / "bad.env") << "KESTRO_DOTENV_NEVER=1\nnot an assignment\n";
  EXPECT_FALSE(LoadDotenv((dir / "bad.env").string()).ok());
  EXPECT_EQ(std::getenv("KESTRO_DOTENV_NEVER"), nullptr);

  // This file is not created, so the open fails and the message must carry the path and the
  // system's reason with a lower-case first letter.
  auto missing = LoadDotenv((dir / "absent.env").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir / "absent.env").string() + ": no such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kestro::config
