#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestro::tool {

// JSON text in the form the engine's peers expect: compact, with numbers written as their
// shortest round-trip decimal (0.1, 12.5, 100) rather than Boost's exponent form (1E-1), using an
// exponent only below 1e-6 or from 1e21 on. Non-finite numbers are written as null.
std::string SerializeJSON(const boost::json::value& v);
void AppendJSON(std::string& out, const boost::json::value& v);

// Parses one JSON text; the error carries the decoder's message.
core::Result<boost::json::value> ParseJSON(std::string_view text,
                                           boost::json::storage_ptr sp = {});

}  // namespace kestro::tool
