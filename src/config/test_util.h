#pragma once

// Helpers shared by this folder's tests: a scratch directory that removes itself.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kestro::config::testing {

// A fresh directory under the system's temporary directory, removed with its content.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestro-config-XXXXXX");
    char* made = ::mkdtemp(pattern.data());
    path_ = made != nullptr ? made : pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }

  // Writes `content` to `name` inside the directory and returns its path. The file is replaced
  // atomically (written aside, then renamed), so a concurrent reader never sees half of it.
  std::string Write(std::string_view name, std::string_view content) const {
    std::string file = path_ + "/" + std::string(name);
    std::string aside = file + ".writing";
    {
      std::ofstream out(aside, std::ios::binary | std::ios::trunc);
      out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    std::filesystem::rename(aside, file);
    return file;
  }

 private:
  std::string path_;
};

}  // namespace kestro::config::testing
