#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestro::cloud {

// Parses `body` as one JSON document; the error names the syntax fault, never the body.
core::Result<boost::json::value> ParseJSON(std::string_view body);

// The coordinator's answers are read with case-insensitive member names
// (core::jsonfields::FindFold) and report a member of the wrong kind as "\"<key>\" is not a
// string" (or "an integer"), the texts our callers have always logged.

// A text member: absent or null give nullopt; any other non-string is an error naming `key`.
core::Result<std::optional<std::string>> OptionalString(const boost::json::object& obj,
                                                        std::string_view key);

// An integer member: absent or null give nullopt; a number with a fraction or any other kind is
// an error naming `key`.
core::Result<std::optional<std::int64_t>> OptionalInteger(const boost::json::object& obj,
                                                          std::string_view key);

}  // namespace kestro::cloud
