/*
 * Turns HTTP requests about tools into calls on the directors, and the results into JSON answers.
 * RegisterRoutes binds the paths to handler coroutines, which read the path and query parameters
 * and then share the helpers above them for finding a definition, building a page, running or
 * scheduling a call, and authorizing a user. Request bodies are decoded by the two tag_invoke
 * overloads before a handler sees them. Failures travel back as core::Result errors, and the
 * helpers choose which of them are reworded for the caller. The listings write finished text into
 * the response, while the other routes return a JSON value to be serialized.
 */
#include "toolapi/routes.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "api/body.h"
#include "api/pagination.h"
#include "core/co_result.h"
#include "core/strings.h"
#include "directors/runner.h"
#include "identity/user_binding.h"
#include "tool/errors.h"
#include "tool/formats.h"
#include "tool/name.h"
#include "tool/request.h"
#include "tool/response.h"
#include "tool/text.h"
#include "toolapi/listing.h"

namespace kestro::toolapi {
namespace {

namespace json = boost::json;
using Definitions = std::vector<std::shared_ptr<const tool::Definition>>;
using Directors = std::shared_ptr<const directors::DirectorManager>;
using Scheduler = std::shared_ptr<schedules::Manager>;

using api::body::OptText;

// A required text field: absent, null or empty fails the decoding, as a mistyped one does.
std::string RequiredText(const json::object& o, std::string_view key) {
  // An absent or null field gives no value here and is folded into the empty string, so the single
  // check below covers those cases and "" alike.
  std::string text = OptText(o, key).value_or("");
  // The text reaches the caller: an empty tool_name is answered with "Invalid request body:
  // tool_name is required".
  if (text.empty()) throw std::invalid_argument(std::string(key) + " is required");
  return text;
}

// Both body decoders start here. The result is a reference, so it is only good while the decoder's
// `jv` is alive.
const json::object& Object(const json::value& jv) { return api::body::ObjectOf(jv, "the body"); }

// Used by LookupTool and Authorize when there is no director; ExecuteImmediately passes on the
// error of GetAnyDirector itself instead.
core::Error AllDirectorsUnavailable() { return api::kErrAllDirectorsUnavailable.ToError(); }

// Keeps the message of `err` but gives it one status and name, so callers can match on
// "tool_not_found" and still read the difference between "tool definition not found" and "tool
// version not found: math.add@7".
core::Error ToolNotFound(const core::Error& err) {
  return api::Error(400, "tool_not_found", err.Message()).ToError();
}

// The tool's record in `format`, with its "formatted_schema" in each of `extra` when any.
core::Result<json::value> ToolRecord(const tool::Definition& def, std::string_view format,
                                     const std::vector<std::string>& extra) {
  // An empty `format`, which GetTool passes, gives the plain record with fields such as
  // "fully_qualified_name".
  auto record = tool::FormatTool(def, format);
  if (!record.ok()) return FormatAnswer(std::move(record).error());
  // With no extra formats the key "formatted_schema" is left out altogether, not written as an
  // empty object.
  if (extra.empty()) return record;
  json::object formatted;
  for (const auto& f : extra) {
    // One format that cannot be rendered fails the whole record; a partly filled
    // "formatted_schema" is not answered.
    auto rendered = tool::FormatTool(def, f);
    if (!rendered.ok()) return FormatAnswer(std::move(rendered).error());
    // Assigning by key means that a format asked for twice appears once.
    formatted[f] = std::move(rendered).value();
  }
  // Added after the record's own fields, and a JSON object is written in insertion order, so the
  // schemas come at the end of the text.
  record->as_object()["formatted_schema"] = std::move(formatted);
  return record;
}

// The tools the caller may use across directors, filtered by toolkit and sorted by key.
core::Task<core::Result<Definitions>> FilteredTools(const core::Context& ctx,
                                                    const directors::DirectorManager& directors,
                                                    std::string_view toolkit,
                                                    const binding::CallerIdentity& caller) {
  // An error from GetAllTools leaves the coroutine here and becomes the answer of the listing.
  KESTRO_CO_ASSIGN_OR_RETURN(auto all, co_await directors.GetAllTools(ctx, caller));
  if (!toolkit.empty()) {
    // Toolkit names are compared without regard to case, so the filter "TEXT" keeps the tools of
    // the toolkit "text". An empty filter skips this and keeps them all.
    std::erase_if(all,
                  [&](const auto& def) { return !core::EqualFold(def->toolkit.name, toolkit); });
  }
  // One registry lists its tools in this order already; several directors' lists are merged.
  auto by_key = [](const auto& a, const auto& b) { return a->SortKey() < b->SortKey(); };
  // The check is one linear pass and spares the sort whenever the list already has its order.
  if (!std::is_sorted(all.begin(), all.end(), by_key)) {
    // Stable, so definitions with equal keys stay in the order in which the directors gave them.
    std::stable_sort(all.begin(), all.end(), by_key);
  }
  co_return std::move(all);
}

// The JSON text of one page of the caller's tools in `format`, each with the `extra` formats
// when any. The records are the listed definitions' own kept texts: one lookup per listing, and
// no rendering once a registry's tools have been listed.
core::Task<core::Result<std::string>> ToolsPage(const core::Context& ctx,
                                                const directors::DirectorManager& directors,
                                                std::string_view toolkit, std::int64_t limit,
                                                std::int64_t offset, std::string_view format,
                                                const std::vector<std::string>& extra,
                                                const binding::CallerIdentity& caller) {
  // Filtering has to come before paging: limit, offset and the total then refer to the filtered
  // list. With five tools of which one is in "math", toolkit=math gives a total of 1, not 5.
  KESTRO_CO_ASSIGN_OR_RETURN(auto tools, co_await FilteredTools(ctx, directors, toolkit, caller));
  co_return ToolsPageText(api::NewOffsetPageFromSlice(tools, limit, offset), format, extra);
}

// Answers 200 with JSON text already serialized, as a factory-built handler answers a value.
void AnswerJSONText(http::Response& res, std::string text) {
  res.status = 200;
  res.body = std::move(text);
  // Must stay equal to the content type of answers serialized from a JSON value, since clients
  // should not be able to tell the two kinds of route apart.
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
}

// The output as JSON, moving its value (a tool's result can be large) instead of copying it.
// Keys as value_from writes them: "value" first.
json::value OutputJSON(tool::ResponseOutput output) {
  // The value is taken out before value_from sees the output, because value_from reads a const
  // object and would have to copy it.
  std::optional<json::value> value = std::move(output.value);
  // Moving from an optional leaves it engaged with a moved-from value. Without the reset,
  // value_from would still find a value in `output`.
  output.value.reset();
  json::value rest = json::value_from(output);
  // An output without a value, such as one that carries an error, is complete as it is and needs
  // no rebuilding.
  if (!value) return rest;
  json::object out;
  // One slot more than `rest` has, for "value", so the object does not grow while it is filled.
  out.reserve(rest.as_object().size() + 1);
  // Goes in first because the serialized order is the insertion order; the remaining fields follow
  // in the order value_from gave them.
  out.emplace("value", std::move(*value));
  for (auto& field : rest.as_object()) out.emplace(field.key(), std::move(field.value()));
  return out;
}

// The tool named in a path, from the first director's registry.
core::Task<core::Result<std::shared_ptr<const tool::Definition>>> LookupTool(
    const core::Context& ctx, const directors::DirectorManager& directors,
    std::string_view name_text, const binding::CallerIdentity& caller) {
  // The director is looked for before the name is parsed, so without one even a malformed name is
  // answered as unavailable.
  auto director = directors.GetAnyDirector();
  if (!director) co_return AllDirectorsUnavailable();
  // Several spellings lead to the same tool: "Math.Add", "math.add" and "Math_Add" all parse,
  // while "Math.Add@@1" is refused as malformed.
  auto name = tool::ParseName(name_text);
  if (!name) co_return api::Error(400, "malformed_request", name.error().Message()).ToError();
  auto registry = co_await (*director)->WorkerManager().Registry(ctx, caller);
  // A registry that cannot be had is answered under the same name as a missing tool, but with its
  // own message.
  if (!registry) co_return ToolNotFound(registry.error());
  auto def = (*registry)->Get(*name);
  if (!def) co_return ToolNotFound(def.error());
  co_return def;
}

// The tool named by an execute or authorize request, across all directors.
core::Task<core::Result<std::shared_ptr<const tool::Definition>>> FindToolDefinition(
    const core::Context& ctx, const directors::DirectorManager& directors,
    std::string_view name_text, std::string_view version, const binding::CallerIdentity& caller) {
  auto name = tool::ParseName(name_text);
  if (!name) co_return api::Error(400, "malformed_request", name.error().Message()).ToError();
  // A version given separately wins over one written in the name: "Math.Add@1" with version "7"
  // looks for version 7. An empty version leaves the name as parsed.
  if (!version.empty()) name->toolkit_version = std::string(version);
  auto def = co_await directors.FindTool(ctx, *name, caller);
  // Whatever FindTool reports is answered as 400 "tool_not_found", with its message kept.
  if (!def) co_return ToolNotFound(def.error());
  co_return def;
}

// The name in the request, or 400 with the path-parameter text.
core::Result<std::string> NameParam(const api::RequestData& rd) {
  // An owned string, so that ExecuteChatGPTTool can move the result into its request. An empty
  // name is refused before any director is asked.
  std::string name(rd.request->Param("name"));
  if (name.empty())
    return api::Error(400, "malformed_request", "missing required path parameter: name").ToError();
  return name;
}

// Runs the call now on the first director and builds the execute answer: a user who has not
// authorized the tool's provider yet is told so (403), without starting the authorization.
core::Task<core::Result<json::object>> ExecuteImmediately(
    const core::Context& ctx, const directors::DirectorManager& directors, tool::Call call,
    std::optional<std::string> user_id, const binding::CallerIdentity& caller) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto director, directors.GetAnyDirector());
  // The runner takes a list of calls. Exactly one goes in, which is what lets the answer below
  // read only the front of the results.
  std::vector<tool::Call> calls;
  calls.push_back(std::move(call));
  // Named, not built inside the co_await expression (GCC 12 destroys such temporaries twice).
  const directors::ToolRunner runner(*director);
  // A missing user is not refused here: the run itself reports "a user ID must be provided" for a
  // tool that needs one.
  directors::RunOptions options{.user_id = std::move(user_id), .start_authorization = false};
  // An error of the run as a whole returns here, before any status is looked at.
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto ran, co_await runner.Run(ctx, caller, std::move(calls), std::move(options)));
  switch (ran.status) {
    case directors::RunStatus::kRequirementsNotMet: {
      // Dereferenced unchecked, so `unmet` must hold an error whenever the status is
      // kRequirementsNotMet.
      const core::Error& err = *ran.unmet;
      // A missing tool or version is renamed to match the other routes. Other unmet requirements,
      // such as a missing input, keep their own error.
      if (err.Is(tool::kErrToolDefinitionNotFound) || err.Is(tool::kErrToolVersionNotFound)) {
        co_return ToolNotFound(err);
      }
      co_return err;
    }
    case directors::RunStatus::kAuthorizationRequired:
      co_return api::kErrToolAuthorizationRequired.ToError();
    case directors::RunStatus::kCompleted:
      break;
  }
  // A completed run must have an entry in both `responses` and `sent`; with one call, the front of
  // each belongs to it. `r` refers into `ran`, whose parts are moved out below.
  tool::Response& r = ran.responses.front();
  json::object answer;
  // The run id's text already carries the "te_" prefix, unlike the schedule id in
  // ScheduleExecution, which gets it added.
  answer["id"] = ran.sent.front().run_id.String();
  answer["execution_id"] = std::move(r.execution_id);
  answer["execution_type"] = "immediate";
  // A zero time means that no finish time is known, and the key is then left out.
  if (!r.finished_at.IsZero()) answer["finished_at"] = json::value_from(r.finished_at);
  answer["duration"] = r.duration;
  // Says that the execution took place, not that the tool was content. A tool that reports its own
  // failure still gets "success" here, with the failure under "output" and "error".
  answer["status"] = "success";
  // The key is missing when there is no output, so readers such as ExecuteChatGPTTool have to look
  // before they use it.
  if (r.output) answer["output"] = OutputJSON(std::move(*r.output));
  answer["success"] = true;
  co_return answer;
}

