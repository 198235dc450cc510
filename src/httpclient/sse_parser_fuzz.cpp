/*
 * Feeds the same input to one parser whole and to another in pieces, and aborts when their events
 * differ.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "httpclient/sse_parser.h"

// Events must not depend on how the stream is split into pieces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  kestro::httpclient::SSEParser whole;
  auto expected = whole.Feed(input);

  kestro::httpclient::SSEParser pieces;
  std::vector<kestro::httpclient::SSEEvent> got;
  // The first byte picks a step of 1 to 7: 100 gives 100 % 7 + 1 = 3. Empty input has no byte to
  // read.
  std::size_t step = size == 0 ? 1 : (data[0] % 7) + 1;
  for (std::size_t i = 0; i < size; i += step) pieces.Feed(input.substr(i, step), got);
  if (got != expected) std::abort();
  return 0;
}
