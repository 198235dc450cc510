#pragma once

// Test helpers of the limiter tests. Header-only so that production code never links them.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace kestro::ratelimit::testing {

// A log sink that keeps every record as "LEVEL message key=value ...".
class CaptureSink : public core::LogSink {
 public:
  bool Enabled(core::Level) const override { return true; }
  void Write(const core::LogRecord& r) override {
    std::string line = std::string(core::LevelName(r.level)) + " " + std::string(r.message);
    for (const auto& a : r.base_attrs) line += " " + a.key + "=" + a.ValueString();
    for (const auto& a : r.attrs) line += " " + a.key + "=" + a.ValueString();
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kestro::ratelimit::testing
