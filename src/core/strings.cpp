/*
 * Implements byte-wise text helpers, with quoting and URL shortening for text bound for logs. Trim
 * narrows the caller's view, so its result lives no longer than those bytes; the others that
 * return text build a new string. Quote wraps AppendQuoted, and RedactURLsIn scans left to right,
 * copying plain text unchanged and each URL in its shortened form.
 */
#include "core/strings.h"

#include <cstdio>

namespace kestro::core {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Upper(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::size_t size = 0;
  // Counts one separator too many, which is harmless for a reservation: {"a", "b"} with ", "
  // reserves 6 bytes and uses 4.
  for (const auto& p : parts) size += p.size() + sep.size();
  std::string out;
  out.reserve(size);
  for (const auto& p : parts) {
    // Compares addresses, not contents, so a later part equal to the first still gets its
    // separator.
    if (&p != &parts.front()) out += sep;
    out += p;
  }
  return out;
}

std::string JoinPath(std::string_view prefix, std::string_view path) {
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  std::string out;
  out.reserve(prefix.size() + 1 + path.size());
  out.append(prefix);
  // An empty path also gets the slash: "/api" and "" give "/api/".
  if (path.empty() || path.front() != '/') out.push_back('/');
  out.append(path);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  // Unsigned, so that UTF-8 bytes from 0x80 up are copied unchanged. As negative chars they would
  // pass the c < 0x20 test and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

namespace {

bool IsSchemeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

// Where a URL written inside a text ends: at white space, a quote, an angle bracket or a
// backslash (the escape of the JSON string it sits in).
bool EndsURL(char c) {
  return IsSpace(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\';
}

}  // namespace

std::string RedactURLsIn(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;  // text before this is in `out`
  std::size_t from = 0;
  while (true) {
    const std::size_t sep = text.find("://", from);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep;
    while (start > done && IsSchemeByte(text[start - 1])) --start;
    // No scheme stands before "://", so this is not taken as a URL. done stays put, and the text
    // is copied later with whatever follows.
    if (start == sep) {
      from = sep + 3;
      continue;
    }
    std::size_t end = sep + 3;
    while (end < text.size() && !EndsURL(text[end])) ++end;
    const std::string_view url = text.substr(start, end - start);
    out.append(text.substr(done, start - done));
    // Scheme, host (without user information) and path.
    const std::size_t authority = sep + 3 - start;
    std::size_t authority_end = url.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos) authority_end = url.size();
    const std::size_t at = url.substr(0, authority_end).rfind('@');
    out.append(url.substr(0, authority));
    const std::size_t host = at == std::string_view::npos || at < authority ? authority : at + 1;
    std::size_t cut = url.find_first_of("?#", authority_end);
    if (cut == std::string_view::npos) cut = url.size();
    out.append(url.substr(host, cut - host));
    // Skips the dropped query and fragment. The byte that ended the URL is not skipped and goes
    // out with the next stretch of text.
    done = end;
    from = end;
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace kestro::core
