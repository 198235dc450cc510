#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kestro::config {

// Loads KEY=VALUE lines from a dotenv file into the process environment. Variables already set
// keep their values. Understands blank lines, "#" comments, an optional "export " prefix, single
// quotes (literal), double quotes (with \n, \t, \", \\ escapes) and trailing comments after
// unquoted values.
// A file with an error sets nothing.
core::Status LoadDotenv(const std::string& path);

// One KEY=VALUE assignment of a dotenv file.
struct DotenvEntry {
  std::string key;
  std::string value;

  friend bool operator==(const DotenvEntry&, const DotenvEntry&) = default;
};

// The assignments of a dotenv text, in order; the first malformed line is the error ("... in
// line N of dotenv file").
core::Result<std::vector<DotenvEntry>> ParseDotenv(std::string_view text);

}  // namespace kestro::config
