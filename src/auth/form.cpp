/*
 * Turns keys and values into form text and back. Encoding appends each escaped piece to one shared
 * output string. Decoding splits at the raw "&" and "=" before it unescapes the pieces, so an
 * escaped separator inside a value stays part of that value.
 */
#include "auth/form.h"

#include "core/strings.h"

namespace kestro::auth {

namespace {

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void Escape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (Unreserved(c)) {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Without the unsigned cast, bytes above 127 could be negative and give a negative table
      // index. 0xE9 becomes "%E9".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

using core::HexValue;

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // "%41" gives 4 * 16 + 1 = 65, "A". Otherwise the "%" is copied alone and the scan continues
      // with the next character.
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out.push_back('&');
    Escape(out, k);
    out.push_back('=');
    Escape(out, v);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" separates, so "a=b=c" gives "a" and "b=c".
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(Unescape(part), "");
    } else {
      out.emplace_back(Unescape(part.substr(0, eq)), Unescape(part.substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace kestro::auth
