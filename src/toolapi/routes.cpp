#include "toolapi/routes.h"

#include <algorithm>
#include <stdexcept>

#include "api/pagination.h"
#include "identity/user_binding.h"
#include "tool/errors.h"
#include "tool/name.h"
#include "tool/request.h"
#include "tool/requirements_outcome.h"
#include "tool/response.h"
#include "tool/text.h"
#include "toolapi/formats.h"

namespace kestro::toolapi {
namespace {

namespace json = boost::json;
using Definitions = std::vector<std::shared_ptr<const tool::Definition>>;

std::optional<std::string> Text(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    throw std::invalid_argument("\"" + std::string(key) + "\" must be a string");
  }
  return std::string(v->as_string());
}

const json::object& Object(const json::value& jv) {
  if (!jv.is_object()) throw std::invalid_argument("the body must be a JSON object");
  return jv.as_object();
}

core::Error AllDirectorsUnavailable() {
  return api::NewError(500, "all_directors_unavailable", "all directors are unavailable");
}

core::Error ToolNotFound(const core::Error& err) {
  return api::NewError(400, "tool_not_found", err.Message());
}

// The caller of a protected route; the frame refuses requests without one before this runs.
const binding::CallerIdentity& Caller(const api::RequestData& rd) { return *rd.CallerIdentity; }

// The tools the caller may use across directors, filtered by toolkit and sorted by key.
core::Result<Definitions> FilteredTools(const core::Context& ctx,
                                        const directors::DirectorManager& directors,
                                        std::string_view toolkit,
                                        const binding::CallerIdentity& caller) {
  KESTRO_ASSIGN_OR_RETURN(Definitions all, directors.GetAllTools(ctx, caller));
  if (!toolkit.empty()) {
    std::erase_if(
        all, [&](const auto& def) { return !tool::EqualFoldASCII(def->Toolkit.Name, toolkit); });
  }
  std::vector<std::pair<std::string, std::shared_ptr<const tool::Definition>>> keyed;
  keyed.reserve(all.size());
  for (auto& def : all) keyed.emplace_back(def->GetName().Key(), std::move(def));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Definitions sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, def] : keyed) sorted.push_back(std::move(def));
  return sorted;
}

core::Result<api::OffsetPage<json::value>> ToolsPageWithFormat(
    const core::Context& ctx, const directors::DirectorManager& directors, std::string_view toolkit,
    std::int64_t limit, std::int64_t offset, std::string_view format,
    const binding::CallerIdentity& caller) {
  KESTRO_ASSIGN_OR_RETURN(Definitions tools, FilteredTools(ctx, directors, toolkit, caller));
  if (!format.empty() && format != "kestro" && format != "openai" && format != "anthropic") {
    return api::MalformedRequest("invalid format parameter");
  }
  // Only the page's tools are rendered: the list is cut first, by the same rule.
  auto page = api::NewOffsetPageFromSlice(tools, limit, offset);
  api::OffsetPage<json::value> out;
  out.limit = page.limit;
  out.offset = page.offset;
  out.page_count = page.page_count;
  out.total_count = page.total_count;
  out.items.reserve(page.items.size());
  for (const auto& def : page.items) {
    KESTRO_ASSIGN_OR_RETURN(auto rendered, FormatTool(*def, format));
    out.items.push_back(std::move(rendered));
  }
  return out;
}

// The page as JSON, moving its items (a listing can hold a thousand tool records).
json::value PageJSON(api::OffsetPage<json::value> page) {
  json::array items;
  items.reserve(page.items.size());
  for (auto& item : page.items) items.push_back(std::move(item));
  return json::object{{"items", std::move(items)},
                      {"limit", page.limit},
                      {"offset", page.offset},
                      {"page_count", page.page_count},
                      {"total_count", page.total_count}};
}

core::Result<std::shared_ptr<const tool::Definition>> LookupTool(
    const core::Context& ctx, const directors::DirectorManager& directors,
    std::string_view name_text, const binding::CallerIdentity& caller) {
  auto director = directors.GetAnyDirector();
  if (!director) return AllDirectorsUnavailable();
  auto name = tool::ParseName(name_text);
  if (!name) return api::MalformedRequest(name.error().Message());
  auto registry = (*director)->WorkerManager().Registry(ctx, caller);
  if (!registry) return ToolNotFound(registry.error());
  auto def = (*registry)->Get(*name);
  if (!def) return ToolNotFound(def.error());
  return def;
}

