/*
 * Defines the sample tools and runs them. The Toolkits constructor pairs each definition with a
 * plain function through Add, and Find later returns that function for a toolkit and tool name.
 * Each function reads its inputs from a JSON object, and its secrets or token from the
 * CallContext, and reports bad input as a ToolResult error. The functions keep no state between
 * calls, and the tables change only during construction.
 */
#include "toolkits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace kestro::sample_worker {

namespace {

namespace json = boost::json;

constexpr std::string_view kToolkitVersion = "1.0.0";

// Folds ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 sequences,
// pass unchanged. Add and Find both build their keys with it, so they must keep using the same
// folding.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

tool::Parameter Param(std::string name, std::string_view val_type, std::string description,
                      bool required = true) {
  tool::Parameter p;
  p.name = std::move(name);
  p.required = required;
  p.description = std::move(description);
  p.value_schema.val_type = std::string(val_type);
  return p;
}

// Fills in what the sample tools have in common: the version and the two output modes.
// Requirements stay unset; the constructor adds them for the tools that need a secret or a user
// token.
tool::Definition Define(std::string_view toolkit, std::string_view toolkit_description,
                        std::string_view name, std::string description,
                        std::vector<tool::Parameter> params, std::string_view output_type,
                        std::string output_description) {
  tool::Definition d;
  d.tool_name = std::string(name);
  d.description = std::move(description);
  d.toolkit.name = std::string(toolkit);
  d.toolkit.description = std::string(toolkit_description);
  d.toolkit.version = std::string(kToolkitVersion);
  d.input.parameters = std::move(params);
  tool::ToolOutput out;
  out.available_modes = {"value", "error"};
  out.description = std::move(output_description);
  out.value_schema = tool::ValueSchema{std::string(output_type), {}, {}};
  d.output = std::move(out);
  return d;
}

// A number input: integers stay exact while they fit in 64 bits.
struct Number {
  bool is_int = false;
  std::int64_t i = 0;
  double d = 0;

