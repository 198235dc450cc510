#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/binding.h"
#include "core/context.h"
#include "core/result.h"
#include "core/task.h"
#include "directors/director.h"
#include "tool/definition.h"
#include "tool/request.h"

// The tool endpoints' shared operations, for other protocols that serve the same tools.
namespace kestro::toolapi {

// The JSON text of one page of the caller's tools in `format` ("kestro", "openai", "anthropic"
// or "jtp"), each with the `extra` formats when any, sorted by name and filtered by toolkit.
core::Task<core::Result<std::string>> GetToolsPageWithFormat(
    const core::Context& ctx, const directors::DirectorManager& directors, std::string_view toolkit,
    std::int64_t limit, std::int64_t offset, std::string_view format,
    const binding::CallerIdentity& caller);

// The caller's tool named `name_text` (any written form of a tool name), at `version` when not
// empty; 400 "tool_not_found" when there is none.
core::Task<core::Result<std::shared_ptr<const tool::Definition>>> FindToolDefinitionFor(
    const core::Context& ctx, const directors::DirectorManager& directors,
    std::string_view name_text, std::string_view version, const binding::CallerIdentity& caller);

// Runs `call` now on the first director; the answer of POST /v1/tools/execute ("id" is the run
// id with "te_", "duration", "output", ...).
core::Task<core::Result<boost::json::object>> ExecuteToolImmediately(
    const core::Context& ctx, const directors::DirectorManager& directors, tool::Call call,
    std::optional<std::string> user_id, const binding::CallerIdentity& caller);

}  // namespace kestro::toolapi