core::Result<json::value> ToolWithFormat(const core::Context& ctx,
                                         const directors::DirectorManager& directors,
                                         std::string_view name_text, std::string_view format,
                                         const binding::CallerIdentity& caller) {
  KESTRO_ASSIGN_OR_RETURN(auto def, LookupTool(ctx, directors, name_text, caller));
  return FormatTool(*def, format);
}

// The tool named by an execute or authorize request, across all directors.
core::Result<std::shared_ptr<const tool::Definition>> FindToolDefinition(
    const core::Context& ctx, const directors::DirectorManager& directors,
    std::string_view name_text, std::string_view version, const binding::CallerIdentity& caller) {
  auto name = tool::ParseName(name_text);
  if (!name) return api::MalformedRequest(name.error().Message());
  if (!version.empty()) name->ToolkitVersion = std::string(version);
  auto def = directors.FindTool(ctx, *name, caller);
  if (!def) return ToolNotFound(def.error());
  return def;
}

// The name in the request, or 400 with the path-parameter text.
core::Result<std::string> NameParam(const api::RequestData& rd) {
  std::string name(rd.Request->Param("name"));
  if (name.empty()) return api::MalformedRequest("missing required path parameter: name");
  return name;
}

// Runs the call now on the first director and builds the execute answer.
core::Result<json::object> ExecuteImmediately(const core::Context& ctx,
                                              const directors::DirectorManager& directors,
                                              const tool::Call& call,
                                              const std::optional<std::string>& user_id,
                                              const binding::CallerIdentity& caller) {
  KESTRO_ASSIGN_OR_RETURN(directors::Director * director, directors.GetAnyDirector());
  std::vector<tool::Request> requests;
  std::vector<tool::AuthorizationRequirement> challenges;
  auto outcomes =
      director->PopulateToolRequests(ctx, user_id, caller, {call}, requests, challenges);
  if (auto err = tool::FirstError(outcomes)) {
    if (err->Is(tool::kErrToolDefinitionNotFound) || err->Is(tool::kErrToolVersionNotFound)) {
      return ToolNotFound(*err);
    }
    return *err;
  }
  if (!challenges.empty()) {
    return api::NewError(403, "tool_authorization_required", "authorization required");
  }
  std::vector<tool::Response> responses;
  KESTRO_RETURN_IF_ERROR(director->ExecuteTools(ctx, requests, responses, caller));
  const tool::Response& r = responses.front();
  json::object answer;
  answer["id"] = requests.front().RunID.String();
  answer["execution_id"] = r.ExecutionID;
  answer["execution_type"] = "immediate";
  if (!r.FinishedAt.IsZero()) answer["finished_at"] = json::value_from(r.FinishedAt);
  answer["duration"] = r.Duration;
  answer["status"] = "success";
  if (r.Output) answer["output"] = json::value_from(*r.Output);
  answer["success"] = true;
  return answer;
}

core::Result<json::object> Execute(api::RequestData& rd, const directors::DirectorManager& dm,
                                   ExecuteToolRequest req) {
  const core::Context& ctx = rd.Request->ctx;
  KESTRO_RETURN_IF_ERROR(identity::ApplyUserIdentity(req.UserID, &Caller(rd)));
  auto name = tool::ParseName(req.ToolName);
  if (!name) return api::MalformedRequest(name.error().Message());
  if (!req.ToolVersion.empty()) name->ToolkitVersion = req.ToolVersion;
  tool::Call call = tool::NewCall(std::move(*name), std::move(req.Input));
  if (req.RunAt && !req.RunAt->IsZero()) {
    return api::NewError(400, "malformed_request",
                         "scheduled tool execution is not available: leave \"run_at\" out to run "
                         "the tool now");
  }
  return ExecuteImmediately(ctx, dm, call, req.UserID, Caller(rd));
}

