/*
 * Pins down what each expansion pass produces, what it reports on standard error, and how the
 * passes interact, then checks path cleaning with a table. Most expanders here get a fixed home
 * directory in place of $HOME. The directive tests set their own environment variables, and the
 * helper that captures standard error lets them assert that a successful expansion stays silent.
 */
#include "config/expander.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "config/test_util.h"

namespace kestro::config {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A constant home keeps the expected paths independent of the machine running the tests.
core::Result<std::string> FixedHome() { return std::string("/home/ada"); }

// Runs Expand and returns (output, what was written on standard error).
std::pair<std::string, std::string> ExpandCapturing(const Expander& e, std::string_view text) {
  ::testing::internal::CaptureStderr();
  // Must run between the start and the end of the capture; googletest allows one standard error
  // capture at a time, so calls to this helper cannot be nested.
  std::string out = e.Expand(text);
  return {out, ::testing::internal::GetCapturedStderr()};
}

TEST(Expander, CommentLinesTable) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"whole line", "a: 1\n# note\nb: 2\n", "a: 1\nb: 2\n"},
      {"indented", "a:\n    # note\n  b: 2\n", "a:\n  b: 2\n"},
      {"after a value stays", "a: 1 # keep\n", "a: 1 # keep\n"},
      {"blank lines before go with it", "a: 1\n\n\n# note\nb: 2\n", "a: 1\nb: 2\n"},
      {"last line without line end", "a: 1\n# note", "a: 1\n"},
      {"hash inside a quoted value stays", "a: \"#x\"\n", "a: \"#x\"\n"},
      {"block scalar loses a hash line", "pem: |\n  line1\n  # gone\n  line2\n",
       "pem: |\n  line1\n  line2\n"},
  };
  // One expander serves all cases, since Expand is const and keeps nothing between calls.
  Expander e(FixedHome);
  for (const auto& c : cases) {
    EXPECT_EQ(e.Expand(c.in), c.want) << c.name;
  }
}

TEST(Expander, KestroHome) {
  Expander e(FixedHome);
  // Two occurrences show that every one is replaced, with and without a path after it.
  EXPECT_EQ(e.Expand("path: @KESTRO_HOME/db.sqlite and @KESTRO_HOME"),
            "path: /home/ada/.kestro/db.sqlite and /home/ada/.kestro");

  // A failing home source must not stop the expansion: the text falls back to "." and the reason
  // goes into the message.
  Expander broken([]() -> core::Result<std::string> { return core::Error("no home here"); });
  auto [out, err] = ExpandCapturing(broken, "p: @KESTRO_HOME/x");
  EXPECT_EQ(out, "p: ./x");
  EXPECT_THAT(err, HasSubstr("failed to expand @KESTRO_HOME: no home here\n"
                             "Setting to current directory '.'"));
}

TEST(Expander, EnvDirectives) {
  ::setenv("KESTRO_EXP_A", "alpha", 1);
  ::setenv("KESTRO_EXP_B", "beta", 1);
  ::setenv("KESTRO_EXP_EMPTY", "", 1);
  ::unsetenv("KESTRO_EXP_UNSET");
  Expander e(FixedHome);

  // The directives touch, so the search must resume exactly after the first closing brace to find
  // the second.
  auto [both, err1] = ExpandCapturing(e, "k: ${env:KESTRO_EXP_A}${env:KESTRO_EXP_B}\n");
  EXPECT_EQ(both, "k: alphabeta\n");
  EXPECT_THAT(err1, IsEmpty());

  // Set but empty gives the same output as the unset variable below; the silent standard error is
  // what tells them apart.
  auto [empty, err2] = ExpandCapturing(e, "k: '${env:KESTRO_EXP_EMPTY}'\n");
  EXPECT_EQ(empty, "k: ''\n");
  EXPECT_THAT(err2, IsEmpty());

  auto [unset, err3] = ExpandCapturing(e, "k: '${env:KESTRO_EXP_UNSET}'\n");
  EXPECT_EQ(unset, "k: ''\n");
  EXPECT_THAT(err3,
              EndsWith("could not expand the env var directive: \"KESTRO_EXP_UNSET\" variable is "
                       "not found\n"));
  // The first and last positions agree only if the text occurs once; the check above has already
  // shown that it occurs.
  EXPECT_EQ(err3.find("could not"), err3.rfind("could not")) << "one warning only";

  // Comment lines go first: their directives are neither expanded nor reported.
  auto [commented, err4] = ExpandCapturing(e, "# ${env:KESTRO_EXP_UNSET}\nk: 1\n");
  EXPECT_EQ(commented, "k: 1\n");
  EXPECT_THAT(err4, IsEmpty());
}

TEST(Expander, FileDirectives) {
  testing::ScratchDir dir;
  // The file holds a directive of its own, which would show up as changed text if file content
  // were expanded.
  std::string pem = dir.Write("key.pem", "line one\n${env:KESTRO_EXP_A}\n");
  ::setenv("KESTRO_EXP_DIR", dir.path().c_str(), 1);
  Expander e(FixedHome);

  // Inserted verbatim with its trailing line feed, and not expanded again.
  auto [out, err] = ExpandCapturing(e, "v: ${file:${env:KESTRO_EXP_DIR}/./key.pem}end");
  // The line feed before "end" comes from the file. Finding the file at all proves that the
  // variable inside the path was resolved first.
  EXPECT_EQ(out, "v: line one\n${env:KESTRO_EXP_A}\nend");
  EXPECT_THAT(err, IsEmpty());

  // No file is written under this name, so the directive fails: the quotes around it remain and
  // the message names the path twice, once from the directive and once from the open error.
  std::string missing = dir.path() + "/missing.txt";
  auto [gone, err2] = ExpandCapturing(e, "v: '${file:" + missing + "}'");
  EXPECT_EQ(gone, "v: ''");
  EXPECT_THAT(err2, EndsWith("could not expand the file directive (${file:" + missing +
                             "}): open " + missing + ": no such file or directory\n"));
}

TEST(CleanPath, Table) {
  // In "a/b/../../.." the first two ".." cancel "b" and "a", and the third has nothing left to
  // remove, so it stays.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},       {"a//b", "a/b"},   {"./a/./b/", "a/b"},    {"/a/../b", "/b"},
      {"/../a", "/a"}, {"../a/..", ".."}, {"a/b/../../..", ".."}, {"//x", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kestro::config
