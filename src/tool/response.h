#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "tool/iso8601_time.h"
#include "tool/request.h"

namespace kestro::tool {

// An error reported by a tool (not by the engine).
struct ToolError {
  std::string Message;
  std::string DeveloperMessage;
  std::string AdditionalPromptContent;
  bool CanRetry = false;
  std::optional<std::int64_t> RetryAfterMs;

  friend bool operator==(const ToolError&, const ToolError&) = default;
};

// One log line a tool returned.
struct ToolLog {
  std::string Message;
  std::string Level;
  std::string Subtype;

  friend bool operator==(const ToolLog&, const ToolLog&) = default;
};

// The state of a user authorization as the engine answers it: a consent URL to visit while
// pending, the token in its context once completed.
struct AuthorizationResponse {
  std::string URL;
  std::string ID;
  std::string UserID;
  std::string ProviderID;
  std::string Status;  // written as "pending" when empty
  std::optional<AuthorizationContext> Context;
  std::vector<std::string> Scopes;
};

// What a tool produced: a value, an error, an authorization to complete, logs.
struct ResponseOutput {
  std::optional<boost::json::value> Value;  // absent for JSON null
  std::optional<ToolError> Error;
  std::optional<AuthorizationResponse> Authorization;
  std::vector<ToolLog> Logs;

  // The JSON text of the value alone ("null" when there is none).
  std::string ToJSONString() const;
};

// One answer of a worker to a Request.
struct Response {
  std::string ExecutionID;
  ISO8601Time FinishedAt;
  double Duration = 0;  // milliseconds
  bool Success = false;
  std::optional<ResponseOutput> Output;

  // Back to all-empty (pool reuse).
  void Reset();
};

// A request and its response.
struct Roundtrip {
  tool::Request Request;
  tool::Response Response;
};
using Roundtrips = std::vector<Roundtrip>;

// JSON text of a response: "execution_id", "finished_at", "duration", "success", "output".
std::string ToJSONText(const Response& response);
void AppendResponseJSON(std::string& out, const Response& response);
core::Result<Response> DecodeResponse(const boost::json::value& jv);
core::Result<Response> ParseResponse(std::string_view text);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ToolError& v);
ToolError tag_invoke(boost::json::value_to_tag<ToolError>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv,
                const AuthorizationResponse& v);
AuthorizationResponse tag_invoke(boost::json::value_to_tag<AuthorizationResponse>,
                                 const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ResponseOutput& v);
ResponseOutput tag_invoke(boost::json::value_to_tag<ResponseOutput>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Response& v);
Response tag_invoke(boost::json::value_to_tag<Response>, const boost::json::value& jv);

}  // namespace kestro::tool
