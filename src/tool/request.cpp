#include "tool/request.h"

#include "core/json_fields.h"
#include "tool/json_text.h"
#include "tool/text.h"

namespace kestro::tool {

namespace json = boost::json;
using core::jsonfields::AsObject;

namespace {

json::array KeyValues(const std::vector<KeyValue>& items, const json::storage_ptr& sp) {
  json::array a(sp);
  a.reserve(items.size());
  for (const auto& kv : items) {
    json::object o(sp);
    o.reserve(2);
    o.emplace("key", kv.Key);
    o.emplace("value", kv.Value);
    a.emplace_back(std::move(o));
  }
  return a;
}

std::vector<KeyValue> DecodeKeyValues(const json::object& o, std::string_view key) {
  std::vector<KeyValue> out;
  const json::array* a = core::jsonfields::Array(o, key);
  if (a == nullptr) return out;
  out.reserve(a->size());
  for (const auto& e : *a) {
    const json::object& item = AsObject(e, key);
    out.push_back(
        KeyValue{core::jsonfields::String(item, "key"), core::jsonfields::String(item, "value")});
  }
  return out;
}

Inputs DecodeInputs(const json::object& o) {
  const json::object* in = core::jsonfields::Object(o, "inputs");
  // Copy into default storage: the source may live in a parser's short-lived arena.
  return in == nullptr ? Inputs{} : Inputs(*in, json::storage_ptr());
}

void FillCallObject(json::object& o, const Call& v) {
  o.emplace("execution_id", v.ExecutionID);
  o.emplace("tool", json::value_from(v.Tool, o.storage()));
  if (!v.Inputs.empty()) o.emplace("inputs", json::object(v.Inputs, o.storage()));
}

void DecodeCallObject(const json::object& o, Call& c) {
  c.ExecutionID = core::jsonfields::String(o, "execution_id");
  if (const json::value* t = core::jsonfields::Find(o, "tool")) c.Tool = json::value_to<Name>(*t);
  c.Inputs = DecodeInputs(o);
}

}  // namespace

Call NewCall(Name tool, Inputs inputs) {
  return Call{NewToolCallID(), std::move(tool), std::move(inputs)};
}

void Request::EnsureDefaults() {
  if (RunID.IsNil()) RunID = tool::ExecutionID::New();
  if (IsWhiteSpace(ExecutionID)) ExecutionID = NewToolCallID();
  if (IsZeroTime(CreatedAt)) CreatedAt = std::chrono::system_clock::now();
  if (!Context.Authorization) Context.Authorization.emplace();
}

void Request::Reset() {
  ExecutionID.clear();
  Tool.ToolName.clear();
  Tool.ToolkitName.clear();
  Tool.ToolkitVersion.clear();
  Inputs.clear();
  RunID = {};
  CreatedAt = {};
  Context.Authorization.reset();
  Context.Secrets.clear();
  Context.Metadata.clear();
  Context.UserID.clear();
}

Request NewRequest(Name tool, Inputs inputs) {
  Request r;
  static_cast<Call&>(r) = NewCall(std::move(tool), std::move(inputs));
  r.RunID = tool::ExecutionID::New();
  r.CreatedAt = std::chrono::system_clock::now();
  r.EnsureDefaults();
  return r;
}

void tag_invoke(json::value_from_tag, json::value& jv, const AuthorizationContext& v) {
  json::object& o = jv.emplace_object();
  if (!v.Token.empty()) o.emplace("token", v.Token);
  if (!v.UserInfo.empty()) o.emplace("user_info", json::object(v.UserInfo, o.storage()));
}

AuthorizationContext tag_invoke(json::value_to_tag<AuthorizationContext>, const json::value& jv) {
  const json::object& o = AsObject(jv, "authorization");
  AuthorizationContext a;
  a.Token = core::jsonfields::String(o, "token");
  if (const json::object* ui = core::jsonfields::Object(o, "user_info")) a.UserInfo = *ui;
  return a;
}

void tag_invoke(json::value_from_tag, json::value& jv, const Call& v) {
  FillCallObject(jv.emplace_object(), v);
}

Call tag_invoke(json::value_to_tag<Call>, const json::value& jv) {
  Call c;
  DecodeCallObject(AsObject(jv, "call"), c);
  return c;
}

void tag_invoke(json::value_from_tag, json::value& jv, const Request& v) {
  json::object& o = jv.emplace_object();
  o.reserve(6);
  FillCallObject(o, v);
  o.emplace("run_id", v.RunID.Text());
  o.emplace("created_at", FormatRFC3339Nano(v.CreatedAt));

  json::object ctx(o.storage());
  if (v.Context.Authorization) {
    ctx.emplace("authorization", json::value_from(*v.Context.Authorization, o.storage()));
  }
  if (!v.Context.Secrets.empty()) ctx.emplace("secrets", KeyValues(v.Context.Secrets, o.storage()));
  if (!v.Context.Metadata.empty()) {
    ctx.emplace("metadata", KeyValues(v.Context.Metadata, o.storage()));
  }
  if (!v.Context.UserID.empty()) ctx.emplace("user_id", v.Context.UserID);
  o.emplace("context", std::move(ctx));
}

Request tag_invoke(json::value_to_tag<Request>, const json::value& jv) {
  const json::object& o = AsObject(jv, "request");
  Request r;
  DecodeCallObject(o, r);
  if (const json::value* id = core::jsonfields::Find(o, "run_id")) {
    r.RunID = json::value_to<tool::ExecutionID>(*id);
  }
  if (std::string created = core::jsonfields::String(o, "created_at"); !created.empty()) {
    auto t = ParseRFC3339(created);
    if (!t.ok()) throw core::jsonfields::JSONFieldError(t.error().Message());
    r.CreatedAt = *t;
  }
  if (const json::object* ctx = core::jsonfields::Object(o, "context")) {
    if (const json::value* a = core::jsonfields::Find(*ctx, "authorization")) {
      r.Context.Authorization = json::value_to<AuthorizationContext>(*a);
    }
    r.Context.Secrets = DecodeKeyValues(*ctx, "secrets");
    r.Context.Metadata = DecodeKeyValues(*ctx, "metadata");
    r.Context.UserID = core::jsonfields::String(*ctx, "user_id");
  }
  return r;
}

namespace {

void WriteKeyValues(std::string& out, const std::vector<KeyValue>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    ObjectWriter item(out);
    item.String("key", items[i].Key);
    item.String("value", items[i].Value);
    item.Close();
  }
  out.push_back(']');
}

}  // namespace

