#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestro::redis {

using SysTime = std::chrono::system_clock::time_point;

// A fixed calendar window of request counting, in UTC.
enum class TimeUnit { kSecond, kMinute, kHour, kDay, kMonth };

// "s", "m", "h", "d" or "mo"; anything else fails with
// "cannot recognize rate limit time unit <text>".
core::Result<TimeUnit> ParseTimeUnit(std::string_view text);

// The hash field that counts requests at `now` inside its window: "s" → 10 × Unix milliseconds,
// "m" → Unix seconds, "h" → minute of the hour, "d" → hour of the day, "mo" → day of the month.
std::string SubBucket(TimeUnit unit, SysTime now);

// The last millisecond of the window that holds `now`: the window's end minus 1 ms. Windows of
// "s", "m", "h" and "d" are aligned to the Unix epoch; a month ends at 00:00 UTC of the next
// month's first day.
SysTime WindowLastMillisecond(TimeUnit unit, SysTime now);

// Milliseconds since the Unix epoch.
std::int64_t UnixMillis(SysTime t);

}  // namespace kestro::redis
