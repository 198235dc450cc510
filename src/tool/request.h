#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "tool/identifiers.h"
#include "tool/inputs.h"
#include "tool/iso8601_time.h"
#include "tool/name.h"

namespace kestro::tool {

// One call of a tool: its execution id ("tc_" + KSUID when made here), the tool and its inputs.
struct Call {
  std::string execution_id;
  Name tool;
  tool::Inputs inputs;
};

// A call with a fresh "tc_" execution id.
Call NewCall(Name tool, tool::Inputs inputs);

// The end user's authorization handed to a tool: the access token and what the provider told us
// about the user.
struct AuthorizationContext {
  std::string token;
  boost::json::object user_info;
};

// A secret or metadata value handed to a tool.
struct KeyValue {
  std::string key;
  std::string value;

  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

// What a tool receives besides its inputs. Secret values and the token travel only to workers.
struct RequestContext {
  std::optional<AuthorizationContext> authorization;
  std::vector<KeyValue> secrets;
  std::vector<KeyValue> metadata;
  std::string user_id;
};

// One tool invocation as sent to a worker: the call's fields at the top level, the run id, the
// creation time and the context.
struct Request : Call {
  tool::ExecutionID run_id;
  TimePoint created_at{};
  RequestContext context;

  // Fills what is missing: run id, "tc_" execution id, creation time, authorization context.
  void EnsureDefaults();
  // Back to all-empty, keeping allocated capacity (pool reuse).
  void Reset();
};

// A request for `tool` with a fresh run id, the current time and a new call.
Request NewRequest(Name tool, tool::Inputs inputs);

// JSON text of a request, keys in the order "execution_id", "tool", "inputs", "run_id",
// "created_at" (RFC 3339 with nanoseconds), "context".
std::string ToJSONText(const Request& request);
core::Result<Request> DecodeRequest(const boost::json::value& jv);
core::Result<Request> ParseRequest(std::string_view text);

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const AuthorizationContext& v);
AuthorizationContext tag_invoke(boost::json::value_to_tag<AuthorizationContext>,
                                const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Call& v);
Call tag_invoke(boost::json::value_to_tag<Call>, const boost::json::value& jv);
void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const Request& v);
Request tag_invoke(boost::json::value_to_tag<Request>, const boost::json::value& jv);

}  // namespace kestro::tool