// Hands the call to the schedule manager, to run at `run_at`.
core::Task<core::Result<json::object>> ScheduleExecution(const core::Context& ctx,
                                                         schedules::Manager& scheduler,
                                                         tool::Call call,
                                                         std::optional<std::string> user_id,
                                                         tool::ISO8601Time run_at,
                                                         const binding::CallerIdentity& caller) {
  // `call` and `user_id` are given away here; `run_at` is only read, because the answer repeats
  // it.
  auto scheduled = co_await scheduler.ScheduleToolExecution(ctx, caller, std::move(call),
                                                            std::move(user_id), run_at.time);
  if (!scheduled.ok()) {
    const core::Error& err = scheduled.error();
    // The same mapping as in ExecuteImmediately, so a missing tool is reported alike whether the
    // call was meant for now or for later.
    if (err.Is(tool::kErrToolDefinitionNotFound) || err.Is(tool::kErrToolVersionNotFound)) {
      co_return ToolNotFound(err);
    }
    co_return std::move(scheduled).error();
  }
  // Nothing has run yet, so this answer has no "output", "duration" or "finished_at"; "success"
  // only tells that the call was accepted.
  json::object answer;
  answer["id"] = "te_" + scheduled->id.String();
  answer["execution_id"] = std::move(scheduled->tool_call_id);
  answer["execution_type"] = "scheduled";
  answer["run_at"] = json::value_from(run_at);
  answer["status"] = "pending";
  answer["success"] = true;
  co_return answer;
}

