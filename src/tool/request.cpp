/*
 * Builds tool call requests and converts them to and from JSON. Writing has two routes, a tree
 * built by the value_from overloads and text appended directly by ToJSONText, and both must keep
 * the same keys, order and omissions. Reading has one route: ParseRequest parses the text into an
 * arena, DecodeRequest turns thrown field errors into a Result, and the value_to overloads fill
 * the structs. Decoding leaves absent fields empty; only EnsureDefaults generates values for them.
 */
#include "tool/request.h"

#include "core/json_fields.h"
#include "tool/json_text.h"
#include "tool/text.h"

namespace kestro::tool {

namespace json = boost::json;
using core::jsonfields::AsObject;

namespace {

// Each element is built in the storage of the enclosing tree, because Boost.JSON moves a value
// between equal storages but has to copy it between different ones.
json::array KeyValues(const std::vector<KeyValue>& items, const json::storage_ptr& sp) {
  json::array a(sp);
  a.reserve(items.size());
  for (const auto& kv : items) {
    json::object o(sp);
    o.reserve(2);
    o.emplace("key", kv.key);
    o.emplace("value", kv.value);
    a.emplace_back(std::move(o));
  }
  return a;
}

// An absent list gives an empty vector. An element that is not an object, such as the 1 in [1],
// fails the whole decode instead of being skipped.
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

// Absent inputs become an empty object, while another kind such as [1] is an error.
Inputs DecodeInputs(const json::object& o) {
  const json::object* in = core::jsonfields::Object(o, "inputs");
  // Copy into default storage: the source may live in a parser's short-lived arena.
  return in == nullptr ? Inputs{} : Inputs(*in, json::storage_ptr());
}

// Shared by Call and Request, which is what puts the call's fields at the top level of a request.
// Insertion order is output order, so these keys come first. Empty inputs are left out rather than
// written as {}.
void FillCallObject(json::object& o, const Call& v) {
  o.emplace("execution_id", v.execution_id);
  o.emplace("tool", json::value_from(v.tool, o.storage()));
  if (!v.inputs.empty()) o.emplace("inputs", json::object(v.inputs, o.storage()));
}

// Takes the base type so that a Request can be passed straight in and have its call part filled.
void DecodeCallObject(const json::object& o, Call& c) {
  c.execution_id = core::jsonfields::String(o, "execution_id");
  if (const json::value* t = core::jsonfields::Find(o, "tool")) c.tool = json::value_to<Name>(*t);
  c.inputs = DecodeInputs(o);
}

}  // namespace

Call NewCall(Name tool, Inputs inputs) {
  return Call{NewToolCallID(), std::move(tool), std::move(inputs)};
}

// Each field is tested before it is set, so a second call changes nothing. An execution id made
// only of blanks counts as missing: "  " is replaced by a new id.
void Request::EnsureDefaults() {
  if (run_id.IsNil()) run_id = tool::ExecutionID::New();
  if (IsWhiteSpace(execution_id)) execution_id = NewToolCallID();
  if (IsZeroTime(created_at)) created_at = std::chrono::system_clock::now();
  if (!context.authorization) context.authorization.emplace();
}

// Every field has to be listed here, the inherited ones included; one left out would carry its old
// value into the record's next use. The strings and vectors are cleared in place, which keeps
// their buffers.
void Request::Reset() {
  execution_id.clear();
  tool.tool_name.clear();
  tool.toolkit_name.clear();
  tool.toolkit_version.clear();
  inputs.clear();
  run_id = {};
  created_at = {};
  context.authorization.reset();
  context.secrets.clear();
  context.metadata.clear();
  context.user_id.clear();
}

Request NewRequest(Name tool, Inputs inputs) {
  Request r;
  // Assigns only the Call part of the request; the run id and creation time are set separately
  // below.
  static_cast<Call&>(r) = NewCall(std::move(tool), std::move(inputs));
  r.run_id = tool::ExecutionID::New();
  r.created_at = std::chrono::system_clock::now();
  // With the ids and the time already set, this adds the empty authorization context.
  r.EnsureDefaults();
  return r;
}

void tag_invoke(json::value_from_tag, json::value& jv, const AuthorizationContext& v) {
  json::object& o = jv.emplace_object();
  if (!v.token.empty()) o.emplace("token", v.token);
  if (!v.user_info.empty()) o.emplace("user_info", json::object(v.user_info, o.storage()));
}

AuthorizationContext tag_invoke(json::value_to_tag<AuthorizationContext>, const json::value& jv) {
  const json::object& o = AsObject(jv, "authorization");
  AuthorizationContext a;
  a.token = core::jsonfields::String(o, "token");
  // Copy assignment keeps the default storage of a.user_info, so the result does not point into
  // the arena that the source may live in.
  if (const json::object* ui = core::jsonfields::Object(o, "user_info")) a.user_info = *ui;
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
  // Room for the six possible keys: execution_id, tool, inputs, run_id, created_at and context.
  o.reserve(6);
  FillCallObject(o, v);
  o.emplace("run_id", v.run_id.Text());
  o.emplace("created_at", FormatRFC3339Nano(v.created_at));

  // Uses the parent's storage so that the final move is not a copy. The context is written even
  // when nothing is in it, as {}.
  json::object ctx(o.storage());
  if (v.context.authorization) {
    ctx.emplace("authorization", json::value_from(*v.context.authorization, o.storage()));
  }
  if (!v.context.secrets.empty()) ctx.emplace("secrets", KeyValues(v.context.secrets, o.storage()));
  if (!v.context.metadata.empty()) {
    ctx.emplace("metadata", KeyValues(v.context.metadata, o.storage()));
  }
  if (!v.context.user_id.empty()) ctx.emplace("user_id", v.context.user_id);
  o.emplace("context", std::move(ctx));
}

Request tag_invoke(json::value_to_tag<Request>, const json::value& jv) {
  const json::object& o = AsObject(jv, "request");
  Request r;
  DecodeCallObject(o, r);
  if (const json::value* id = core::jsonfields::Find(o, "run_id")) {
    r.run_id = json::value_to<tool::ExecutionID>(*id);
  }
  // An absent or empty time leaves created_at at zero. Text that does not parse is thrown as a
  // field error, which DecodeRequest hands back as a failed Result.
  if (std::string created = core::jsonfields::String(o, "created_at"); !created.empty()) {
    auto t = ParseRFC3339(created);
    if (!t.ok()) throw core::jsonfields::JSONFieldError(t.error().Message());
    r.created_at = *t;
  }
  if (const json::object* ctx = core::jsonfields::Object(o, "context")) {
    if (const json::value* a = core::jsonfields::Find(*ctx, "authorization")) {
      r.context.authorization = json::value_to<AuthorizationContext>(*a);
    }
    r.context.secrets = DecodeKeyValues(*ctx, "secrets");
    r.context.metadata = DecodeKeyValues(*ctx, "metadata");
    r.context.user_id = core::jsonfields::String(*ctx, "user_id");
  }
  return r;
}

namespace {

// Writes the same form as KeyValues: one pair k, v gives [{"key":"k","value":"v"}]. Each item is
// closed before the next comma, since all writers append to the one string.
void WriteKeyValues(std::string& out, const std::vector<KeyValue>& items) {
  out.push_back('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out.push_back(',');
    ObjectWriter item(out);
    item.String("key", items[i].key);
    item.String("value", items[i].value);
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
  // Nested writers share this string, so a child must be closed before its parent writes again;
  // otherwise the parent's next key would land inside the child.
  ObjectWriter o(out);
  o.String("execution_id", request.execution_id);
  {
    ObjectWriter tool(o.Key("tool"));
    tool.String("name", request.tool.tool_name);
    tool.String("toolkit", request.tool.toolkit_name);
    if (!request.tool.toolkit_version.empty()) tool.String("version", request.tool.toolkit_version);
    tool.Close();
  }
  // The conditions for leaving out a key have to match those in FillCallObject and the value_from
  // overload; a change to one side needs the same change on the other.
  if (!request.inputs.empty()) AppendJSON(o.Key("inputs"), request.inputs);
  o.String("run_id", request.run_id.Text());
  o.String("created_at", FormatRFC3339Nano(request.created_at));
  {
    const RequestContext& c = request.context;
    ObjectWriter ctx(o.Key("context"));
    // Tests for presence, not content: an authorization with no token and no user info is written
    // as {}, and a missing one is left out.
    if (c.authorization) {
      ObjectWriter auth(ctx.Key("authorization"));
      if (!c.authorization->token.empty()) auth.String("token", c.authorization->token);
      if (!c.authorization->user_info.empty()) {
        AppendJSON(auth.Key("user_info"), c.authorization->user_info);
      }
      auth.Close();
    }
    if (!c.secrets.empty()) WriteKeyValues(ctx.Key("secrets"), c.secrets);
    if (!c.metadata.empty()) WriteKeyValues(ctx.Key("metadata"), c.metadata);
    if (!c.user_id.empty()) ctx.String("user_id", c.user_id);
    ctx.Close();
  }
  o.Close();
  return out;
}

core::Result<Request> DecodeRequest(const json::value& jv) {
  return core::jsonfields::Decode([&] { return json::value_to<Request>(jv); });
}

core::Result<Request> ParseRequest(std::string_view text) {
  // The arena must be declared before jv, so that it is destroyed after the tree living in it. The
  // returned request keeps nothing there, because inputs and user_info are copied out during
  // decoding.
  json::monotonic_resource mr;
  KESTRO_ASSIGN_OR_RETURN(json::value jv, ParseJSON(text, &mr));
  return DecodeRequest(jv);
}

}  // namespace kestro::tool
