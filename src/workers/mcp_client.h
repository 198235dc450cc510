#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/log.h"
#include "core/task.h"
#include "httpclient/client.h"
#include "workers/client.h"

namespace kestro::workers {

// The protocol version offered in "initialize".
inline constexpr std::string_view kMCPProtocolVersion = "2025-03-26";
// The header that carries an MCP session.
inline constexpr std::string_view kMCPSessionHeader = "Mcp-Session-Id";

// What an MCP server says of itself in its "initialize" answer.
struct MCPServerInfo {
  std::string name;
  std::string description;
  std::string version;
};

// One tool as an MCP server lists it.
struct MCPTool {
  std::string name;
  std::string description;
  boost::json::object input_schema;

  // The tool as a definition of `toolkit`: parameters from the input schema, a string value or
  // an error as output, no requirements.
  tool::Definition ToToolDefinition(const tool::ToolkitDefinition& toolkit) const;
};

// The toolkit name of an MCP server: lower-cased, without "mcp" and "server", split at every
// ASCII character that is not a letter or digit, each word capitalised and joined; "Tools" when
// nothing is left.
std::string FormatServerNameAsPascalCase(std::string_view server_name);

// The JSON-RPC exchanges with one MCP server over the Streamable HTTP transport: each one POST
// to the server's URI, answered with JSON or with an event stream that carries the answer.
// Servers that need a session get one: opened by "initialize" when the server hands out a
// session id or refuses a session-less request (400), and opened again when the server forgets
// it (404). Safe for concurrent use; the session id is the only shared state.
class MCPStreamableHTTPTransport {
 public:
  MCPStreamableHTTPTransport(std::string worker_id, std::string uri, std::int64_t timeout_seconds,
                             core::Logger logger,
                             std::shared_ptr<const httpclient::EgressPolicy> egress = nullptr);

  // Opens a session (or, with a server that keeps none, just asks who it is).
  core::Task<core::Result<MCPServerInfo>> Initialize(const core::Context& ctx);
  core::Task<core::Result<std::vector<MCPTool>>> ListTools(const core::Context& ctx);
  // The result of "tools/call" for `name` with `arguments`.
  core::Task<core::Result<boost::json::object>> CallTool(const core::Context& ctx,
                                                         std::string_view name,
                                                         const boost::json::object& arguments);
  core::Task<core::Status> Ping(const core::Context& ctx);

 private:
  // One exchange: the "result" member of the answer, or an error. `max_body` > 0 caps the answer.
  core::Task<core::Result<boost::json::value>> Exchange(const core::Context& ctx,
                                                        std::string method,
                                                        std::optional<boost::json::object> params,
                                                        std::int64_t max_body);
  // "initialize", then "notifications/initialized" when the server opened a session.
  core::Task<core::Result<MCPServerInfo>> OpenSession(const core::Context& ctx);
  // POSTs one JSON-RPC message, with `session` when not empty.
  core::Task<core::Result<httpclient::Response>> Post(const core::Context& ctx,
                                                      const std::string& body,
                                                      const std::string& session,
                                                      std::int64_t max_body);
  std::string Session() const;
  void SetSession(std::string session);

  std::string worker_id_;
  std::string uri_;
  core::Duration timeout_;
  core::Logger logger_;
  httpclient::Client http_;
  mutable std::mutex mu_;
  std::string session_;  // guarded by mu_; empty while the server keeps none
};

// The client of a worker of type "mcp": the server's tools as one toolkit named after the
// server, "tools/call" for a call and "ping" for health.
class MCPStreamableHTTPClient final : public Client {
 public:
  MCPStreamableHTTPClient(std::string worker_id, std::string uri, std::int64_t timeout_seconds,
                          core::Logger logger,
                          std::shared_ptr<const httpclient::EgressPolicy> egress = nullptr);

  core::Task<core::Result<std::vector<tool::Definition>>> GetToolDefinitions(
      const core::Context& ctx) override;
  core::Task<core::Status> HealthCheck(const core::Context& ctx) override;
  core::Task<core::Result<tool::Response>> SendToolRequest(const core::Context& ctx,
                                                           const tool::Request& request) override;

  MCPStreamableHTTPTransport& Transport() { return transport_; }

 private:
  core::Logger logger_;
  MCPStreamableHTTPTransport transport_;
};

// An MCP client for an "mcp" configuration.
core::Result<std::unique_ptr<MCPStreamableHTTPClient>> NewMCPStreamableHTTPClient(
    const ClientConfig& config, const ClientOptions& options, std::string_view worker_id);

}  // namespace kestro::workers
