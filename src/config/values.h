#pragma once

#include <boost/json/conversion.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/result.h"

namespace kestro::config {

// A span of time that is written out (JSON, text, logs) in the unit-suffixed form "1m30s".
struct Duration {
  core::Duration value{0};

  Duration() = default;
  constexpr Duration(core::Duration d) : value(d) {}  // NOLINT(google-explicit-constructor)

  static core::Result<Duration> Parse(std::string_view text);
  std::string String() const { return core::FormatDuration(value); }
  operator core::Duration() const { return value; }  // NOLINT(google-explicit-constructor)

  friend bool operator==(const Duration&, const Duration&) = default;
  friend auto operator<=>(const Duration&, const Duration&) = default;
};

std::ostream& operator<<(std::ostream& os, const Duration& d);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Duration& d);
Duration tag_invoke(boost::json::value_to_tag<Duration>, const boost::json::value& jv);

// A sensitive text (provider API keys, client secrets, worker secrets). Every written form of it
// (streams, JSON) is "[REDACTED]"; only String() gives the value itself.
class Secret {
 public:
  static constexpr std::string_view kRedacted = "[REDACTED]";

  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  // The value itself; callers that need the key material ask for it explicitly.
  const std::string& String() const { return value_; }
  // The last 4 characters, or nothing when the value is shorter than 4.
  std::string Hint() const;
  bool IsEmpty() const { return value_.empty(); }

  friend bool operator==(const Secret&, const Secret&) = default;

 private:
  std::string value_;
};

std::ostream& operator<<(std::ostream& os, const Secret& s);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Secret& s);
Secret tag_invoke(boost::json::value_to_tag<Secret>, const boost::json::value& jv);

// The error budget of a model's health tracker: `count` errors per `unit` ("ms", "s", "m", "h"),
// written "10/m".
struct ErrorBudget {
  std::uint64_t count = 10;
  std::string unit = "m";

  // Reads the "count/unit" text with the messages the model configuration reports.
  static core::Result<ErrorBudget> Parse(std::string_view text);
  std::string String() const;

  friend bool operator==(const ErrorBudget&, const ErrorBudget&) = default;
};

std::ostream& operator<<(std::ostream& os, const ErrorBudget& b);

}  // namespace kestro::config
