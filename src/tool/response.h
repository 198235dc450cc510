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
  std::string message;
  std::string developer_message;
  std::string additional_prompt_content;
  bool can_retry = false;
  std::optional<std::int64_t> retry_after_ms;

  friend bool operator==(const ToolError&, const ToolError&) = default;
};

// One log line a tool returned.
struct ToolLog {
  std::string message;
  std::string level;
  std::string subtype;

  friend bool operator==(const ToolLog&, const ToolLog&) = default;
};

// The state of a user authorization as the engine answers it: a consent URL to visit while
// pending, the token in its context once completed.
struct AuthorizationResponse {
  std::string url;
  std::string id;
  std::string user_id;
  std::string provider_id;
  std::string status;  // written as "pending" when empty
  std::optional<AuthorizationContext> context;
  std::vector<std::string> scopes;
};

// What a tool produced: a value, an error, an authorization to complete, logs.
struct ResponseOutput {
  std::optional<boost::json::value> value;  // absent for JSON null
  std::optional<ToolError> error;
  std::optional<AuthorizationResponse> authorization;
  std::vector<ToolLog> logs;

  // The JSON text of the value alone ("null" when there is none).
  std::string ToJSONString() const;
};

// One answer of a worker to a Request.
struct Response {
  std::string execution_id;
  ISO8601Time finished_at;
  double duration = 0;  // milliseconds
  bool success = false;
  std::optional<ResponseOutput> output;

  // Back to all-empty (pool reuse).
  void Reset();
};

// A request and its response.
struct Roundtrip {
  tool::Request request;
  tool::Response response;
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
