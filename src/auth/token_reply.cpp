/*
 * Turns the body of a token endpoint's reply into an OAuth2TokenResponse. ParseTokenReply picks
 * one of three readers by content type and response map: form pairs, the standard JSON members, or
 * selectors run over the JSON document. A missing access token is not an error in any of them; the
 * field just stays empty, so the caller has to check it. NormalizeExpiration is a separate step
 * after parsing, and ReplyErrorCode reads failed replies on its own.
 */
#include "auth/token_reply.h"

#include <boost/json.hpp>
#include <charconv>

#include "auth/form.h"
#include "auth/provider.h"
#include "auth/selector.h"
#include "core/strings.h"

namespace kestro::auth {

namespace json = boost::json;

namespace {

core::Error DecodeError(std::string_view why) {
  return core::Wrap("error decoding JSON response from token exchange",
                    core::Error(std::string(why)));
}

// A string is given without its JSON quotes, so an expires_in of "3600" is reported as '3600' is
// not a number.
std::string Printed(const json::value& v) {
  if (const auto* s = v.if_string()) return std::string(*s);
  return json::serialize(v);
}

// An integral JSON number; the causes name the value as it was given.
core::Result<std::int64_t> IntegerOf(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  // Boost.JSON stores an integer above INT64_MAX as uint64, so 9223372036854775808 gets here and
  // is refused instead of wrapping to a negative number.
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) {
      return core::Error("'" + Printed(v) + "' is not an int");
    }
    return static_cast<std::int64_t>(v.get_uint64());
  }
  // A fraction or exponent makes the parser produce a double, so even 3600.0 is refused.
  if (v.is_double()) return core::Error("'" + Printed(v) + "' is not an int");
  return core::Error("'" + Printed(v) + "' is not a number");
}

core::Result<OAuth2TokenResponse> ParseFormReply(std::string_view body, const ResponseMap& map) {
  if (map && !map->empty()) {
    return core::Error("response map is not supported for form-encoded responses");
  }
  OAuth2TokenResponse r;
  // The first occurrence of a key wins even when it is empty: "refresh_token=&refresh_token=abc"
  // leaves refresh_token unset. token_type has no flag, so there the first non-empty value wins.
  bool seen_access = false, seen_refresh = false, seen_scope = false, seen_expiry = false;
  for (auto& [k, v] : auth::ParseForm(body)) {
    if (k == "access_token" && !seen_access) {
      seen_access = true;
      r.access_token = v;
    } else if (k == "refresh_token" && !seen_refresh) {
      seen_refresh = true;
      if (!v.empty()) r.refresh_token = v;
    } else if (k == "scope" && !seen_scope) {
      seen_scope = true;
      if (!v.empty()) r.scope = v;
    } else if (k == "token_type" && !r.token_type && !v.empty()) {
      r.token_type = v;
    } else if (k == "expires_in" && !seen_expiry) {
      seen_expiry = true;
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // from_chars stops at the first character it cannot use, so the end check is what refuses
      // "3600s"; a value too large for 64 bits sets ec.
      if (ec != std::errc() || end != v.data() + v.size() || v.empty()) {
        return core::Wrap("error parsing expires_in", core::Error("invalid integer '" + v + "'"));
      }
      r.expires_in = n;
    }
  }
  return r;
}

core::Result<OAuth2TokenResponse> ParsePlainJSON(const json::value& doc) {
  const auto* o = doc.if_object();
  if (o == nullptr) return DecodeError("reply is not a JSON object");
  OAuth2TokenResponse r;
  // An absent or null member leaves the output untouched and succeeds; only a member of another
  // type is an error.
  auto text = [&](std::string_view key, std::string& out) -> core::Status {
    const json::value* v = o->if_contains(key);
    if (v == nullptr || v->is_null()) return core::Ok();
    if (!v->is_string()) return DecodeError("member " + std::string(key) + " is not a string");
    out = std::string(v->get_string());
    return core::Ok();
  };
  auto opt_text = [&](std::string_view key, std::optional<std::string>& out) -> core::Status {
    std::string s;
    KESTRO_RETURN_IF_ERROR(text(key, s));
    // text() succeeds for absent members too, so presence is tested again. An empty JSON string
    // therefore sets the optional, whereas the form reader leaves it unset.
    if (o->contains(key) && !o->at(key).is_null()) out = std::move(s);
    return core::Ok();
  };
  KESTRO_RETURN_IF_ERROR(text("access_token", r.access_token));
  KESTRO_RETURN_IF_ERROR(opt_text("refresh_token", r.refresh_token));
  KESTRO_RETURN_IF_ERROR(opt_text("token_type", r.token_type));
  KESTRO_RETURN_IF_ERROR(opt_text("scope", r.scope));
  if (const json::value* v = o->if_contains("expires_in"); v != nullptr && !v->is_null()) {
    auto n = IntegerOf(*v);
    if (!n.ok()) return DecodeError("member expires_in: " + n.error().Message());
    r.expires_in = *n;
  }
  return r;
}