// Written directly rather than through value_from: this runs for every tool call. The tests hold
// both forms to the same text.
std::string ToJSONText(const Request& request) {
  std::string out;
  out.reserve(512);
  ObjectWriter o(out);
  o.String("execution_id", request.ExecutionID);
  {
    ObjectWriter tool(o.Key("tool"));
    tool.String("name", request.Tool.ToolName);
    tool.String("toolkit", request.Tool.ToolkitName);
    if (!request.Tool.ToolkitVersion.empty()) tool.String("version", request.Tool.ToolkitVersion);
    tool.Close();
  }
  if (!request.Inputs.empty()) AppendJSON(o.Key("inputs"), request.Inputs);
  o.String("run_id", request.RunID.Text());
  o.String("created_at", FormatRFC3339Nano(request.CreatedAt));
  {
    const RequestContext& c = request.Context;
    ObjectWriter ctx(o.Key("context"));
    if (c.Authorization) {
      ObjectWriter auth(ctx.Key("authorization"));
      if (!c.Authorization->Token.empty()) auth.String("token", c.Authorization->Token);
      if (!c.Authorization->UserInfo.empty()) {
        AppendJSON(auth.Key("user_info"), c.Authorization->UserInfo);
      }
      auth.Close();
    }
    if (!c.Secrets.empty()) WriteKeyValues(ctx.Key("secrets"), c.Secrets);
    if (!c.Metadata.empty()) WriteKeyValues(ctx.Key("metadata"), c.Metadata);
    if (!c.UserID.empty()) ctx.String("user_id", c.UserID);
    ctx.Close();
  }
  o.Close();
  return out;
}

core::Result<Request> DecodeRequest(const json::value& jv) {
  return core::jsonfields::Decode([&] { return json::value_to<Request>(jv); });
}

core::Result<Request> ParseRequest(std::string_view text) {
  json::monotonic_resource mr;
  KESTRO_ASSIGN_OR_RETURN(json::value jv, ParseJSON(text, &mr));
  return DecodeRequest(jv);
}

}  // namespace kestro::tool
