/*
 * Turns the text of a tool call's inputs into a JSON object: both text overloads end in the byte
 * reader, which parses and accepts an object or null.
 */
#include "tool/inputs.h"

#include "core/json_fields.h"
#include "tool/json_text.h"
#include "tool/text.h"

namespace kestro::tool {

namespace json = boost::json;

core::Result<Inputs> UnmarshalInputs(const std::optional<std::string>& text) {
  return UnmarshalInputs(text ? &*text : nullptr);
}

core::Result<Inputs> UnmarshalInputs(const std::string* text) {
  if (IsNilOrWhiteSpace(text)) return Inputs{};
  return UnmarshalInputBytes(*text);
}

core::Result<Inputs> UnmarshalInputBytes(std::string_view bytes) {
  if (bytes.empty()) return Inputs{};
  KESTRO_ASSIGN_OR_RETURN(json::value v, ParseJSON(bytes));
  if (v.is_null()) return Inputs{};
  if (!v.is_object()) {
    // The lambda needs its explicit return type: its body returns nothing, so void would be
    // deduced.
    return core::jsonfields::Decode(
        [&]() -> Inputs { core::jsonfields::ThrowKind("inputs", "object", v); });
  }
  return std::move(v.get_object());
}

}  // namespace kestro::tool
