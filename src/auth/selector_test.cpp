/*
 * Table-driven tests flatten each outcome of a call to one line of text and compare it with the
 * expected text, so values, absences and error messages go through a single check. Selectors run
 * over one shared JSON document that holds a JWT built on the spot, and token replies run through
 * the parser with and without a response map. The other tests check which error code is taken from
 * a failed reply and how expiry times are converted. The expiry test carries one variable through
 * successive calls, so the order of its steps matters.
 */
#include "auth/selector.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "auth/token_reply.h"
#include "secure/base64.h"

namespace kestro::auth {
namespace {

namespace json = boost::json;

// A JWT whose payload is `claims` (header and signature are never read).
std::string Jwt(std::string_view claims) {
  // Both encoded parts and the fixed tail are joined by dots because the decoder wants three
  // segments; the bad_jwt value below has two and is expected to fail as an invalid format.
  return secure::Base64URLEncode(R"({"alg":"none"})") + "." + secure::Base64URLEncode(claims) +
         ".sig";
}

TEST(Selector, Forms) {
  // The claims cover the shapes that join treats differently: a list is joined, a string passes
  // through as it is, and an object is refused.
  const std::string jwt = Jwt(R"({"scp":["vehicle_read","energy"],"sub":"u1","n":{"a":"deep"}})");
  // The raw string closes and reopens around the token to splice it in. No escaping is needed,
  // since base64url text and dots hold no character that JSON would escape.
  const json::value doc = json::parse(R"({
    "access_token": ")" + jwt + R"(",
    "scope": ["a", "b"],
    "authed_user": {"access_token": "xoxp", "expires_in": 43200},
    "list": [{"id": 1}, {"id": 2}],
    "mixed": ["a", 1],
    "bad_jwt": "only.two",
    "empty_jwt": ""
  })");
  struct Case {
    std::string selector;
    std::string want;  // serialised JSON of the result, "<none>", or "error: " + message
  };
  // Absence differs by form: a path that misses, such as index 5 in the two-element list, gives no
  // value, while a missing JWT claim is an error. Negative indexes count from the end, so -1 in
  // that list picks the element with id 2.
  const Case cases[] = {
      {"$.authed_user.access_token", R"("xoxp")"},
      {"$.authed_user.expires_in", "43200"},
      {"$['authed_user'][\"access_token\"]", R"("xoxp")"},
      {"$.list[1].id", "2"},
      {"$.list[-1].id", "2"},
      {"$.list[*].id", "[1,2]"},
      {"$.missing", "<none>"},
      {"$.list[5]", "<none>"},
      {"authed_user.access_token",
       "error: invalid JSONPath expression 'authed_user.access_token': "
       "must start with $"},
      {"join('$.scope', ' ')", R"("a b")"},
      {"join(\"$.scope\", ',')", R"("a,b")"},
      {"join('$.missing', ' ')", "<none>"},
      {"join('$.authed_user', ' ')", "error: unsupported type for join operation"},
      {"join('$.mixed', ' ')", "error: unsupported type for join operation"},
      {"join('$.scope')", "error: invalid join() expression"},
      {"jwt_decode('$.access_token', '$.sub')", R"("u1")"},
      {"jwt_decode('$.access_token', 'sub')", R"("u1")"},
      {"jwt_decode('$.access_token', '$.n.a')", R"("deep")"},
      {"jwt_decode('$.access_token', '$.nope')", "error: claim nope not found in token"},
      {"jwt_decode('$.bad_jwt', '$.sub')", "error: error decoding JWT payload: invalid JWT format"},
      {"jwt_decode('$.empty_jwt', '$.sub')", "error: error decoding JWT payload: empty JWT"},
      {"jwt_decode('$.access_token')", "error: invalid jwt_decode() expression"},
      {"join(jwt_decode('$.access_token', '$.scp'), ' ')", R"("vehicle_read energy")"},
      {"join(jwt_decode('$.access_token', '$.sub'), ' ')", R"("u1")"},
      {"join(jwt_decode('$.access_token', '$.n'), ' ')",
       "error: unsupported type for join operation"},
      {"join(jwt_decode($.access_token))", "error: invalid composed join expression"},
  };
  for (const auto& c : cases) {
    // Three outcomes are possible: a failed result, a result holding an empty optional, and a
    // result holding a value. The error has to be ruled out first, because the optional exists
    // only in a successful result.
    auto got = EvaluateSelector(c.selector, doc);
    std::string text;
    if (!got.ok()) {
      text = "error: " + got.error().Message();
    } else if (!*got) {
      text = "<none>";
    } else {
      // Serialising keeps the JSON type visible: text appears in quotes, as in "a b", while the
      // number 43200 appears bare. A number returned as text would therefore fail the comparison.
      text = json::serialize(**got);
    }
    EXPECT_EQ(text, c.want) << c.selector;
  }
}

TEST(TokenReply, Parsers) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::string type;
    std::string body;
    ResponseMap map;
    std::string want;  // "token|refresh|expires|scope|type" or "error: " + message
  };
  // A form reply carries its expiry as text, so 28800 is parsed from digits, while a mapped JSON
  // expiry must be a number and the text 3600 is refused. An empty form field, a mapped path that
  // selects nothing and a blank selector all come out as absent.
  const Case cases[] = {
      {"plain json", "application/json",
       R"({"access_token":"at","refresh_token":"rt","expires_in":3600,"scope":"a b",)"
       R"("token_type":"Bearer","extra":1})",
       std::nullopt, "at|rt|3600|a b|Bearer"},
      {"json expiry not an int", "application/json", R"({"access_token":"at","expires_in":1.5})",
       std::nullopt,
       "error: error decoding JSON response from token exchange: member expires_in: '1.5E0' is "
       "not an int"},
      {"json not an object", "application/json", "[1]", std::nullopt,
       "error: error decoding JSON response from token exchange: reply is not a JSON object"},
      {"form", "application/x-www-form-urlencoded",
       "access_token=at&scope=repo%2Cgist&token_type=bearer&refresh_token=", std::nullopt,
       "at|-|-|repo,gist|bearer"},
      {"form expiry", "application/x-www-form-urlencoded", "access_token=at&expires_in=28800",
       std::nullopt, "at|-|28800|-|-"},
      {"form bad expiry", "application/x-www-form-urlencoded", "access_token=at&expires_in=soon",
       std::nullopt, "error: error parsing expires_in: invalid integer 'soon'"},
      {"form with a response map", "application/x-www-form-urlencoded", "access_token=at",
       Map{{"access_token", "$.access_token"}},
       "error: response map is not supported for form-encoded responses"},
      {"mapped", "application/json",
       R"({"ok":true,"authed_user":{"access_token":"xoxp","expires_in":43200,"scope":"a,b"}})",
       Map{{"access_token", "$.authed_user.access_token"},
           {"expires_in", "$.authed_user.expires_in"},
           {"scope", "$.authed_user.scope"},
           {"refresh_token", "$.authed_user.refresh_token"},
           {"token_type", " "}},
       "xoxp|-|43200|a,b|-"},
      {"mapped access token not text", "application/json", R"({"t":5})",
       Map{{"access_token", "$.t"}},
       "error: error parsing value for field access_token: '5' is not a string"},
      {"mapped expiry as text", "application/json", R"({"e":"3600"})", Map{{"expires_in", "$.e"}},
       "error: error parsing value for field expires_in: '3600' is not a number"},
      {"mapped bad selector", "application/json", R"({})", Map{{"scope", "join('$.x')"}},
       "error: error processing field scope: invalid join() expression"},
  };
  for (const auto& c : cases) {
    auto got = ParseTokenReply(c.type, c.body, c.map);
    std::string text;
    if (!got.ok()) {
      text = "error: " + got.error().Message();
    } else {
      // Absent fields become a dash, so the expected text shows which optional was unset. The
      // compile-time branch is required because std::to_string has no overload for strings.
      auto opt = [](const auto& v) -> std::string {
        if (!v) return "-";
        if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) {
          return *v;
        } else {
          return std::to_string(*v);
        }
      };
      text = got->access_token + "|" + opt(got->refresh_token) + "|" + opt(got->expires_in) + "|" +
             opt(got->scope) + "|" + opt(got->token_type);
    }
    // The case name is printed on a mismatch, and EXPECT lets the remaining rows run.
    EXPECT_EQ(text, c.want) << c.name;
  }
}

