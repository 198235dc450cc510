/*
 * Presents a remote MCP server as a worker: its tools become tool definitions, and tool requests
 * become JSON-RPC messages sent by HTTP POST. A client call goes to the transport, where Exchange
 * builds the message, Post sends it and FindAnswer picks the matching answer out of the body; the
 * client then shapes the result. Sessions are opened by Initialize or, on demand, inside Exchange,
 * so a tool call or ping works without a prior listing. The session id is the one value that
 * changes between calls; the mutex covers just its copy or assignment, so no request runs under
 * the lock.
 */
#include "workers/mcp_client.h"

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <utility>

#include "core/co_result.h"
#include "core/ids.h"
#include "core/json_fields.h"
#include "core/strings.h"
#include "httpclient/sse_parser.h"
#include "tool/json_schema.h"
#include "tool/json_text.h"
#include "workers/errors.h"
#include "workers/http_client.h"

namespace kestro::workers {

namespace json = boost::json;

namespace {

constexpr std::string_view kMethodInitialize = "initialize";
constexpr std::string_view kClientName = "KestroEngine";
constexpr std::string_view kClientVersion = "1.0.0";

// Both answer kinds of the Streamable HTTP transport are acceptable.
constexpr std::string_view kAccept = "application/json, text/event-stream";

// An empty `id` leaves the member out, which is what makes the message a JSON-RPC notification,
// and absent `params` are left out too. For example, RequestText("", "notifications/initialized",
// std::nullopt) gives {"jsonrpc":"2.0","method":"notifications/initialized"}.
std::string RequestText(std::string_view id, std::string_view method,
                        const std::optional<json::object>& params) {
  json::object o;
  o.emplace("jsonrpc", "2.0");
  if (!id.empty()) o.emplace("id", id);
  o.emplace("method", method);
  if (params) o.emplace("params", *params);
  return json::serialize(o);
}

// The JSON-RPC answer to request `id` in a plain JSON body or an event stream. In a stream the
// server may send notifications and requests of its own first: only the answer with our id counts.
core::Result<json::object> FindAnswer(const httpclient::Response& resp, std::string_view id) {
  const std::string_view type = resp.headers.Get("Content-Type");
  std::vector<std::string> candidates;
  // The type is searched lower-cased and as a substring, so "Text/Event-Stream; charset=utf-8"
  // counts as a stream. Everything else, a missing header included, is read as one JSON body.
  if (core::Lower(type).find("text/event-stream") != std::string::npos) {
    httpclient::SSEParser parser;
    // The stream ends with the body: a last event without its empty line still counts.
    for (httpclient::SSEEvent& e : parser.Feed(resp.body + "\n\n")) {
      // In an event stream an event without a name is a "message" by default; events with other
      // names carry no JSON-RPC here and are dropped before parsing, where they would fail the
      // exchange.
      if (e.event.empty() || e.event == "message") candidates.push_back(std::move(e.data));
    }
  } else {
    candidates.push_back(resp.body);
  }
  for (const std::string& text : candidates) {
    auto parsed = tool::ParseJSON(text);
    // The first candidate that does not parse ends the search with an error, even if later events
    // are still waiting.
    if (!parsed.ok()) return core::Wrap("decoding JSON-RPC response", parsed.error());
    const json::object* o = parsed->if_object();
    if (o == nullptr) return core::Error("decoding JSON-RPC response: not an object");
    const json::value* rid = o->if_contains("id");
    // An answer whose id is null is passed over as well, so a body with nothing else ends in the
    // "no answer to the request" error below.
    if (rid == nullptr || rid->is_null()) continue;  // a notification
    if (!rid->is_string()) return core::Error("decoding JSON-RPC response: id is not a string");
    if (rid->get_string() != id) continue;
    if (!o->contains("result") && !o->contains("error")) continue;  // a request of the server
    return *o;
  }
  return core::Error("decoding JSON-RPC response: no answer to the request");
}

// The "error" member of a JSON-RPC answer as an error.
core::Error RPCError(std::string_view method, const json::value& err) {
  // The defaults stand when the server's error has an unexpected shape. An error
  // {"code":-32602,"message":"Unknown tool: nope"} to "tools/call" reads "MCP server answered
  // tools/call with error -32602: Unknown tool: nope"; one that is not an object reads "... with
  // error: unknown error".
  std::string message = "unknown error";
  std::string code;
  if (const json::object* o = err.if_object()) {
    if (const json::value* m = o->if_contains("message"); m && m->is_string()) {
      message = std::string(m->get_string());
    }
    if (const json::value* c = o->if_contains("code"); c && c->is_int64()) {
      code = std::to_string(c->get_int64());
    }
  }
  return core::Error("MCP server answered " + std::string(method) + " with error" +
                     (code.empty() ? "" : " " + code) + ": " + message);
}

using core::jsonfields::StringMember;

}  // namespace

// Works in two passes: the dropped words go first, then the rest is split and capitalised.
// "my_weather server v2" becomes "my_weather  v2" and then "MyWeatherV2"; the doubled space does
// no harm because separators in a row just set the same flag again.
std::string FormatServerNameAsPascalCase(std::string_view server_name) {
  std::string lower = core::Lower(server_name);
  for (std::string_view drop : {"mcp", "server"}) {
    // Each search starts again from the front, so a word formed by an erasure goes too: "mmcpcp"
    // becomes "mcp" and then "". Matches inside longer words count as well, so "servers" leaves
    // "s". Every erasure shortens the string, which ends the loop.
    for (std::size_t at; (at = lower.find(drop)) != std::string::npos;)
      lower.erase(at, drop.size());
  }
  std::string out;
  bool word_start = true;
  for (char ch : lower) {
    // The cast is needed because std::isalnum and std::toupper are undefined for negative values,
    // which a plain char can hold for bytes from 0x80 up.
    const auto c = static_cast<unsigned char>(ch);
    // Bytes of non-ASCII letters are kept as they are, inside the current word.
    if (std::isalnum(c) == 0 && c < 0x80) {
      word_start = true;
      continue;
    }
    out += word_start ? static_cast<char>(std::toupper(c)) : ch;
    word_start = false;
  }
  return out.empty() ? "Tools" : out;
}

tool::Definition MCPTool::ToToolDefinition(const tool::ToolkitDefinition& toolkit) const {
  tool::Definition d;
  d.tool_name = name;
  d.description = description;
  d.toolkit = toolkit;
  d.input.parameters = tool::FromJSONSchemaString(input_schema);
  tool::ToolOutput out;
  // The two modes mirror SendToolRequest, which fills either the value or the error of a response.
  out.available_modes = {"value", "error"};
  // The value is declared a string because SendToolRequest passes on nothing but text, whatever
  // the tool's own output looks like.
  out.value_schema = tool::ValueSchema{std::string(tool::kValTypeString), "", {}};
  d.output = std::move(out);
  return d;
}

// A zero or negative timeout is stored as zero, which Post takes as "set no timeout on the
// request".
MCPStreamableHTTPTransport::MCPStreamableHTTPTransport(
    std::string worker_id, std::string uri, std::int64_t timeout_seconds, core::Logger logger,
    std::shared_ptr<const httpclient::EgressPolicy> egress)
    : worker_id_(std::move(worker_id)),
      uri_(std::move(uri)),
      timeout_(std::chrono::seconds(timeout_seconds > 0 ? timeout_seconds : 0)),
      logger_(std::move(logger)),
      http_([&] {
        // This runs while the members are being initialised and reads logger_, so logger_ must
        // stay declared before http_ in the class.
        httpclient::Options o;
        o.logger = logger_;
        o.egress = std::move(egress);
        return o;
      }()) {}

// Returns a copy, so a caller keeps a steady value for its request while another call replaces the
// session.
std::string MCPStreamableHTTPTransport::Session() const {
  std::lock_guard lock(mu_);
  return session_;
}

void MCPStreamableHTTPTransport::SetSession(std::string session) {
  std::lock_guard lock(mu_);
  session_ = std::move(session);
}

// An error means that no usable response arrived. A response with any HTTP status is a success
// here, and the callers judge the status themselves, since Exchange has to tell 400 and 404 from
// the rest.
core::Task<core::Result<httpclient::Response>> MCPStreamableHTTPTransport::Post(
    const core::Context& ctx, const std::string& body, const std::string& session,
    std::int64_t max_body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = uri_;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", kAccept);
  if (!session.empty()) req.headers.Set(kMCPSessionHeader, session);
  req.body = body;
  if (timeout_.count() > 0) req.overrides.timeout = timeout_;
  if (max_body > 0) {
    req.overrides.max_response_body = max_body;
    // Naming our own error here lets the check after the request recognise an oversized answer and
    // return it plainly, while other failures are reported through WorkerCallError with the worker
    // id.
    req.overrides.response_too_large = &kErrResponseTooLarge;
  }
  auto resp = co_await http_.Do(ctx, std::move(req));
  if (resp.ok()) co_return resp;
  logger_.Error("Failed to send request", {{"error", resp.error()}});
  if (core::Is(resp.error(), kErrResponseTooLarge)) co_return kErrResponseTooLarge;
  co_return WorkerCallError(worker_id_, resp.error());
}

// The order matters: the session id comes with the answer to "initialize", is stored, and is then
// used for the "notifications/initialized" message. This must not go through Exchange, which calls
// it to recover a session.
core::Task<core::Result<MCPServerInfo>> MCPStreamableHTTPTransport::OpenSession(
    const core::Context& ctx) {
  json::object params;
  params.emplace("protocolVersion", kMCPProtocolVersion);
  params.emplace("capabilities", json::object());
  params.emplace("clientInfo", json::object{{"name", kClientName}, {"version", kClientVersion}});
  const std::string id = core::NewUUIDv4();
  const std::string body = RequestText(id, kMethodInitialize, params);
  // The session argument is empty even when an old id is still stored, because "initialize" asks
  // for a new session.
  KESTRO_CO_ASSIGN_OR_RETURN(auto resp, co_await Post(ctx, body, "", 0));
  if (resp.status != 200) {
    core::Error err("received non-200 response from initialize: " + std::to_string(resp.status));
    logger_.Error("Non-200 response", {{"status", resp.status}, {"error", err}});
    co_return err;
  }
  auto answer = FindAnswer(resp, id);
  if (!answer.ok()) {
    logger_.Error("Failed to parse initialize response", {{"error", answer.error()}});
    co_return std::move(answer).error();
  }
  // A server that refuses "initialize" may still list and run its tools: it is used with an
  // empty server info (toolkit "Tools") rather than kept out of the engine.
  if (const json::value* err = answer->if_contains("error")) {
    logger_.Warn("MCP server answered initialize with an error",
                 {{"error", RPCError(kMethodInitialize, *err)}});
  }
  MCPServerInfo info;
  // A missing or misshapen "result" or "serverInfo" is no error; the info keeps its empty strings,
  // and the empty name later becomes the toolkit "Tools".
  if (const json::value* result = answer->if_contains("result"); result && result->is_object()) {
    if (const json::value* si = result->get_object().if_contains("serverInfo");
        si && si->is_object()) {
      info.name = StringMember(si->get_object(), "name");
      info.description = StringMember(si->get_object(), "description");
      info.version = StringMember(si->get_object(), "version");
    }
  }
  const std::string session(resp.headers.Get(kMCPSessionHeader));
  // An empty id is stored too, so a server that no longer hands out sessions clears the old one.
  // The id is stored before the notification below, so it stays in place even if that notification
  // fails.
  SetSession(session);
  if (!session.empty()) {
    // A server with sessions expects to hear that the client is ready before other requests.
    const std::string note = RequestText("", "notifications/initialized", std::nullopt);
    KESTRO_CO_ASSIGN_OR_RETURN(auto ack, co_await Post(ctx, note, session, 0));
    // A notification gets no JSON-RPC answer, so only the status is checked and the body is not
    // parsed.
    if (ack.status >= 300) {
      co_return core::Error("received non-2xx response to notifications/initialized: " +
                            std::to_string(ack.status));
    }
  }
  co_return info;
}

core::Task<core::Result<MCPServerInfo>> MCPStreamableHTTPTransport::Initialize(
    const core::Context& ctx) {
  co_return co_await OpenSession(ctx);
}

// Sends the request at most twice. With "session-1" forgotten by the server, the first attempt
// gets 404, OpenSession stores "session-2", and the second attempt carries it. `method` and
// `params` are taken by value so that they live in the coroutine frame and can be serialised again
// for the second attempt.
core::Task<core::Result<json::value>> MCPStreamableHTTPTransport::Exchange(
    const core::Context& ctx, std::string method, std::optional<json::object> params,
    std::int64_t max_body) {
  std::string session = Session();
  const bool had_session = !session.empty();
  // The loop needs no condition: every pass returns except the one that continues after opening a
  // session, and that is allowed on attempt 0 alone.
  for (int attempt = 0;; ++attempt) {
    // Each attempt has its own id, so FindAnswer cannot take an answer to the first attempt for
    // one to the second.
    const std::string id = core::NewUUIDv4();
    const std::string body = RequestText(id, method, params);
    KESTRO_CO_ASSIGN_OR_RETURN(auto resp, co_await Post(ctx, body, session, max_body));
    // A server that needs a session refuses a request without one (400), and one that forgot
    // ours answers 404: open a (new) session once and send the request again.
    const bool needs_session = (resp.status == 400 && session.empty() && !had_session) ||
                               (resp.status == 404 && !session.empty());
    if (attempt == 0 && needs_session) {
      logger_.Info("Opening an MCP session", {{"status", resp.status}});
      // If opening the session fails, that error is returned in place of the server's first
      // refusal.
      KESTRO_CO_RETURN_IF_ERROR(co_await OpenSession(ctx));
      session = Session();
      if (session.empty() && resp.status == 400) {
        // The server kept no session: its refusal stands.
      } else {
        // This also covers a 404 after which "initialize" gave no session id: the request is then
        // repeated without the header.
        continue;
      }
    }
    // A 400 or 404 on the second attempt ends here as an ordinary failure. Other 2xx statuses are
    // refused too, since a request needs an answer in the body.
    if (resp.status != 200) {
      core::Error err = core::Error::WithDetail(kErrNon200Response, std::to_string(resp.status));
      logger_.Error("Non-200 response", {{"status", resp.status}, {"error", err}});
      co_return err;
    }
    auto answer = FindAnswer(resp, id);
    if (!answer.ok()) {
      logger_.Error("Failed to parse response", {{"error", answer.error()}});
      co_return std::move(answer).error();
    }
    // "error" is looked at first, so it wins if an answer carries both members.
    if (const json::value* err = answer->if_contains("error")) co_return RPCError(method, *err);
    const json::value* result = answer->if_contains("result");
    // FindAnswer passes only answers that have "result" or "error", so a result is present by now,
    // though it may be JSON null; callers check its type.
    co_return result != nullptr ? *result : json::value();
  }
}

// Lenient about shape: a result without a "tools" array gives an empty list, and entries that are
// not objects are skipped. Only a failed exchange is an error.
core::Task<core::Result<std::vector<MCPTool>>> MCPStreamableHTTPTransport::ListTools(
    const core::Context& ctx) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto result, co_await Exchange(ctx, "tools/list", std::nullopt, 0));
  std::vector<MCPTool> tools;
  const json::object* o = result.if_object();
  const json::value* list = o != nullptr ? o->if_contains("tools") : nullptr;
  if (list == nullptr || !list->is_array()) co_return tools;
  for (const json::value& item : list->get_array()) {
    const json::object* t = item.if_object();
    if (t == nullptr) continue;
    MCPTool tool;
    tool.name = StringMember(*t, "name");
    tool.description = StringMember(*t, "description");
    // Without an object here the tool keeps an empty schema and is still listed.
    if (const json::value* schema = t->if_contains("inputSchema"); schema && schema->is_object()) {
      tool.input_schema = schema->get_object();
    }
    tools.push_back(std::move(tool));
  }
  co_return tools;
}