// Evaluates all selectors against the whole document first, then converts the fields it knows. The
// document need not be an object, and a failing selector fails the reply even if its field is not
// one of the five read below.
core::Result<OAuth2TokenResponse> ParseMappedJSON(const json::value& doc,
                                                  const std::map<std::string, std::string>& map) {
  std::map<std::string, json::value> fields;
  for (const auto& [field, selector] : map) {
    // A blank selector switches its field off.
    if (core::Trim(selector).empty()) continue;
    auto v = EvaluateSelector(selector, doc);
    if (!v.ok()) return core::Wrap("error processing field " + field, v.error());
    if (*v) fields[field] = std::move(**v);
  }
  OAuth2TokenResponse r;
  // Treats a selector that found nothing and one that found null alike.
  auto found = [&](const char* key) -> const json::value* {
    auto it = fields.find(key);
    return it == fields.end() || it->second.is_null() ? nullptr : &it->second;
  };
  if (const auto* v = found("access_token")) {
    if (!v->is_string()) {
      return core::Error("error parsing value for field access_token: '" + Printed(*v) +
                         "' is not a string");
    }
    r.access_token = std::string(v->get_string());
  }
  if (const auto* v = found("refresh_token")) {
    if (!v->is_string()) {
      return core::Error("error parsing value for field refresh_token: '" + Printed(*v) +
                         "' is not a string");
    }
    r.refresh_token = std::string(v->get_string());
  }
  if (const auto* v = found("expires_in")) {
    auto n = IntegerOf(*v);
    if (!n.ok()) return core::Wrap("error parsing value for field expires_in", n.error());
    r.expires_in = *n;
  }
  // Scope and token type are optional extras here: a value that is not a string, such as an array
  // of scopes, is dropped, while the three fields above fail the reply.
  if (const auto* v = found("scope"); v != nullptr && v->is_string()) {
    r.scope = std::string(v->get_string());
  }
  if (const auto* v = found("token_type"); v != nullptr && v->is_string()) {
    r.token_type = std::string(v->get_string());
  }
  return r;
}

}  // namespace

// The comparison is exact, so a header value with parameters such as a charset has to be cut down
// before the call. The types here must stay the same as those ParseTokenReply accepts.
bool IsKnownReplyType(std::string_view content_type) {
  return content_type == kContentTypeForm || content_type == kContentTypeJSON;
}

core::Result<OAuth2TokenResponse> ParseTokenReply(std::string_view content_type,
                                                  std::string_view body, const ResponseMap& map) {
  if (content_type == kContentTypeForm) return ParseFormReply(body, map);
  if (content_type != kContentTypeJSON) {
    return core::Error("unsupported reply content type: '" + std::string(content_type) + "'");
  }
  boost::system::error_code ec;
  // With an error code passed in, malformed JSON is reported through ec and does not throw.
  json::value doc = json::parse(body, ec);
  if (ec) return DecodeError(ec.message());
  if (map && !map->empty()) return ParseMappedJSON(doc, *map);
  return ParsePlainJSON(doc);
}

std::string ReplyErrorCode(std::string_view body) {
  std::string code;
  boost::system::error_code ec;
  json::value doc = json::parse(body, ec);
  // A body that is valid JSON is not tried as a form, so JSON without a string "error" gives an
  // empty code.
  if (!ec) {
    if (const auto* o = doc.if_object()) {
      if (const auto* e = o->if_contains("error"); e != nullptr && e->is_string()) {
        code = std::string(e->get_string());
      }
    }
  } else {
    for (auto& [k, v] : auth::ParseForm(body)) {
      if (k == "error") {
        code = v;
        break;
      }
    }
  }
  // An error code is a short word; anything else is not repeated.
  if (code.size() > 64) code.resize(64);
  // Runs after the cut to 64 characters, so only what would be returned is checked.
  // "invalid_grant" passes; "bad request" gives "" because of its space.
  for (char c : code) {
    if (!(core::Lower(c) >= 'a' && core::Lower(c) <= 'z') && !(c >= '0' && c <= '9') && c != '_' &&
        c != '-' && c != '.') {
      return "";
    }
  }
  return code;
}

core::Status NormalizeExpiration(std::optional<std::int64_t>& expires_in, std::string_view format,
                                 std::chrono::system_clock::time_point now) {
  // A reply without an expiry succeeds before the format is looked at, so an unknown format goes
  // unreported in that case.
  if (!expires_in || format.empty() || format == kExpirationRelativeSeconds) return core::Ok();
  if (format == kExpirationAbsoluteUnixTimestamp) {
    // With now at 1700000000, a timestamp of 1700003600 becomes 3600. One that has already passed
    // becomes negative and is left so.
    const auto unix_now =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    *expires_in -= unix_now;
    return core::Ok();
  }
  return core::Error("invalid expiration format: " + std::string(format));
}

}  // namespace kestro::auth
