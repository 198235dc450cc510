/*
 * Converts a stored Value to the type a caller asks for, whichever alternative it holds. AsText
 * visits all alternatives, while the other accessors probe in turn those they can convert and
 * return an absent result for the rest. Text that is read as a number must parse in full, and
 * times go through the helpers of times.h.
 */
#include <charconv>
#include <cmath>
#include <string>

#include "core/strings.h"
#include "storage/db.h"
#include "storage/times.h"

namespace kestro::storage {
namespace {

// Merges the call operators of several lambdas into one object, so std::visit picks the lambda by
// the held type. An alternative that no lambda accepts fails to compile.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

std::optional<std::string> AsText(const Value& v) {
  return std::visit(
      Overloaded{
          [](const std::monostate&) -> std::optional<std::string> { return std::nullopt; },
          [](std::int64_t i) -> std::optional<std::string> { return std::to_string(i); },
          [](double d) -> std::optional<std::string> {
            // Without a precision, to_chars writes the shortest text that reads back as the same
            // double, such as "0.1"; that fits in 32 characters. It writes no terminating null, so
            // the end comes from r.ptr.
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            return std::string(buf, r.ptr);
          },
          [](bool b) -> std::optional<std::string> { return b ? "true" : "false"; },
          [](const std::string& s) -> std::optional<std::string> { return s; },
          [](const TimePoint& t) -> std::optional<std::string> { return FormatSQLiteTime(t); },
          [](const std::vector<std::string>&) -> std::optional<std::string> {
            return std::nullopt;
          },
      },
      v);
}

std::optional<std::int64_t> AsInt(const Value& v) {
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto* d = std::get_if<double>(&v)) {
    // The bound lies just below 2^63 (about 9.223e18), since casting a double outside the range of
    // int64 is undefined. 3.0 gives 3, while 3.5, NaN and infinity are absent.
    if (std::isfinite(*d) && std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) {
      return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
  }
  if (auto* s = std::get_if<std::string>(&v)) {
    std::int64_t out = 0;
    auto r = std::from_chars(s->data(), s->data() + s->size(), out);
    // from_chars stops at the first character it cannot use: "42x" yields 42 with r.ptr at the
    // "x", and is refused here. Overflow is reported through r.ec.
    if (r.ec == std::errc() && r.ptr == s->data() + s->size()) return out;
  }
  return std::nullopt;
}

std::optional<bool> AsBool(const Value& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (auto* s = std::get_if<std::string>(&v)) {
    // "t"/"f" are how PostgreSQL writes booleans as text; the other spellings come from SQLite.
    std::string l = core::Lower(*s);
    if (l == "t" || l == "true" || l == "1") return true;
    if (l == "f" || l == "false" || l == "0") return false;
  }
  return std::nullopt;
}

std::optional<double> AsReal(const Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  // Integers beyond 2^53 may be rounded to the nearest double.
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* s = std::get_if<std::string>(&v)) {
    double out = 0;
    auto r = std::from_chars(s->data(), s->data() + s->size(), out);
    if (r.ec == std::errc() && r.ptr == s->data() + s->size()) return out;
  }
  return std::nullopt;
}

std::optional<TimePoint> AsTime(const Value& v) {
  if (auto* t = std::get_if<TimePoint>(&v)) return *t;
  if (auto* s = std::get_if<std::string>(&v)) return ParseDatabaseTime(*s);
  // SQLite may hold times as Unix seconds.
  if (auto* i = std::get_if<std::int64_t>(&v)) return TimePoint(std::chrono::seconds(*i));
  return std::nullopt;
}

}  // namespace kestro::storage
