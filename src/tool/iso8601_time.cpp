/*
 * Converts between time points and RFC 3339 text. Reading passes one Fields record through a few
 * steps: fixed positions fill the date and clock, the fraction and the zone offset are added, and
 * ToTimePoint checks the ranges and does the arithmetic. Writing goes through a single Format
 * routine that fills a character buffer. The zero time takes its own path both ways, and the JSON
 * conversions at the end rest on these readers and writers.
 */
#include "tool/iso8601_time.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include "core/json_fields.h"

namespace kestro::tool {

namespace json = boost::json;
using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;

namespace {

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Reads exactly `n` digits at `s[pos]`.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool Char(std::string_view s, std::size_t pos, char c) { return pos < s.size() && s[pos] == c; }

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offset_seconds = 0;
};

// Reads "YYYY-MM-DDTHH:MM:SS" at the start of `s`; returns the position after it or 0.
std::size_t ReadDateTime(std::string_view s, Fields& f) {
  if (!Digits(s, 0, 4, f.year) || !Char(s, 4, '-') || !Digits(s, 5, 2, f.month) ||
      !Char(s, 7, '-') || !Digits(s, 8, 2, f.day) || !Char(s, 10, 'T') ||
      !Digits(s, 11, 2, f.hour) || !Char(s, 13, ':') || !Digits(s, 14, 2, f.minute) ||
      !Char(s, 16, ':') || !Digits(s, 17, 2, f.second)) {
    return 0;
  }
  return 19;
}

// Reads a fraction of one or more digits after "." or ","; returns the position after it.
std::size_t ReadFraction(std::string_view s, std::size_t pos, Fields& f, std::size_t& ndigits) {
  ndigits = 0;
  if (!Char(s, pos, '.') && !Char(s, pos, ',')) return pos;
  std::size_t i = pos + 1;
  // The first digit is worth 100000000 ns and each later one a tenth of the one before, so ".5"
  // gives 500000000. Digits after the ninth are counted and passed over without changing the
  // value.
  std::int64_t scale = 100000000;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (ndigits < 9) {
      f.nanos += (s[i] - '0') * scale;
      scale /= 10;
    }
    ++ndigits;
    ++i;
  }
  // A separator with no digit is not consumed: for "45.Z" the caller then finds "." where the zone
  // should start and refuses the text.
  return ndigits == 0 ? pos : i;
}

core::Error ParseError(std::string_view text, std::string_view problem) {
  std::string msg = "parsing time \"";
  msg.append(text).append("\": ").append(problem);
  return core::Error(msg);
}

core::Result<TimePoint> ToTimePoint(std::string_view text, const Fields& f) {
  std::chrono::year_month_day ymd{std::chrono::year{f.year},
                                  std::chrono::month{static_cast<unsigned>(f.month)},
                                  std::chrono::day{static_cast<unsigned>(f.day)}};
  // The month is tested before the whole date so that month 13 is not reported as a bad day.
  if (f.month < 1 || f.month > 12) return ParseError(text, "month out of range");
  if (!ymd.ok()) return ParseError(text, "day out of range");
  if (f.hour > 23) return ParseError(text, "hour out of range");
  if (f.minute > 59) return ParseError(text, "minute out of range");
  if (f.second > 59) return ParseError(text, "second out of range");
  // Local time minus the offset gives UTC: 14:30:45+02:00 subtracts 7200 and becomes 12:30:45.
  std::int64_t secs = static_cast<std::int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 +
                      f.hour * 3600 + f.minute * 60 + f.second - f.offset_seconds;
  // Our time points count nanoseconds in 64 bits: about the years 1678 to 2261.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  // kLimit stays a second short of the 64-bit maximum, which leaves room for the fraction of up to
  // 999999999 ns added below.
  if (secs > kLimit || secs < -kLimit) return ParseError(text, "time out of range");
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(seconds(secs) + nanoseconds(f.nanos)));
}

