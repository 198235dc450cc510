/*
 * Turns tool names between their written forms and the three-field Name, and checks their
 * characters. ParseName picks the reader: text with a dot goes to NameFromString, which trims,
 * splits and validates; text without one goes to ToToolName, which just splits. The kind of error
 * that Validate returns steers ParseName, so changing a kind there also changes which texts get a
 * second reading. Printing and the keys build on String() and StringWithoutVersion(), so those two
 * fix the layout for lookups and error texts alike.
 */
#include "tool/name.h"

#include "core/json_fields.h"
#include "core/strings.h"
#include "tool/errors.h"
#include "tool/text.h"

namespace kestro::tool {

namespace json = boost::json;

namespace {

// Fixed ranges, unlike std::isalnum, do not depend on the locale and accept negative char values.
bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Non-ASCII bytes are never in these classes, so byte tests reject any non-ASCII character.
bool IsToolNameChar(char c) { return IsAlnum(c) || c == '-' || c == '_'; }
bool IsVersionChar(char c) { return IsAlnum(c) || c == '-' || c == '.'; }

// True for empty text, so Validate must test for empty fields separately.
template <typename Pred>
bool All(std::string_view s, Pred pred) {
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

// Prints the whole name through String(), so a name without a version shows up as "My-Kit.Tool@0"
// in the error.
core::Error Invalid(const core::Sentinel& kind, std::string_view field, const Name& name,
                    std::string_view problem) {
  std::string detail;
  detail.reserve(64 + problem.size());
  detail.append(field).append(" ").append(name.String()).append(", error: ").append(problem);
  return core::Error::WithDetail(kind, detail);
}

}  // namespace

std::string Name::String() const {
  std::string out;
  bool no_version = IsWhiteSpace(toolkit_version);
  // The 2 covers "." and "@"; the 1 covers the default version "0".
  out.reserve(toolkit_name.size() + tool_name.size() + 2 +
              (no_version ? 1 : toolkit_version.size()));
  out.append(toolkit_name).append(".").append(tool_name).append("@");
  out.append(no_version ? std::string_view(kDefaultVersion) : std::string_view(toolkit_version));
  return out;
}

std::string Name::StringWithoutVersion() const {
  std::string out;
  out.reserve(toolkit_name.size() + tool_name.size() + 1);
  out.append(toolkit_name).append(".").append(tool_name);
  return out;
}

std::string Name::Key() const { return core::Lower(String()); }

std::string Name::KeyWithoutVersion() const { return core::Lower(StringWithoutVersion()); }

// Compares the raw fields, so an empty version and "0" differ here although String() prints both
// as "@0".
bool Name::Equals(const Name& other) const {
  return core::EqualFold(tool_name, other.tool_name) &&
         core::EqualFold(toolkit_name, other.toolkit_name) &&
         core::EqualFold(toolkit_version, other.toolkit_version);
}

// Checks toolkit, then tool, then version, and returns the first failure; a bad toolkit therefore
// hides a bad tool name.
core::Status Name::Validate() const {
  if (toolkit_name.empty()) {
    return Invalid(kErrInvalidToolkitName, "toolkit name", *this, "toolkit name is empty");
  }
  if (!All(toolkit_name, IsAlnum)) {
    return Invalid(kErrInvalidToolkitName, "toolkit name", *this,
                   "toolkit name must only contain ASCII letters and numbers");
  }
  if (tool_name.empty()) {
    return Invalid(kErrInvalidToolName, "tool name", *this, "tool name is empty");
  }
  if (!All(tool_name, IsToolNameChar)) {
    return Invalid(kErrInvalidToolName, "tool name", *this,
                   "tool name must only contain ASCII letters, numbers, and the dash and "
                   "underscore characters");
  }
  // Dashes and underscores pass the test above, so this one is needed to refuse a name such as
  // "__".
  if (All(tool_name, [](char c) { return !IsAlnum(c); })) {
    return Invalid(kErrInvalidToolName, "tool name", *this,
                   "tool name must contain at least one letter or number");
  }
  if (!toolkit_version.empty() && !All(toolkit_version, IsVersionChar)) {
    return Invalid(kErrInvalidToolkitVersion, "toolkit version", *this,
                   "toolkit version must only contain ASCII letters, numbers, and the "
                   "characters '-.'");
  }
  return core::Ok();
}

core::Result<Name> NameFromString(std::string_view text) {
  auto dot = text.find('.');
  if (dot == std::string_view::npos) {
    std::string detail = "expected format <Toolkit>.<ToolName>, missing separator '.': ";
    detail.append(text);
    return core::Error::WithDetail(kErrInvalidToolName, detail);
  }
  Name name;
  name.toolkit_name = TrimSpace(text.substr(0, dot));
  std::string_view tool = TrimSpace(text.substr(dot + 1));
  // The last "@" starts the version, so "Kit.a@b@1" gives version "1" and tool "a@b", which then
  // fails validation. A trailing "@" gives an empty version, which is allowed.
  if (auto at = tool.rfind('@'); at != std::string_view::npos) {
    name.toolkit_version = TrimSpace(tool.substr(at + 1));
    tool = TrimSpace(tool.substr(0, at));
  }
  name.tool_name = tool;
  KESTRO_RETURN_IF_ERROR(name.Validate());
  return name;
}

core::Result<Name> ToToolName(std::string_view function_name) {
  // The first underscore ends the toolkit: "Office_Docs_Create" gives "Office" and "Docs_Create".
  auto sep = function_name.find('_');
  if (sep == std::string_view::npos) {
    return core::Error::WithDetail(kErrInvalidFunctionName, function_name);
  }
  Name name;
  name.toolkit_name = function_name.substr(0, sep);
  name.tool_name = function_name.substr(sep + 1);
  return name;
}

core::Result<Name> ParseName(std::string_view text) {
  // Without a "." the dotted form can only fail with an invalid tool name: skip building its
  // error text, as function names are what language models send on every call.
  if (text.find('.') == std::string_view::npos) {
    auto function = ToToolName(text);
    if (function.ok()) return function;
    return core::Error(kErrInvalidToolName);
  }
  auto dotted = NameFromString(text);
  if (dotted.ok()) return dotted;
  // A toolkit or version error means the text was meant as a dotted name, so it is returned with
  // its detail. A bad tool name alone leads on to the function-name form.
  if (!dotted.error().Is(kErrInvalidToolName)) return std::move(dotted).error();
  auto function = ToToolName(text);
  if (function.ok()) return function;
  return core::Error(kErrInvalidToolName);
}

void tag_invoke(json::value_from_tag, json::value& jv, const Name& name) {
  json::object& o = jv.emplace_object();
  o.reserve(3);
  o.emplace("name", name.tool_name);
  o.emplace("toolkit", name.toolkit_name);
  if (!name.toolkit_version.empty()) o.emplace("version", name.toolkit_version);
}

Name tag_invoke(json::value_to_tag<Name>, const json::value& jv) {
  const json::object& o = core::jsonfields::AsObject(jv, "tool");
  // The values follow the field order of Name, where the tool name comes before the toolkit.
  return Name{core::jsonfields::String(o, "name"), core::jsonfields::String(o, "toolkit"),
              core::jsonfields::String(o, "version")};
}

}  // namespace kestro::tool
