/*
 * Splits a request target into raw path, decoded path and query parameters. ParseTarget first
 * reduces an absolute-form target to its path and query. The path is decoded strictly, so a bad
 * escape is an error, while ParseQuery is lenient and cannot fail. After an error the request may
 * already be partly overwritten.
 */
#include "http/request.h"

#include "core/strings.h"

namespace kestro::http {

namespace {

using core::HexValue;

// Empty pairs are skipped and only the first '=' splits: "a=b=c&&d" gives a with "b=c", then d
// with an empty value.
void ParseQuery(std::string_view raw, Params& out) {
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name, value;
    PercentDecode(pair.substr(0, eq), name, true, false);
    if (eq != std::string_view::npos) PercentDecode(pair.substr(eq + 1), value, true, false);
    out.Add(std::move(name), std::move(value));
  }
}

}  // namespace

// The input must not be a view of out, which is cleared first.
bool PercentDecode(std::string_view in, std::string& out, bool plus_is_space, bool strict) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      int hi = -1;
      int lo = -1;
      if (i + 2 < in.size()) {
        hi = HexValue(in[i + 1]);
        lo = HexValue(in[i + 2]);
      }
      // "%41" gives 4 * 16 + 1 = 65, 'A'. A cut-off "%4" leaves both digits at -1: strict mode
      // fails, lenient mode keeps the '%' as text.
      if (hi < 0 || lo < 0) {
        if (strict) return false;
        out.push_back(c);
        continue;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

core::Status ParseTarget(std::string_view target, Request& req) {
  req.query.Clear();
  if (target == "*") {
    req.raw_path.assign(1, '*');
    req.path.assign(1, '*');
    return core::Ok();
  }
  // Absolute form: drop the scheme and authority, keep the path and query.
  if (!target.empty() && target.front() != '/') {
    auto scheme_end = target.find("://");
    if (scheme_end == std::string_view::npos) return core::Error("malformed request target");
    auto path_start = target.find_first_of("/?", scheme_end + 3);
    target =
        path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
    if (target.front() == '?') {
      req.raw_path.assign(1, '/');
      req.path.assign(1, '/');
      ParseQuery(target.substr(1), req.query);
      return core::Ok();
    }
  }
  if (target.empty()) return core::Error("malformed request target");
  auto q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  // A fragment is never sent by a conforming client; drop it rather than route on it.
  if (auto hash = raw_path.find('#'); hash != std::string_view::npos) {
    raw_path = raw_path.substr(0, hash);
  }
  req.raw_path.assign(raw_path);
  if (!PercentDecode(raw_path, req.path, false, true)) {
    return core::Error("malformed request target: invalid escape in path");
  }
  if (q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    ParseQuery(query, req.query);
  }
  return core::Ok();
}

}  // namespace kestro::http