core::Task<core::Result<json::object>> MCPStreamableHTTPTransport::CallTool(
    const core::Context& ctx, std::string_view name, const json::object& arguments) {
  json::object params;
  params.emplace("name", name);
  params.emplace("arguments", arguments);
  // Of the exchanges here, this is the one with a cap on the answer's size, as it carries whatever
  // the tool produces.
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto result, co_await Exchange(ctx, "tools/call", std::move(params), kMaxResponseBodySize));
  if (!result.is_object()) co_return core::Error("tools/call answered without a result object");
  co_return std::move(result.get_object());
}

core::Task<core::Status> MCPStreamableHTTPTransport::Ping(const core::Context& ctx) {
  // The result's content does not matter; an answer without "error" is enough. As this goes
  // through Exchange, a health check may open a session too.
  KESTRO_CO_RETURN_IF_ERROR(co_await Exchange(ctx, "ping", std::nullopt, 0));
  co_return core::Ok();
}

// logger_ is copied from the parameter before transport_ moves it away, which relies on logger_
// being declared first.
MCPStreamableHTTPClient::MCPStreamableHTTPClient(
    std::string worker_id, std::string uri, std::int64_t timeout_seconds, core::Logger logger,
    std::shared_ptr<const httpclient::EgressPolicy> egress)
    : logger_(logger),
      transport_(std::move(worker_id), std::move(uri), timeout_seconds, std::move(logger),
                 std::move(egress)) {}

