#pragma once

#include <string>
#include <string_view>

namespace kestro::engine {

// Version information fixed at build time.
inline constexpr std::string_view kVersion = "1.2.34";
inline constexpr std::string_view kDisplayName = "Kestro Engine";

std::string_view Commit();     // 40 hexadecimal characters
std::string_view BuildDate();  // ISO 8601 UTC
std::string Runtime();         // compiler and version, e.g. "gcc 12.2.0"

// "1.2.34 (commit: <commit>, runtime: <runtime>, buildDate: <date>)".
std::string FullVersion();

}  // namespace kestro::engine
