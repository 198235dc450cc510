#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.h"
#include "core/result.h"

namespace kestro::tool {

// Prefixes of identifiers at the API edge.
inline constexpr std::string_view kToolCallIDPrefix = "tc_";
inline constexpr std::string_view kExecutionIDPrefix = "te_";
inline constexpr std::string_view kSecretIDPrefix = "se_";
inline constexpr std::string_view kMCPServerIDPrefix = "ms_";

// A fresh tool-call execution id: "tc_" followed by a new KSUID.
std::string NewToolCallID();

// The id of a run or a scheduled execution: written "te_" + KSUID, stored and sent in JSON as the
// bare 27 characters.
struct ExecutionID {
  core::KSUID id;

  static ExecutionID New() { return ExecutionID{core::KSUID::New()}; }

  // "te_" followed by the 27 characters.
  std::string String() const;
  // The bare 27 characters (JSON and database form).
  std::string Text() const { return id.String(); }
  bool IsNil() const { return id.IsNil(); }
  std::chrono::system_clock::time_point Time() const { return id.Time(); }
  // The embedded timestamp as stored: seconds since the KSUID epoch (1400000000 Unix seconds).
  std::uint32_t Timestamp() const;
  // The database value: nullopt (NULL) for the all-zero id.
  std::optional<std::string> DatabaseValue() const;

  friend bool operator==(const ExecutionID&, const ExecutionID&) = default;
};

// Reads the "te_" form; "invalid execution ID format: <text>" without the prefix, the KSUID
// parser's error for a malformed remainder.
core::Result<ExecutionID> ParseExecutionID(std::string_view text);
// Reads the bare 27-character form (JSON and database).
core::Result<ExecutionID> ExecutionIDFromText(std::string_view text);

// A KSUID with a fixed 3-character type prefix ("se_", "ms_") added at the API edge only.
struct PrefixedID {
  std::string prefix;
  core::KSUID id;

  static PrefixedID New(std::string_view prefix) {
    return PrefixedID{std::string(prefix), core::KSUID::New()};
  }

  // The prefix followed by the 27 characters.
  std::string String() const;
  // The bare 27 characters (JSON and database form).
  std::string Text() const { return id.String(); }
  bool IsNil() const { return id.IsNil(); }
  std::chrono::system_clock::time_point Time() const { return id.Time(); }
  std::uint32_t Timestamp() const;
  // The database value: nullopt (NULL) for the all-zero id.
  std::optional<std::string> DatabaseValue() const;

  friend bool operator==(const PrefixedID&, const PrefixedID&) = default;
};

// Reads prefix + 27 characters; "invalid prefixed ID format: <text>" without the prefix, the
// KSUID parser's error for a malformed remainder.
core::Result<PrefixedID> ParsePrefixedID(std::string_view prefix, std::string_view text);
// Reads the bare 27-character form and attaches `prefix`.
core::Result<PrefixedID> PrefixedIDFromText(std::string_view prefix, std::string_view text);

// JSON: the bare 27 characters. Reading accepts the empty text as the all-zero id.
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ExecutionID& id);
ExecutionID tag_invoke(boost::json::value_to_tag<ExecutionID>, const boost::json::value& jv);
// JSON: the bare 27 characters (the prefix is not read back; set it on the decoded value).
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const PrefixedID& id);

}  // namespace kestro::tool
