#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/db.h"

namespace kestro::storage {

// "2006-01-02 15:04:05[.fraction]" in UTC without a zone: the form of SQLite's CURRENT_TIMESTAMP,
// so stored times and CURRENT_TIMESTAMP compare correctly as text.
std::string FormatSQLiteTime(TimePoint t);

// "2006-01-02 15:04:05.999999+00", a timestamptz literal in UTC.
std::string FormatPostgresTime(TimePoint t);

// Reads the time forms that both databases and earlier writers produce: a date, a blank or "T",
// a time with an optional fraction, and an optional zone ("Z", "+07", "+07:00", "+0700"); no zone
// means UTC. Absent for anything else.
std::optional<TimePoint> ParseDatabaseTime(std::string_view text);

}  // namespace kestro::storage
