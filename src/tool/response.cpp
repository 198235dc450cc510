/*
 * Converts tool responses to and from JSON and resets them for reuse. The value_from overloads
 * build a tree, while ToJSONText and AppendResponseJSON write the same text directly, so their
 * keys, order and omissions must agree. In the other direction ParseResponse parses into an arena,
 * DecodeResponse turns thrown field errors into a Result, and the value_to overloads call one
 * another from Response down to the error, authorization and logs.
 */
#include "tool/response.h"

#include "core/json_fields.h"
#include "tool/json_text.h"

namespace kestro::tool {

namespace json = boost::json;
using core::jsonfields::AsObject;

namespace {

// An absent number reads as 0. Integers and fractions are both accepted and converted to double,
// so 12 and 12.5 work, while the string "12" is an error.
double Number(const json::object& o, std::string_view key) {
  const json::value* v = core::jsonfields::Find(o, key);
  if (v == nullptr) return 0;
  if (!v->is_number()) core::jsonfields::ThrowKind(key, "number", *v);
  return v->to_number<double>();
}

}  // namespace

// A missing value and a stored JSON null give the same text.
std::string ResponseOutput::ToJSONString() const {
  if (!value) return "null";
  return SerializeJSON(*value);
}

// Puts back the state of a new Response. A field added to the struct needs a line here, or its old
// value would show up when the record is used again.
void Response::Reset() {
  execution_id.clear();
  finished_at = {};
  duration = 0;
  success = false;
  output.reset();
}

// The message is written even when empty; the other members appear only when set.
void tag_invoke(json::value_from_tag, json::value& jv, const ToolError& v) {
  json::object& o = jv.emplace_object();
  o.emplace("message", v.message);
  if (!v.developer_message.empty()) o.emplace("developer_message", v.developer_message);
  if (!v.additional_prompt_content.empty()) {
    o.emplace("additional_prompt_content", v.additional_prompt_content);
  }
  if (v.can_retry) o.emplace("can_retry", true);
  // Tests for presence, not for a non-zero number, so a delay of 0 is still written.
  if (v.retry_after_ms) o.emplace("retry_after_ms", *v.retry_after_ms);
}

ToolError tag_invoke(json::value_to_tag<ToolError>, const json::value& jv) {
  const json::object& o = AsObject(jv, "error");
  ToolError e;
  e.message = core::jsonfields::String(o, "message");
  e.developer_message = core::jsonfields::String(o, "developer_message");
  e.additional_prompt_content = core::jsonfields::String(o, "additional_prompt_content");
  e.can_retry = core::jsonfields::Bool(o, "can_retry");
  // Stays empty when the key is absent, which keeps "no delay given" apart from a delay of 0. A
  // fraction such as 1.5 is an error.
  e.retry_after_ms = core::jsonfields::OptionalInt(o, "retry_after_ms");
  return e;
}

void tag_invoke(json::value_from_tag, json::value& jv, const AuthorizationResponse& v) {
  json::object& o = jv.emplace_object();
  if (!v.url.empty()) o.emplace("url", v.url);
  if (!v.id.empty()) o.emplace("id", v.id);
  // Written even when empty, unlike the url, id and provider_id around it.
  o.emplace("user_id", v.user_id);
  if (!v.provider_id.empty()) o.emplace("provider_id", v.provider_id);
  // An empty status goes out as "pending". Reading does not undo this, so a response that is
  // written and parsed again holds the word itself.
  o.emplace("status", v.status.empty() ? std::string_view("pending") : v.status);
  if (v.context) o.emplace("context", json::value_from(*v.context, o.storage()));
  if (!v.scopes.empty()) {
    json::array a(o.storage());
    for (const auto& s : v.scopes) a.emplace_back(s);
    o.emplace("scopes", std::move(a));
  }
}

AuthorizationResponse tag_invoke(json::value_to_tag<AuthorizationResponse>, const json::value& jv) {
  const json::object& o = AsObject(jv, "authorization");
  AuthorizationResponse a;
  a.url = core::jsonfields::String(o, "url");
  a.id = core::jsonfields::String(o, "id");
  a.user_id = core::jsonfields::String(o, "user_id");
  a.provider_id = core::jsonfields::String(o, "provider_id");
  a.status = core::jsonfields::String(o, "status");
  if (const json::value* c = core::jsonfields::Find(o, "context")) {
    a.context = json::value_to<AuthorizationContext>(*c);
  }
  a.scopes = core::jsonfields::Strings(o, "scopes");
  return a;
}

void tag_invoke(json::value_from_tag, json::value& jv, const ResponseOutput& v) {
  json::object& o = jv.emplace_object();
  // The copy is made in the parent's storage, so the whole tree shares one memory resource and can
  // be moved as a unit.
  if (v.value) o.emplace("value", json::value(*v.value, o.storage()));
  if (v.error) o.emplace("error", json::value_from(*v.error, o.storage()));
  if (v.authorization) o.emplace("authorization", json::value_from(*v.authorization, o.storage()));
  if (!v.logs.empty()) {
    json::array logs(o.storage());
    logs.reserve(v.logs.size());
    for (const auto& l : v.logs) {
      json::object lo(o.storage());
      lo.emplace("message", l.message);
      lo.emplace("level", l.level);
      // Only the subtype is optional in a log entry; message and level are written even when
      // empty.
      if (!l.subtype.empty()) lo.emplace("subtype", l.subtype);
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
    out.value.emplace(*v, json::storage_ptr());
  if (const json::value* e = core::jsonfields::Find(o, "error"))
    out.error = json::value_to<ToolError>(*e);
  if (const json::value* a = core::jsonfields::Find(o, "authorization")) {
    out.authorization = json::value_to<AuthorizationResponse>(*a);
  }
  // Absent logs leave the list empty. Logs of another kind, such as {}, or an entry that is not an
  // object, fail the decode.
  if (const json::array* logs = core::jsonfields::Array(o, "logs")) {
    out.logs.reserve(logs->size());
    for (const auto& l : *logs) {
      const json::object& lo = AsObject(l, "logs");
      out.logs.push_back(ToolLog{core::jsonfields::String(lo, "message"),
                                 core::jsonfields::String(lo, "level"),
                                 core::jsonfields::String(lo, "subtype")});
    }
  }
  return out;
}

void tag_invoke(json::value_from_tag, json::value& jv, const Response& v) {
  json::object& o = jv.emplace_object();
  // Room for the five possible keys, of which only output may be left out.
  o.reserve(5);
  o.emplace("execution_id", v.execution_id);
  // Written in whole seconds: 12:30:45.123456 becomes 12:30:45Z, so a written and parsed response
  // loses the fraction.
  o.emplace("finished_at", FormatRFC3339(v.finished_at.time));
  o.emplace("duration", v.duration);
  o.emplace("success", v.success);
  // An output that is present but empty is written as {}, which keeps it distinct from no output
  // at all.
  if (v.output) o.emplace("output", json::value_from(*v.output, o.storage()));
}

Response tag_invoke(json::value_to_tag<Response>, const json::value& jv) {
  const json::object& o = AsObject(jv, "response");
  Response r;
  r.execution_id = core::jsonfields::String(o, "execution_id");
  // Without this key the time stays at its default; the accepted formats are decided by the
  // conversion to ISO8601Time.
  if (const json::value* f = core::jsonfields::Find(o, "finished_at")) {
    r.finished_at = json::value_to<ISO8601Time>(*f);
  }
  r.duration = Number(o, "duration");
  r.success = core::jsonfields::Bool(o, "success");
  if (const json::value* out = core::jsonfields::Find(o, "output")) {
    r.output = json::value_to<ResponseOutput>(*out);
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

// Appends to whatever out already holds and does not clear it, so a response can be placed inside
// a longer text. The nested writers share that string, and each has to be closed before its parent
// writes again.
void AppendResponseJSON(std::string& out, const Response& response) {
  ObjectWriter o(out);
  o.String("execution_id", response.execution_id);
  o.String("finished_at", FormatRFC3339(response.finished_at.time));
  o.Value("duration", json::value(response.duration));
  o.Bool("success", response.success);
  if (response.output) {
    const ResponseOutput& r = *response.output;
    ObjectWriter output(o.Key("output"));
    // From here the order is value, error, authorization, logs, the same order in which the
    // value_from overload inserts them.
    if (r.value) output.Value("value", *r.value);
    if (r.error) {
      ObjectWriter e(output.Key("error"));
      e.String("message", r.error->message);
      if (!r.error->developer_message.empty()) {
        e.String("developer_message", r.error->developer_message);
      }
      if (!r.error->additional_prompt_content.empty()) {
        e.String("additional_prompt_content", r.error->additional_prompt_content);
      }
      // A false can_retry is left out, as in the tree form.
      if (r.error->can_retry) e.Bool("can_retry", true);
      if (r.error->retry_after_ms) e.Value("retry_after_ms", json::value(*r.error->retry_after_ms));
      e.Close();
    }
    // Rare members go through their tree form.
    if (r.authorization) output.Value("authorization", json::value_from(*r.authorization));
    // Key hands back the shared string just after the key, so the array can be written by hand.
    // Each entry is closed before the next comma or the final bracket.
    if (!r.logs.empty()) {
      std::string& logs = output.Key("logs");
      logs.push_back('[');
      for (std::size_t i = 0; i < r.logs.size(); ++i) {
        if (i != 0) logs.push_back(',');
        ObjectWriter l(logs);
        l.String("message", r.logs[i].message);
        l.String("level", r.logs[i].level);
        if (!r.logs[i].subtype.empty()) l.String("subtype", r.logs[i].subtype);
        l.Close();
      }
      logs.push_back(']');
    }
    output.Close();
  }
  o.Close();
}

// The value_to overloads report bad fields by throwing; Decode turns that into an error in the
// Result, so callers have one way to check for failure.
core::Result<Response> DecodeResponse(const json::value& jv) {
  return core::jsonfields::Decode([&] { return json::value_to<Response>(jv); });
}

core::Result<Response> ParseResponse(std::string_view text) {
  // Declared before jv so that it outlives the tree allocated in it. The response may be returned
  // after the arena is gone because the output value and user_info are copied into default
  // storage.
  json::monotonic_resource mr;
  KESTRO_ASSIGN_OR_RETURN(json::value jv, ParseJSON(text, &mr));
  return DecodeResponse(jv);
}

}  // namespace kestro::tool
