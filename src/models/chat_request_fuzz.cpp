#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/chat.h"
#include "tool/json_text.h"

// A request body that decodes keeps its meaning when written back: the members the engine
// passes on are the ones the caller sent, in the same JSON. Both sides are read with exact
// number conversion: the library's own reader may round one text two ways depending on where
// it falls in the input, which says nothing about what the engine sends on.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto req = kestro::models::ChatRequest::Parse(input);
  if (!req.ok()) return 0;
  auto original = kestro::tool::ParseJSON(input);
  auto written = kestro::tool::ParseJSON(req->Serialize());
  if (!original.ok()) return 0;  // a number beyond the double range: nothing to compare
  if (!written.ok() || *original != *written) std::abort();
  (void)req->Messages();
  return 0;
}
