#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestro::tool {

// The raw inputs of a tool call: parameter name to any JSON value, in the order given.
using Inputs = boost::json::object;

// Reads inputs from an optional text: absent, empty or white-space text gives an empty map,
// other text must be a JSON object (JSON null also gives an empty map).
core::Result<Inputs> UnmarshalInputs(const std::optional<std::string>& text);
core::Result<Inputs> UnmarshalInputs(const std::string* text);
// The same for bytes: no bytes give an empty map.
core::Result<Inputs> UnmarshalInputBytes(std::string_view bytes);

}  // namespace kestro::tool