core::Result<tool::AuthorizationResponse> Authorize(api::RequestData& rd,
                                                    const directors::DirectorManager& dm,
                                                    AuthorizeToolRequest req) {
  const core::Context& ctx = rd.Request->ctx;
  KESTRO_RETURN_IF_ERROR(identity::ApplyUserIdentity(req.UserID, &Caller(rd)));
  KESTRO_ASSIGN_OR_RETURN(auto def,
                          FindToolDefinition(ctx, dm, req.ToolName, req.ToolVersion, Caller(rd)));
  if (!def->HasRequirements()) {
    tool::AuthorizationResponse done;
    done.UserID = req.UserID.value_or("");
    done.Status = "completed";
    return done;
  }
  auto director = dm.GetAnyDirector();
  if (!director) return AllDirectorsUnavailable();
  auto handled = (*director)->HandleToolRequirements(ctx, Caller(rd), *def, req.UserID);
  if (!handled) {
    const auto& err = handled.error();
    if (err.Is(directors::kErrProviderNotActive)) {
      return api::NewError(400, "auth_provider_not_active", err.Message());
    }
    if (err.Is(directors::kErrUnsupportedAuthorizationProvider) ||
        err.Message().rfind("invalid authorization challenge", 0) == 0) {
      return api::MalformedRequest(err.Message());
    }
    return api::FromErr(err).ToError();
  }
  if (!handled->has_value()) {
    tool::AuthorizationResponse done;
    done.UserID = req.UserID.value_or("");
    done.Status = "completed";
    return done;
  }
  return std::move(**handled);
}

}  // namespace

core::Status ExecuteToolRequest::Validate() const {
  if (ToolName.empty()) return core::Error("tool_name is required");
  return core::Ok();
}

core::Status AuthorizeToolRequest::Validate() const {
  if (ToolName.empty()) return core::Error("tool_name is required");
  return core::Ok();
}

ExecuteToolRequest tag_invoke(json::value_to_tag<ExecuteToolRequest>, const json::value& jv) {
  const json::object& o = Object(jv);
  ExecuteToolRequest r;
  r.ToolName = Text(o, "tool_name").value_or("");
  r.ToolVersion = Text(o, "tool_version").value_or("");
  r.UserID = Text(o, "user_id");
  if (const json::value* input = o.if_contains("input"); input && !input->is_null()) {
    if (!input->is_object()) throw std::invalid_argument("\"input\" must be an object");
    r.Input = input->as_object();
  }
  if (const json::value* run_at = o.if_contains("run_at"); run_at && !run_at->is_null()) {
    r.RunAt = json::value_to<tool::ISO8601Time>(*run_at);
  }
  return r;
}

AuthorizeToolRequest tag_invoke(json::value_to_tag<AuthorizeToolRequest>, const json::value& jv) {
  const json::object& o = Object(jv);
  AuthorizeToolRequest r;
  r.ToolName = Text(o, "tool_name").value_or("");
  r.ToolVersion = Text(o, "tool_version").value_or("");
  r.UserID = Text(o, "user_id");
  return r;
}

