#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestro::tool {

using TimePoint = std::chrono::system_clock::time_point;

// The zero TimePoint stands for "no time"; it is written as 0001-01-01T00:00:00Z, the zero time
// of our peers, and that text reads back as the zero TimePoint.
inline bool IsZeroTime(TimePoint t) { return t == TimePoint{}; }

// RFC 3339 in UTC with whole seconds: 2024-05-01T12:30:00Z.
std::string FormatRFC3339(TimePoint t);
// RFC 3339 in UTC with the fractional seconds, trailing zeros removed: 2024-05-01T12:30:00.5Z.
std::string FormatRFC3339Nano(TimePoint t);
// Reads RFC 3339 ("T", optional fraction, "Z" or an offset such as +02:00).
core::Result<TimePoint> ParseRFC3339(std::string_view text);

// The API's time: written as RFC 3339 with whole seconds and "Z"; read first as date "T" time
// with exactly six fractional digits and no zone (taken as UTC), then as RFC 3339.
struct ISO8601Time {
  TimePoint time{};

  std::string String() const { return FormatRFC3339(time); }
  bool IsZero() const { return IsZeroTime(time); }

  friend bool operator==(const ISO8601Time&, const ISO8601Time&) = default;
};

core::Result<ISO8601Time> ParseISO8601Time(std::string_view text);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ISO8601Time& t);
ISO8601Time tag_invoke(boost::json::value_to_tag<ISO8601Time>, const boost::json::value& jv);

}  // namespace kestro::tool
