#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestro::core {

// Fills `out` with `n` bytes from the operating system's secure random source.
void RandomBytes(void* out, std::size_t n);

// A random version-4 UUID in its 36-character lower-case form.
std::string NewUUIDv4();

// A KSUID: 4 bytes of seconds since 2014-05-13T16:53:20Z and 16 random bytes, written as 27
// base62 characters (0-9, A-Z, a-z) that sort in time order.
struct KSUID {
  std::array<std::uint8_t, 20> bytes{};

  static KSUID New();
  static KSUID NewAt(std::chrono::system_clock::time_point t);
  // Parses the 27-character form; errors: "Valid encoded KSUIDs are 27 characters" and
  // "invalid KSUID" for characters outside base62 or values out of range.
  static Result<KSUID> Parse(std::string_view text);

  std::string String() const;
  std::chrono::system_clock::time_point Time() const;
  bool IsNil() const;

  friend bool operator==(const KSUID&, const KSUID&) = default;
  friend auto operator<=>(const KSUID&, const KSUID&) = default;
};

// Shorthand for KSUID::New().String().
std::string NewKSUIDString();

// Lower-case hexadecimal of `data`.
std::string HexEncode(std::string_view data);

}  // namespace kestro::core
