#include "jtpapi/routes.h"

#include <boost/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "api/errors.h"
#include "api/handler.h"
#include "core/json_fields.h"
#include "core/strings.h"
#include "identity/user_binding.h"
#include "tool/request.h"
#include "toolapi/formats.h"
#include "toolapi/operations.h"
#include "workers/jtp_client.h"

namespace kestro::jtpapi {
namespace {

namespace json = boost::json;
using Directors = std::shared_ptr<const directors::DirectorManager>;

// The largest tool list a JTP client receives.
constexpr std::int64_t kMaxListedTools = 1000;

JTPError Failure(std::string message, std::optional<std::string> developer_message = {},
                 std::optional<json::object> missing = {}) {
  JTPError e;
  e.body["$schema"] = workers::kJTPSchema;
  e.body["message"] = std::move(message);
  if (developer_message) e.body["developer_message"] = std::move(*developer_message);
  if (missing) e.body["missing_requirements"] = std::move(*missing);
  return e;
}

void WriteJSON(http::Response& res, int status, const json::object& body) {
  res.status = status;
  res.body = json::serialize(body);
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
}

// The outcome of a JTP handler: its answer, a JTP error, or an error for the API envelope.
using Outcome = std::variant<json::object, JTPError, core::Error>;

core::Status Write(http::Response& res, Outcome outcome) {
  if (auto* err = std::get_if<core::Error>(&outcome)) return *err;
  if (auto* jtp = std::get_if<JTPError>(&outcome)) {
    WriteJSON(res, jtp->status, jtp->body);
  } else {
    WriteJSON(res, 200, std::get<json::object>(outcome));
  }
  return core::Ok();
}

using core::jsonfields::StringMember;

core::Task<Outcome> ListTools(api::RequestData& rd, const directors::DirectorManager& dm) {
  auto page = co_await toolapi::GetToolsPageWithFormat(rd.Request->ctx, dm, "", kMaxListedTools, 0,
                                                       toolapi::kFormatJTP, *rd.CallerIdentity);
  if (!page.ok()) co_return Failure("Could not retrieve tools", page.error().Message());
  json::object answer;
  answer["$schema"] = workers::kJTPSchema;
  answer["items"] = std::move(json::parse(*page).as_object()["items"]);
  co_return answer;
}

// The link a JTP client polls to learn that the user completed an authorization.
std::string CheckURL(const api::RequestData& rd, const Options& options, std::string_view id) {
  std::string scheme(rd.Request->Header("X-Forwarded-Proto"));
  if (scheme.empty()) scheme = "http";  // this server speaks plain HTTP
  std::string host = options.public_host;
  if (host.empty()) host = std::string(rd.Request->Header("Host"));
  return scheme + "://" + host + "/v1/auth/status?id=" + std::string(id) + "&wait=45";
}

bool NeedsRequirements(const tool::Definition& def) {
  if (!def.Requirements) return false;
  const tool::Requirements& r = *def.Requirements;
  const bool auth =
      r.Authorization && (!r.Authorization->ID.empty() || !r.Authorization->ProviderID.empty());
  return auth || !r.Secrets.empty() || !r.Metadata.empty();
}

// The tool's error as the JTP tool error.
json::object ToolErrorJSON(const json::object& e) {
  json::object out;
  out["message"] = StringMember(e, "message");
  if (auto d = StringMember(e, "developer_message"); !d.empty()) out["developer_message"] = d;
  if (const json::value* r = e.if_contains("can_retry"); r && r->is_bool() && r->get_bool()) {
    out["can_retry"] = true;
  }
  if (auto a = StringMember(e, "additional_prompt_content"); !a.empty()) {
    out["additional_prompt_content"] = a;
  }
  if (const json::value* r = e.if_contains("retry_after_ms"); r && r->is_number()) {
    out["retry_after_ms"] = *r;
  }
  return out;
}

core::Task<Outcome> CallTool(api::RequestData& rd, const directors::DirectorManager& dm,
                             const Options& options) {
  const core::Context& ctx = rd.Request->ctx;
  boost::system::error_code ec;
  json::value body = json::parse(rd.Request->body, ec);
  if (ec || !body.is_object()) {
    co_return Failure("Invalid request",
                      "Invalid request: " + (ec ? ec.message() : std::string("not an object")));
  }
  const json::object& o = body.get_object();
  if (const json::value* schema = o.if_contains("$schema")) {
    const std::string text = schema->is_string() ? std::string(schema->get_string()) : "";
    if (!schema->is_string() || (!text.empty() && !core::EqualFold(text, workers::kJTPSchema))) {
      co_return Failure("Unsupported schema version",
                        "Unsupported schema version: '" +
                            (schema->is_string() ? text : json::serialize(*schema)) + "'");
    }
  }
  const json::value* req_value = o.if_contains("request");
  if (req_value == nullptr || req_value->is_null()) {
    co_return Failure("Invalid request", "Missing request field");
  }
  if (!req_value->is_object()) co_return Failure("Invalid request", "Invalid request: request");
  const json::object& req = req_value->get_object();
  const std::string tool_id = StringMember(req, "tool_id");
  if (tool_id.empty()) co_return Failure("Invalid request", "Invalid request: request.tool_id");
  tool::Inputs input;
  if (const json::value* in = req.if_contains("input"); in && !in->is_null()) {
    if (!in->is_object()) co_return Failure("Invalid request", "Invalid request: request.input");
    input = in->get_object();
  }
  std::optional<std::string> user_id;
  if (const json::value* c = req.if_contains("context"); c && c->is_object()) {
    if (auto u = StringMember(c->get_object(), "user_id"); !u.empty()) user_id = std::move(u);
  }
  // A caller bound to one user may act for that user only.
  if (auto applied = identity::ApplyUserIdentity(user_id, &*rd.CallerIdentity); !applied.ok()) {
    co_return std::move(applied).error();
  }
  if (user_id && user_id->empty()) user_id.reset();

  auto def = co_await toolapi::FindToolDefinitionFor(ctx, dm, tool_id, "", *rd.CallerIdentity);
  if (!def.ok()) co_return Failure("Invalid tool ID", "Invalid tool ID: " + tool_id);

  if (NeedsRequirements(**def)) {
    const bool needs_auth = (*def)->HasAuthorizationRequirement();
    if (needs_auth && !user_id) {
      co_return Failure("User ID is required",
                        "context.user_id is required for tool '" + (*def)->GetName().String() + "'",
                        json::object{{"user_id", true}});
    }
    auto director = dm.GetAnyDirector();
    if (!director.ok()) co_return api::kErrAllDirectorsUnavailable.ToError();
    auto handled =
        co_await (*director)->HandleToolRequirements(ctx, *rd.CallerIdentity, **def, user_id);
    if (!handled.ok()) co_return std::move(handled).error();
    if (handled->has_value()) {
      const tool::AuthorizationResponse& auth = **handled;
      const std::string status = auth.Status.empty() ? "pending" : auth.Status;
      if (status == "pending" || status == "failed") {
        json::object link{{"authorization_id", auth.ID},
                          {"authorization_url", auth.URL},
                          {"authorization_check_url", CheckURL(rd, options, auth.ID)}};
        co_return Failure("Authorization required", std::nullopt,
                          json::object{{"authorization", json::array{std::move(link)}}});
      }
    }
  }

  tool::Call call = tool::NewCall((*def)->GetName(), std::move(input));
  auto ran = co_await toolapi::ExecuteToolImmediately(ctx, dm, std::move(call), user_id,
                                                      *rd.CallerIdentity);
  if (!ran.ok()) co_return Failure("Could not call tool", ran.error().Message());

  json::object result;
  result["call_id"] = ran->contains("id") ? ran->at("id") : json::value("");
  result["duration"] = ran->contains("duration") ? ran->at("duration") : json::value(0);
  std::optional<json::object> error;
  json::value value;
  if (const json::value* out = ran->if_contains("output"); out && out->is_object()) {
    const json::object& output = out->get_object();
    if (const json::value* e = output.if_contains("error"); e && e->is_object()) {
      error = ToolErrorJSON(e->get_object());
    }
    if (const json::value* v = output.if_contains("value")) value = *v;
  }
  result["success"] = !error.has_value();
  if (!value.is_null()) result["value"] = value;

  json::object answer;
  answer["$schema"] = workers::kJTPSchema;
  answer["result"] = result;
  for (const auto& field : result) answer[field.key()] = field.value();
  if (error) answer["error"] = std::move(*error);
  co_return answer;
}

// The handlers take the directors and options by value, so that their coroutines own them.
core::Task<core::Status> ListToolsHandler(api::RequestData& rd, http::Response& res, Directors dm) {
  Outcome outcome = co_await ListTools(rd, *dm);
  co_return Write(res, std::move(outcome));
}

core::Task<core::Status> CallToolHandler(api::RequestData& rd, http::Response& res, Directors dm,
                                         Options options) {
  Outcome outcome = co_await CallTool(rd, *dm, options);
  co_return Write(res, std::move(outcome));
}

}  // namespace

void RegisterRoutes(api::Server& server, Directors directors, Options options) {
  // The health check needs no credential: it sits outside the protected group.
  server.Router().Handle("GET", "/v1/jtp/health",
                         [](http::Request&, http::Response& res) -> core::Task<void> {
                           res.status = 200;
                           co_return;
                         });
  const http::RouteGroup jtp = server.Protected().Group("/jtp");
  jtp.Handle("GET", "/tools",
             api::MakeRawHandler("ListJTPTools", /*requires_identity=*/true, server.Env(),
                                 [directors](api::RequestData& rd, http::Response& res) {
                                   return ListToolsHandler(rd, res, directors);
                                 }));
  jtp.Handle("POST", "/tools/call",
             api::MakeRawHandler("CallJTPTool", /*requires_identity=*/true, server.Env(),
                                 [directors, options](api::RequestData& rd, http::Response& res) {
                                   return CallToolHandler(rd, res, directors, options);
                                 }));
}

}  // namespace kestro::jtpapi
