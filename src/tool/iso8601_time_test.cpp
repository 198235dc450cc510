/*
 * Pins which time texts are read or refused and how times are written. Expected values are counts
 * since the epoch, where 1714566645 s is 2024-05-01T12:30:45Z. The offset cases name that same
 * instant by another clock reading, so they show that the offset is subtracted.
 */
#include "tool/iso8601_time.h"

#include <gtest/gtest.h>

namespace kestro::tool {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(ParseISO8601Time, Cases) {
  struct Case {
    const char* text;
    TimePoint want;
  };
  const Case cases[] = {
      {"2024-05-01T12:30:45.123456", TimePoint(1714566645s + 123456us)},
      {"2024-05-01T12:30:45Z", TimePoint(1714566645s)},
      {"2024-05-01T12:30:45.5Z", TimePoint(1714566645s + 500ms)},
      {"2024-05-01T12:30:45.123456789Z", TimePoint(1714566645s + 123456789ns)},
      {"2024-05-01T14:30:45+02:00", TimePoint(1714566645s)},
      {"2024-05-01T10:00:45-02:30", TimePoint(1714566645s)},
      {"1969-12-31T23:59:59Z", TimePoint(-1s)},
      {"0001-01-01T00:00:00Z", TimePoint{}},
  };
  for (const auto& c : cases) {
    auto got = ParseISO8601Time(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->time, c.want) << c.text;
  }
}

TEST(ParseISO8601Time, Rejects) {
  // The fractions of five and seven digits miss the zone-less form, which needs six, and then fail
  // for want of a zone. Year 9999 is a valid date but beyond the 64-bit nanosecond range.
  for (const char* text :
       {"", "2024-05-01", "2024-05-01T12:30:45", "2024-05-01T12:30:45.12345",
        "2024-05-01T12:30:45.1234567", "2024-05-01 12:30:45Z", "2024-02-30T00:00:00Z",
        "2024-05-01T24:00:00Z", "2024-05-01T12:60:00Z", "2024-05-01T12:30:45+0200",
        "2024-05-01T12:30:45Zjunk", "2024-05-01T12:30:45.Z", "9999-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseISO8601Time(text).ok()) << text;
  }
}

TEST(ISO8601Time, WritesWholeSecondsInUTC) {
  // The 999 ms are cut off, not rounded up to 46 seconds.
  ISO8601Time t{TimePoint(1714566645s + 999ms)};
  EXPECT_EQ(json::value_from(t), json::value("2024-05-01T12:30:45Z"));
  // -1500 ms is 23:59:58.5 on the day before the epoch, and dropping the half second leaves 58.
  EXPECT_EQ(ISO8601Time{TimePoint(-1500ms)}.String(), "1969-12-31T23:59:58Z");
  EXPECT_EQ(ISO8601Time{}.String(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(json::value_to<ISO8601Time>(json::value("2024-05-01T12:30:45.000001")).time,
            TimePoint(1714566645s + 1us));
}

TEST(FormatRFC3339Nano, TrimsTrailingZeros) {
  EXPECT_EQ(FormatRFC3339Nano(TimePoint(1714566645s)), "2024-05-01T12:30:45Z");
  EXPECT_EQ(FormatRFC3339Nano(TimePoint(1714566645s + 120ms)), "2024-05-01T12:30:45.12Z");
  // A single nanosecond needs its eight leading zeros kept.
  EXPECT_EQ(FormatRFC3339Nano(TimePoint(1714566645s + 1ns)), "2024-05-01T12:30:45.000000001Z");
  auto back = ParseRFC3339(FormatRFC3339Nano(TimePoint(1714566645s + 1ns)));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, TimePoint(1714566645s + 1ns));
}

}  // namespace
}  // namespace kestro::tool
