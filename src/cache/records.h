#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kestro::cache {

// The caller identity as the API-key cache keeps it, and the identity parts that key the
// per-tenant views. JSON: "customer_id", "tenant_id", "project_id", "account_id" and "UserID"
// (null when absent); read with key names matched without regard to case, unknown keys ignored.
struct IdentityRecord {
  std::string customer_id;
  std::string tenant_id;
  std::string project_id;
  std::string account_id;
  std::optional<std::string> user_id;

  friend bool operator==(const IdentityRecord&, const IdentityRecord&) = default;
};

// An MCP gateway session. JSON: {"SessionID": text, "Initialized": boolean}.
struct MCPSessionInfo {
  std::string session_id;
  bool initialized = false;

  friend bool operator==(const MCPSessionInfo&, const MCPSessionInfo&) = default;
};

// A pending authorization request of the MCP OAuth server. JSON: {"ServerID", "ExpiresAt"
// (RFC 3339 time), "PKCECodeVerifier", "RequestBase64"}.
struct PendingOAuthRequest {
  std::string server_id;
  std::chrono::system_clock::time_point expires_at;
  std::string pkce_code_verifier;
  std::string request_base64;

  friend bool operator==(const PendingOAuthRequest&, const PendingOAuthRequest&) = default;
};

boost::json::value ToJson(const IdentityRecord& r);
boost::json::value ToJson(const MCPSessionInfo& r);
boost::json::value ToJson(const PendingOAuthRequest& r);

core::Result<IdentityRecord> IdentityRecordFromJson(const boost::json::value& v);
core::Result<MCPSessionInfo> MCPSessionInfoFromJson(const boost::json::value& v);
core::Result<PendingOAuthRequest> PendingOAuthRequestFromJson(const boost::json::value& v);

// RFC 3339 in UTC with the fraction of a second as needed ("2026-01-02T15:04:05.5Z").
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// Parses RFC 3339 with an optional fraction and a "Z" or numeric offset.
core::Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace kestro::cache