  double AsDouble() const { return is_int ? static_cast<double>(i) : d; }
};

// Gives nullopt both for a missing key and for a value that is not a number, so the text "5" is
// refused rather than converted.
std::optional<Number> ReadNumber(const json::object& inputs, std::string_view key) {
  const json::value* v = inputs.if_contains(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_int64()) return Number{true, v->get_int64(), 0};
  // The parser picks the unsigned kind only for integers above the signed 64-bit maximum. They
  // cannot go into `i`, so they continue as doubles and may lose low digits.
  if (v->is_uint64()) return Number{false, 0, static_cast<double>(v->get_uint64())};
  if (v->is_double()) return Number{false, 0, v->get_double()};
  return std::nullopt;
}

ToolResult NotANumber(std::string_view key) {
  return ToolResult::Error("input \"" + std::string(key) + "\" is required and must be a number");
}

// A double result, written as an integer when it is one (5 rather than 5.0).
ToolResult DoubleResult(double r) {
  // This test must come first: an infinity equals its own truncation, and NaN has no integer form.
  // Multiplying 1e200 by 1e200 ends here.
  if (!std::isfinite(r)) return ToolResult::Error("the result is not a finite number");
  // Below 2^53 in magnitude a double holds every integer exactly, so the cast changes nothing: 2.5
  // + 2.5 answers 5. Larger results stay doubles, because their last digits may already be
  // rounded.
  if (r == std::trunc(r) && std::fabs(r) < 9007199254740992.0) {
    return ToolResult::Value(static_cast<std::int64_t>(r));
  }
  return ToolResult::Value(r);
}

// Reads "a" and "b", then applies `int_op` (false on overflow) or `double_op`.
template <typename IntOp, typename DoubleOp>
ToolResult Arithmetic(const json::object& inputs, IntOp int_op, DoubleOp double_op) {
  auto a = ReadNumber(inputs, "a");
  if (!a) return NotANumber("a");
  auto b = ReadNumber(inputs, "b");
  if (!b) return NotANumber("b");
  // Two integers are first tried exactly. When int_op declines, `r` is ignored and the same inputs
  // go through doubles: 9223372036854775807 + 1 overflows and answers roughly 9.22e18 instead of a
  // wrapped negative number. One fractional input, as in 2 + 0.5, skips the integer path.
  if (a->is_int && b->is_int) {
    std::int64_t r;
    if (int_op(a->i, b->i, &r)) return ToolResult::Value(r);
  }
  return DoubleResult(double_op(a->AsDouble(), b->AsDouble()));
}

ToolResult RunAdd(const json::object& inputs, const CallContext&) {
  return Arithmetic(
      inputs,
      [](std::int64_t a, std::int64_t b, std::int64_t* r) {
        return !__builtin_add_overflow(a, b, r);
      },
      [](double a, double b) { return a + b; });
}

// Waits "seconds" (0 to 60, default 1) before answering; for load tests of slow tools.
ToolResult RunSleep(const json::object& inputs, const CallContext&) {
  double seconds = 1;
  json::value given = 1;
  // An explicit null counts as absent and keeps the default of 1; any other value that is not a
  // number is an error.
  if (const json::value* v = inputs.if_contains("seconds"); v && !v->is_null()) {
    auto n = ReadNumber(inputs, "seconds");
    if (!n) return NotANumber("seconds");
    seconds = n->AsDouble();
    // Keeps the caller's own JSON value, so that 2 is reported as 2 and 0.5 as 0.5. It is a copy
    // and does not depend on the request document.
    given = *v;
  }
  // Written as a negated range test so that NaN, for which every comparison is false, is refused
  // too.
  if (!(seconds >= 0 && seconds <= 60)) {
    return ToolResult::Error("seconds must be between 0 and 60");
  }
  ToolResult result = ToolResult::Value(json::object{{"slept_seconds", std::move(given)}});
  // Nothing sleeps here: the wait is only recorded, and the worker carries it out after the answer
  // is built. Fractions of a millisecond are cut off, so 0.0005 seconds gives no delay.
  result.delay = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  return result;
}

ToolResult RunMultiply(const json::object& inputs, const CallContext&) {
  return Arithmetic(
      inputs,
      [](std::int64_t a, std::int64_t b, std::int64_t* r) {
        return !__builtin_mul_overflow(a, b, r);
      },
      [](double a, double b) { return a * b; });
}

ToolResult RunDivide(const json::object& inputs, const CallContext&) {
  // Zero is caught before Arithmetic because the integer path computes a % b, which is undefined
  // for b = 0. A missing or wrong "b" is left for Arithmetic to report, after it has checked "a".
  auto b = ReadNumber(inputs, "b");
  if (b && b->AsDouble() == 0) {
    return ToolResult::Error("cannot divide by zero", "input \"b\" is zero");
  }
  return Arithmetic(
      inputs,
      [](std::int64_t a, std::int64_t b, std::int64_t* r) {
        // Exact integer quotients only; the rest goes through doubles.
        if (b == -1 && a == std::numeric_limits<std::int64_t>::min()) return false;
        // 6 / 3 stays an integer and gives 2, while 7 / 2 leaves a remainder and goes on to
        // doubles, giving 3.5. The check above must precede this line, since the minimum value %
        // -1 overflows as well.
        if (a % b != 0) return false;
        *r = a / b;
        return true;
      },
      [](double a, double b) { return a / b; });
}

// The view points into `inputs`, so a tool has to copy the text into its result. An empty text is
// present and valid; only a missing or non-text value gives nullopt.
std::optional<std::string_view> ReadText(const json::object& inputs, std::string_view key) {
  const json::value* v = inputs.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

ToolResult NotAText(std::string_view key) {
  return ToolResult::Error("input \"" + std::string(key) + "\" is required and must be a text");
}

// Splits valid UTF-8 (every JSON text the parser accepted is) into its characters.
std::vector<std::string_view> Characters(std::string_view s) {
  std::vector<std::string_view> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto lead = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length of the sequence: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3 and
    // 0xF0 gives 4.
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps a sequence cut short at the end from counting past the text.
    n = std::min(n, s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

ToolResult RunEcho(const json::object& inputs, const CallContext&) {
  auto text = ReadText(inputs, "text");
  if (!text) return NotAText("text");
  return ToolResult::Value(json::string(*text));
}

ToolResult RunReverse(const json::object& inputs, const CallContext&) {
  auto text = ReadText(inputs, "text");
  if (!text) return NotAText("text");
  // Reversed by character, not by byte, so that the result stays valid UTF-8.
  auto chars = Characters(*text);
  json::string out;
  out.reserve(text->size());
  for (auto it = chars.rbegin(); it != chars.rend(); ++it) out.append(*it);
  return ToolResult::Value(std::move(out));
}

// Below this length the last two characters would give away too much of the secret.
constexpr std::size_t kPeekMinLength = 8;

// Works on characters, not bytes: "abcdefgh" gives length 8 and "gh", while the seven characters
// of "abcdefg" give only the length.
ToolResult RunPeek(const json::object&, const CallContext& ctx) {
  auto secret = ctx.Secret(kPeekSecretKey);
  if (!secret) {
    return ToolResult::Error("the secret is not available",
                             "secret \"" + std::string(kPeekSecretKey) + "\" was not supplied");
  }
  auto chars = Characters(*secret);
  json::object out;
  out["length"] = chars.size();
  if (chars.size() >= kPeekMinLength) {
    // The minimum length above also guarantees that the index size() - 2 does not wrap around.
    std::string last(chars[chars.size() - 2]);
    last.append(chars.back());
    out["last_two"] = last;
  }
  return ToolResult::Value(std::move(out));
}

ToolResult RunWhoAmI(const json::object&, const CallContext& ctx) {
  if (ctx.token.empty()) {
    return ToolResult::Error("the user has not authorized this tool",
                             "no authorization token was supplied");
  }
  json::object out;
  // Counts bytes, unlike the length that RunPeek reports.
  out["token_length"] = ctx.token.size();
  if (!ctx.user_id.empty()) out["user_id"] = ctx.user_id;
  return ToolResult::Value(std::move(out));
}

// Hands back the token and user id the call carried: lets a test see which token the engine chose.
ToolResult RunEchoToken(const json::object&, const CallContext& ctx) {
  if (ctx.token.empty()) {
    return ToolResult::Error("the user has not authorized this tool",
                             "no authorization token was supplied");
  }
  json::object out;
  // The assignment copies the token's text, so the result does not refer to the request document.
  out["token"] = ctx.token;
  if (!ctx.user_id.empty()) out["user_id"] = ctx.user_id;
  return ToolResult::Value(std::move(out));
}

// Shared by all the generated tools; it is not told which of them was called.
ToolResult RunGenerated(const json::object& inputs, const CallContext&) {
  auto text = ReadText(inputs, "input");
  if (!text) return NotAText("input");
  return ToolResult::Value(json::string(*text));
}

}  // namespace

// The first entry with a matching key decides: if its value is missing or not a text, the answer
// is nullopt even if a later entry repeats the key. Entries that are not objects are skipped. The
// returned view points into the `secrets` array.
std::optional<std::string_view> CallContext::Secret(std::string_view key) const {
  if (secrets == nullptr) return std::nullopt;
  for (const json::value& item : *secrets) {
    const json::object* o = item.if_object();
    if (o == nullptr) continue;
    const json::value* k = o->if_contains("key");
    const json::value* v = o->if_contains("value");
    if (k == nullptr || !k->is_string() || k->get_string() != key) continue;
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_string());
  }
  return std::nullopt;
}

// Leaves `value` null; callers tell failure from success by whether `error` is set.
ToolResult ToolResult::Error(std::string message, std::string developer_message) {
  ToolResult r;
  r.error = tool::ToolError{};
  r.error->message = std::move(message);
  r.error->developer_message = std::move(developer_message);
  return r;
}

std::string GeneratedToolName(int n, int count) {
  std::string digits = std::to_string(n);
  // The width comes from `count`, not `n`, so all names of one run have equal length and sort in
  // numeric order: with a count of 100000, number 7 becomes "Tool000007".
  std::size_t width = std::max<std::size_t>(4, std::to_string(count).size());
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return "Tool" + digits;
}

// The order of the Add calls is the order of Definitions(), and so of the tool listing: the fixed
// tools first, then the generated ones by number.
Toolkits::Toolkits(int generated_tools) {
  constexpr std::string_view kMath = "Arithmetic on two numbers.";
  auto two_numbers = [](std::string_view a_doc, std::string_view b_doc) {
    return std::vector<tool::Parameter>{Param("a", tool::kValTypeNumber, std::string(a_doc)),
                                        Param("b", tool::kValTypeNumber, std::string(b_doc))};
  };
  Add(Define("Math", kMath, "Add", "Adds two numbers.",
             two_numbers("The first addend.", "The second addend."), tool::kValTypeNumber,
             "The sum a + b."),
      &RunAdd);
  Add(Define("Math", kMath, "Multiply", "Multiplies two numbers.",
             two_numbers("The first factor.", "The second factor."), tool::kValTypeNumber,
             "The product a * b."),
      &RunMultiply);
  Add(Define("Math", kMath, "Divide", "Divides one number by another; fails when b is zero.",
             two_numbers("The dividend.", "The divisor; must not be zero."), tool::kValTypeNumber,
             "The quotient a / b."),
      &RunDivide);

  // "seconds" is declared optional to match RunSleep, which falls back to 1 when it is missing.
  Add(Define(
          "Time", "Tools that take their time.", "Sleep",
          "Waits the given number of seconds, then answers.",
          {Param("seconds", tool::kValTypeNumber, "How long to wait: 0 to 60, default 1.", false)},
          tool::kValTypeJSON, "An object with \"slept_seconds\"."),
      &RunSleep);

  constexpr std::string_view kText = "Simple text operations.";
  Add(Define("Text", kText, "Echo", "Answers with the text it was given.",
             {Param("text", tool::kValTypeString, "The text to echo.")}, tool::kValTypeString,
             "The same text."),
      &RunEcho);
  Add(Define("Text", kText, "Reverse", "Reverses a text character by character.",
             {Param("text", tool::kValTypeString, "The text to reverse.")}, tool::kValTypeString,
             "The text in reverse order."),
      &RunReverse);

  {
    auto d = Define("Secrets", "Tools that use a stored secret.", "Peek",
                    "Reports the length of the configured secret and, for secrets of at least "
                    "eight characters, its last two characters. Never reveals the secret.",
                    {}, tool::kValTypeJSON,
                    "An object with \"length\" and, when long enough, \"last_two\".");
    tool::Requirements req;
    req.secrets.push_back({std::string(kPeekSecretKey)});
    d.requirements = std::move(req);
    Add(std::move(d), &RunPeek);
  }
  {
    auto d =
        Define("Profile", "Tools that act on behalf of a signed-in user.", "WhoAmI",
               "Reports the length of the user's access token and the user id of the call.", {},
               tool::kValTypeJSON, "An object with \"token_length\" and, when known, \"user_id\".");
    // This requirement selects its provider through provider_id, whereas EchoToken below sets `id`
    // to name one configured provider. RunWhoAmI still checks for an empty token itself.
    tool::AuthorizationRequirement auth;
    auth.provider_id = std::string(kWhoAmIProvider);
    auth.provider_type = "oauth2";
    auth.oauth2 = tool::OAuth2Requirement{{std::string(kWhoAmIScope)}};
    tool::Requirements req;
    req.authorization = std::move(auth);
    d.requirements = std::move(req);
    Add(std::move(d), &RunWhoAmI);
  }
  {
    auto d =
        Define("Profile", "Tools that act on behalf of a signed-in user.", "EchoToken",
               "Returns the user's access token and the user id of the call (for testing "
               "an authorization provider).",
               {}, tool::kValTypeJSON, "An object with \"token\" and, when known, \"user_id\".");
    tool::AuthorizationRequirement auth;
    auth.id = std::string(kEchoTokenProvider);
    auth.provider_type = "oauth2";
    auth.oauth2 = tool::OAuth2Requirement{{std::string(kEchoTokenScope)}};
    tool::Requirements req;
    req.authorization = std::move(auth);
    d.requirements = std::move(req);
    Add(std::move(d), &RunEchoToken);
  }

  // Numbers start at 1; a count of zero adds nothing.
  for (int n = 1; n <= generated_tools; ++n) {
    Add(Define("Gen", "Generated tools for listing benchmarks.",
               GeneratedToolName(n, generated_tools),
               "Generated tool number " + std::to_string(n) + "; answers with its input.",
               {Param("input", tool::kValTypeString, "Any text.")}, tool::kValTypeString,
               "The input text."),
        &RunGenerated);
  }
}

void Toolkits::Add(tool::Definition definition, ToolFunction function) {
  // The key is built from the definition before the next line moves it away. emplace keeps an
  // existing entry, so two tools whose names differ only in case would share the first one's
  // function; names must differ beyond case.
  functions_.emplace(Lower(definition.toolkit.name) + "." + Lower(definition.tool_name), function);
  definitions_.push_back(std::move(definition));
}

// "MATH" and "add" look up "math.add". The returned pointer refers to the map's own entry and
// stays valid as long as this object, since Add runs only in the constructor.
const ToolFunction* Toolkits::Find(std::string_view toolkit, std::string_view name) const {
  std::string key = Lower(toolkit);
  key.push_back('.');
  key.append(Lower(name));
  auto it = functions_.find(key);
  return it == functions_.end() ? nullptr : &it->second;
}

}  // namespace kestro::sample_worker
