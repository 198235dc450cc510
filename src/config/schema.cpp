/*
 * Turns YAML nodes into typed configuration values, renders values as text, and supplies the
 * checks and messages behind the validation rules. Unquoted scalars are resolved by a few text
 * parsers that the decoders and the kind names in error messages share, so both agree on what a
 * text means. The templates in the header deal with nulls, lists and records themselves and call
 * in here for single values, first to decode and later to measure, compare and display them.
 * Failures come back as a status or an empty optional, and no state is kept between calls.
 */
#include "config/schema.h"

#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/strings.h"

namespace kestro::config::detail {
namespace {

// Decides on the text alone; `NodeKind` rules out quoted scalars first, so a quoted "null" stays a
// string.
bool IsNullText(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Only these spellings count, so `yes`, `on` and `tRUE` remain text.
std::optional<bool> BoolText(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Integers in the YAML core schema: decimal with an optional sign, 0x hexadecimal, 0o octal.
std::optional<std::int64_t> IntText(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // Needs a character after the prefix: a bare "0x" is read as decimal and fails at the "x". A
  // leading zero alone changes nothing, so "010" is 10.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    base = digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Rejects overflow as well as trailing characters such as in "12ab". A second sign, as in "+-5",
  // fails too, because an unsigned parse accepts none.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative && magnitude > kMax) return std::nullopt;
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign.
  if (negative && magnitude > kMax + 1) return std::nullopt;
  // Negating while unsigned avoids signed overflow for the smallest value, whose magnitude does
  // not fit in int64.
  if (negative) return static_cast<std::int64_t>(0 - magnitude);
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> FloatText(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return HUGE_VAL;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -HUGE_VAL;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  if (s.empty()) return std::nullopt;
  // strtod accepts forms YAML does not ("inf", hex floats); require a digit and no letters
  // other than an exponent.
  bool digit = false;
  for (char c : s) {
    if (std::isdigit(static_cast<unsigned char>(c)))
      digit = true;
    else if (c != '.' && c != '-' && c != '+' && c != 'e' && c != 'E')
      return std::nullopt;
  }
  if (!digit) return std::nullopt;
  // strtod needs a terminated string, which a string_view does not promise.
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // The character filter still lets "1.2.3" and "1e" through; strtod stops early on both, so they
  // are refused here.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// yaml-cpp tags quoted scalars "!", so this tells `8080` from `"8080"`; only the former may
// resolve to a number, boolean or null.
bool IsPlain(const YAML::Node& node) { return node.Tag() != "!"; }

// yaml-cpp counts lines from zero, while messages count from one.
int LineOf(const YAML::Node& node) { return node.Mark().line + 1; }

}  // namespace

std::string NodeKind(const YAML::Node& node) {
  if (node.IsSequence()) return "!!seq";
  if (node.IsMap()) return "!!map";
  if (node.IsNull()) return "!!null";
  const std::string& s = node.Scalar();
  if (!IsPlain(node)) return "!!str";
  if (IsNullText(s)) return "!!null";
  if (BoolText(s)) return "!!bool";
  // Must come before the float test, which would also accept "12". An integer too large for int64,
  // such as 99999999999999999999, falls through and is reported as a float.
  if (IntText(s)) return "!!int";
  if (FloatText(s)) return "!!float";
  return "!!str";
}

core::Error TypeError(const YAML::Node& node, std::string_view into) {
  std::string text =
      "yaml: line " + std::to_string(LineOf(node)) + ": cannot unmarshal " + NodeKind(node);
  // Only scalars have a short text to quote; lists and maps are named by kind alone.
  if (node.IsScalar()) text += " `" + node.Scalar() + "`";
  text += " into ";
  text += into;
  return core::Error(text);
}

core::Error AtLine(const YAML::Node& node, const core::Error& err) {
  return core::Wrap("yaml: line " + std::to_string(LineOf(node)), err);
}

// Takes the text of any scalar, whatever it would resolve to, so an unquoted 123 becomes "123".
core::Status DecodeLeaf(std::string& out, const YAML::Node& node) {
  if (!node.IsScalar()) return TypeError(node, "text");
  out = node.Scalar();
  return core::Ok();
}

core::Status DecodeLeaf(Secret& out, const YAML::Node& node) {
  // This error arises only for lists and maps, where `TypeError` quotes no content, so a secret's
  // text does not reach the message.
  if (!node.IsScalar()) return TypeError(node, "text");
  out = Secret(node.Scalar());
  return core::Ok();
}

core::Status DecodeLeaf(bool& out, const YAML::Node& node) {
  auto v = node.IsScalar() && IsPlain(node) ? BoolText(node.Scalar()) : std::nullopt;
  if (!v) return TypeError(node, "boolean");
  out = *v;
  return core::Ok();
}

core::Status DecodeLeaf(double& out, const YAML::Node& node) {
  if (!node.IsScalar() || !IsPlain(node)) return TypeError(node, "number");
  // Integers are tried first because `FloatText` refuses letters: `0x10` becomes 16.0 only through
  // this branch.
  if (auto i = IntText(node.Scalar())) {
    out = static_cast<double>(*i);
    return core::Ok();
  }
  auto v = FloatText(node.Scalar());
  if (!v) return TypeError(node, "number");
  out = *v;
  return core::Ok();
}

core::Result<std::int64_t> DecodeInteger(const YAML::Node& node, std::int64_t min, std::int64_t max,
                                         std::string_view into) {
  auto v = node.IsScalar() && IsPlain(node) ? IntText(node.Scalar()) : std::nullopt;
  // A value out of range gets the same error as a non-integer: with a maximum of 65535, 70000 is
  // reported as an `!!int` that does not fit `into`.
  if (!v || *v < min || *v > max) return TypeError(node, into);
  return *v;
}

core::Status DecodeLeaf(core::Duration& out, const YAML::Node& node) {
  if (!node.IsScalar()) return TypeError(node, "duration");
  // A bare integer counts nanoseconds; texts carry their units.
  if (IsPlain(node)) {
    // Quoting matters here: a plain 5 is five nanoseconds, while a quoted "5" goes to
    // `ParseDuration`.
    if (auto i = IntText(node.Scalar())) {
      out = core::Duration(*i);
      return core::Ok();
    }
  }
  auto parsed = core::ParseDuration(node.Scalar());
  if (!parsed.ok()) return TypeError(node, "duration");
  out = *parsed;
  return core::Ok();
}

core::Status DecodeLeaf(Duration& out, const YAML::Node& node) {
  core::Duration d{0};
  // Delegates to the `core::Duration` overload so that both types accept the same forms; `out` is
  // set only on success.
  KESTRO_RETURN_IF_ERROR(DecodeLeaf(d, node));
  out = Duration(d);
  return core::Ok();
}

core::Status DecodeLeaf(core::Level& out, const YAML::Node& node) {
  if (!node.IsScalar()) return TypeError(node, "level");
  auto level = core::ParseLevel(node.Scalar());
  // Keeps the level parser's own message and adds only the line, unlike the generic type error.
  if (!level.ok()) return AtLine(node, level.error());
  out = *level;
  return core::Ok();
}

core::Status DecodeLeaf(ErrorBudget& out, const YAML::Node& node) {
  if (!node.IsScalar()) return TypeError(node, "error budget");
  KESTRO_ASSIGN_OR_RETURN(out, ErrorBudget::Parse(node.Scalar()));
  return core::Ok();
}

// Builds the JSON tree recursively, resolving each scalar by its kind. A failure anywhere inside
// returns before `out` is assigned.
core::Status DecodeLeaf(boost::json::value& out, const YAML::Node& node) {
  if (node.IsNull()) {
    out = nullptr;
  } else if (node.IsSequence()) {
    boost::json::array arr;
    for (const auto& item : node) {
      boost::json::value v;
      KESTRO_RETURN_IF_ERROR(DecodeLeaf(v, item));
      arr.push_back(std::move(v));
    }
    out = std::move(arr);
  } else if (node.IsMap()) {
    boost::json::object obj;
    for (const auto& entry : node) {
      if (!entry.first.IsScalar()) return TypeError(entry.first, "object key");
      boost::json::value v;
      KESTRO_RETURN_IF_ERROR(DecodeLeaf(v, entry.second));
      // JSON keys are strings, so a key 1 becomes "1"; if a key repeats, the later entry wins.
      obj[entry.first.Scalar()] = std::move(v);
    }
    out = std::move(obj);
  } else {
    const std::string& s = node.Scalar();
    std::string kind = NodeKind(node);
    if (kind == "!!null") {
      out = nullptr;
    } else if (kind == "!!bool") {
      // The dereferences here and below rely on `NodeKind` having accepted the same text with the
      // same parser.
      out = *BoolText(s);
    } else if (kind == "!!int") {
      out = *IntText(s);
    } else if (kind == "!!float") {
      out = *FloatText(s);
    } else {
      out = s;
    }
  }
  return core::Ok();
}

core::Status DecodeLeaf(boost::json::array& out, const YAML::Node& node) {
  if (!node.IsSequence()) return TypeError(node, "list");
  boost::json::value v;
  KESTRO_RETURN_IF_ERROR(DecodeLeaf(v, node));
  // The sequence check above guarantees that the decoded value holds an array.
  out = std::move(v.as_array());
  return core::Ok();
}

std::string DisplayLeaf(const std::string& v) { return v; }
// Never shows key material, even in a validation message.
std::string DisplayLeaf(const Secret& v) {
  return v.IsEmpty() ? "" : std::string(Secret::kRedacted);
}
std::string DisplayLeaf(bool v) { return v ? "true" : "false"; }
// Gives the shortest text that reads back as the same number, so 0.1 shows as "0.1".
std::string DisplayLeaf(double v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(v);
}
std::string DisplayLeaf(core::Duration v) { return core::FormatDuration(v); }
std::string DisplayLeaf(const Duration& v) { return v.String(); }
std::string DisplayLeaf(core::Level v) { return std::string(core::LevelName(v)); }
std::string DisplayLeaf(const ErrorBudget& v) { return v.String(); }
std::string DisplayLeaf(const boost::json::value& v) { return boost::json::serialize(v); }
std::string DisplayLeaf(const boost::json::array& v) { return boost::json::serialize(v); }

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so "é", two bytes long, counts as one in length
    // rules.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool IsAbsoluteUrl(std::string_view s) {
  auto u = boost::urls::parse_uri_reference(s);
  // The parser also accepts relative references, so "/path" parses and is turned down only for
  // lacking a scheme.
  return u.has_value() && u->has_scheme();
}

bool IsHttpUrl(std::string_view s) {
  auto u = boost::urls::parse_uri(s);
  if (!u.has_value()) return false;
  auto scheme = u->scheme();
  if (scheme != "http" && scheme != "https") return false;
  return u->has_authority() && !u->host().empty();
}

bool IsUrlEncoded(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two characters must follow the sign: "%41" passes, with 0 + 2 below the size 3, while "%4"
    // fails.
    if (i + 2 >= s.size()) return false;
    if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

bool InOneOf(std::string_view value, std::string_view params, bool ignore_case) {
  std::size_t pos = 0;
  while (pos < params.size()) {
    std::size_t end = params.find(' ', pos);
    if (end == std::string_view::npos) end = params.size();
    std::string_view option = params.substr(pos, end - pos);
    // Empty options from repeated spaces are skipped, so an empty value matches nothing.
    if (!option.empty() && option.size() == value.size()) {
      const bool same = ignore_case ? core::EqualFold(option, value) : option == value;
      if (same) return true;
    }
    pos = end + 1;
  }
  return false;
}

// Durations are compared as nanosecond counts, so "1s" gives 1000000000. A parameter that is no
// duration text is read as a plain number.
std::optional<double> ParamNumber(std::string_view param, bool duration) {
  if (duration) {
    auto d = core::ParseDuration(param);
    if (d.ok()) return static_cast<double>(d->count());
  }
  if (auto i = IntText(param)) return static_cast<double>(*i);
  return FloatText(param);
}

namespace {}  // namespace

// `container` switches min and max from a value to an element count: "workers field must have at
// least 1 element(s)". Rules without a text of their own, such as `url`, end in the generic form
// "api.host field: url".
std::string FailureMessage(const std::string& path, const Rule& rule, bool container,
                           const std::string& shown) {
  // These texts are what operators and tests already know, grammar slips included: keep them.
  if (rule.name == "lte")
    return path + " field must less than or equal to: " + core::Quote(rule.param);
  if (rule.name == "max") {
    if (container) return path + " field must have at most " + rule.param + " element(s)";
    return path + " field must have maximum value: " + core::Quote(rule.param);
  }
  if (rule.name == "min") {
    if (container) return path + " field must have at least " + rule.param + " element(s)";
    return path + " field must have minimum value: " + core::Quote(rule.param);
  }
  if (rule.name == "required") return path + " field is required, \"" + shown + "\" provided";
  return path + " field: " + rule.name;
}

}  // namespace kestro::config::detail
