/*
 * Writes dotenv files to a temporary directory, loads them with LoadDotenv and compares the
 * process environment or the exact error text. Variables set along the way outlive a test, since
 * teardown removes only the file and directory.
 */
#include "engine/dotenv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace kestro::engine {
namespace {

// A dotenv file in a fresh temporary directory, removed with the fixture.
class DotenvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestro-dotenv.XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl is a writable array and is copied only
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/.env";
  }
  void TearDown() override {
    std::remove(path_.c_str());
    // rmdir takes only an empty directory, so the file goes first.
    rmdir(dir_.c_str());
  }
  // The temporary stream closes with this statement, flushing the text before LoadDotenv reads it.
  void Write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }

  std::string dir_;
  std::string path_;
};

TEST_F(DotenvTest, ReadsLinesWithWhiteSpaceCommentsAndQuotes) {
  // Set before loading, so the file's "after" has to lose to "before".
  setenv("KESTRO_DOTENV_KEPT", "before", 1);
  Write(
      "# comment\r\n"
      "  KESTRO_DOTENV_PLAIN = value # trailing\r\n"
      "\t\n"
      "export KESTRO_DOTENV_EXPORTED=yes\r\n"
      "KESTRO_DOTENV_QUOTED=\"two\\nlines\"\n"
      "KESTRO_DOTENV_KEPT=after\n");
  ASSERT_TRUE(LoadDotenv(path_).ok());
  EXPECT_STREQ(std::getenv("KESTRO_DOTENV_PLAIN"), "value");
  EXPECT_STREQ(std::getenv("KESTRO_DOTENV_EXPORTED"), "yes");
  EXPECT_STREQ(std::getenv("KESTRO_DOTENV_QUOTED"), "two\nlines");
  EXPECT_STREQ(std::getenv("KESTRO_DOTENV_KEPT"), "before");
}

TEST_F(DotenvTest, ErrorsNameTheFileOrTheLine) {
  auto missing = LoadDotenv(dir_ + "/absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open " + dir_ + "/absent: no such file or directory");
  Write("KESTRO_DOTENV_OK=1\nnot a pair\n");
  auto bad = LoadDotenv(path_);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unexpected character in line 2 of dotenv file");
}

}  // namespace
}  // namespace kestro::engine
