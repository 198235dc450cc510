/*
 * Reads and rewrites the chat records on top of `RawObject`, which holds each member as JSON text.
 * `ChatRequest::Parse` checks the kinds of the few members the engine uses; the accessors are
 * lenient and give empty or zero values for what is missing or of the wrong kind. Messages are
 * split out of the raw list on each call, so changes to them reach the request only through
 * `SetMessages`.
 */
#include "models/chat.h"

#include "core/json_fields.h"
#include "tool/json_text.h"

namespace kestro::models {

namespace json = boost::json;

using core::jsonfields::StringMember;

// Entries that are no objects are skipped. A call without a "function" object is still returned,
// with empty name and arguments.
std::vector<ModelToolCall> ChatMessage::ToolCalls() const {
  std::vector<ModelToolCall> out;
  auto calls = Value("tool_calls");
  if (!calls || !calls->is_array()) return out;
  for (const auto& c : calls->as_array()) {
    if (!c.is_object()) continue;
    const auto& o = c.as_object();
    ModelToolCall call{StringMember(o, "id"), StringMember(o, "type"), "", ""};
    if (const auto* fn = o.if_contains("function"); fn != nullptr && fn->is_object()) {
      call.name = StringMember(fn->as_object(), "name");
      call.arguments = StringMember(fn->as_object(), "arguments");
    }
    out.push_back(std::move(call));
  }
  return out;
}

core::Result<ChatRequest> ChatRequest::Parse(std::string_view text) {
  KESTRO_ASSIGN_OR_RETURN(RawObject raw, RawObject::Parse(text));
  ChatRequest req(std::move(raw));
  // An explicit null counts as absent. For `{"model":3}` the raw text is "3" but `String` gives
  // nothing, and that mismatch is the error.
  if (const std::string* model = req.Raw("model");
      model != nullptr && *model != "null" && !req.String("model")) {
    return core::Error("\"model\" must be a string");
  }
  if (const std::string* stream = req.Raw("stream");
      stream != nullptr && *stream != "null" && !req.Bool("stream")) {
    return core::Error("\"stream\" must be a boolean");
  }
  if (const std::string* messages = req.Raw("messages");
      messages != nullptr && *messages != "null") {
    auto items = SplitArray(*messages);
    if (!items.ok()) return core::Error("\"messages\" must be a list of messages");
    for (const auto& item : *items) {
      // Looks at the first character only; the members of each message are not checked here.
      if (item.empty() || item.front() != '{') {
        return core::Error("\"messages\" must be a list of messages");
      }
    }
  }
  return req;
}

std::vector<ChatMessage> ChatRequest::Messages() const {
  std::vector<ChatMessage> out;
  const std::string* raw = Raw("messages");
  if (raw == nullptr) return out;
  auto items = SplitArray(*raw);
  if (!items.ok()) return out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    // A message that does not parse is left out, so the result can be shorter than the list.
    auto m = RawObject::Parse(item);
    if (m.ok()) out.emplace_back(std::move(m).value());
  }
  return out;
}

void ChatRequest::SetMessages(const std::vector<ChatMessage>& messages) {
  std::string raw = "[";
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) raw.push_back(',');
    messages[i].AppendTo(raw);
  }
  raw.push_back(']');
  SetRaw("messages", std::move(raw));
}

std::int64_t ChatResponse::CompletionTokens() const {
  auto usage = Value("usage");
  if (!usage || !usage->is_object()) return 0;
  const json::value* v = usage->as_object().if_contains("completion_tokens");
  // Read as a double so that both 12 and 12.0 give 12.
  if (v == nullptr || !v->is_number()) return 0;
  return static_cast<std::int64_t>(v->to_number<double>());
}

std::string ChatStreamMessage::Serialize() const {
  // A chunk wins if both are set; with neither, the text is `{"error":{}}`.
  if (chunk) return chunk->Serialize();
  json::object err;
  if (error) {
    err["name"] = error->name;
    err["message"] = error->message;
    if (error->finish_reason) err["finish_reason"] = *error->finish_reason;
  }
  return tool::SerializeJSON(json::object{{"error", std::move(err)}});
}

}  // namespace kestro::models
