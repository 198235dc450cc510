#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/server.h"
#include "directors/director.h"
#include "schedules/manager.h"
#include "tool/inputs.h"
#include "tool/iso8601_time.h"

namespace kestro::toolapi {

// The body of POST /v1/tools/execute; decoding fails without a "tool_name".
struct ExecuteToolRequest {
  std::string tool_name;
  std::string tool_version;
  std::optional<std::string> user_id;
  tool::Inputs input;
  std::optional<tool::ISO8601Time> run_at;
};

// The body of POST /v1/tools/authorize; decoding fails without a "tool_name".
struct AuthorizeToolRequest {
  std::string tool_name;
  std::string tool_version;
  std::optional<std::string> user_id;
};

ExecuteToolRequest tag_invoke(boost::json::value_to_tag<ExecuteToolRequest>,
                              const boost::json::value& jv);
AuthorizeToolRequest tag_invoke(boost::json::value_to_tag<AuthorizeToolRequest>,
                                const boost::json::value& jv);

// What the tool endpoints take from the configuration.
struct Options {
  // Serves the ChatGPT action route (the `features.chatgpt` switch).
  bool chatgpt = false;
  // Runs calls given a "run_at" later; without it such calls are refused.
  std::shared_ptr<schedules::Manager> scheduler;
};

// Registers the tool endpoints on the server's protected group; the ChatGPT action route only
// with the `chatgpt` feature. Every handler is a coroutine on the request's loop; the execute
// routes resolve the caller's tools once per request and populate and execute against that one
// snapshot.
void RegisterRoutes(api::Server& server,
                    std::shared_ptr<const directors::DirectorManager> directors,
                    const Options& options);

}  // namespace kestro::toolapi