// Shared by the execute route and the ChatGPT route. Identity is settled first, then the name,
// then the time, so a caller who names the wrong user learns that before anything about the tool.
// `scheduler` may be null as long as no run time is asked for.
core::Task<core::Result<json::object>> Execute(api::RequestData& rd,
                                               const directors::DirectorManager& dm,
                                               schedules::Manager* scheduler,
                                               ExecuteToolRequest req) {
  const core::Context& ctx = rd.request->ctx;
  // Reconciles the requested user with the caller's own: a key bound to "u1" gets "u1" when the
  // request names nobody, and an error when it names "u2". It has to run before `user_id` is moved
  // into either path below.
  KESTRO_CO_RETURN_IF_ERROR(identity::ApplyUserIdentity(req.user_id, &rd.Caller()));
  auto name = tool::ParseName(req.tool_name);
  if (!name) co_return api::Error(400, "malformed_request", name.error().Message()).ToError();
  // As in FindToolDefinition, a separate version replaces the one written in the name.
  if (!req.tool_version.empty()) name->toolkit_version = req.tool_version;
  tool::Call call = tool::NewCall(std::move(*name), std::move(req.input));
  // A zero time is treated like an absent one, and the call runs now.
  if (req.run_at && !req.run_at->IsZero()) {
    // Refused rather than run at once, since the caller asked for the tool not to run yet.
    if (scheduler == nullptr) {
      co_return api::Error(400, "malformed_request",
                           "scheduled tool execution is not available: leave \"run_at\" out to "
                           "run the tool now")
          .ToError();
    }
    co_return co_await ScheduleExecution(ctx, *scheduler, std::move(call), std::move(req.user_id),
                                         *req.run_at, rd.Caller());
  }
  co_return co_await ExecuteImmediately(ctx, dm, std::move(call), std::move(req.user_id),
                                        rd.Caller());
}

