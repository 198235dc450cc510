/*
 * Converts time points to the text forms kept in SQLite and PostgreSQL and reads such text back.
 * Both formatters split the time into a UTC date and a time of day and share one layout for whole
 * seconds; they differ in the fraction and the zone. The parser moves a single position through
 * the text with helpers that advance it only on success, and accepts the input only when nothing
 * is left over.
 */
#include "storage/times.h"

#include <cctype>
#include <chrono>
#include <cstdio>

namespace kestro::storage {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

struct Parts {
  std::chrono::year_month_day date;
  std::chrono::hh_mm_ss<nanoseconds> time;
};

Parts Split(TimePoint t) {
  auto ns = std::chrono::time_point_cast<nanoseconds>(t);
  // floor rounds towards the past, so a time before 1970 still has a non-negative time of day: one
  // second before the epoch is 1969-12-31 23:59:59.
  auto day = std::chrono::floor<days>(ns);
  return Parts{std::chrono::year_month_day(day), std::chrono::hh_mm_ss<nanoseconds>(ns - day)};
}

std::string DateTime(const Parts& p) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02lld:%02lld:%02lld",
                static_cast<int>(p.date.year()), static_cast<unsigned>(p.date.month()),
                static_cast<unsigned>(p.date.day()), static_cast<long long>(p.time.hours().count()),
                static_cast<long long>(p.time.minutes().count()),
                static_cast<long long>(p.time.seconds().count()));
  return buf;
}

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, std::size_t& pos, int n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    char c = s[pos + i];
    // isdigit is undefined for negative values, which a plain char can hold, hence the cast.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool Expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatSQLiteTime(TimePoint t) {
  Parts p = Split(t);
  std::string out = DateTime(p);
  auto frac = p.time.subseconds().count();
  if (frac != 0) {
    char buf[32];
    // Nine padded digits keep the place value: 500 ms prints as ".500000000" and is trimmed to
    // ".5". The fraction is not zero here, so trimming stops at a digit before it reaches the dot.
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

std::string FormatPostgresTime(TimePoint t) {
  Parts p = Split(t);
  char buf[32];
  // Integer division drops what lies below a microsecond: 123456789 ns becomes ".123456".
  std::snprintf(buf, sizeof buf, ".%06lld",
                static_cast<long long>(p.time.subseconds().count() / 1000));
  return DateTime(p) + buf + "+00";
}

std::optional<TimePoint> ParseDatabaseTime(std::string_view s) {
  std::size_t pos = 0;
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!Digits(s, pos, 4, y) || !Expect(s, pos, '-') || !Digits(s, pos, 2, mo) ||
      !Expect(s, pos, '-') || !Digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  if (!ymd.ok()) return std::nullopt;
  nanoseconds frac{0};
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    ++pos;
    if (!Digits(s, pos, 2, h) || !Expect(s, pos, ':') || !Digits(s, pos, 2, mi) ||
        !Expect(s, pos, ':') || !Digits(s, pos, 2, sec)) {
      return std::nullopt;
    }
    // Second 60 is let through for leap seconds and carries over in the sum below: 10:11:60
    // becomes 10:12:00.
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      long long value = 0;
      int n = 0;
      while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
        // Digits after the ninth are below a nanosecond; they are consumed but not counted, which
        // also keeps value from overflowing.
        if (n < 9) {
          value = value * 10 + (s[pos] - '0');
          ++n;
        }
        ++pos;
      }
      if (n == 0) return std::nullopt;
      // Scales to nanoseconds: ".5" gives value 5 and n 1, and eight multiplications make
      // 500000000.
      for (int i = n; i < 9; ++i) value *= 10;
      frac = nanoseconds(value);
    }
  }
  std::chrono::seconds offset{0};
  if (pos < s.size()) {
    if (s[pos] == 'Z') {
      ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
      int sign = s[pos] == '-' ? -1 : 1;
      ++pos;
      int oh = 0, om = 0, os = 0;
      if (!Digits(s, pos, 2, oh)) return std::nullopt;
      if (pos < s.size() && s[pos] == ':') {
        ++pos;
        if (!Digits(s, pos, 2, om)) return std::nullopt;
        if (pos < s.size() && s[pos] == ':') {
          ++pos;
          if (!Digits(s, pos, 2, os)) return std::nullopt;
        }
      } else if (pos + 2 <= s.size()) {
        if (!Digits(s, pos, 2, om)) return std::nullopt;
      }
      // The sign covers the whole offset. "+05:30" is 19800 s, and subtracting it below turns
      // 15:41:12 into 10:11:12 UTC.
      offset =
          sign * (std::chrono::hours(oh) + std::chrono::minutes(om) + std::chrono::seconds(os));
    }
  }
  if (pos != s.size()) return std::nullopt;
  auto local = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
               std::chrono::seconds(sec) + frac;
  return std::chrono::time_point_cast<TimePoint::duration>(local - offset);
}

}  // namespace kestro::storage
