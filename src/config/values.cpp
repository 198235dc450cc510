/*
 * Converts settings between their typed form, plain text and JSON. The text parsers hand back a
 * Result, so bad input becomes an error value, while the JSON readers return the bare type and
 * report failure by throwing. Writing a Secret gives the redaction marker, so a secret written to
 * JSON does not read back as itself.
 */
#include "config/values.h"

#include <boost/json/string.hpp>
#include <charconv>

namespace kestro::config {

core::Result<Duration> Duration::Parse(std::string_view text) {
  KESTRO_ASSIGN_OR_RETURN(core::Duration d, core::ParseDuration(text));
  return Duration(d);
}

std::ostream& operator<<(std::ostream& os, const Duration& d) { return os << d.String(); }

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Duration& d) {
  jv = d.String();
}

Duration tag_invoke(boost::json::value_to_tag<Duration>, const boost::json::value& jv) {
  // Numbers are nanoseconds, texts the unit-suffixed form; anything else is a caller's bug
  // reported the way Boost.JSON reports conversion faults.
  if (jv.is_int64()) return Duration(core::Duration(jv.get_int64()));
  auto parsed = core::ParseDuration(std::string_view(jv.as_string()));
  if (!parsed.ok()) throw std::invalid_argument(parsed.error().Message());
  return Duration(*parsed);
}

std::string Secret::Hint() const {
  // The length check also keeps size() - 4 from wrapping around; "abcdef" gives "cdef".
  if (value_.size() < 4) return "";
  return value_.substr(value_.size() - 4);
}

std::ostream& operator<<(std::ostream& os, const Secret&) { return os << Secret::kRedacted; }

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Secret&) {
  jv = Secret::kRedacted;
}

Secret tag_invoke(boost::json::value_to_tag<Secret>, const boost::json::value& jv) {
  return Secret(std::string(jv.as_string()));
}

core::Result<ErrorBudget> ErrorBudget::Parse(std::string_view text) {
  auto slash = text.find('/');
  // Exactly one slash is accepted, so both "10" and "10/m/s" stop here.
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) {
    return core::Error("invalid format");
  }
  std::string_view count_text = text.substr(0, slash);
  std::string_view unit = text.substr(slash + 1);
  std::int64_t count = 0;
  auto [end, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
  // from_chars stops at the first character it cannot use, so the end check is what refuses
  // "10x/m".
  if (count_text.empty() || ec != std::errc() || end != count_text.data() + count_text.size()) {
    std::string cause =
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return core::Error("error parsing error number: parsing \"" + std::string(count_text) +
                       "\": " + cause);
  }
  // A minus sign parses, so "-3/m" gets this far and is refused with its own message. The cast to
  // unsigned below relies on this check.
  if (count <= 0) {
    return core::Error("error number should be greater then 0 (" + std::to_string(count) +
                       " given)");
  }
  if (unit != "ms" && unit != "s" && unit != "m" && unit != "h") {
    return core::Error("invalid unit (supported: ms, s, m, h)");
  }
  return ErrorBudget{static_cast<std::uint64_t>(count), std::string(unit)};
}

std::string ErrorBudget::String() const { return std::to_string(count) + "/" + unit; }

std::ostream& operator<<(std::ostream& os, const ErrorBudget& b) { return os << b.String(); }

}  // namespace kestro::config
