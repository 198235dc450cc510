#pragma once

// A small MCP server for tests on the HTTP test server: "initialize", "tools/list",
// "tools/call" (tools "echo", which answers its "text" input, and "fail", which reports a tool
// error) and "ping". It answers with plain JSON or with an event stream, and may require a
// session that it can also forget, and may refuse "initialize" with a JSON-RPC error.

#include <boost/json.hpp>
#include <mutex>
#include <set>
#include <string>

#include "httpclient/test_server.h"

namespace kestro::workers::testing {

struct MCPTestServer {
  enum class Mode { kJSON, kEventStream, kSessions };

  explicit MCPTestServer(Mode mode, std::string name = "weather-mcp")
      : mode(mode),
        server_name(std::move(name)),
        server([this](const httpclient::testing::ReceivedRequest& req,
                      httpclient::testing::Connection& conn) { Handle(req, conn); }) {}

  std::string URL() const { return server.URL("/mcp"); }

  // Ends every open session: the next request with one is answered 404.
  void ForgetSessions() {
    std::lock_guard lock(mu);
    sessions.clear();
  }

  void Handle(const httpclient::testing::ReceivedRequest& req,
              httpclient::testing::Connection& conn) {
    using httpclient::testing::Reply;
    namespace json = boost::json;
    boost::system::error_code ec;
    json::value msg = json::parse(req.body, ec);
    if (ec || !msg.is_object()) {
      conn.Write(Reply(400, "bad body"));
      return;
    }
    const json::object& o = msg.get_object();
    const std::string method(o.at("method").as_string());
    std::string new_session;
    if (mode == Mode::kSessions) {
      const std::string session(req.headers.Get("Mcp-Session-Id"));
      std::lock_guard lock(mu);
      if (method == "initialize") {
        new_session = "session-" + std::to_string(++opened);
        sessions.insert(new_session);
      } else if (session.empty()) {
        conn.Write(Reply(400, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"no session"}})",
                         {{"Content-Type", "application/json"}}));
        return;
      } else if (!sessions.contains(session)) {
        conn.Write(Reply(404, R"({"jsonrpc":"2.0","error":{"code":-32001,"message":"gone"}})",
                         {{"Content-Type", "application/json"}}));
        return;
      }
    }
    if (!o.contains("id")) {  // a notification
      conn.Write(Reply(202, ""));
      return;
    }
    json::object answer{{"jsonrpc", "2.0"}, {"id", o.at("id")}};
    if (method == "initialize" && initialize_error) {
      answer["error"] = {{"code", -32603}, {"message", "initialize is not supported"}};
    } else if (method == "initialize") {
      answer["result"] = {{"protocolVersion", "2025-03-26"},
                          {"capabilities", {{"tools", json::object()}}},
                          {"serverInfo", {{"name", server_name}, {"version", "1.2.0"}}}};
    } else if (method == "tools/list") {
      answer["result"] = json::parse(R"({"tools":[
        {"name":"echo","description":"Echoes its text","inputSchema":{"type":"object",
         "properties":{"text":{"type":"string","description":"what to say"}},"required":["text"]}},
        {"name":"fail","inputSchema":{"type":"object"}}]})");
    } else if (method == "tools/call") {
      const json::object& params = o.at("params").as_object();
      const std::string tool(params.at("name").as_string());
      if (tool == "echo") {
        const json::value* text = params.at("arguments").as_object().if_contains("text");
        answer["result"] = {
            {"content", json::array{{{"type", "text"}, {"text", text ? *text : "none"}}}}};
      } else if (tool == "fail") {
        answer["result"] = {{"content", json::array{{{"type", "text"}, {"text", "it broke"}}}},
                            {"isError", true}};
      } else {
        answer["error"] = {{"code", -32602}, {"message", "Unknown tool: " + tool}};
      }
    } else if (method == "ping") {
      answer["result"] = json::object();
    } else {
      answer["error"] = {{"code", -32601}, {"message", "Method not found"}};
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (!new_session.empty()) headers.emplace_back("Mcp-Session-Id", new_session);
    if (mode == Mode::kJSON) {
      headers.emplace_back("Content-Type", "application/json");
      conn.Write(Reply(200, json::serialize(answer), headers));
      return;
    }
    // An event stream that first carries a notification of the server's own.
    headers.emplace_back("Content-Type", "text/event-stream");
    const std::string stream =
        "event: message\ndata: "
        R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})"
        "\n\nevent: message\ndata: " +
        json::serialize(answer) + "\n\n";
    conn.Write(Reply(200, stream, headers));
  }

  Mode mode;
  std::string server_name;
  bool initialize_error = false;  // answers "initialize" with a JSON-RPC error; set before use
  std::mutex mu;
  std::set<std::string> sessions;  // guarded by mu
  int opened = 0;                  // guarded by mu
  httpclient::testing::TestServer server;
};

}  // namespace kestro::workers::testing
