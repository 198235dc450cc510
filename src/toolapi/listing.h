#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/pagination.h"
#include "core/result.h"
#include "tool/definition.h"

namespace kestro::toolapi {

// One page of a caller's tools.
using DefinitionPage = api::OffsetPage<std::shared_ptr<const tool::Definition>>;

// The JSON text of a listing page: {"items": [...], "limit", "offset", "page_count",
// "total_count"}, each item the tool in `format` with, when `extra` names any, a
// "formatted_schema" object holding it in each of those formats. Byte for byte what serializing
// the page built of FormatTool values gives, but assembled from the texts kept with each
// definition (FormattedToolText), so listing a registry's tools again renders nothing. Errors:
// an invalid `format`; an invalid format in `extra` when the page has items.
core::Result<std::string> ToolsPageText(const DefinitionPage& page, std::string_view format,
                                        const std::vector<std::string>& extra);

// `err` as the tool endpoints answer it: an unknown format is 400 "malformed_request"
// "invalid format parameter"; anything else is left to the frame.
core::Error FormatAnswer(core::Error err);

}  // namespace kestro::toolapi