// Answers "completed" when the tool has no requirements or when none is left to meet; otherwise it
// hands back the response of HandleToolRequirements, whose `url` ExecuteChatGPTTool shows to the
// user.
core::Task<core::Result<tool::AuthorizationResponse>> Authorize(
    api::RequestData& rd, const directors::DirectorManager& dm, AuthorizeToolRequest req) {
  const core::Context& ctx = rd.request->ctx;
  KESTRO_CO_RETURN_IF_ERROR(identity::ApplyUserIdentity(req.user_id, &rd.Caller()));
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto def, co_await FindToolDefinition(ctx, dm, req.tool_name, req.tool_version, rd.Caller()));
  // Reads `req` by reference, so it sees the user that ApplyUserIdentity may have filled in. A
  // request without a user gives an empty "user_id".
  auto completed = [&] {
    tool::AuthorizationResponse done;
    done.user_id = req.user_id.value_or("");
    done.status = "completed";
    return done;
  };
  // Such a tool completes without any director or provider being asked.
  if (!def->HasRequirements()) co_return completed();
  auto director = dm.GetAnyDirector();
  if (!director) co_return AllDirectorsUnavailable();
  auto handled = co_await (*director)->HandleToolRequirements(ctx, rd.Caller(), *def, req.user_id);
  if (!handled) {
    const auto& err = handled.error();
    if (err.Is(directors::kErrProviderNotActive)) {
      co_return api::Error(400, "auth_provider_not_active", err.Message()).ToError();
    }
    // With no token manager, for example, a tool that needs "google" ends here with the text
    // "unsupported authorization provider ID '' (providerID 'google')".
    if (err.Is(directors::kErrUnsupportedAuthorizationProvider) ||
        err.Is(directors::kErrInvalidAuthorizationChallenge)) {
      co_return api::Error(400, "malformed_request", err.Message()).ToError();
    }
    // The caller is told that the user's authorization failed, and which one.
    if (err.Is(directors::kErrAuthorizationFailed)) {
      co_return api::Error(500, "unknown_error", err.Message()).ToError();
    }
    // Anything else is answered by the frame, without the detail of a transport or a peer.
    co_return err;
  }
  // Two layers: the Result has already told failure apart, and the optional inside it is empty
  // when nothing remains for the user to do. The double dereference below opens both.
  if (!handled->has_value()) co_return completed();
  co_return std::move(**handled);
}

