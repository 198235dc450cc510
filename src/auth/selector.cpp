/*
 * Evaluates a selector against a JSON document, where the selector is a plain path, a jwt_decode
 * call, a join call, or a join around a jwt_decode. EvaluateSelector picks the form by its prefix,
 * and the two calls take their arguments apart by text matching before they evaluate the path
 * inside. A path is parsed into steps, which are then walked through the document. Results have
 * three outcomes: an error, an empty optional when a path finds nothing, or a copied value.
 */
#include "auth/selector.h"

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "core/strings.h"
#include "secure/base64.h"

namespace kestro::auth {

namespace json = boost::json;

namespace {

// ---- JSONPath

struct Step {
  // The kind decides which field counts: name for a member and index for an array position. A
  // wildcard uses neither.
  enum class Kind { kName, kIndex, kWildcard } kind;
  std::string name;
  std::int64_t index = 0;
};

core::Error PathError(std::string_view path, std::string_view why) {
  return core::Error("invalid JSONPath expression '" + std::string(path) +
                     "': " + std::string(why));
}

// Each round of the loop reads one whole step and leaves i at the start of the next.
// "$.a[0]['b.c']" gives the name a, the index 0 and the name b.c. A lone "$" gives no steps and so
// stands for the whole document.
core::Result<std::vector<Step>> ParsePath(std::string_view path) {
  if (path.empty() || path[0] != '$') return PathError(path, "must start with $");
  std::vector<Step> steps;
  std::size_t i = 1;
  while (i < path.size()) {
    if (path[i] == '.') {
      ++i;
      if (i < path.size() && path[i] == '.')
        return PathError(path, "recursive descent is not supported");
      if (i < path.size() && path[i] == '*') {
        steps.push_back({Step::Kind::kWildcard, {}, 0});
        ++i;
        continue;
      }
      std::size_t start = i;
      while (i < path.size() && path[i] != '.' && path[i] != '[') ++i;
      // This catches a dot with nothing usable after it, as in "$." or "$.[0]".
      if (i == start) return PathError(path, "empty member name");
      steps.push_back({Step::Kind::kName, std::string(path.substr(start, i - start)), 0});
    } else if (path[i] == '[') {
      ++i;
      if (i >= path.size()) return PathError(path, "unterminated bracket");
      if (path[i] == '\'' || path[i] == '"') {
        const char quote = path[i++];
        // The name runs to the next quote of the same kind, with no escapes. Dots, brackets and
        // the other kind of quote may therefore appear in it, but its own quote may not.
        std::size_t end = path.find(quote, i);
        if (end == std::string_view::npos || end + 1 >= path.size() || path[end + 1] != ']') {
          return PathError(path, "unterminated quoted member name");
        }
        steps.push_back({Step::Kind::kName, std::string(path.substr(i, end - i)), 0});
        i = end + 2;
      } else if (path[i] == '*') {
        if (i + 1 >= path.size() || path[i + 1] != ']') return PathError(path, "expected ]");
        steps.push_back({Step::Kind::kWildcard, {}, 0});
        i += 2;
      } else {
        std::size_t end = path.find(']', i);
        if (end == std::string_view::npos) return PathError(path, "unterminated bracket");
        std::string_view digits = path.substr(i, end - i);
        bool negative = !digits.empty() && digits[0] == '-';
        if (negative) digits.remove_prefix(1);
        // Nine digits keep the value below 1,000,000,000, so the sum below can't overflow. A lone
        // "-" has no digits left at this point and is refused too.
        if (digits.empty() || digits.size() > 9) return PathError(path, "invalid index");
        std::int64_t n = 0;
        for (char c : digits) {
          if (c < '0' || c > '9') return PathError(path, "invalid index");
          n = n * 10 + (c - '0');
        }
        steps.push_back({Step::Kind::kIndex, {}, negative ? -n : n});
        i = end + 1;
      }
    } else {
      return PathError(path, "unexpected character '" + std::string(1, path[i]) + "'");
    }
  }
  return steps;
}

// Collects pointers into the document instead of copies, so the document must outlive out. A
// missing member, an index out of range or a value of the wrong type adds nothing and is not an
// error.
void Walk(const json::value& v, const std::vector<Step>& steps, std::size_t at,
          std::vector<const json::value*>& out) {
  if (at == steps.size()) {
    out.push_back(&v);
    return;
  }
  const Step& s = steps[at];
  switch (s.kind) {
    case Step::Kind::kName:
      if (const auto* o = v.if_object()) {
        if (const json::value* m = o->if_contains(s.name)) Walk(*m, steps, at + 1, out);
      }
      return;
    case Step::Kind::kIndex:
      if (const auto* a = v.if_array()) {
        // A negative index counts from the end. In an array of 3, -1 becomes 2, while -4 becomes
        // -1 and fails the range check.
        std::int64_t n = s.index < 0 ? static_cast<std::int64_t>(a->size()) + s.index : s.index;
        if (n >= 0 && n < static_cast<std::int64_t>(a->size())) {
          Walk((*a)[static_cast<std::size_t>(n)], steps, at + 1, out);
        }
      }
      return;
    case Step::Kind::kWildcard:
      if (const auto* a = v.if_array()) {
        for (const auto& e : *a) Walk(e, steps, at + 1, out);
      } else if (const auto* o = v.if_object()) {
        // For an object the wildcard goes through the member values and drops their keys.
        for (const auto& [k, e] : *o) Walk(e, steps, at + 1, out);
      }
      return;
  }
}

// ---- argument matching

bool IsQuote(char c) { return c == '\'' || c == '"'; }

struct TwoArgs {
  std::string first;
  std::string second;
};

// Matches Q FIRST Q ", " Q SECOND Q ")" starting at `at` (just after the opening parenthesis):
// FIRST has no comma, SECOND no single quote, and SECOND is the longest that still matches.
std::optional<TwoArgs> MatchArgsAt(std::string_view s, std::size_t at) {
  if (at >= s.size() || !IsQuote(s[at])) return std::nullopt;
  std::size_t comma = s.find(',', at + 1);
  // The opening quote, at least one character and the closing quote must fit before the comma, so
  // an empty FIRST is refused.
  if (comma == std::string_view::npos || comma < at + 3) return std::nullopt;
  // The quotes are checked one by one and need not be of the same kind.
  if (!IsQuote(s[comma - 1])) return std::nullopt;
  if (comma + 2 >= s.size() || s[comma + 1] != ' ' || !IsQuote(s[comma + 2])) return std::nullopt;
  std::size_t sep_start = comma + 3;
  std::size_t single = s.find('\'', sep_start);
  // A single quote can end SECOND but not be part of it, so the search never starts beyond the
  // first one. In join('$.a', ' ') the argument starts at 5, the comma is at 10, SECOND starts at
  // 13 and the quote at 14 closes it, which gives one space.
  std::size_t limit = single == std::string_view::npos ? s.size() - 1 : single;
  for (std::size_t e = limit; e > sep_start; --e) {
    if (e + 1 < s.size() && IsQuote(s[e]) && s[e + 1] == ')') {
      return TwoArgs{std::string(s.substr(at + 1, comma - 1 - (at + 1))),
                     std::string(s.substr(sep_start, e - sep_start))};
    }
  }
  return std::nullopt;
}

// The leftmost match of `name` "(" followed by two quoted arguments, anywhere in `s`.
std::optional<TwoArgs> MatchCall(std::string_view s, std::string_view name) {
  const std::string open = std::string(name) + "(";
  // After a failed candidate the search moves on by one character, so a later call in the text can
  // still match.
  for (std::size_t at = s.find(open); at != std::string_view::npos; at = s.find(open, at + 1)) {
    if (auto m = MatchArgsAt(s, at + open.size())) return m;
  }
  return std::nullopt;
}

struct Composed {
  std::string inner;
  std::string sep;
};

// "join(" INNER ", " Q SEP Q ")" with the longest INNER (no line breaks) and SEP free of quotes.
std::optional<Composed> MatchComposed(std::string_view s) {
  constexpr std::string_view kOpen = "join(";
  for (std::size_t at = s.find(kOpen); at != std::string_view::npos; at = s.find(kOpen, at + 1)) {
    const std::size_t inner_start = at + kOpen.size();
    std::size_t line_end = s.find('\n', inner_start);
    if (line_end == std::string_view::npos) line_end = s.size();
    // Going from right to left finds the longest INNER first. In join(jwt_decode('$.t', 'groups'),
    // ' ') the last comma splits off the separator; going from the left would stop at the comma
    // inside jwt_decode and take "groups" as the separator.
    for (std::size_t k = line_end; k-- > inner_start + 1;) {
      if (k + 3 >= line_end || s[k] != ',' || s[k + 1] != ' ' || !IsQuote(s[k + 2])) continue;
      std::size_t sep_start = k + 3;
      std::size_t e = sep_start;
      while (e < line_end && !IsQuote(s[e])) ++e;
      if (e == sep_start || e + 1 >= line_end || s[e + 1] != ')') continue;
      return Composed{std::string(s.substr(inner_start, k - inner_start)),
                      std::string(s.substr(sep_start, e - sep_start))};
    }
  }
  return std::nullopt;
}

// ---- the operations

core::Result<std::optional<json::value>> JwtDecode(std::string_view selector,
                                                   const json::value& document) {
  auto args = MatchCall(selector, "jwt_decode");
  if (!args) return core::Error("invalid jwt_decode() expression");
  auto jwt = EvaluateJSONPath(args->first, document);
  if (!jwt.ok()) return core::Wrap("error getting JWT", jwt.error());
  // A missing token is an error here, whereas EvaluateJSONPath reports a missing value as an empty
  // optional.
  if (!*jwt || !(*jwt)->is_string()) {
    return core::Wrap("error getting JWT", core::Error("no text at " + args->first));
  }
  std::string_view token = (*jwt)->get_string();
  auto payload_error = [](std::string_view why) {
    return core::Wrap("error decoding JWT payload", core::Error(std::string(why)));
  };
  if (token.empty()) return payload_error("empty JWT");
  std::size_t d1 = token.find('.');
  // There must be exactly two dots. For "a.b.c" they are at 1 and 3, so the segment taken below is
  // "b"; tokens with fewer or more parts are refused.
  std::size_t d2 = d1 == std::string_view::npos ? d1 : token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) {
    return payload_error("invalid JWT format");
  }
  std::string_view segment = token.substr(d1 + 1, d2 - d1 - 1);
  while (!segment.empty() && segment.back() == '=') segment.remove_suffix(1);
  // Padding has been stripped by now, so padded and unpadded segments are decoded alike.
  auto payload = secure::Base64URLDecode(segment);
  if (!payload) return payload_error("illegal base64 data");
  boost::system::error_code ec;
  json::value claims = json::parse(*payload, ec);
  if (ec) return core::Wrap("error parsing JWT claims", core::Error(ec.message()));
  if (!claims.is_object()) {
    return core::Wrap("error parsing JWT claims", core::Error("payload is not an object"));
  }
  std::string_view claim = args->second;
  std::string_view name = claim;
  if (name.starts_with("$.")) name.remove_prefix(2);
  // A name without a dot is looked up directly, so "email" and "$.email" mean the same. A nested
  // claim is evaluated as a path with its prefix intact and must be written "$.a.b", since
  // ParsePath refuses text that doesn't begin with $.
  if (name.find('.') != std::string_view::npos) {
    auto v = EvaluateJSONPath(claim, claims);
    if (!v.ok()) return core::Wrap("error extracting claim " + std::string(claim), v.error());
    if (!*v) return core::Error("claim " + std::string(claim) + " not found in token");
    return *v;
  }
  const json::value* v = claims.get_object().if_contains(name);
  if (v == nullptr) return core::Error("claim " + std::string(name) + " not found in token");
  return std::optional<json::value>(*v);
}

// Strings are taken without JSON quotes, and other values in their JSON form, such as 5 or true.
std::string AsText(const json::value& v) {
  if (const auto* s = v.if_string()) return std::string(*s);
  return json::serialize(v);
}

// Joins the strings found at a path: ["a","b"] with a space gives "a b". A single string is
// returned as it is and a path that finds nothing stays empty. An array element that is not a
// string is an error, which is stricter than JoinComposed.
core::Result<std::optional<json::value>> Join(std::string_view selector,
                                              const json::value& document) {
  auto args = MatchCall(selector, "join");
  if (!args) return core::Error("invalid join() expression");
  KESTRO_ASSIGN_OR_RETURN(auto selected, EvaluateJSONPath(args->first, document));
  if (!selected) return selected;
  if (const auto* s = selected->if_string()) return std::optional<json::value>(*s);
  const auto* arr = selected->if_array();
  if (arr == nullptr) return core::Error("unsupported type for join operation");
  std::vector<std::string> parts;
  for (const auto& e : *arr) {
    if (!e.is_string()) return core::Error("unsupported type for join operation");
    parts.emplace_back(e.get_string());
  }
  return std::optional<json::value>(json::string(core::Join(parts, args->second)));
}

// Takes the list from a token claim instead of a path. Elements that are not strings are turned
// into text, so ["a",5] with "," gives "a,5".
core::Result<std::optional<json::value>> JoinComposed(std::string_view selector,
                                                      const json::value& document) {
  auto m = MatchComposed(selector);
  if (!m) return core::Error("invalid composed join expression");
  KESTRO_ASSIGN_OR_RETURN(auto claim, JwtDecode(m->inner, document));
  if (!claim) return claim;
  if (const auto* s = claim->if_string()) return std::optional<json::value>(*s);
  const auto* arr = claim->if_array();
  if (arr == nullptr) return core::Error("unsupported type for join operation");
  std::vector<std::string> parts;
  for (const auto& e : *arr) parts.push_back(AsText(e));
  return std::optional<json::value>(json::string(core::Join(parts, m->sep)));
}

}  // namespace

