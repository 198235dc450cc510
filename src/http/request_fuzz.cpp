// Feeds arbitrary request-targets through target parsing and route matching.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/request.h"
#include "http/router.h"

namespace {

// The router is built on the first call and kept until the process ends, so later inputs pay only
// for matching. Its patterns reach the root, parameter, parameter-then-static and wildcard
// branches of the tree.
const kestro::http::Router& FuzzRouter() {
  static kestro::http::Router* router = [] {
    auto* r = new kestro::http::Router();
    auto noop = [](kestro::http::Request&, kestro::http::Response&) -> kestro::core::Task<void> {
      co_return;
    };
    r->Get("/", noop);
    r->Get("/v1/tools/:name", noop);
    r->Post("/v1/workers/test", noop);
    r->Get("/v1/workers/:id/tools", noop);
    r->Get("/dashboard/*filepath", noop);
    r->Get("/.well-known/oauth-protected-resource/*path", noop);
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target(reinterpret_cast<const char*>(data), size);
  kestro::http::Request req;
  // The input's length picks the method: 4 bytes give GET, 5 give POST, so both method trees get
  // searched.
  req.method = (size % 2 == 0) ? "GET" : "POST";
  if (!kestro::http::ParseTarget(target, req).ok()) return 0;
  (void)FuzzRouter().Match(req);
  return 0;
}
