/*
 * Converts the cache's records to JSON and back, and formats and parses the times inside them.
 * Writing goes through the ToJson overloads with fixed key names; reading checks that the value is
 * an object, then walks its members and stops at the first bad one. Readers match keys without
 * regard to case, skip unknown ones and keep the defaults for absent ones, so a record can come
 * back incomplete without an error. FormatRFC3339 writes UTC, while ParseRFC3339 also accepts
 * other offsets.
 */
#include "cache/records.h"

#include <boost/json.hpp>
#include <cctype>
#include <cstdio>

#include "core/json_fields.h"
#include "core/strings.h"

namespace kestro::cache {

namespace json = boost::json;
namespace chr = std::chrono;

namespace {

namespace jsonfields = core::jsonfields;

// The texts of the cache records' decoding errors, as they read in the logs.
std::string FieldText(const jsonfields::KindMismatch& m) {
  return "cannot unmarshal " + std::string(jsonfields::KindName(m.got)) + " into field " +
         std::string(m.key) + " of type " + std::string(m.want);
}

// For mismatches found in this file rather than by core::jsonfields; going through FieldText keeps
// the wording of both alike.
core::Error TypeError(const json::value& v, std::string_view field, std::string_view type) {
  return core::Error(FieldText({field, type, v}));
}

core::Result<const json::object*> AsObject(const json::value& v, std::string_view record) {
  if (!v.is_object()) {
    return core::Error("cannot unmarshal " + std::string(jsonfields::KindName(v)) + " into " +
                       std::string(record));
  }
  // Points into v, so the result is valid only as long as the caller's value lives.
  return &v.get_object();
}

// Null leaves the field as it was, as for an absent key.
core::Status ReadString(const json::value& v, std::string_view field, std::string* out) {
  KESTRO_ASSIGN_OR_RETURN(std::optional<std::string> text,
                          jsonfields::ReadString(&v, field, FieldText));
  if (text) *out = std::move(*text);
  return core::Ok();
}

}  // namespace

// Boost.JSON keeps members in insertion order, so the order of these assignments fixes the stored
// text.
json::value ToJson(const IdentityRecord& r) {
  json::object o;
  o["customer_id"] = r.customer_id;
  o["tenant_id"] = r.tenant_id;
  o["project_id"] = r.project_id;
  o["account_id"] = r.account_id;
  // An absent user is written as an explicit null, not left out.
  o["UserID"] = r.user_id ? json::value(*r.user_id) : json::value(nullptr);
  return o;
}

json::value ToJson(const MCPSessionInfo& r) {
  json::object o;
  o["SessionID"] = r.session_id;
  o["Initialized"] = r.initialized;
  return o;
}

json::value ToJson(const PendingOAuthRequest& r) {
  json::object o;
  o["ServerID"] = r.server_id;
  o["ExpiresAt"] = FormatRFC3339(r.expires_at);
  o["PKCECodeVerifier"] = r.pkce_code_verifier;
  o["RequestBase64"] = r.request_base64;
  return o;
}

core::Result<IdentityRecord> IdentityRecordFromJson(const json::value& v) {
  KESTRO_ASSIGN_OR_RETURN(const json::object* o, AsObject(v, "caller identity"));
  IdentityRecord r;
  for (const auto& [key, value] : *o) {
    // Two keys that differ only in case, such as tenant_id and Tenant_ID, both match; the later
    // one wins unless it is null.
    std::string k = core::Lower(key);
    if (k == "customer_id") {
      KESTRO_RETURN_IF_ERROR(ReadString(value, "customer_id", &r.customer_id));
    } else if (k == "tenant_id") {
      KESTRO_RETURN_IF_ERROR(ReadString(value, "tenant_id", &r.tenant_id));
    } else if (k == "project_id") {
      KESTRO_RETURN_IF_ERROR(ReadString(value, "project_id", &r.project_id));
    } else if (k == "account_id") {
      KESTRO_RETURN_IF_ERROR(ReadString(value, "account_id", &r.account_id));
    } else if (k == "userid") {
      // Unlike in the other fields, null here clears a user set by an earlier spelling of the key.
      if (value.is_null()) {
        r.user_id.reset();
      } else {
        // Read into a local first, so an empty string gives a present but empty user, distinct
        // from null.
        std::string user;
        KESTRO_RETURN_IF_ERROR(ReadString(value, "UserID", &user));
        r.user_id = std::move(user);
      }
    }
  }
  return r;
}

core::Result<MCPSessionInfo> MCPSessionInfoFromJson(const json::value& v) {
  KESTRO_ASSIGN_OR_RETURN(const json::object* o, AsObject(v, "MCP session"));
  MCPSessionInfo r;
  for (const auto& [key, value] : *o) {
    std::string k = core::Lower(key);
    if (k == "sessionid") {
      KESTRO_RETURN_IF_ERROR(ReadString(value, "SessionID", &r.session_id));
    } else if (k == "initialized") {
      KESTRO_ASSIGN_OR_RETURN(std::optional<bool> initialized,
                              jsonfields::ReadBool(&value, "Initialized", FieldText));
      // Null gives no value and keeps the default, as ReadString does for text.
      if (initialized) r.initialized = *initialized;
    }
  }
  return r;
}

core::Result<PendingOAuthRequest> PendingOAuthRequestFromJson(const json::value& v) {
  KESTRO_ASSIGN_OR_RETURN(const json::object* o, AsObject(v, "pending OAuth request"));
  PendingOAuthRequest r;
  for (const auto& [key, value] : *o) {
    std::string k = core::Lower(key);
    if (k == "serverid") {
      KESTRO_RETURN_IF_ERROR(ReadString(value, "ServerID", &r.server_id));
    } else if (k == "expiresat") {
      if (value.is_null()) continue;
      if (!value.is_string()) return TypeError(value, "ExpiresAt", "time");
      KESTRO_ASSIGN_OR_RETURN(r.expires_at, ParseRFC3339(value.get_string()));
    } else if (k == "pkcecodeverifier") {
      KESTRO_RETURN_IF_ERROR(ReadString(value, "PKCECodeVerifier", &r.pkce_code_verifier));
    } else if (k == "requestbase64") {
      KESTRO_RETURN_IF_ERROR(ReadString(value, "RequestBase64", &r.request_base64));
    }
  }
  return r;
}

std::string FormatRFC3339(chr::system_clock::time_point t) {
  auto ns = chr::time_point_cast<chr::nanoseconds>(t);
  // Floor rather than truncation keeps the time of day non-negative before 1970: one nanosecond
  // before the epoch falls on 1969-12-31 at 23:59:59.999999999.
  auto day = chr::floor<chr::days>(ns);
  chr::year_month_day ymd{day};
  chr::hh_mm_ss hms{ns - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  auto frac = hms.subseconds().count();
  if (frac != 0) {
    char f[16];
    // Padding to nine digits keeps the leading zeros, and the loop strips the trailing ones:
    // 50,000,000 ns becomes .050000000, then .05. Since frac is not zero, the loop stops at a
    // digit.
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  out += "Z";
  return out;
}

// Reads left to right through pos, which the helpers advance only on a match; a failed step
// returns the same error, quoting the whole text. Range checks on the date and time wait until
// everything is read.
core::Result<chr::system_clock::time_point> ParseRFC3339(std::string_view text) {
  auto bad = [&] { return core::Error("invalid RFC 3339 time \"" + std::string(text) + "\""); };
  std::size_t pos = 0;
  auto digits = [&](std::size_t n, int* out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    *out = v;
    return true;
  };
  auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };

  int y, mo, d, h, mi, s;
  if (!digits(4, &y) || !expect('-') || !digits(2, &mo) || !expect('-') || !digits(2, &d)) {
    return bad();
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return bad();
  ++pos;
  if (!digits(2, &h) || !expect(':') || !digits(2, &mi) || !expect(':') || !digits(2, &s)) {
    return bad();
  }
  chr::nanoseconds frac{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    long long ns = 0;
    int n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, so finer fractions are cut, not rounded,
      // and ns cannot overflow.
      if (n < 9) {
        ns = ns * 10 + (text[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return bad();
    // Scales to nanoseconds: .25 arrives as ns = 25 with n = 2, and seven more steps make
    // 250,000,000.
    for (; n < 9; ++n) ns *= 10;
    frac = chr::nanoseconds(ns);
  }
  chr::minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!digits(2, &oh) || !expect(':') || !digits(2, &om) || oh > 23 || om > 59) return bad();
    // The sign covers hours and minutes together: -05:30 gives -330 minutes.
    offset = chr::minutes(sign * (oh * 60 + om));
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();

  chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(mo)),
                          chr::day(static_cast<unsigned>(d))};
  // ymd.ok() also refuses days that the month lacks, such as 30 February; a leap second written as
  // 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();
  // Subtracting the offset gives UTC: 12:00 at +02:00 becomes 10:00, and 12:00 at -05:30 becomes
  // 17:30.
  auto t = chr::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(s) + frac - offset;
  return chr::time_point_cast<chr::system_clock::duration>(t);
}

}  // namespace kestro::cache