core::Task<core::Result<std::vector<tool::Definition>>> MCPStreamableHTTPClient::GetToolDefinitions(
    const core::Context& ctx) {
  // Each listing runs "initialize" anew, because the toolkit's name, description and version come
  // from that answer; it therefore also replaces the stored session.
  KESTRO_CO_ASSIGN_OR_RETURN(auto info, co_await transport_.Initialize(ctx));
  tool::ToolkitDefinition toolkit;
  toolkit.name = FormatServerNameAsPascalCase(info.name);
  toolkit.description = info.description;
  toolkit.version = info.version;
  KESTRO_CO_ASSIGN_OR_RETURN(auto tools, co_await transport_.ListTools(ctx));
  std::vector<tool::Definition> out;
  out.reserve(tools.size());
  for (const MCPTool& t : tools) out.push_back(t.ToToolDefinition(toolkit));
  co_return out;
}

core::Task<core::Status> MCPStreamableHTTPClient::HealthCheck(const core::Context& ctx) {
  co_return co_await transport_.Ping(ctx);
}

// Two kinds of failure are kept apart: an exchange that fails returns an error, while a tool that
// ran and reported a failure returns a response with success false and the error in its output.
core::Task<core::Result<tool::Response>> MCPStreamableHTTPClient::SendToolRequest(
    const core::Context& ctx, const tool::Request& request) {
  logger_.Info("Sending tool request",
               {{"executionID", request.execution_id}, {"tool", request.tool.String()}});
  // The steady clock measures the duration because wall-clock changes do not affect it;
  // finished_at needs the system clock. The span includes opening a session if the call required
  // one.
  const auto started = std::chrono::steady_clock::now();
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto result, co_await transport_.CallTool(ctx, request.tool.tool_name, request.inputs));

  tool::Response response;
  response.execution_id = request.execution_id;
  response.finished_at = tool::ISO8601Time{std::chrono::system_clock::now()};
  response.duration = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - started)
                                              .count());
  // The text of the first content item is the value; an empty list gives no value.
  std::optional<json::value> text;
  if (const json::value* content = result.if_contains("content");
      content && content->is_array() && !content->get_array().empty()) {
    if (const json::object* first = content->get_array().front().if_object()) {
      // Stored only when it is a string, which the get_string call below relies on. A first item
      // of another kind, such as an image without "text", leaves it unset, and later items are not
      // consulted.
      if (const json::value* t = first->if_contains("text"); t && t->is_string()) text = *t;
    }
  }
  tool::ResponseOutput output;
  const json::value* is_error = result.if_contains("isError");
  // A missing or non-boolean "isError" counts as success.
  if (is_error != nullptr && is_error->is_bool() && is_error->get_bool()) {
    // The tool ran and failed: its text is the tool's error.
    tool::ToolError err;
    err.message = text ? std::string(text->get_string()) : "the tool reported an error";
    output.error = std::move(err);
    response.success = false;
  } else {
    output.value = std::move(text);
    response.success = true;
  }
  response.output = std::move(output);
  logger_.Info("Completed sending request to worker",
               {{"status", response.success}, {"executionID", request.execution_id}});
  co_return response;
}

