#pragma once

// Helpers of the start-up check tests of both dialects.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace kestro::storage::check_testing {

// The lines written on standard error while `f` runs, without their date and time prefix.
template <typename F>
std::vector<std::string> StderrLines(F&& f) {
  testing::internal::CaptureStderr();
  f();
  std::istringstream in(testing::internal::GetCapturedStderr());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // "2006/01/02 15:04:05 " is 20 characters.
    lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  }
  return lines;
}

inline const std::vector<std::string> kMigratedFromEmpty = {
    "Found empty database, assuming current version is 0.", "Applying database migrations...",
    "Database migrations applied successfully."};

}  // namespace kestro::storage::check_testing
