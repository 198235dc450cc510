/*
 * Writes and reads KSUID-based ids, with a type prefix in the printed form only. The Parse
 * functions check and strip the prefix, then pass the remainder to the FromText functions, which
 * leave its validation to core::KSUID::Parse. JSON and database values carry no prefix, so their
 * reader must know the kind of id from context.
 */
#include "tool/identifiers.h"

#include "core/json_fields.h"

namespace kestro::tool {

namespace json = boost::json;

namespace {

std::uint32_t RawTimestamp(const core::KSUID& id) {
  // The first four bytes hold the timestamp, highest byte first: 0, 0, 3, 232 gives 3 * 256 + 232
  // = 1000. Widening before the shift keeps the top byte out of a signed int's sign bit.
  return (std::uint32_t{id.bytes[0]} << 24) | (std::uint32_t{id.bytes[1]} << 16) |
         (std::uint32_t{id.bytes[2]} << 8) | std::uint32_t{id.bytes[3]};
}

std::optional<std::string> DatabaseForm(const core::KSUID& id) {
  if (id.IsNil()) return std::nullopt;
  return id.String();
}

}  // namespace

std::string NewToolCallID() {
  std::string out(kToolCallIDPrefix);
  out.append(core::KSUID::New().String());
  return out;
}

std::string ExecutionID::String() const {
  std::string out(kExecutionIDPrefix);
  out.append(id.String());
  return out;
}

std::uint32_t ExecutionID::Timestamp() const { return RawTimestamp(id); }

std::optional<std::string> ExecutionID::DatabaseValue() const { return DatabaseForm(id); }

core::Result<ExecutionID> ParseExecutionID(std::string_view text) {
  if (!text.starts_with(kExecutionIDPrefix)) {
    return core::Error("invalid execution ID format: " + std::string(text));
  }
  return ExecutionIDFromText(text.substr(kExecutionIDPrefix.size()));
}

core::Result<ExecutionID> ExecutionIDFromText(std::string_view text) {
  KESTRO_ASSIGN_OR_RETURN(core::KSUID id, core::KSUID::Parse(text));
  return ExecutionID{id};
}

std::string PrefixedID::String() const {
  std::string out(prefix);
  out.append(id.String());
  return out;
}

std::uint32_t PrefixedID::Timestamp() const { return RawTimestamp(id); }

std::optional<std::string> PrefixedID::DatabaseValue() const { return DatabaseForm(id); }

core::Result<PrefixedID> ParsePrefixedID(std::string_view prefix, std::string_view text) {
  if (!text.starts_with(prefix)) {
    return core::Error("invalid prefixed ID format: " + std::string(text));
  }
  return PrefixedIDFromText(prefix, text.substr(prefix.size()));
}

core::Result<PrefixedID> PrefixedIDFromText(std::string_view prefix, std::string_view text) {
  KESTRO_ASSIGN_OR_RETURN(core::KSUID id, core::KSUID::Parse(text));
  return PrefixedID{std::string(prefix), id};
}

void tag_invoke(json::value_from_tag, json::value& jv, const ExecutionID& id) { jv = id.Text(); }

ExecutionID tag_invoke(json::value_to_tag<ExecutionID>, const json::value& jv) {
  if (jv.is_null()) return {};
  if (!jv.is_string()) core::jsonfields::ThrowKind("run_id", "string", jv);
  // Null and empty text both mean the all-zero id. Other text must be the bare form, since the
  // "te_" prefix is not stripped here. Failures are thrown because value_to has no Result to
  // return.
  if (jv.get_string().empty()) return {};
  auto id = ExecutionIDFromText(jv.get_string());
  if (!id.ok()) throw core::jsonfields::JSONFieldError(id.error().Message());
  return *id;
}

void tag_invoke(json::value_from_tag, json::value& jv, const PrefixedID& id) { jv = id.Text(); }

}  // namespace kestro::tool
