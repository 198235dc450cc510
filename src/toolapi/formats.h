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

// One tool in a named format: "kestro" (or empty), "openai" or "anthropic"; any other format is
// 400 "malformed_request" "invalid format parameter".
core::Result<boost::json::value> FormatTool(const tool::Definition& def, std::string_view format);

}  // namespace kestro::toolapi