core::Result<std::optional<json::value>> EvaluateJSONPath(std::string_view path,
                                                          const json::value& document) {
  KESTRO_ASSIGN_OR_RETURN(std::vector<Step> steps, ParsePath(path));
  std::vector<const json::value*> found;
  Walk(document, steps, 0, found);
  bool wildcard = false;
  // The path, not the number of matches, decides the shape of the result: with a wildcard even a
  // single match is returned as an array.
  for (const auto& s : steps) wildcard = wildcard || s.kind == Step::Kind::kWildcard;
  // This comes before the array is built, so a wildcard that matches nothing gives an empty
  // optional and not an empty array.
  if (found.empty()) return std::optional<json::value>();
  // Without a wildcard each step leads to at most one value, so the first match is the only one.
  if (!wildcard) return std::optional<json::value>(*found.front());
  json::array all;
  for (const auto* v : found) all.push_back(*v);
  return std::optional<json::value>(std::move(all));
}

core::Result<std::optional<json::value>> EvaluateSelector(std::string_view selector,
                                                          const json::value& document) {
  if (selector.starts_with("jwt_decode(")) return JwtDecode(selector, document);
  if (selector.starts_with("join(")) {
    // The search starts after "join(" and accepts jwt_decode( anywhere in the rest. This has to be
    // settled before Join is tried, because its matching expects a quoted path as the first
    // argument.
    if (selector.substr(5).find("jwt_decode(") != std::string_view::npos) {
      return JoinComposed(selector, document);
    }
    return Join(selector, document);
  }
  return EvaluateJSONPath(selector, document);
}

}  // namespace kestro::auth
