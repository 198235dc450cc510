/*
 * Maps a unit and an instant to the hash field that takes the count and to the moment the
 * counter's key expires. Callers parse the unit text first, then pass the same instant to both
 * calculations so that field and expiry agree. The functions keep no state and work in UTC.
 */
#include "redis/window.h"

namespace kestro::redis {

namespace chr = std::chrono;

core::Result<TimeUnit> ParseTimeUnit(std::string_view text) {
  if (text == "s") return TimeUnit::kSecond;
  if (text == "m") return TimeUnit::kMinute;
  if (text == "h") return TimeUnit::kHour;
  if (text == "d") return TimeUnit::kDay;
  if (text == "mo") return TimeUnit::kMonth;
  return core::Error("cannot recognize rate limit time unit " + std::string(text));
}

std::int64_t UnixMillis(SysTime t) {
  return chr::duration_cast<chr::milliseconds>(t.time_since_epoch()).count();
}

std::string SubBucket(TimeUnit unit, SysTime now) {
  switch (unit) {
    case TimeUnit::kSecond:
      // Unlike the other units this one is not rounded to a larger step: 1,700,000,000,123 ms
      // gives "17000000001230".
      return std::to_string(10 * UnixMillis(now));
    case TimeUnit::kMinute:
      return std::to_string(chr::floor<chr::seconds>(now).time_since_epoch().count());
    case TimeUnit::kHour: {
      // Removing the whole hours leaves the time within the hour: 15:09:26 leaves 9 min 26 s, so
      // the field is "9".
      auto in_hour = now - chr::floor<chr::hours>(now);
      return std::to_string(chr::floor<chr::minutes>(in_hour).count());
    }
    case TimeUnit::kDay: {
      auto in_day = now - chr::floor<chr::days>(now);
      return std::to_string(chr::floor<chr::hours>(in_day).count());
    }
    case TimeUnit::kMonth: {
      chr::year_month_day ymd{chr::floor<chr::days>(now)};
      return std::to_string(static_cast<unsigned>(ymd.day()));
    }
  }
  return {};
}

SysTime WindowLastMillisecond(TimeUnit unit, SysTime now) {
  SysTime end;
  switch (unit) {
    case TimeUnit::kSecond:
      end = chr::floor<chr::seconds>(now) + chr::seconds(1);
      break;
    case TimeUnit::kMinute:
      end = chr::floor<chr::minutes>(now) + chr::minutes(1);
      break;
    case TimeUnit::kHour:
      end = chr::floor<chr::hours>(now) + chr::hours(1);
      break;
    case TimeUnit::kDay:
      end = chr::floor<chr::days>(now) + chr::days(1);
      break;
    case TimeUnit::kMonth: {
      chr::year_month_day ymd{chr::floor<chr::days>(now)};
      // Adding the month to a year_month carries the year, December 2026 to January 2027, and
      // never meets a missing date such as 31 February.
      chr::year_month first_of_next = chr::year_month{ymd.year(), ymd.month()} + chr::months(1);
      end = chr::sys_days{first_of_next / chr::day{1}};
      break;
    }
  }
  return end - chr::milliseconds(1);
}

}  // namespace kestro::redis
