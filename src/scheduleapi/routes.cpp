/*
 * Answers two read-only requests about a tenant's scheduled tool executions: a page of them, and
 * one with its attempts. The handlers are coroutines that check the request, ask the manager for
 * rows of the caller's tenant and build JSON from them. Both use the same list item, to which the
 * details add the input and the attempts. Stored JSON text is decoded on the way out, and text
 * that does not parse fails the whole request.
 */
#include "scheduleapi/routes.h"

#include <boost/json.hpp>
#include <string>
#include <utility>

#include "api/errors.h"
#include "api/pagination.h"
#include "core/co_result.h"
#include "core/strings.h"
#include "tool/iso8601_time.h"

namespace kestro::scheduleapi {

namespace json = boost::json;
using schedules::GetTenantScheduledToolExecutionAttemptsByIDRow;
using schedules::Manager;
using schedules::StatusName;
using schedules::ToolExecution;
using schedules::TypeName;

namespace {

using Managed = std::shared_ptr<Manager>;

// An absent time leaves the key out of the object instead of writing null.
void PutTime(json::object& o, std::string_view key, const std::optional<storage::TimePoint>& t) {
  if (t) o[key] = tool::FormatRFC3339(*t);
}

// The list item of one execution.
json::object ListItem(const ToolExecution& x) {
  json::object o;
  o["id"] = "te_" + x.id.String();
  o["created_at"] = tool::FormatRFC3339(x.created_at);
  o["updated_at"] = tool::FormatRFC3339(x.updated_at);
  o["execution_type"] = TypeName(x.execution_type);
  o["execution_status"] = StatusName(x.execution_status);
  o["tool_name"] = x.tool_name;
  o["toolkit_name"] = x.toolkit_name;
  if (x.toolkit_version) o["toolkit_version"] = *x.toolkit_version;
  if (x.user_id) o["user_id"] = *x.user_id;
  // run_at is not optional in the row, so the zero time stands for "not set" and the key is left
  // out.
  if (!tool::IsZeroTime(x.run_at)) o["run_at"] = tool::FormatRFC3339(x.run_at);
  PutTime(o, "started_at", x.started_at);
  PutTime(o, "finished_at", x.finished_at);
  return o;
}

core::Result<json::value> DecodeStored(const std::string& text) {
  // Passing an error code makes the parser report bad text through it instead of throwing, so the
  // failure travels as a Result.
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return core::Error("invalid stored JSON: " + ec.message());
  return v;
}

// The attempt as answered; its output is rebuilt from the stored rows.
core::Result<json::object> AttemptAnswer(const GetTenantScheduledToolExecutionAttemptsByIDRow& a) {
  json::object o;
  // The id is dereferenced unchecked: callers must pass only rows that have an attempt, as Details
  // does by skipping the others.
  o["id"] = "ta_" + a.tool_execution_attempt_id->String();
  PutTime(o, "started_at", a.started_at);
  PutTime(o, "finished_at", a.finished_at);
  // An attempt with no recorded outcome is answered as not successful.
  o["success"] = a.success.value_or(false);

  json::object output;
  // Blank text counts as no value; handing it to the parser would fail the request.
  if (a.output_value && !core::Trim(*a.output_value).empty()) {
    KESTRO_ASSIGN_OR_RETURN(output["value"], DecodeStored(*a.output_value));
  }
  if (a.output_error_id) {
    json::object e;
    e["message"] = a.output_error_message.value_or("");
    e["developer_message"] = a.output_error_developer_message.value_or("");
    e["additional_prompt_content"] = a.output_error_additional_prompt_content.value_or("");
    e["can_retry"] = a.output_error_can_retry.value_or(false);
    // Left out when absent, so that a client can tell "no delay given" from a delay of 0.
    if (a.output_error_retry_after_ms) e["retry_after_ms"] = *a.output_error_retry_after_ms;
    output["error"] = std::move(e);
  }
  if (a.output_requires_authz_id) {
    json::object z;
    z["url"] = a.output_requires_authz_authorization_url.value_or("");
    z["id"] = a.output_requires_authz_authorization_id.value_or("");
    z["user_id"] = a.output_requires_authz_user_id.value_or("");
    z["provider_id"] = a.output_requires_authz_provider_id.value_or("");
    json::array scopes;
    // Empty text is skipped because the loop would turn it into one empty scope.
    if (a.output_requires_authz_scopes && !a.output_requires_authz_scopes->empty()) {
      const std::string& text = *a.output_requires_authz_scopes;
      std::size_t start = 0;
      // Splits on ";;;". For "a;;;b" the separator is found at 1, giving "a", and start moves to
      // 4; the next search finds nothing and the rest, "b", is the last scope. Empty pieces
      // between separators are kept.
      for (;;) {
        const std::size_t at = text.find(";;;", start);
        scopes.emplace_back(text.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos) break;
        start = at + 3;
      }
    }
    z["scopes"] = std::move(scopes);
    const std::string status = a.output_requires_authz_status.value_or("");
    // A missing status and an empty one both read as "pending".
    z["status"] = status.empty() ? "pending" : status;
    output["authorization"] = std::move(z);
  }
  // An attempt with no value, error or authorization has no "output" key at all.
  if (!output.empty()) o["output"] = std::move(output);
  // The tool's own error message; else the engine's failure of the attempt, so that an attempt
  // that never reached the tool still says why it failed.
  if (a.output_error_id) {
    o["system_error_message"] = a.output_error_message.value_or("");
  } else if (a.system_error_message && !a.system_error_message->empty()) {
    o["system_error_message"] = *a.system_error_message;
  }
  return o;
}

// The manager is taken by value so that the coroutine's frame holds its own reference across the
// co_await. `rd` is only a reference, so the request data must outlive the task.
core::Task<core::Result<api::Reply>> List(api::RequestData& rd, Managed manager) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto paging, rd.PaginationParamsOrDefault());
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto page, co_await manager->GetScheduledToolExecutionsPage(rd.request->ctx, rd.tenant_id,
                                                                  paging.first, paging.second));
  api::OffsetPage<json::object> answer;
  answer.limit = page.limit;
  answer.offset = page.offset;
  answer.total_count = page.total_count;
  for (const ToolExecution& x : page.items) answer.items.push_back(ListItem(x));
  // This is the number of items on this page, not the number of pages: with offset 40, limit 20
  // and 45 in total it is 5.
  answer.page_count = static_cast<std::int64_t>(answer.items.size());
  co_return json::value_from(answer);
}

