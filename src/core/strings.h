#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestro::core {

// ASCII text helpers shared by every subsystem. They never allocate unless they return a
// std::string, and they leave bytes outside ASCII untouched.

// True for the ASCII white space bytes: space, \t, \n, \v, \f and \r.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `s` without leading and trailing ASCII white space (a view into `s`).
std::string_view Trim(std::string_view s);

// The ASCII lower case of one byte.
constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` in ASCII lower case.
std::string Lower(std::string_view s);

// The ASCII upper case of one byte.
constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `s` in ASCII upper case.
std::string Upper(std::string_view s);

// The value of one hexadecimal digit of either case, or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `a` and `b` are equal ignoring ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// The parts with `sep` between each two of them.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// A URL path under `prefix`: the prefix without its trailing slashes, then `path`, with one
// slash between them ("/api/" and "v1" give "/api/v1").
std::string JoinPath(std::string_view prefix, std::string_view path);

// Appends `s` in double quotes, escaping quotes, backslashes and control bytes (\n, \r, \t;
// any other as \xHH).
void AppendQuoted(std::string& out, std::string_view s);

// `s` quoted as AppendQuoted does.
std::string Quote(std::string_view s);

// `text` with every URL in it ("scheme://...") shortened to its scheme, host and path: the
// user name and password, the query and the fragment are dropped. For logging texts that may
// carry consent links (their OAuth state), callback codes or signed links.
std::string RedactURLsIn(std::string_view text);

}  // namespace kestro::core
