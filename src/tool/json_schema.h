#pragma once

#include <boost/json.hpp>
#include <vector>

#include "tool/definition.h"

namespace kestro::tool {

// The parameters as a JSON Schema object: {"type": "object", "properties": {...}, "required"
// (only when some parameter is required)}. "json" is written as "object"; inferrable is not
// written.
boost::json::object ToJSONSchemaString(const std::vector<Parameter>& params);

// The parameters described by a JSON Schema object, in the order of its "properties" keys. Never
// fails: members of unexpected kinds are skipped or read as "string". Every parameter read this
// way is inferrable.
std::vector<Parameter> FromJSONSchemaString(const boost::json::object& schema);

}  // namespace kestro::tool