core::Task<core::Result<api::Reply>> Details(api::RequestData& rd, Managed manager) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto raw, rd.RequirePathParam("id"));
  if (!raw.starts_with("te_")) {
    co_return api::Error(400, "malformed_request", "invalid execution ID format: " + raw).ToError();
  }
  // Skips the three characters of "te_", which the check above has made sure are there. A bad id
  // is answered with 400 before the manager is asked.
  auto id = core::KSUID::Parse(std::string_view(raw).substr(3));
  if (!id.ok()) co_return api::Error(400, "malformed_request", id.error().Message()).ToError();
  KESTRO_CO_ASSIGN_OR_RETURN(auto details, co_await manager->GetScheduledToolExecutionDetailsByID(
                                               rd.request->ctx, rd.tenant_id, *id));

  json::object answer = ListItem(details.execution);
  // Missing or blank inputs are answered as an empty object, so "input" is present in every
  // successful answer.
  json::value input = json::object();
  if (details.execution.inputs && !core::Trim(*details.execution.inputs).empty()) {
    KESTRO_CO_ASSIGN_OR_RETURN(auto decoded, DecodeStored(*details.execution.inputs));
    input = std::move(decoded);
  }
  answer["input"] = std::move(input);
  json::array attempts;
  for (const auto& row : details.attempts) {
    if (!row.tool_execution_attempt_id) continue;  // the execution was never attempted
    KESTRO_CO_ASSIGN_OR_RETURN(auto attempt, AttemptAnswer(row));
    attempts.push_back(std::move(attempt));
  }
  // Set even when no attempt was made, so clients get an empty array instead of a missing key.
  answer["attempts"] = std::move(attempts);
  co_return json::value(std::move(answer));
}

}  // namespace

void RegisterRoutes(api::Server& server, std::shared_ptr<Manager> manager) {
  // Neither route is open to callers that act for one end user.
  const api::Access access{.tenant = true, .no_user_callers = true};
  auto route = [&](std::string_view path, std::string name,
                   core::Task<core::Result<api::Reply>> (*handler)(api::RequestData&, Managed)) {
    // The inner lambda outlives this function, so it copies the manager pointer and the handler.
    // That copy keeps the manager alive for as long as the route exists.
    api::Declare(server, {"GET", path, std::move(name), access},
                 [manager, handler](api::RequestData& rd) { return handler(rd, manager); });
  };
  route("/scheduled_tools", "ListScheduledToolExecutions", &List);
  route("/scheduled_tools/:id", "GetScheduledToolExecutionDetails", &Details);
}

}  // namespace kestro::scheduleapi
