/*
 * Serves the JTP protocol over HTTP: it lists the caller's tools and runs a single tool call
 * through a director. A route lambda starts a handler coroutine, which awaits ListTools or
 * CallTool and gives the resulting Outcome to Write. Write alone decides the form of the answer: a
 * JSON object goes out with 200, a JTPError with its own status and body, and a core::Error is
 * returned as the Status for the server to answer. CallTool checks the request step by step and
 * stops at the first failure, so its checks run from plain syntax to the tool's requirements
 * before anything is executed.
 */
#include "jtpapi/routes.h"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "api/errors.h"
#include "api/handler.h"
#include "api/route.h"
#include "core/co_result.h"
#include "core/json_fields.h"
#include "core/json_text.h"
#include "core/strings.h"
#include "directors/runner.h"
#include "identity/user_binding.h"
#include "tool/formats.h"
#include "tool/name.h"
#include "tool/request.h"
#include "workers/jtp_client.h"

namespace kestro::jtpapi {
namespace {

namespace json = boost::json;
using Directors = std::shared_ptr<const directors::DirectorManager>;

// The largest tool list a JTP client receives.
constexpr std::size_t kMaxListedTools = 1000;

// Builds the protocol's error body. An optional part that is not given is left out of the object
// rather than written as null. The status is not touched, so a failure made here goes out with
// JTPError's default of 400.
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
  res.body = core::SerializeJSON(body);
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
}

// The outcome of a JTP handler: its answer, a JTP error, or an error for the API envelope.
using Outcome = std::variant<json::object, JTPError, core::Error>;

// A core::Error leaves `res` untouched, since the returned status is what the server answers from.
// The two other outcomes fill `res` and return Ok, even when the answer is a JTP error.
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

// Lists what the directors give this caller, in SortKey order. Needs rd.caller_identity to be set,
// as it is dereferenced at once.
core::Task<Outcome> ListTools(api::RequestData& rd, const directors::DirectorManager& dm) {
  auto tools = co_await dm.GetAllTools(rd.request->ctx, *rd.caller_identity);
  if (!tools.ok()) co_return Failure("Could not retrieve tools", tools.error().Message());
  // Sorting comes before the cut, so the cut depends on the keys and not on the order in which the
  // tools arrived: of 1200 tools, the 1000 with the lowest keys are kept.
  std::stable_sort(tools->begin(), tools->end(),
                   [](const auto& a, const auto& b) { return a->SortKey() < b->SortKey(); });
  if (tools->size() > kMaxListedTools) tools->resize(kMaxListedTools);
  json::array items;
  items.reserve(tools->size());
  for (const auto& def : *tools) items.emplace_back(tool::JTPTool(*def));
  json::object answer;
  answer["$schema"] = workers::kJTPSchema;
  answer["items"] = std::move(items);
  co_return answer;
}

// The caller's tool named `tool_id` (any written form of a tool name), across directors.
core::Task<core::Result<std::shared_ptr<const tool::Definition>>> FindTool(
    const core::Context& ctx, const directors::DirectorManager& dm, std::string_view tool_id,
    const binding::CallerIdentity& caller) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto name, tool::ParseName(tool_id));
  co_return co_await dm.FindTool(ctx, name, caller);
}

// The link a JTP client polls to learn that the user completed an authorization.
std::string CheckURL(const api::RequestData& rd, const Options& options, std::string_view id) {
  std::string scheme(rd.request->Header("X-Forwarded-Proto"));
  if (scheme.empty()) scheme = "http";  // this server speaks plain HTTP
  std::string host = options.public_host;
  if (host.empty()) host = std::string(rd.request->Header("Host"));
  return scheme + "://" + host + "/v1/auth/status?id=" + std::string(id) + "&wait=45";
}

