#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "http/headers.h"

namespace kestro::http {

// One HTTP request as handlers see it. The server fills every field before the middleware chain
// runs; middleware may add values to `ctx` (caller identity, credential, span).
struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // the request-target as sent
  std::string raw_path;  // the path part of the target, still percent-encoded
  std::string path;      // the decoded path
  Params query;          // decoded query parameters in order
  Headers headers;
  std::string body;
  Params params;      // path parameters of the matched route
  std::string route;  // the matched route pattern ("/v1/tools/:name"); empty when unmatched
  std::string remote_address;  // client IP address
  std::uint16_t remote_port = 0;
  int version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  // Derives from the server's root context; stopped when the server is forced to close.
  core::Context ctx;

  std::string_view Header(std::string_view name) const { return headers.Get(name); }
  std::string_view Query(std::string_view name) const { return query.Get(name); }
  std::string_view Param(std::string_view name) const { return params.Get(name); }
};

// Fills `req.raw_path`, `req.path` and `req.query` from a request-target in origin form
// ("/a/b?x=1"), absolute form ("http://host/a/b?x=1") or asterisk form ("*"). A path with a
// broken percent-escape is refused; a broken escape in the query is kept as written.
core::Status ParseTarget(std::string_view target, Request& req);

// Percent-decodes `in`; with `plus_is_space` a '+' becomes a space (query strings). Returns
// false on a broken escape when `strict`, else keeps the broken escape as written.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space, bool strict);

}  // namespace kestro::http
