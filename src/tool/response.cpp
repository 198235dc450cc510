#include "tool/response.h"

#include "core/json_fields.h"
#include "tool/json_text.h"

namespace kestro::tool {

namespace json = boost::json;
using core::jsonfields::AsObject;

namespace {

double Number(const json::object& o, std::string_view key) {
  const json::value* v = core::jsonfields::Find(o, key);
  if (v == nullptr) return 0;
  if (!v->is_number()) core::jsonfields::ThrowKind(key, "number", *v);
  return v->to_number<double>();
}

}  // namespace

std::string ResponseOutput::ToJSONString() const {
  if (!Value) return "null";
  return SerializeJSON(*Value);
}

void Response::Reset() {
  ExecutionID.clear();
  FinishedAt = {};
  Duration = 0;
  Success = false;
  Output.reset();
}

void tag_invoke(json::value_from_tag, json::value& jv, const ToolError& v) {
  json::object& o = jv.emplace_object();
  o.emplace("message", v.Message);
  if (!v.DeveloperMessage.empty()) o.emplace("developer_message", v.DeveloperMessage);
  if (!v.AdditionalPromptContent.empty()) {
    o.emplace("additional_prompt_content", v.AdditionalPromptContent);
  }
  if (v.CanRetry) o.emplace("can_retry", true);
  if (v.RetryAfterMs) o.emplace("retry_after_ms", *v.RetryAfterMs);
}

ToolError tag_invoke(json::value_to_tag<ToolError>, const json::value& jv) {
  const json::object& o = AsObject(jv, "error");
  ToolError e;
  e.Message = core::jsonfields::String(o, "message");
  e.DeveloperMessage = core::jsonfields::String(o, "developer_message");
  e.AdditionalPromptContent = core::jsonfields::String(o, "additional_prompt_content");
  e.CanRetry = core::jsonfields::Bool(o, "can_retry");
  e.RetryAfterMs = core::jsonfields::OptionalInt(o, "retry_after_ms");
  return e;
}

void tag_invoke(json::value_from_tag, json::value& jv, const AuthorizationResponse& v) {
  json::object& o = jv.emplace_object();
  if (!v.URL.empty()) o.emplace("url", v.URL);
  if (!v.ID.empty()) o.emplace("id", v.ID);
  o.emplace("user_id", v.UserID);
  if (!v.ProviderID.empty()) o.emplace("provider_id", v.ProviderID);
  o.emplace("status", v.Status.empty() ? std::string_view("pending") : v.Status);
  if (v.Context) o.emplace("context", json::value_from(*v.Context, o.storage()));
  if (!v.Scopes.empty()) {
    json::array a(o.storage());
    for (const auto& s : v.Scopes) a.emplace_back(s);
    o.emplace("scopes", std::move(a));
  }
}

AuthorizationResponse tag_invoke(json::value_to_tag<AuthorizationResponse>, const json::value& jv) {
  const json::object& o = AsObject(jv, "authorization");
  AuthorizationResponse a;
  a.URL = core::jsonfields::String(o, "url");
  a.ID = core::jsonfields::String(o, "id");
  a.UserID = core::jsonfields::String(o, "user_id");
  a.ProviderID = core::jsonfields::String(o, "provider_id");
  a.Status = core::jsonfields::String(o, "status");
  if (const json::value* c = core::jsonfields::Find(o, "context")) {
    a.Context = json::value_to<AuthorizationContext>(*c);
  }
  a.Scopes = core::jsonfields::Strings(o, "scopes");
  return a;
}

void tag_invoke(json::value_from_tag, json::value& jv, const ResponseOutput& v) {
  json::object& o = jv.emplace_object();
  if (v.Value) o.emplace("value", json::value(*v.Value, o.storage()));
  if (v.Error) o.emplace("error", json::value_from(*v.Error, o.storage()));
  if (v.Authorization) o.emplace("authorization", json::value_from(*v.Authorization, o.storage()));
  if (!v.Logs.empty()) {
    json::array logs(o.storage());
    logs.reserve(v.Logs.size());
    for (const auto& l : v.Logs) {
      json::object lo(o.storage());
      lo.emplace("message", l.Message);
      lo.emplace("level", l.Level);
      if (!l.Subtype.empty()) lo.emplace("subtype", l.Subtype);
      logs.emplace_back(std::move(lo));
    }
    o.emplace("logs", std::move(logs));
  }
}

ResponseOutput tag_invoke(json::value_to_tag<ResponseOutput>, const json::value& jv) {
  const json::object& o = AsObject(jv, "output");
  ResponseOutput out;
  // Copy into default storage: the source may live in a parser's short-lived arena.
  if (const json::value* v = core::jsonfields::Find(o, "value"))
    out.Value.emplace(*v, json::storage_ptr());
  if (const json::value* e = core::jsonfields::Find(o, "error"))
    out.Error = json::value_to<ToolError>(*e);
  if (const json::value* a = core::jsonfields::Find(o, "authorization")) {
    out.Authorization = json::value_to<AuthorizationResponse>(*a);
  }
  if (const json::array* logs = core::jsonfields::Array(o, "logs")) {
    out.Logs.reserve(logs->size());
    for (const auto& l : *logs) {
      const json::object& lo = AsObject(l, "logs");
      out.Logs.push_back(ToolLog{core::jsonfields::String(lo, "message"),
                                 core::jsonfields::String(lo, "level"),
                                 core::jsonfields::String(lo, "subtype")});
    }
  }
  return out;
}

void tag_invoke(json::value_from_tag, json::value& jv, const Response& v) {
  json::object& o = jv.emplace_object();
  o.reserve(5);
  o.emplace("execution_id", v.ExecutionID);
  o.emplace("finished_at", FormatRFC3339(v.FinishedAt.Time));
  o.emplace("duration", v.Duration);
  o.emplace("success", v.Success);
  if (v.Output) o.emplace("output", json::value_from(*v.Output, o.storage()));
}

Response tag_invoke(json::value_to_tag<Response>, const json::value& jv) {
  const json::object& o = AsObject(jv, "response");
  Response r;
  r.ExecutionID = core::jsonfields::String(o, "execution_id");
  if (const json::value* f = core::jsonfields::Find(o, "finished_at")) {
    r.FinishedAt = json::value_to<ISO8601Time>(*f);
  }
  r.Duration = Number(o, "duration");
  r.Success = core::jsonfields::Bool(o, "success");
  if (const json::value* out = core::jsonfields::Find(o, "output")) {
    r.Output = json::value_to<ResponseOutput>(*out);
  }
  return r;
}

// Written directly rather than through value_from: this runs for every tool call. The tests hold
// both forms to the same text.
std::string ToJSONText(const Response& response) {
  std::string out;
  out.reserve(256);
  AppendResponseJSON(out, response);
  return out;
}

void AppendResponseJSON(std::string& out, const Response& response) {
  ObjectWriter o(out);
  o.String("execution_id", response.ExecutionID);
  o.String("finished_at", FormatRFC3339(response.FinishedAt.Time));
  o.Value("duration", json::value(response.Duration));
  o.Bool("success", response.Success);
  if (response.Output) {
    const ResponseOutput& r = *response.Output;
    ObjectWriter output(o.Key("output"));
    if (r.Value) output.Value("value", *r.Value);
    if (r.Error) {
      ObjectWriter e(output.Key("error"));
      e.String("message", r.Error->Message);
      if (!r.Error->DeveloperMessage.empty()) {
        e.String("developer_message", r.Error->DeveloperMessage);
      }
      if (!r.Error->AdditionalPromptContent.empty()) {
        e.String("additional_prompt_content", r.Error->AdditionalPromptContent);
      }
      if (r.Error->CanRetry) e.Bool("can_retry", true);
      if (r.Error->RetryAfterMs) e.Value("retry_after_ms", json::value(*r.Error->RetryAfterMs));
      e.Close();
    }
    // Rare members go through their tree form.
    if (r.Authorization) output.Value("authorization", json::value_from(*r.Authorization));
    if (!r.Logs.empty()) {
      std::string& logs = output.Key("logs");
      logs.push_back('[');
      for (std::size_t i = 0; i < r.Logs.size(); ++i) {
        if (i != 0) logs.push_back(',');
        ObjectWriter l(logs);
        l.String("message", r.Logs[i].Message);
        l.String("level", r.Logs[i].Level);
        if (!r.Logs[i].Subtype.empty()) l.String("subtype", r.Logs[i].Subtype);
        l.Close();
      }
      logs.push_back(']');
    }
    output.Close();
  }
  o.Close();
}

core::Result<Response> DecodeResponse(const json::value& jv) {
  return core::jsonfields::Decode([&] { return json::value_to<Response>(jv); });
}

core::Result<Response> ParseResponse(std::string_view text) {
  json::monotonic_resource mr;
  KESTRO_ASSIGN_OR_RETURN(json::value jv, ParseJSON(text, &mr));
  return DecodeResponse(jv);
}

}  // namespace kestro::tool
