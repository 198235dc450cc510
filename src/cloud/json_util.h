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

// The member of `obj` whose key equals `key` without regard to ASCII case; the last one wins
// when several match, as with case-insensitive record decoding elsewhere. Null when absent.
const boost::json::value* FindIgnoreCase(const boost::json::object& obj, std::string_view key);

// A text member: absent or null give nullopt; any other non-string is an error naming `key`.
core::Result<std::optional<std::string>> OptionalString(const boost::json::object& obj,
                                                        std::string_view key);

// An integer member: absent or null give nullopt; a number with a fraction or any other kind is
// an error naming `key`.
core::Result<std::optional<std::int64_t>> OptionalInteger(const boost::json::object& obj,
                                                          std::string_view key);

}  // namespace kestro::cloud