// ---- handlers: each takes the directors by value, so that its coroutine owns them ----------

// The listings answer with text assembled from kept records rather than a JSON value.
core::Task<core::Status> ListTools(api::RequestData& rd, http::Response& res, Directors dm) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto paging, rd.PaginationParamsOrDefault());
  std::vector<std::string> formats = rd.QueryParamCSV("include_format");
  // A blank entry arrives as an empty name, so "include_format=" and "include_format=%20" both end
  // up with no formats instead of failing on a format called "".
  std::erase(formats, std::string());
  // `paging` holds the limit first and the offset second. The empty format asks for plain records,
  // to which `formats` adds schemas.
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto page, co_await ToolsPage(rd.request->ctx, *dm, rd.request->Query("toolkit"),
                                    paging.first, paging.second, "", formats, rd.Caller()));
  AnswerJSONText(res, std::move(page));
  co_return core::Ok();
}

// Here each item is the tool in the requested format itself, not a record with schemas attached,
// which is why "format" is required and no extras are passed.
core::Task<core::Status> ListFormattedTools(api::RequestData& rd, http::Response& res,
                                            Directors dm) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto paging, rd.PaginationParamsOrDefault());
  KESTRO_CO_ASSIGN_OR_RETURN(auto format, rd.RequireQueryParam("format"));
  // ToolsPage takes the list by reference and may be suspended, so the vector is a local of this
  // coroutine that lives across the co_await.
  const std::vector<std::string> no_extra;
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto page, co_await ToolsPage(rd.request->ctx, *dm, rd.request->Query("toolkit"),
                                    paging.first, paging.second, format, no_extra, rd.Caller()));
  AnswerJSONText(res, std::move(page));
  co_return core::Ok();
}

// The name is resolved before the formats are read, so an unknown tool is reported even when a
// format is wrong as well.
core::Task<core::Result<api::Reply>> GetTool(api::RequestData& rd, Directors dm) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto name, NameParam(rd));
  KESTRO_CO_ASSIGN_OR_RETURN(auto def,
                             co_await LookupTool(rd.request->ctx, *dm, name, rd.Caller()));
  // Every comma-separated format as given, empty ones included.
  std::vector<std::string> formats;
  // An absent or empty parameter leaves `formats` empty, and ToolRecord then adds no schemas.
  if (const std::string text(rd.request->Query("include_format")); !text.empty()) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = text.find(',', start);
      // Without a further comma the count is npos, which takes the rest. "openai,,anthropic" gives
      // "openai" (0 to 6), "" (start 7, comma 7) and "anthropic" (start 8).
      formats.push_back(text.substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  KESTRO_CO_ASSIGN_OR_RETURN(auto record, ToolRecord(*def, "", formats));
  co_return api::Reply(std::move(record));
}