TEST(TokenReply, ErrorCodeIsTheOnlyPartOfAnErrorReplyKept) {
  // The code is found in both JSON and form-encoded bodies.
  EXPECT_EQ(ReplyErrorCode(R"({"error":"invalid_grant","access_token":"secret"})"),
            "invalid_grant");
  EXPECT_EQ(ReplyErrorCode("error=bad_verification_code&error_description=x"),
            "bad_verification_code");
  EXPECT_EQ(ReplyErrorCode(R"({"error":"token abc123 is wrong"})"), "");
  EXPECT_EQ(ReplyErrorCode("<html>"), "");
}

TEST(NormalizeExpiration, Formats) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  std::optional<std::int64_t> e = 1'700'003'600;
  ASSERT_TRUE(NormalizeExpiration(e, "absolute_unix_timestamp", now).ok());
  // 1,700,003,600 minus the fixed clock of 1,700,000,000 leaves 3600 seconds. The value is
  // rewritten in place, and the next call starts from this relative number and must leave it
  // alone.
  EXPECT_EQ(e, 3600);
  ASSERT_TRUE(NormalizeExpiration(e, "relative_seconds", now).ok());
  ASSERT_TRUE(NormalizeExpiration(e, "", now).ok());
  EXPECT_EQ(e, 3600);
  // With no expiry to convert, the call succeeds and does not invent one.
  std::optional<std::int64_t> none;
  ASSERT_TRUE(NormalizeExpiration(none, "absolute_unix_timestamp", now).ok());
  EXPECT_FALSE(none);
  auto bad = NormalizeExpiration(e, "ms", now);
  // This must be an ASSERT, since the next line reads the error and a successful result has none.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid expiration format: ms");
}

}  // namespace
}  // namespace kestro::auth
