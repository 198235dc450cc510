#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "tool/definition.h"

namespace kestro::tool {

// A format name that is none of the published ones.
inline constexpr core::Sentinel kErrInvalidFormat{"invalid format parameter"};

// The engine's own tool record: the definition's fields, "fully_qualified_name" and
// "qualified_name"; metadata requirements are not shown.
boost::json::object BuildToolResponse(const Definition& def);

// The function-calling shapes of two language-model vendors.
boost::json::object OpenAITool(const Definition& def);
boost::json::object AnthropicTool(const Definition& def);

// The JTP tool definition: "id" (toolkit.tool@version), "name" (toolkit_tool), "description",
// "version", "input_schema" (a JSON Schema object), "output_schema" (or null) and
// "requirements". Offered by tool lists only.
boost::json::object JTPTool(const Definition& def);
inline constexpr std::string_view kFormatJTP = "jtp";

// Success for a named format: "kestro" (or empty), "openai" or "anthropic"; any other format is
// kErrInvalidFormat.
core::Status CheckFormat(std::string_view format);

// One tool in a named format (see CheckFormat).
core::Result<boost::json::value> FormatTool(const Definition& def, std::string_view format);

// The serialized FormatTool(def, format), rendered on the first call for each format and then
// kept with the definition, which must no longer change (as a registry's do not). The text lives
// as long as the definition.
core::Result<std::string_view> FormattedToolText(const Definition& def, std::string_view format);

}  // namespace kestro::tool
