#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"

// The request validator's rules and messages, shared by the records that API handlers validate
// (RequestData::RequireValidatedBodyJSON answers a failure 400 "malformed_request"). Fields are
// named by their JSON path ("http.timeout").
namespace kestro::api::validation {

// "<field> field is required, "<given>" provided".
core::Error Required(std::string_view field, std::string_view given = {});
// "<field> field must have maximum value: "<max>"" (a length for texts, a value for numbers).
core::Error Max(std::string_view field, std::int64_t max);
// "<field> field must have minimum value: "<min>"".
core::Error Min(std::string_view field, std::int64_t min);
// "<field> field: <rule>" for the other rules ("url_encoded", "uri", "oneof", ...).
core::Error Rule(std::string_view field, std::string_view rule);

// The number of characters (UTF-8 code points) of `text`.
std::size_t CharacterCount(std::string_view text);
// Every "%" is followed by two hexadecimal digits.
bool IsURLEncoded(std::string_view text);
// An absolute URI: a scheme and what follows it.
bool IsAbsoluteURI(std::string_view text);

}  // namespace kestro::api::validation
