/*
 * Builds the error texts for failed field checks and tests strings for the formats such checks
 * need. The message builders copy their arguments into a new text, while the text tests keep no
 * state and leave it to the caller to turn their answer into an error.
 */
#include "api/validation.h"

#include <boost/url/parse.hpp>
#include <string>

namespace kestro::api::validation {

namespace {

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

core::Error Required(std::string_view field, std::string_view given) {
  return core::Error(std::string(field) + " field is required, \"" + std::string(given) +
                     "\" provided");
}

core::Error Max(std::string_view field, std::int64_t max) {
  return core::Error(std::string(field) + " field must have maximum value: \"" +
                     std::to_string(max) + "\"");
}

core::Error Min(std::string_view field, std::int64_t min) {
  return core::Error(std::string(field) + " field must have minimum value: \"" +
                     std::to_string(min) + "\"");
}

core::Error Rule(std::string_view field, std::string_view rule) {
  return core::Error(std::string(field) + " field: " + std::string(rule));
}

std::size_t CharacterCount(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts as 1. The
  // input is not checked for valid UTF-8.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

bool IsURLEncoded(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // The bounds test comes first, so a text ending in "%4" fails before any digit is read.
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool IsAbsoluteURI(std::string_view text) {
  return boost::urls::parse_absolute_uri(text).has_value();
}

}  // namespace kestro::api::validation
