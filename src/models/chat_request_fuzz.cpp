#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/chat.h"

// A request body that decodes keeps its meaning when written back: the members the engine
// passes on are the ones the caller sent, in the same JSON.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto req = kestro::models::ChatRequest::Parse(input);
  if (!req.ok()) return 0;
  boost::system::error_code ec;
  auto original = boost::json::parse(input, ec);
  auto written = boost::json::parse(req->Serialize(), ec);
  if (ec || original != written) std::abort();
  (void)req->Messages();
  return 0;
}