// Does not insist on "format" as the listing does: an absent one reads as empty and gives the
// plain record. The format "jtp" is offered by the listing but refused for a single tool.
core::Task<core::Result<api::Reply>> GetFormattedTool(api::RequestData& rd, Directors dm) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto name, NameParam(rd));
  KESTRO_CO_ASSIGN_OR_RETURN(auto def,
                             co_await LookupTool(rd.request->ctx, *dm, name, rd.Caller()));
  auto rendered = tool::FormatTool(*def, rd.request->Query("format"));
  if (!rendered.ok()) co_return FormatAnswer(std::move(rendered).error());
  co_return api::Reply(std::move(rendered).value());
}

// Execute borrows the directors by reference and the scheduler by raw pointer. This coroutine's
// own shared pointers keep both alive until the await is over; the scheduler may be null.
core::Task<core::Result<api::Reply>> ExecuteTool(api::RequestData& rd, Directors dm,
                                                 Scheduler scheduler, ExecuteToolRequest req) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto answer,
                             co_await Execute(rd, *dm, scheduler.get(), std::move(req)));
  co_return api::Reply(std::move(answer));
}

// Its copy of `dm` keeps the directors alive while Authorize, which only borrows them, is
// suspended.
core::Task<core::Result<api::Reply>> AuthorizeTool(api::RequestData& rd, Directors dm,
                                                   AuthorizeToolRequest req) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto answer, co_await Authorize(rd, *dm, std::move(req)));
  co_return api::Reply(json::value_from(answer));
}

// Authorizes first and runs second, in one request. Neither inner request names a user, so the
// user can only come from the caller's credentials.
core::Task<core::Result<api::Reply>> ExecuteChatGPTTool(api::RequestData& rd, Directors dm) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto name, NameParam(rd));
  AuthorizeToolRequest auth;
  auth.tool_name = name;
  KESTRO_CO_ASSIGN_OR_RETURN(auto authorized, co_await Authorize(rd, *dm, auth));
  // Not an error for this route: the link and a label go back as a normal reply, the tool does not
  // run, and the caller is expected to send the request again.
  if (authorized.status != "completed") {
    co_return api::Reply(json::object{
        {"url", authorized.url},
        {"label", "Please visit the URL to authorize the tool, and then try your request again."}});
  }
  ExecuteToolRequest exec;
  exec.tool_name = std::move(name);
  // The body is the inputs object itself, such as {"a":1,"b":4}, with no "input" wrapper; an empty
  // body calls the tool without inputs. It is read only after authorization, so a user who still
  // has to authorize gets the link even with a malformed body.
  if (!rd.request->body.empty()) {
    boost::system::error_code ec;
    json::value inputs = json::parse(rd.request->body, ec);
    // The overload with `ec` does not throw on bad JSON. Well-formed JSON that is not an object,
    // such as a list, is refused with the same answer.
    if (ec || !inputs.is_object()) {
      co_return api::Error(400, "payload_parse_error",
                           "Invalid request body: the inputs must be a JSON object")
          .ToError();
    }
    exec.input = std::move(inputs.as_object());
  }
  // No scheduler is needed, because `run_at` is never set on this route.
  KESTRO_CO_ASSIGN_OR_RETURN(auto answer, co_await Execute(rd, *dm, nullptr, std::move(exec)));
  json::object out;
  if (auto* output = answer.if_contains("output")) out["output"] = std::move(*output);
  // Execute puts "success" into every answer it returns, so `at` finds it. The id, times and
  // status are dropped for this route.
  out["success"] = answer.at("success");
  co_return api::Reply(std::move(out));
}

}  // namespace

