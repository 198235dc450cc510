/*
 * Checks the sub-bucket and the last millisecond of a window for fixed UTC instants, and that
 * unknown units are refused. The main test is a table whose rows go through parsing first, so the
 * unit texts are covered as well. Its expected window ends are written out as calendar dates
 * instead of being calculated from the code under test.
 */
#include "redis/window.h"

#include <gtest/gtest.h>

namespace kestro::redis {
namespace {

namespace chr = std::chrono;

SysTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return chr::sys_days{chr::year{y} / chr::month{mo} / chr::day{d}} + chr::hours{h} +
         chr::minutes{mi} + chr::seconds{s} + chr::milliseconds{ms};
}

struct WindowCase {
  const char* name;
  const char* unit;
  SysTime now;
  std::string bucket;
  SysTime last_ms;
};

TEST(Window, BucketsAndLastMillisecondPerUnit) {
  const SysTime t = At(2026, 3, 14, 15, 9, 26, 535);
  // The cast drops the 535 ms, which the "second" row adds back: 10 × (seconds × 1000 + 535). The
  // last two rows count from 15:09:26, so 15:10:00 is 34 s later and 15:09:59 is 33 s later.
  const auto unix_s = chr::duration_cast<chr::seconds>(t.time_since_epoch()).count();
  const WindowCase cases[] = {
      {"second", "s", t, std::to_string(10 * (unix_s * 1000 + 535)),
       At(2026, 3, 14, 15, 9, 26, 999)},
      {"minute", "m", t, std::to_string(unix_s), At(2026, 3, 14, 15, 9, 59, 999)},
      {"hour", "h", t, "9", At(2026, 3, 14, 15, 59, 59, 999)},
      {"day", "d", t, "15", At(2026, 3, 14, 23, 59, 59, 999)},
      {"month", "mo", t, "14", At(2026, 3, 31, 23, 59, 59, 999)},
      // The 31st ends its month at the month's last millisecond, not a day later.
      {"month on the 31st", "mo", At(2026, 1, 31, 12, 0, 0), "31",
       At(2026, 1, 31, 23, 59, 59, 999)},
      {"december rolls the year", "mo", At(2026, 12, 31, 23, 59, 59, 999), "31",
       At(2026, 12, 31, 23, 59, 59, 999)},
      {"february of a leap year", "mo", At(2028, 2, 10, 0, 0, 0), "10",
       At(2028, 2, 29, 23, 59, 59, 999)},
      {"first instant of a minute", "m", At(2026, 3, 14, 15, 10, 0), std::to_string(unix_s + 34),
       At(2026, 3, 14, 15, 10, 59, 999)},
      {"last second of a minute", "m", At(2026, 3, 14, 15, 9, 59, 900), std::to_string(unix_s + 33),
       At(2026, 3, 14, 15, 9, 59, 999)},
  };
  for (const auto& c : cases) {
    // Names the failing row, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto unit = ParseTimeUnit(c.unit);
    ASSERT_TRUE(unit.ok());
    EXPECT_EQ(SubBucket(*unit, c.now), c.bucket);
    EXPECT_EQ(WindowLastMillisecond(*unit, c.now), c.last_ms);
  }
}

TEST(Window, UnknownUnitIsRejected) {
  // Matching is exact: "M" differs from "m" in case, and "min" and "mon" merely begin like valid
  // units.
  for (const char* unit : {"w", "", "M", "min", "mon"}) {
    auto r = ParseTimeUnit(unit);
    ASSERT_FALSE(r.ok()) << unit;
    EXPECT_EQ(r.error().Message(), std::string("cannot recognize rate limit time unit ") + unit);
  }
}

}  // namespace
}  // namespace kestro::redis
