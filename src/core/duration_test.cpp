/*
 * Pins down the accepted duration texts, the refusals with their wording, and the formatted
 * output. Parsing and formatting are checked apart against tables, then together.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace kestro::core {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Duration, ParseTable) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration::zero()},
      {"0s", Duration::zero()},
      {"500ms", milliseconds(500)},
      {"30s", seconds(30)},
      {"1m30s", seconds(90)},
      {"12h", hours(12)},
      {"1.5h", minutes(90)},
      {"-2s", seconds(-2)},
      {"100us", microseconds(100)},
      {"100\xC2\xB5s", microseconds(100)},
      {"7ns", nanoseconds(7)},
      {".5s", milliseconds(500)},
      {"1h2m3s4ms", hours(1) + minutes(2) + seconds(3) + milliseconds(4)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // ASSERT rather than EXPECT: a failed parse must end the test before the next line reads its
    // value.
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

TEST(Duration, ParseErrors) {
  // The inputs fail at different steps: "1.s." reads "1." as one second and then finds a dot
  // without digits, while the long number overflows before its unit is read.
  for (const char* text : {"", "s", "10", "1x", "--1s", "1.s.", "99999999999999999999h"}) {
    auto got = ParseDuration(text);
    EXPECT_FALSE(got.ok()) << text;
  }
  EXPECT_EQ(ParseDuration("10").error().Message(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("1x").error().Message(), "time: unknown unit \"x\" in duration \"1x\"");
}

TEST(Duration, FormatTable) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration::zero(), "0s"},     {nanoseconds(7), "7ns"},  {microseconds(1500), "1.5ms"},
      {milliseconds(500), "500ms"}, {seconds(30), "30s"},     {seconds(90), "1m30s"},
      {hours(12), "12h0m0s"},       {seconds(-90), "-1m30s"}, {microseconds(2), "2\xC2\xB5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Duration, RoundTrip) {
  // Only texts already in canonical form come back unchanged; "1.5h" would return as "1h30m0s".
  for (const char* text : {"1m30s", "500ms", "12h0m0s", "1.5s"}) {
    EXPECT_EQ(FormatDuration(*ParseDuration(text)), text);
  }
}

}  // namespace
}  // namespace kestro::core
