#pragma once

#include <concepts>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace kestro::tool {

// Text helpers shared by every subsystem that handles tool names, inputs and placeholders.

// True when `c` (a Unicode code point) is white space in the Unicode sense.
bool IsSpaceRune(char32_t c);

// `text` without leading and trailing Unicode white space (UTF-8).
std::string_view TrimSpace(std::string_view text);

// True when a present text is empty or white space only.
bool IsWhiteSpace(std::string_view text);

// True for an absent text, the empty text or white space only.
bool IsNilOrWhiteSpace(const std::string* text);
bool IsNilOrWhiteSpace(const std::optional<std::string>& text);

// Follows pointers to the value they point at: a pointer to the final value, or nullptr when
// any pointer on the way is absent. A non-pointer gives its own address.
template <typename T>
auto DereferenceValue(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    using R = decltype(DereferenceValue(*v));
    return v == nullptr ? R{nullptr} : DereferenceValue(*v);
  } else {
    return &v;
  }
}

// Any value as text: a text as it is, an absent text as the empty text, a value with its own
// text conversion (a String() member or std::to_string) through it, otherwise the empty text.
template <typename T>
std::string GetStringValue(const T& v) {
  if constexpr (std::is_pointer_v<T>) {
    if (v == nullptr) return std::string();
    if constexpr (std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>) {
      return std::string(v);
    } else {
      return GetStringValue(*v);
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else if constexpr (requires { v.String(); }) {
    return std::string(v.String());
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return std::to_string(v);
  } else {
    return std::string();
  }
}
template <typename T>
std::string GetStringValue(const std::optional<T>& v) {
  return v ? GetStringValue(*v) : std::string();
}

}  // namespace kestro::tool