// Found by argument-dependent lookup when the body is converted, so it must stay in the namespace
// of ExecuteToolRequest. An exception thrown while decoding reaches the caller as 400
// "payload_parse_error".
ExecuteToolRequest tag_invoke(json::value_to_tag<ExecuteToolRequest>, const json::value& jv) {
  const json::object& o = Object(jv);
  ExecuteToolRequest r;
  r.tool_name = RequiredText(o, "tool_name");
  // An absent version becomes "", which Execute takes as no version given.
  r.tool_version = OptText(o, "tool_version").value_or("");
  r.user_id = OptText(o, "user_id");
  // An explicit null counts as absent and leaves the inputs empty, while a value like 5 fails the
  // decoding.
  if (const json::value* input = o.if_contains("input"); input && !input->is_null()) {
    if (!input->is_object()) throw std::invalid_argument("\"input\" must be an object");
    r.input = input->as_object();
  }
  // As with "input", null means not given, so the call runs at once.
  if (const json::value* run_at = o.if_contains("run_at"); run_at && !run_at->is_null()) {
    r.run_at = json::value_to<tool::ISO8601Time>(*run_at);
  }
  return r;
}

// Reads only these three fields; an "input" or "run_at" sent along is ignored, not refused.
AuthorizeToolRequest tag_invoke(json::value_to_tag<AuthorizeToolRequest>, const json::value& jv) {
  const json::object& o = Object(jv);
  AuthorizeToolRequest r;
  r.tool_name = RequiredText(o, "tool_name");
  r.tool_version = OptText(o, "tool_version").value_or("");
  r.user_id = OptText(o, "user_id");
  return r;
}

// Paths are given without the prefix under which they are served: "/tools" answers at "/v1/tools".
// `options` is only read during the call, so it need not outlive it.
void RegisterRoutes(api::Server& server,
                    std::shared_ptr<const directors::DirectorManager> directors,
                    const Options& options) {
  // Each handler takes its own reference to the directors, so that its coroutine owns them.
  auto get = [&](std::string_view path, std::string name,
                 core::Task<core::Result<api::Reply>> (*handler)(api::RequestData&, Directors)) {
    // The stored lambda copies the shared pointer and the function pointer, and nothing of this
    // function's frame, because it is called long after RegisterRoutes has returned.
    api::Declare(server, {"GET", path, std::move(name)},
                 [directors, handler](api::RequestData& rd) { return handler(rd, directors); });
  };
  // The listings answer with text assembled from kept records rather than a JSON value.
  auto listing =
      [&](std::string_view path, std::string name,
          core::Task<core::Status> (*handler)(api::RequestData&, http::Response&, Directors)) {
        // The raw form hands the handler the response itself, which AnswerJSONText needs in order
        // to set ready text and headers.
        api::DeclareRaw(server, {"GET", path, std::move(name)}, "",
                        [directors, handler](api::RequestData& rd, http::Response& res) {
                          return handler(rd, res, directors);
                        });
      };
  listing("/tools", "ListStaticToolsHandler", &ListTools);
  listing("/formatted_tools", "ListFormattedStaticToolsHandler", &ListFormattedTools);
  get("/tools/:name", "GetToolSpecHandler", &GetTool);
  get("/formatted_tools/:name", "GetFormattedToolSpecHandler", &GetFormattedTool);
  // The body is converted through tag_invoke before the lambda is called, so a request that fails
  // to decode does not reach ExecuteTool.
  api::DeclareWithBody<ExecuteToolRequest>(
      server, {"POST", "/tools/execute", "ExecuteToolHandler"},
      [directors, scheduler = options.scheduler](api::RequestData& rd, ExecuteToolRequest req) {
        return ExecuteTool(rd, directors, scheduler, std::move(req));
      });
  api::DeclareWithBody<AuthorizeToolRequest>(
      server, {"POST", "/tools/authorize", "AuthorizeToolHandler"},
      [directors](api::RequestData& rd, AuthorizeToolRequest req) {
        return AuthorizeTool(rd, directors, std::move(req));
      });
  // When the switch is off the route is not declared at all, and a request for it gets 404.
  if (options.chatgpt) {
    api::Declare(server, {"POST", "/is/chat/:name", "ExecuteChatGPTToolHandler"},
                 [directors](api::RequestData& rd) { return ExecuteChatGPTTool(rd, directors); });
  }
}

}  // namespace kestro::toolapi
