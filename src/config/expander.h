#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestro::config {

// Where the user's home directory comes from; replaceable in tests.
using HomeDirSource = std::function<core::Result<std::string>()>;

// The home directory from $HOME ("$HOME is not defined" when it is empty).
core::Result<std::string> UserHomeDir();

// The shortest lexically equivalent path: repeated separators, "." segments and "dir/.."
// pairs removed ("" becomes ".").
std::string CleanPath(std::string_view path);

// Expands the directives of a configuration file's text before it is parsed, in four passes:
// comment lines are removed, @KESTRO_HOME becomes the engine's home directory, ${env:NAME}
// becomes the variable's value and ${file:PATH} the file's content. Failed directives are
// reported on standard error and replaced by the empty text (the home directory by ".").
class Expander {
 public:
  explicit Expander(HomeDirSource home_dir = UserHomeDir);

  std::string Expand(std::string_view text) const;

 private:
  HomeDirSource home_dir_;
};

// Reads a whole file, with "open <path>: <reason>" errors.
core::Result<std::string> ReadFile(const std::string& path);

}  // namespace kestro::config
