/*
 * Turns dotenv text into key and value pairs and copies them into the process environment.
 * ParseDotenv walks the text with one offset and touches no global state; a quoted value can carry
 * that offset over several lines, so the line counter used in errors is moved along with it.
 * LoadDotenv reads the file, parses all of it, and only then calls setenv.
 */
#include "config/dotenv.h"

#include <cstdlib>

#include "config/expander.h"
#include "core/strings.h"

namespace kestro::config {

namespace {

// Accepts ASCII letters, digits, "_", "." and "-" in any position, so "BAD KEY" fails on its space
// and an empty key fails at once.
bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

core::Result<std::vector<DotenvEntry>> ParseDotenv(std::string_view text) {
  std::vector<DotenvEntry> entries;
  std::size_t pos = 0;
  int line_no = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line = core::Trim(std::string_view(text).substr(pos, end - pos));
    ++line_no;
    std::size_t next = end + 1;
    if (line.empty() || line.front() == '#') {
      pos = next;
      continue;
    }
    // The space is part of the prefix, so "export=1" still defines a variable named "export".
    if (line.substr(0, 7) == "export ") line = core::Trim(line.substr(7));
    std::size_t eq = line.find('=');
    std::size_t colon = line.find(':');
    if (eq == std::string_view::npos || (colon != std::string_view::npos && colon < eq)) eq = colon;
    if (eq == std::string_view::npos) {
      return core::Error("unexpected character in line " + std::to_string(line_no) +
                         " of dotenv file");
    }
    std::string key(core::Trim(line.substr(0, eq)));
    if (!ValidKey(key)) {
      return core::Error("invalid variable name in line " + std::to_string(line_no) +
                         " of dotenv file");
    }
    // The value may be a quoted text spanning several lines.
    std::string_view rest = core::Trim(line.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      char quote = rest.front();
      // Offset in `text` just past the opening quote. The subtraction needs `rest` to be a view
      // into `text`, so no step before it may copy the line.
      std::size_t start = static_cast<std::size_t>(rest.data() - text.data()) + 1;
      std::size_t i = start;
      bool closed = false;
      for (; i < text.size(); ++i) {
        char c = text[i];
        // Backslashes are special only inside double quotes; single-quoted text keeps them.
        if (quote == '"' && c == '\\' && i + 1 < text.size()) {
          char n = text[++i];
          switch (n) {
            case 'n':
              value.push_back('\n');
              break;
            case 't':
              value.push_back('\t');
              break;
            case 'r':
              value.push_back('\r');
              break;
            default:
              // Other escapes yield the character itself, which covers \" and \\.
              value.push_back(n);
          }
          continue;
        }
        if (c == quote) {
          closed = true;
          break;
        }
        value.push_back(c);
      }
      if (!closed) {
        return core::Error("unterminated quoted value in line " + std::to_string(line_no) +
                           " of dotenv file");
      }
      // Parsing resumes on the line after the closing quote; whatever follows the quote on its own
      // line is dropped.
      std::size_t nl = text.find('\n', i);
      next = nl == std::string::npos ? text.size() : nl + 1;
      for (std::size_t j = start; j < i; ++j) {
        if (text[j] == '\n') ++line_no;
      }
    } else {
      std::string_view v = core::Trim(line.substr(eq + 1));
      // The marker needs a space before "#", so "x#y" stays whole.
      if (auto hash = v.find(" #"); hash != std::string_view::npos)
        v = core::Trim(v.substr(0, hash));
      value = std::string(v);
    }
    entries.push_back({std::move(key), std::move(value)});
    pos = next;
  }
  return entries;
}

core::Status LoadDotenv(const std::string& path) {
  // Read as the configuration files are, with the same "open <path>: <reason>" errors.
  KESTRO_ASSIGN_OR_RETURN(std::string text, config::ReadFile(path));
  // The whole file is read before anything is set: a file with an error sets nothing.
  KESTRO_ASSIGN_OR_RETURN(std::vector<DotenvEntry> entries, ParseDotenv(text));
  // For a duplicate key the first entry wins, since getenv then finds it set: "A=1" and "A=2"
  // leave A as "1". A variable set to empty text also counts as set.
  for (const auto& e : entries) {
    // A value with a NUL byte cannot be an environment value; it is cut there as the C
    // interface would.
    if (std::getenv(e.key.c_str()) == nullptr) setenv(e.key.c_str(), e.value.c_str(), 0);
  }
  return core::Ok();
}

}  // namespace kestro::config