std::string Format(TimePoint t, bool with_fraction) {
  // The zero time is also the epoch, so 1970-01-01T00:00:00Z comes out as the year 1 text.
  if (IsZeroTime(t)) return std::string(kZeroText);
  auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  // Floor, not truncation, keeps the rest of the day non-negative before 1970: -1.5 s gives day -1
  // and a rest of 86398.5 s, thus 23:59:58.5.
  auto day = std::chrono::floor<days>(ns);
  auto rest = ns - day;
  std::chrono::year_month_day ymd{sys_days(day)};
  std::chrono::hh_mm_ss<nanoseconds> hms{rest};
  char buf[48];
  int year = static_cast<int>(ymd.year());
  auto put2 = [](char* p, unsigned v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  buf[0] = static_cast<char>('0' + year / 1000 % 10);
  buf[1] = static_cast<char>('0' + year / 100 % 10);
  buf[2] = static_cast<char>('0' + year / 10 % 10);
  buf[3] = static_cast<char>('0' + year % 10);
  buf[4] = '-';
  put2(buf + 5, static_cast<unsigned>(ymd.month()));
  buf[7] = '-';
  put2(buf + 8, static_cast<unsigned>(ymd.day()));
  buf[10] = 'T';
  put2(buf + 11, static_cast<unsigned>(hms.hours().count()));
  buf[13] = ':';
  put2(buf + 14, static_cast<unsigned>(hms.minutes().count()));
  buf[16] = ':';
  put2(buf + 17, static_cast<unsigned>(hms.seconds().count()));
  std::size_t n = 19;
  auto frac = static_cast<std::uint32_t>(hms.subseconds().count());
  if (with_fraction && frac != 0) {
    buf[n++] = '.';
    char digits[9];
    // Filling from the right keeps leading zeros: 1 ns becomes 000000001, while 120000000 is then
    // cut to 12. The cut leaves at least one digit because the fraction was not zero.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = 9;
    while (len > 0 && digits[len - 1] == '0') --len;
    for (int i = 0; i < len; ++i) buf[n++] = digits[i];
  }
  buf[n++] = 'Z';
  return std::string(buf, n);
}

}  // namespace

std::string FormatRFC3339(TimePoint t) { return Format(t, false); }

std::string FormatRFC3339Nano(TimePoint t) { return Format(t, true); }

core::Result<TimePoint> ParseRFC3339(std::string_view text) {
  // This text must be matched first: year 1 lies far outside the range ToTimePoint accepts, so it
  // would otherwise be an error.
  if (text == kZeroText) return TimePoint{};
  Fields f;
  std::size_t pos = ReadDateTime(text, f);
  if (pos == 0) return ParseError(text, "not in RFC 3339 form");
  std::size_t ndigits = 0;
  pos = ReadFraction(text, pos, f, ndigits);
  if (Char(text, pos, 'Z')) {
    ++pos;
  } else if (Char(text, pos, '+') || Char(text, pos, '-')) {
    int oh = 0, om = 0;
    if (!Digits(text, pos + 1, 2, oh) || !Char(text, pos + 3, ':') ||
        !Digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return ParseError(text, "invalid time zone offset");
    }
    f.offset_seconds = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return ParseError(text, "missing time zone");
  }
  if (pos != text.size()) return ParseError(text, "extra text after the time");
  return ToTimePoint(text, f);
}

core::Result<ISO8601Time> ParseISO8601Time(std::string_view text) {
  // The zone-less form with microseconds comes first.
  if (text.size() == 26) {
    Fields f;
    std::size_t ndigits = 0;
    // The 26 characters are 19 of date and time, a dot and six digits. Text such as
    // 2024-05-01T12:30:45.12345Z has the same length, but its fraction ends at 25, so it goes on
    // to ParseRFC3339.
    if (ReadDateTime(text, f) == 19 && Char(text, 19, '.') &&
        ReadFraction(text, 19, f, ndigits) == 26 && ndigits == 6) {
      auto t = ToTimePoint(text, f);
      if (t.ok()) return ISO8601Time{*t};
    }
  }
  KESTRO_ASSIGN_OR_RETURN(TimePoint t, ParseRFC3339(text));
  return ISO8601Time{t};
}

void tag_invoke(json::value_from_tag, json::value& jv, const ISO8601Time& t) {
  jv = FormatRFC3339(t.time);
}

ISO8601Time tag_invoke(json::value_to_tag<ISO8601Time>, const json::value& jv) {
  // A null reads as the zero time. Failures below leave as exceptions, because this hook returns a
  // plain value with no place for an error.
  if (jv.is_null()) return {};
  if (!jv.is_string()) core::jsonfields::ThrowKind("time", "string", jv);
  auto t = ParseISO8601Time(jv.get_string());
  if (!t.ok()) throw core::jsonfields::JSONFieldError(t.error().Message());
  return *t;
}

}  // namespace kestro::tool
