// Tool names arrive from API callers, chat models and MCP clients: every written form must parse
// without faults, and whatever parses must print and parse back to the same name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/strings.h"
#include "tool/name.h"
#include "tool/text.h"

using kestro::tool::Name;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto dotted = kestro::tool::NameFromString(text);
  if (dotted.ok()) {
    if (!dotted->Validate().ok()) std::abort();
    auto again = kestro::tool::NameFromString(dotted->String());
    if (!again.ok()) std::abort();
    Name want = *dotted;
    if (want.toolkit_version.empty())
      want.toolkit_version = std::string(kestro::tool::kDefaultVersion);
    if (!(*again == want)) std::abort();
    if (!again->Equals(want)) std::abort();
    if (dotted->Key() != kestro::core::Lower(dotted->String())) std::abort();
  }

  auto function = kestro::tool::ToToolName(text);
  // A function name is "<toolkit>_<tool>" and reads back as it was written.
  if (function.ok() && function->toolkit_name + "_" + function->tool_name != text) std::abort();

  auto any = kestro::tool::ParseName(text);
  if (dotted.ok() && !(any.ok() && *any == *dotted)) std::abort();
  return 0;
}
