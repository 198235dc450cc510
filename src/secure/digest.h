#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace kestro::secure {

// The 32-byte SHA-256 digest of `data`.
std::string Sha256(std::string_view data);
// The SHA-256 digest of `data` as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);
// The 32-byte HMAC-SHA-256 of `data` under `key` (the key's bytes as they are).
core::Result<std::string> HmacSha256(std::string_view key, std::string_view data);
// Compares two byte strings in time that depends only on their lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace kestro::secure
