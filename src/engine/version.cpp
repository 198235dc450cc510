/*
 * Reports the build's identity; the commit and date macros may be defined by the build as quoted
 * string literals, and otherwise fall back to the placeholders here.
 */
#include "engine/version.h"

#ifndef KESTRO_COMMIT
#define KESTRO_COMMIT "0000000000000000000000000000000000000000"
#endif
#ifndef KESTRO_BUILD_DATE
#define KESTRO_BUILD_DATE "1970-01-01T00:00:00Z"
#endif

namespace kestro::engine {

std::string_view Commit() { return KESTRO_COMMIT; }
std::string_view BuildDate() { return KESTRO_BUILD_DATE; }

std::string Runtime() {
#if defined(__clang__)
  // Clang is tested first because it also defines __GNUC__ and would otherwise be reported as gcc.
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " + std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
         std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

std::string FullVersion() {
  std::string s(kVersion);
  s += " (commit: ";
  s += Commit();
  s += ", runtime: ";
  s += Runtime();
  s += ", buildDate: ";
  s += BuildDate();
  s += ")";
  return s;
}

}  // namespace kestro::engine
