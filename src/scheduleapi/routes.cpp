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

void PutTime(json::object& o, std::string_view key, const std::optional<storage::TimePoint>& t) {
  if (t) o[key] = tool::FormatRFC3339(*t);
}

// The list item of one execution.
json::object ListItem(const ToolExecution& x) {
  json::object o;
  o["id"] = "te_" + x.ID.String();
  o["created_at"] = tool::FormatRFC3339(x.CreatedAt);
  o["updated_at"] = tool::FormatRFC3339(x.UpdatedAt);
  o["execution_type"] = TypeName(x.ExecutionType);
  o["execution_status"] = StatusName(x.ExecutionStatus);
  o["tool_name"] = x.ToolName;
  o["toolkit_name"] = x.ToolkitName;
  if (x.ToolkitVersion) o["toolkit_version"] = *x.ToolkitVersion;
  if (x.UserID) o["user_id"] = *x.UserID;
  if (!tool::IsZeroTime(x.RunAt)) o["run_at"] = tool::FormatRFC3339(x.RunAt);
  PutTime(o, "started_at", x.StartedAt);
  PutTime(o, "finished_at", x.FinishedAt);
  return o;
}

core::Result<json::value> DecodeStored(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return core::Error("invalid stored JSON: " + ec.message());
  return v;
}

// The attempt as answered; its output is rebuilt from the stored rows.
core::Result<json::object> AttemptAnswer(const GetTenantScheduledToolExecutionAttemptsByIDRow& a) {
  json::object o;
  o["id"] = "ta_" + a.ToolExecutionAttemptID->String();
  PutTime(o, "started_at", a.StartedAt);
  PutTime(o, "finished_at", a.FinishedAt);
  o["success"] = a.Success.value_or(false);

  json::object output;
  if (a.OutputValue && !core::Trim(*a.OutputValue).empty()) {
    KESTRO_ASSIGN_OR_RETURN(output["value"], DecodeStored(*a.OutputValue));
  }
  if (a.OutputErrorID) {
    json::object e;
    e["message"] = a.OutputErrorMessage.value_or("");
    e["developer_message"] = a.OutputErrorDeveloperMessage.value_or("");
    e["additional_prompt_content"] = a.OutputErrorAdditionalPromptContent.value_or("");
    e["can_retry"] = a.OutputErrorCanRetry.value_or(false);
    if (a.OutputErrorRetryAfterMs) e["retry_after_ms"] = *a.OutputErrorRetryAfterMs;
    output["error"] = std::move(e);
  }
  if (a.OutputRequiresAuthzID) {
    json::object z;
    z["url"] = a.OutputRequiresAuthzAuthorizationURL.value_or("");
    z["id"] = a.OutputRequiresAuthzAuthorizationID.value_or("");
    z["user_id"] = a.OutputRequiresAuthzUserID.value_or("");
    z["provider_id"] = a.OutputRequiresAuthzProviderID.value_or("");
    json::array scopes;
    if (a.OutputRequiresAuthzScopes && !a.OutputRequiresAuthzScopes->empty()) {
      const std::string& text = *a.OutputRequiresAuthzScopes;
      std::size_t start = 0;
      for (;;) {
        const std::size_t at = text.find(";;;", start);
        scopes.emplace_back(text.substr(start, at == std::string::npos ? at : at - start));
        if (at == std::string::npos) break;
        start = at + 3;
      }
    }
    z["scopes"] = std::move(scopes);
    const std::string status = a.OutputRequiresAuthzStatus.value_or("");
    z["status"] = status.empty() ? "pending" : status;
    output["authorization"] = std::move(z);
  }
  if (!output.empty()) o["output"] = std::move(output);
  // The tool's own error message; else the engine's failure of the attempt, so that an attempt
  // that never reached the tool still says why it failed.
  if (a.OutputErrorID) {
    o["system_error_message"] = a.OutputErrorMessage.value_or("");
  } else if (a.SystemErrorMessage && !a.SystemErrorMessage->empty()) {
    o["system_error_message"] = *a.SystemErrorMessage;
  }
  return o;
}

core::Task<core::Result<api::Reply>> List(api::RequestData& rd, Managed manager) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto paging, rd.PaginationParamsOrDefault());
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto page, co_await manager->GetScheduledToolExecutionsPage(rd.Request->ctx, rd.TenantID,
                                                                  paging.first, paging.second));
  api::OffsetPage<json::object> answer;
  answer.limit = page.Limit;
  answer.offset = page.Offset;
  answer.total_count = page.TotalCount;
  for (const ToolExecution& x : page.Items) answer.items.push_back(ListItem(x));
  answer.page_count = static_cast<std::int64_t>(answer.items.size());
  co_return json::value_from(answer);
}

core::Task<core::Result<api::Reply>> Details(api::RequestData& rd, Managed manager) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto raw, rd.RequirePathParam("id"));
  if (!raw.starts_with("te_")) {
    co_return api::Error(400, "malformed_request", "invalid execution ID format: " + raw).ToError();
  }
  auto id = core::KSUID::Parse(std::string_view(raw).substr(3));
  if (!id.ok()) co_return api::Error(400, "malformed_request", id.error().Message()).ToError();
  KESTRO_CO_ASSIGN_OR_RETURN(auto details, co_await manager->GetScheduledToolExecutionDetailsByID(
                                               rd.Request->ctx, rd.TenantID, *id));

  json::object answer = ListItem(details.Execution);
  json::value input = json::object();
  if (details.Execution.Inputs && !core::Trim(*details.Execution.Inputs).empty()) {
    KESTRO_CO_ASSIGN_OR_RETURN(auto decoded, DecodeStored(*details.Execution.Inputs));
    input = std::move(decoded);
  }
  answer["input"] = std::move(input);
  json::array attempts;
  for (const auto& row : details.Attempts) {
    if (!row.ToolExecutionAttemptID) continue;  // the execution was never attempted
    KESTRO_CO_ASSIGN_OR_RETURN(auto attempt, AttemptAnswer(row));
    attempts.push_back(std::move(attempt));
  }
  answer["attempts"] = std::move(attempts);
  co_return json::value(std::move(answer));
}

}  // namespace

void RegisterRoutes(api::Server& server, std::shared_ptr<Manager> manager) {
  // Neither route is open to callers that act for one end user.
  const api::Access access{.tenant = true, .no_user_callers = true};
  auto route = [&](std::string_view path, std::string name,
                   core::Task<core::Result<api::Reply>> (*handler)(api::RequestData&, Managed)) {
    api::Declare(server, {"GET", path, std::move(name), access},
                 [manager, handler](api::RequestData& rd) { return handler(rd, manager); });
  };
  route("/scheduled_tools", "ListScheduledToolExecutions", &List);
  route("/scheduled_tools/:id", "GetScheduledToolExecutionDetails", &Details);
}

}  // namespace kestro::scheduleapi