void RegisterRoutes(api::Server& server, std::shared_ptr<directors::DirectorManager> directors,
                    const config::FeaturesConfig& features) {
  auto dm = std::move(directors);

  server.HandleProtected(
      "GET", "/tools", "ListStaticToolsHandler",
      [dm](api::RequestData& rd) -> core::Result<api::Reply> {
        KESTRO_ASSIGN_OR_RETURN(auto paging, rd.PaginationParamsOrDefault());
        const core::Context& ctx = rd.Request->ctx;
        KESTRO_ASSIGN_OR_RETURN(
            auto page, ToolsPageWithFormat(ctx, *dm, rd.Request->Query("toolkit"), paging.first,
                                           paging.second, "", Caller(rd)));
        const auto formats = rd.QueryParamCSV("include_format");
        if (!formats.empty()) {
          for (auto& item : page.items) {
            auto& record = item.as_object();
            const std::string full(record.at("fully_qualified_name").as_string());
            json::object formatted;
            for (const auto& f : formats) {
              if (f.empty()) continue;
              KESTRO_ASSIGN_OR_RETURN(auto rendered, ToolWithFormat(ctx, *dm, full, f, Caller(rd)));
              formatted[f] = std::move(rendered);
            }
            record["formatted_schema"] = std::move(formatted);
          }
        }
        return api::Reply(PageJSON(std::move(page)));
      });

  server.HandleProtected(
      "GET", "/formatted_tools", "ListFormattedStaticToolsHandler",
      [dm](api::RequestData& rd) -> core::Result<api::Reply> {
        KESTRO_ASSIGN_OR_RETURN(auto paging, rd.PaginationParamsOrDefault());
        KESTRO_ASSIGN_OR_RETURN(std::string format, rd.RequireQueryParam("format"));
        KESTRO_ASSIGN_OR_RETURN(
            auto page, ToolsPageWithFormat(rd.Request->ctx, *dm, rd.Request->Query("toolkit"),
                                           paging.first, paging.second, format, Caller(rd)));
        return api::Reply(PageJSON(std::move(page)));
      });

  server.HandleProtected(
      "GET", "/tools/:name", "GetToolSpecHandler",
      [dm](api::RequestData& rd) -> core::Result<api::Reply> {
        KESTRO_ASSIGN_OR_RETURN(std::string name, NameParam(rd));
        const core::Context& ctx = rd.Request->ctx;
        KESTRO_ASSIGN_OR_RETURN(auto record, ToolWithFormat(ctx, *dm, name, "", Caller(rd)));
        const std::string formats_text(rd.Request->Query("include_format"));
        if (!formats_text.empty()) {
          json::object formatted;
          std::size_t start = 0;
          for (;;) {
            const std::size_t comma = formats_text.find(',', start);
            const std::string f = formats_text.substr(
                start, comma == std::string::npos ? std::string::npos : comma - start);
            KESTRO_ASSIGN_OR_RETURN(auto rendered, ToolWithFormat(ctx, *dm, name, f, Caller(rd)));
            formatted[f] = std::move(rendered);
            if (comma == std::string::npos) break;
            start = comma + 1;
          }
          record.as_object()["formatted_schema"] = std::move(formatted);
        }
        return api::Reply(std::move(record));
      });

  server.HandleProtected(
      "GET", "/formatted_tools/:name", "GetFormattedToolSpecHandler",
      [dm](api::RequestData& rd) -> core::Result<api::Reply> {
        KESTRO_ASSIGN_OR_RETURN(std::string name, NameParam(rd));
        KESTRO_ASSIGN_OR_RETURN(
            auto rendered,
            ToolWithFormat(rd.Request->ctx, *dm, name, rd.Request->Query("format"), Caller(rd)));
        return api::Reply(std::move(rendered));
      });

  server.HandleProtected("POST", "/tools/execute", "ExecuteToolHandler",
                         [dm](api::RequestData& rd) -> core::Result<api::Reply> {
                           ExecuteToolRequest req;
                           KESTRO_RETURN_IF_ERROR(rd.RequireValidatedBodyJSON(req));
                           KESTRO_ASSIGN_OR_RETURN(auto answer, Execute(rd, *dm, std::move(req)));
                           return api::Reply(std::move(answer));
                         });

  server.HandleProtected("POST", "/tools/authorize", "AuthorizeToolHandler",
                         [dm](api::RequestData& rd) -> core::Result<api::Reply> {
                           AuthorizeToolRequest req;
                           KESTRO_RETURN_IF_ERROR(rd.RequireValidatedBodyJSON(req));
                           KESTRO_ASSIGN_OR_RETURN(auto answer, Authorize(rd, *dm, std::move(req)));
                           return api::Reply(json::value_from(answer));
                         });

  if (!features.chatgpt) return;
  server.HandleProtected(
      "POST", "/is/chat/:name", "ExecuteChatGPTToolHandler",
      [dm](api::RequestData& rd) -> core::Result<api::Reply> {
        KESTRO_ASSIGN_OR_RETURN(std::string name, NameParam(rd));
        AuthorizeToolRequest auth;
        auth.ToolName = name;
        KESTRO_ASSIGN_OR_RETURN(auto authorized, Authorize(rd, *dm, auth));
        if (authorized.Status != "completed") {
          return api::Reply(json::object{
              {"url", authorized.URL},
              {"label",
               "Please visit the URL to authorize the tool, and then try your request again."}});
        }
        ExecuteToolRequest exec;
        exec.ToolName = name;
        if (!rd.Request->body.empty()) {
          boost::system::error_code ec;
          json::value inputs = json::parse(rd.Request->body, ec);
          if (ec || !inputs.is_object()) {
            return api::NewError(400, "payload_parse_error",
                                 "Invalid request body: the inputs must be a JSON object");
          }
          exec.Input = std::move(inputs.as_object());
        }
        KESTRO_ASSIGN_OR_RETURN(auto answer, Execute(rd, *dm, std::move(exec)));
        json::object out;
        if (auto* output = answer.if_contains("output")) out["output"] = *output;
        out["success"] = answer.at("success");
        return api::Reply(std::move(out));
      });
}

}  // namespace kestro::toolapi
