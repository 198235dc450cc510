#pragma once

// Scratch files and names for the query-layer tests' databases.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "storage/db.h"

namespace kestro::queries::testing {

// A directory of its own for this process's database files, removed at exit. The path is never
// destroyed, so the exit handler can still read it after static destructors ran.
inline const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path* dir = [] {
    auto* base = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           ("kestro-queries-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*base);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return base;
  }();
  return *dir;
}

// A fresh name for a database of this process.
inline std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

}  // namespace kestro::queries::testing
