// JSON Schemas come from MCP servers we do not control: reading one must never fail or fault,
// and the parameters read must survive a write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tool/json_schema.h"
#include "tool/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = kestro::tool::ParseJSON(text);
  if (!parsed.ok() || !parsed->is_object()) return 0;

  auto params = kestro::tool::FromJSONSchemaString(parsed->get_object());
  auto schema = kestro::tool::ToJSONSchemaString(params);
  auto again = kestro::tool::FromJSONSchemaString(schema);
  if (again != params) std::abort();

  // The written schema is valid JSON that reads back to the same object.
  auto reparsed = kestro::tool::ParseJSON(kestro::tool::SerializeJSON(schema));
  if (!reparsed.ok() || *reparsed != boost::json::value(schema)) std::abort();
  return 0;
}
