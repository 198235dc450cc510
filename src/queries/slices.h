#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/db.h"

namespace kestro::queries {

// A statement ready for a driver: its final text and its flat parameters.
struct ExpandedStatement {
  std::string sql;
  std::vector<storage::Value> params;
};

// Rewrites an SQLite text for its parameters: every "/*SLICE:name*/?" marker takes a list
// parameter and becomes one "?" per element, separated by commas ("NULL", which matches
// nothing, for an empty list); every other "?" takes one plain parameter. Placeholders inside
// quotes and comments are left alone. A list outside a marker, a plain value at a marker or a
// count that does not match the placeholders is an error.
core::Result<ExpandedStatement> ExpandSlices(std::string_view sql,
                                             std::span<const storage::Value> params);

}  // namespace kestro::queries
