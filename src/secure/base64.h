#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestro::secure {

// Standard Base64 (RFC 4648 section 4) with "=" padding.
std::string Base64Encode(std::string_view data);
// Decodes standard Base64 with padding. Strict: no white space, correct padding, and unused
// trailing bits must be zero, so every byte string has exactly one accepted text.
std::optional<std::string> Base64Decode(std::string_view text);

// URL-safe Base64 (RFC 4648 section 5) without padding, as JSON Web Tokens and keys use it.
std::string Base64URLEncode(std::string_view data);
// Decodes URL-safe Base64 without padding, with the same strictness as Base64Decode.
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace kestro::secure
