/*
 * Writes a JSON value by walking it recursively and appending to one string, so nested values need
 * no strings of their own. AppendJSON picks a writer by kind; arrays and objects call it again for
 * what they hold, in stored order. Doubles take the longest path: the shortest digits come from
 * to_chars in scientific form, and the point is then moved by hand to give plain decimal within
 * the range.
 */
#include "core/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace kestro::core {

namespace json = boost::json;

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up also need no escape, so UTF-8 passes through unchanged.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

namespace {

template <typename Int>
void AppendInt(std::string& out, Int v) {
  // The longest 64-bit integers take 20 characters, so to_chars cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

void AppendJSONDouble(std::string& out, double d) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  // The shortest digits that read back as `d`, in scientific form: [-]d[.ddd]e(+|-)XX. Fixed
  // form is not built from them: it writes every digit of large doubles' exact binary value.
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = text.find('e');
  int exponent = 0;
  // from_chars accepts a '-' but not a '+', so a plus sign is skipped along with the 'e'.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  if (exponent < -6 || exponent >= 21) {
    // Beyond the plain range, the exponent keeps its sign and loses a leading zero: 1.5e-7.
    out.append(text.substr(0, e + 2));
    std::string_view digits = text.substr(e + 2);
    // Exponents have at least two digits: e-07 loses its zero, while e+21 and e+300 stay.
    if (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    out.append(digits);
    return;
  }
  // Plain decimal from the same digits: the point moves, zeros fill in.
  std::string_view mantissa = text.substr(0, e);
  if (mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  const char lead = mantissa[0];
  // Skips the lead digit and the point: 1.5 leaves 5, and a lone digit leaves nothing.
  const std::string_view rest = mantissa.size() > 2 ? mantissa.substr(2) : std::string_view();
  if (exponent < 0) {
    out.append("0.");
    // 1e-05 gets four zeros before its digit: 0.00001.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.push_back(lead);
    out.append(rest);
    return;
  }
  const auto point = static_cast<std::size_t>(exponent);  // digits of `rest` before the point
  out.push_back(lead);
  if (rest.size() <= point) {
    out.append(rest);
    // 1.25e+03 has two digits for three places, so one zero is added: 1250.
    out.append(point - rest.size(), '0');
    return;
  }
  // 1.2345e+02 puts 23 before the point and 45 after: 123.45.
  out.append(rest.substr(0, point));
  out.push_back('.');
  out.append(rest.substr(point));
}

void AppendJSON(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out.append("null");
      return;
    case json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      return;
    case json::kind::int64:
      AppendInt(out, v.get_int64());
      return;
    case json::kind::uint64:
      AppendInt(out, v.get_uint64());
      return;
    case json::kind::double_:
      AppendJSONDouble(out, v.get_double());
      return;
    case json::kind::string:
      AppendJSONString(out, v.get_string());
      return;
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSON(out, e);
      }
      out.push_back(']');
      return;
    }
    case json::kind::object:
      AppendJSON(out, v.get_object());
      return;
  }
}

void AppendJSON(std::string& out, const json::object& o) {
  out.push_back('{');
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out.push_back(',');
    first = false;
    AppendJSONString(out, kv.key());
    out.push_back(':');
    AppendJSON(out, kv.value());
  }
  out.push_back('}');
}

std::string SerializeJSON(const json::value& v) {
  std::string out;
  out.reserve(256);
  AppendJSON(out, v);
  return out;
}

}  // namespace kestro::core
