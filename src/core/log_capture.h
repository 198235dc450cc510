#pragma once
// A log sink for tests: keeps every record as one line (optionally the level name, then the
// message, then base and call attributes as key=value) so that tests can look for what was
// logged and for what must never be.

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace kestro::core::testing {

class CaptureSink : public LogSink {
 public:
  explicit CaptureSink(bool with_level = false) : with_level_(with_level) {}

  bool Enabled(Level) const override { return true; }
  void Write(const LogRecord& r) override {
    std::string line;
    if (with_level_) line = std::string(LevelName(r.level)) + " ";
    line += r.message;
    for (const auto& a : r.base_attrs) line += " " + a.key + "=" + a.ValueString();
    for (const auto& a : r.attrs) line += " " + a.key + "=" + a.ValueString();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // True when some line holds `text`.
  bool Contains(std::string_view text) const { return Contains({text}); }
  // True when one line holds every fragment.
  bool Contains(std::initializer_list<std::string_view> fragments) const {
    for (const auto& l : Lines()) {
      bool all = true;
      for (auto f : fragments) all = all && l.find(f) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

 private:
  const bool with_level_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace kestro::core::testing
