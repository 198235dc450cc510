/*
 * Rewrites configuration text before it is parsed, and supplies the path and file helpers that
 * this needs. Expander::Expand feeds the output of each pass to the next: comment lines, home
 * directory, environment variables, then files. The order decides what inserted text can still
 * trigger, so moving a pass changes results. A directive that fails writes a message to standard
 * error and expansion continues, so Expand itself returns no error.
 */
#include "config/expander.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/log.h"

namespace kestro::config {
namespace {

// Line feeds count as space, which lets the scan in StripCommentLines run across blank lines.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Removes every line whose first non-blank character is "#", with its line end; blank lines
// right before such a line go with it (the whitespace run of the match may span lines).
std::string StripCommentLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // `i` is always the start of a line here.
    std::size_t j = i;
    while (j < text.size() && IsSpace(text[j])) ++j;
    // In "a: 1\n\n\n# note\nb: 2\n" the scan starts at offset 5, skips both blank lines and finds
    // "#"; everything up to "b" is dropped at once.
    if (j < text.size() && text[j] == '#') {
      std::size_t end = text.find('\n', j);
      i = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    // Copies a single line even when `j` lies further on, so blank lines before ordinary text are
    // kept.
    std::size_t end = text.find('\n', i);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    out.append(text.substr(i, next - i));
    i = next;
  }
  return out;
}

// Inserted text is not searched again, so `to` may contain `from`. `from` must not be empty, or
// `pos` would never advance.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

// Replaces every "${<kind>:NAME}" (NAME at least one character, up to the first "}" on the same
// line) by what `resolve` gives for NAME.
template <typename F>
std::string ReplaceDirectives(std::string_view text, std::string_view kind, F&& resolve) {
  // `pos` marks the text not yet copied and `search` where to look next; they part when an opener
  // turns out not to be a directive. In "k: ${env:A}x" the hit is 3, the name starts at 9, the
  // brace is at 10 and copying resumes at 11.
  const std::string open = "${" + std::string(kind) + ":";
  std::string out;
  std::size_t pos = 0;
  std::size_t search = 0;
  while (true) {
    std::size_t hit = text.find(open, search);
    if (hit == std::string_view::npos) break;
    std::size_t name_start = hit + open.size();
    // Starting one past the name's first character enforces the minimum length, so a lone
    // "${env:}" stays as it is.
    std::size_t close =
        name_start + 1 <= text.size() ? text.find('}', name_start + 1) : std::string_view::npos;
    std::size_t newline = text.find('\n', name_start);
    if (close == std::string_view::npos || (newline != std::string_view::npos && newline < close) ||
        text[name_start] == '\n') {
      // `pos` stays put, so the rejected opener is copied later as plain text.
      search = hit + 1;
      continue;
    }
    out.append(text.substr(pos, hit - pos));
    out.append(resolve(std::string(text.substr(name_start, close - name_start))));
    pos = close + 1;
    search = pos;
  }
  out.append(text.substr(pos));
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // Joining an empty directory with "/" would turn a relative name into one at the root.
  if (dir.empty()) return CleanPath(name);
  return CleanPath(std::string(dir) + "/" + std::string(name));
}

}  // namespace

core::Result<std::string> UserHomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return core::Error("$HOME is not defined");
  return std::string(home);
}

// Works on the text alone and never asks the file system, so "link/.." vanishes even if "link" is
// a symbolic link. `parts` serves as a stack of views into `path`.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the last real segment. With none left, a relative path keeps it ("../a/.."
      // gives "..") and a rooted one drops it ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "/";
    out += parts[i];
  }
  // Reached by relative paths that cancel out, such as "a/..".
  if (out.empty()) return ".";
  return out;
}

core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return core::Error("open " + path + ": " + reason);
  }
  std::ostringstream buf;
  // An empty file sets the fail bit on `buf`, not on `in`, and is returned as an empty string.
  buf << in.rdbuf();
  if (in.bad()) return core::Error("read " + path + ": input/output error");
  return buf.str();
}

Expander::Expander(HomeDirSource home_dir) : home_dir_(std::move(home_dir)) {}

std::string Expander::Expand(std::string_view text) const {
  // Going first keeps directives in comments from being resolved, and lets lines starting with "#"
  // in text inserted later survive.
  std::string out = StripCommentLines(text);

  // The home source is asked only when the text needs it, so other files cause no warning.
  if (out.find("@KESTRO_HOME") != std::string::npos) {
    std::string home;
    // Calling an empty std::function would throw, so a missing source becomes an ordinary error.
    auto dir = home_dir_ ? home_dir_() : core::Result<std::string>(core::Error("no home source"));
    if (dir.ok()) {
      home = JoinPath(*dir, ".kestro");
    } else {
      core::PrintStderr("failed to expand @KESTRO_HOME: " + dir.error().Message() +
                        "\nSetting to current directory '.'");
      home = ".";
    }
    out = ReplaceAll(out, "@KESTRO_HOME", home);
  }

  // Running before the file pass lets a variable form part of a path, as in
  // "${file:${env:DIR}/key.pem}". A value holding a file directive is therefore expanded too, but
  // one holding @KESTRO_HOME is not.
  out = ReplaceDirectives(out, "env", [](const std::string& name) -> std::string {
    const char* value = std::getenv(name.c_str());
    // A variable set to empty text is not an error and yields empty text silently.
    if (value == nullptr) {
      core::PrintStderr("could not expand the env var directive: \"" + name +
                        "\" variable is not found");
      return "";
    }
    return value;
  });

  // Last, so that text read from a file is inserted verbatim and never expanded again.
  out = ReplaceDirectives(out, "file", [](const std::string& name) -> std::string {
    auto content = ReadFile(CleanPath(name));
    if (!content.ok()) {
      core::PrintStderr("could not expand the file directive (${file:" + name +
                        "}): " + content.error().Message());
      return "";
    }
    return *content;
  });
  return out;
}

}  // namespace kestro::config