// The configuration's type is checked before its URI, so a wrong type is reported as such whatever
// it contains.
core::Result<std::unique_ptr<MCPStreamableHTTPClient>> NewMCPStreamableHTTPClient(
    const ClientConfig& config, const ClientOptions& options, std::string_view worker_id) {
  const auto* mcp = std::get_if<MCPStreamableHTTPConfig>(&config);
  if (mcp == nullptr) {
    return core::Error::WithDetail(kErrInvalidMCPConfig, ConfigRecordName(config));
  }
  std::string uri(mcp->uri.buffer());
  // Trimming serves only this test for blankness; the URI is passed on as configured.
  if (core::Trim(uri).empty()) return core::Error(kErrMissingURI);
  core::Logger base =
      options.telemetry
          ? options.telemetry->ComponentLogger("workers.MCPStreamableHTTPClient")
          : core::DefaultLogger().With({{"component", "workers.MCPStreamableHTTPClient"}});
  // The log fields get the redacted form, while the transport gets the full URI. This has to come
  // before the return below, which moves `uri` away.
  core::Logger logger =
      base.With({{"workerID", worker_id}, {"workerURI", httpclient::RedactURL(uri)}});
  return std::make_unique<MCPStreamableHTTPClient>(std::string(worker_id), std::move(uri),
                                                   mcp->timeout, std::move(logger), options.egress);
}

}  // namespace kestro::workers
