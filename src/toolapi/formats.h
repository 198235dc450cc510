#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string_view>

#include "core/result.h"
#include "tool/definition.h"

namespace kestro::toolapi {

// The engine's own tool record: the definition's fields, "fully_qualified_name" and
// "qualified_name"; metadata requirements are not shown.
boost::json::object BuildToolResponse(const tool::Definition& def);

// The function-calling shapes of two language-model vendors.
boost::json::object OpenAITool(const tool::Definition& def);
boost::json::object AnthropicTool(const tool::Definition& def);

// The JTP tool definition: "id" (toolkit.tool@version), "name" (toolkit_tool), "description",
// "version", "input_schema" (a JSON Schema object), "output_schema" (or null) and
// "requirements". Offered by tool lists only.
boost::json::object JTPTool(const tool::Definition& def);
inline constexpr std::string_view kFormatJTP = "jtp";

// Success for a named format: "kestro" (or empty), "openai" or "anthropic"; any other format is
// 400 "malformed_request" "invalid format parameter".
core::Status CheckFormat(std::string_view format);

// One tool in a named format (see CheckFormat).
core::Result<boost::json::value> FormatTool(const tool::Definition& def, std::string_view format);

// The serialized FormatTool(def, format), rendered on the first call for each format and then
// kept with the definition, which must no longer change (as a registry's do not). The text lives
// as long as the definition.
core::Result<std::string_view> FormattedToolText(const tool::Definition& def,
                                                 std::string_view format);

}  // namespace kestro::toolapi
