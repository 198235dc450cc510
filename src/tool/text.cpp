#include "tool/text.h"

#include <cstdint>

namespace kestro::tool {

namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns the code point and its length (an invalid byte
// decodes as U+FFFD of length 1, which is never white space).
std::pair<char32_t, std::size_t> DecodeRune(std::string_view s, std::size_t i) {
  auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t c = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len};
}

// Length of the UTF-8 sequence that ends at `end` (exclusive), looking back at most 4 bytes.
std::size_t LastRuneStart(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  return start;
}

}  // namespace

bool IsSpaceRune(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, len] = DecodeRune(text, begin);
    if (!IsSpaceRune(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = LastRuneStart(text, end);
    if (start < begin) start = begin;
    auto [c, len] = DecodeRune(text, start);
    if (start + len != end || !IsSpaceRune(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool IsWhiteSpace(std::string_view text) { return TrimSpace(text).empty(); }

bool IsNilOrWhiteSpace(const std::string* text) { return text == nullptr || IsWhiteSpace(*text); }

bool IsNilOrWhiteSpace(const std::optional<std::string>& text) {
  return !text || IsWhiteSpace(*text);
}

}  // namespace kestro::tool
