#pragma once

#include <string>

#include "core/result.h"

namespace kestro::engine {

// Loads KEY=VALUE lines from a dotenv file into the process environment. Variables already set
// keep their values. Understands blank lines, "#" comments, an optional "export " prefix, single
// quotes (literal), double quotes (with \n, \t, \", \\ escapes) and trailing comments after
// unquoted values.
core::Status LoadDotenv(const std::string& path);

}  // namespace kestro::engine
