#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestro::tool {

// The identity of a tool: its toolkit, its own name and an optional toolkit version.
struct Name {
  std::string tool_name;
  std::string toolkit_name;
  std::string toolkit_version;  // empty: no version given

  // toolkit "." tool "@" version, with "0" for an empty or white-space version.
  std::string String() const;
  // toolkit "." tool
  std::string StringWithoutVersion() const;
  // The full form in lower case (lookups that include the version).
  std::string Key() const;
  // toolkit "." tool in lower case (registry lookups).
  std::string KeyWithoutVersion() const;
  // True when all three fields match without regard to case.
  bool Equals(const Name& other) const;
  // Checks the characters of each field; the error names the rule that failed.
  core::Status Validate() const;

  friend bool operator==(const Name&, const Name&) = default;
};

// The version written for a name without one.
inline constexpr std::string_view kDefaultVersion = "0";

// Reads toolkit "." tool, optionally followed by "@" and a version, and validates it.
core::Result<Name> NameFromString(std::string_view text);

// Reads a function name toolkit "_" tool (the tool part may hold "_"); the result is not
// validated and has no version.
core::Result<Name> ToToolName(std::string_view function_name);

// Reads either written form: the dotted form first, then the function-name form.
core::Result<Name> ParseName(std::string_view text);

// JSON: {"name", "toolkit", "version" (left out when empty)}.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Name& name);
Name tag_invoke(boost::json::value_to_tag<Name>, const boost::json::value& jv);

}  // namespace kestro::tool