// Tells whether the tool declares a requirement with content. An authorization entry counts only
// when it has an id or a provider id, so an empty one does not make a tool demand a user. Secrets
// or metadata count as soon as one is listed.
bool NeedsRequirements(const tool::Definition& def) {
  if (!def.requirements) return false;
  const tool::Requirements& r = *def.requirements;
  const bool auth =
      r.authorization && (!r.authorization->id.empty() || !r.authorization->provider_id.empty());
  return auth || !r.secrets.empty() || !r.metadata.empty();
}

// The tool's error as the JTP tool error.
json::object ToolErrorJSON(const json::object& e) {
  // The message is written even when empty, while the other members appear only when they say
  // something. A can_retry of false is therefore left out, and a client reads a missing member as
  // no retry hint. The retry delay is copied as the number it was, so 50 stays 50.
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

// Runs one tool call. Malformed requests, unknown tools and missing requirements end as JTP
// failures; a refused user identity, the lack of a director and authorization that cannot be
// started end as core errors.
core::Task<Outcome> CallTool(api::RequestData& rd, const directors::DirectorManager& dm,
                             const Options& options) {
  const core::Context& ctx = rd.request->ctx;
  boost::system::error_code ec;
  json::value body = json::parse(rd.request->body, ec);
  if (ec || !body.is_object()) {
    co_return Failure("Invalid request",
                      "Invalid request: " + (ec ? ec.message() : std::string("not an object")));
  }
  const json::object& o = body.get_object();
  // The schema member may be missing or empty. When it is given it must be a string equal to the
  // supported identifier without regard to case, so "URN:JTP:1.0" passes and "urn:jtp:2.0" is
  // refused. A value that is no string is refused too, and is quoted in the message as JSON text.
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
  // A missing or null input leaves `input` as it was constructed, so a tool without parameters can
  // be called with no input member. Any other kind than an object is refused.
  if (const json::value* in = req.if_contains("input"); in && !in->is_null()) {
    if (!in->is_object()) co_return Failure("Invalid request", "Invalid request: request.input");
    input = in->get_object();
  }
  std::optional<std::string> user_id;
  // A context that is not an object is passed over, and an empty user id counts as none. Whether a
  // user is needed is decided only once the tool is known.
  if (const json::value* c = req.if_contains("context"); c && c->is_object()) {
    if (auto u = StringMember(c->get_object(), "user_id"); !u.empty()) user_id = std::move(u);
  }
  // A caller bound to one user may act for that user only.
  KESTRO_CO_RETURN_IF_ERROR(identity::ApplyUserIdentity(user_id, &*rd.caller_identity));
  // From here on, the optional alone tells whether there is a user; the checks and the run options
  // below do not look for an empty string.
  if (user_id && user_id->empty()) user_id.reset();

  auto def = co_await FindTool(ctx, dm, tool_id, *rd.caller_identity);
  // A name that does not parse and a tool that is not found for this caller give the same answer,
  // which repeats the id as the client wrote it.
  if (!def.ok()) co_return Failure("Invalid tool ID", "Invalid tool ID: " + tool_id);

  // Stops before the run, since an authorization has to belong to some user. For example,
  // Mail.Send without a context gets missing_requirements with user_id set to true, and no
  // authorization is started.
  if (NeedsRequirements(**def) && (*def)->HasAuthorizationRequirement() && !user_id) {
    co_return Failure("User ID is required",
                      "context.user_id is required for tool '" + (*def)->GetName().String() + "'",
                      json::object{{"user_id", true}});
  }
  auto director = dm.GetAnyDirector();
  if (!director.ok()) co_return api::kErrAllDirectorsUnavailable.ToError();
  std::vector<tool::Call> calls;
  // Exactly one call goes into the runner. The front() reads of outcomes, responses and sent
  // further down rest on this.
  calls.push_back(tool::NewCall((*def)->GetName(), std::move(input)));
  const directors::ToolRunner runner(**director);
  // With start_authorization set, a missing authorization comes back as the kAuthorizationRequired
  // status, whose id and URL make up the link below.
  directors::RunOptions run_options{.user_id = user_id, .start_authorization = true};
  auto ran = co_await runner.Run(ctx, rd.Caller(), std::move(calls), std::move(run_options));
  if (!ran.ok()) {
    // An authorization that cannot be started is the requirement handling's own error.
    const core::Error& err = ran.error();
    if (err.Is(directors::kErrAuthorizationFailed) ||
        err.Is(directors::kErrInvalidAuthorizationChallenge) ||
        err.Is(directors::kErrProviderNotActive) ||
        err.Is(directors::kErrUnsupportedAuthorizationProvider)) {
      co_return std::move(ran).error();
    }
    co_return Failure("Could not call tool", ran.error().Message());
  }
  switch (ran->status) {
    case directors::RunStatus::kAuthorizationRequired: {
      const tool::AuthorizationResponse& auth = *ran->authorization;
      // The client sends the user to authorization_url and polls authorization_check_url, which
      // carries the same authorization id.
      json::object link{{"authorization_id", auth.id},
                        {"authorization_url", auth.url},
                        {"authorization_check_url", CheckURL(rd, options, auth.id)}};
      co_return Failure("Authorization required", std::nullopt,
                        json::object{{"authorization", json::array{std::move(link)}}});
    }
    case directors::RunStatus::kRequirementsNotMet: {
      // A provider or secret that cannot be had goes back as the requirement handling's error;
      // any other unmet requirement is a call that could not be made.
      const tool::RequirementsOutcome& o = ran->outcomes.front();
      if (!o.authorization.success || !o.secrets.success) co_return *ran->unmet;
      co_return Failure("Could not call tool", ran->unmet->Message());
    }
    case directors::RunStatus::kCompleted:
      break;
  }
  // Taken as a mutable reference so that the output value can be moved into the answer instead of
  // copied.
  tool::Response& r = ran->responses.front();

  json::object result;
  result["call_id"] = ran->sent.front().run_id.String();
  result["duration"] = r.duration;
  std::optional<json::object> error;
  json::value value;
  if (r.output) {
    if (r.output->error) error = ToolErrorJSON(json::value_from(*r.output->error).as_object());
    if (r.output->value) value = std::move(*r.output->value);
  }
  // Success follows from the output's error alone. A tool that reports its own failure still gets
  // an HTTP 200 answer, with success false.
  result["success"] = !error.has_value();
  if (!value.is_null()) result["value"] = std::move(value);

  json::object answer;
  answer["$schema"] = workers::kJTPSchema;
  // The fields are given twice, inside `result` and at the top level. The error is added after the
  // loop and only to `answer`, so `result` never holds it.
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

// The route lambdas keep their own copies of the shared pointer and the options, so the directors
// live at least as long as the registered routes.
void RegisterRoutes(api::Server& server, Directors directors, Options options) {
  // The health check needs no credential: it sits outside the protected group.
  server.Router().Handle("GET", "/v1/jtp/health",
                         [](http::Request&, http::Response& res) -> core::Task<void> {
                           res.status = 200;
                           co_return;
                         });
  // Both answer in the protocol's own form, errors included.
  api::DeclareRaw(server, {"GET", "/jtp/tools", "ListJTPTools"}, "",
                  [directors](api::RequestData& rd, http::Response& res) {
                    // The lambda is no coroutine itself. It copies its captures into the handler's
                    // by-value parameters, so the running task does not depend on the lambda
                    // object.
                    return ListToolsHandler(rd, res, directors);
                  });
  // The paths here lack the "/v1" that the protected group puts in front, whereas the health path
  // above is written in full.
  api::DeclareRaw(server, {"POST", "/jtp/tools/call", "CallJTPTool"}, "JTPCallRequest",
                  [directors, options](api::RequestData& rd, http::Response& res) {
                    return CallToolHandler(rd, res, directors, options);
                  });
}

}  // namespace kestro::jtpapi
