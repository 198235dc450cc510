#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestro::core {

using Duration = std::chrono::nanoseconds;

// Parses the unit-suffixed form: one or more "<number><unit>" parts run together, units ns, us
// (or µs), ms, s, m, h; numbers may carry a fraction ("1.5h") and the whole may carry a sign.
// "0" alone is zero. Errors read `time: invalid duration "<text>"` (or missing/unknown unit).
Result<Duration> ParseDuration(std::string_view text);

// The canonical unit-suffixed form: "0s", "500ms", "1.5µs", "1m30s", "12h0m0s".
std::string FormatDuration(Duration d);

}  // namespace kestro::core
