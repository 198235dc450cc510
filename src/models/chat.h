#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/caller_identity.h"
#include "core/result.h"
#include "models/raw_json.h"

// The engine's chat records, in the OpenAI chat-completions form. Each keeps every member as the
// caller or the provider wrote it (see RawObject) and reads or changes only the members the
// engine handles.
namespace kestro::models {

// Finish reasons the engine writes.
inline constexpr std::string_view kFinishStop = "stop";
inline constexpr std::string_view kFinishLength = "length";
inline constexpr std::string_view kFinishToolCalls = "tool_calls";
inline constexpr std::string_view kFinishContentFilter = "content_filter";
inline constexpr std::string_view kFinishNull = "null";
inline constexpr std::string_view kFinishOther = "other";
inline constexpr std::string_view kFinishError = "error";

// One tool call of an assistant message.
struct ModelToolCall {
  std::string id;
  std::string type;
  std::string name;       // function.name
  std::string arguments;  // function.arguments, a JSON text
};

// One message of a conversation: role, content, tool_calls, tool_call_id, name, and whatever else
// the caller sent.
class ChatMessage : public RawObject {
 public:
  ChatMessage() = default;
  explicit ChatMessage(RawObject raw) : RawObject(std::move(raw)) {}

  std::string Role() const { return String("role").value_or(""); }
  // The content when it is a text; empty otherwise.
  std::string Content() const { return String("content").value_or(""); }
  std::string ToolCallID() const { return String("tool_call_id").value_or(""); }
  std::string Name() const { return String("name").value_or(""); }
  // The tool calls; members of the wrong kind read as empty.
  std::vector<ModelToolCall> ToolCalls() const;
};

// The chat request body.
class ChatRequest : public RawObject {
 public:
  ChatRequest() = default;
  explicit ChatRequest(RawObject raw) : RawObject(std::move(raw)) {}

  // Decodes a request body: a JSON object whose "model" (when present) is a text, whose
  // "messages" (when present) is a list of objects and whose "stream" is a boolean.
  static core::Result<ChatRequest> Parse(std::string_view text);

  std::string Model() const { return String("model").value_or(""); }
  void SetModel(std::string_view model) { SetString("model", model); }
  bool Streaming() const { return Bool("stream").value_or(false); }

  // The messages in order (an absent list is empty).
  std::vector<ChatMessage> Messages() const;
  void SetMessages(const std::vector<ChatMessage>& messages);
};

// A whole chat answer. Callers read and change "choices" and "usage" through the raw members.
class ChatResponse : public RawObject {
 public:
  ChatResponse() = default;
  explicit ChatResponse(RawObject raw) : RawObject(std::move(raw)) {}

  // usage.completion_tokens, 0 when absent.
  std::int64_t CompletionTokens() const;
  void SetModel(std::string_view model) { SetString("model", model); }
};

// One chunk of a streamed answer.
class ChatResponseChunk : public RawObject {
 public:
  ChatResponseChunk() = default;
  explicit ChatResponseChunk(RawObject raw) : RawObject(std::move(raw)) {}

  void SetModel(std::string_view model) { SetString("model", model); }
};

// The error form of a stream message.
struct ChatStreamError {
  std::string name;
  std::string message;
  std::optional<std::string> finish_reason;
};

// One message of a streamed answer to the engine's caller: a chunk (its members at the top level)
// or {"error": {...}}.
struct ChatStreamMessage {
  std::optional<ChatResponseChunk> chunk;
  std::optional<ChatStreamError> error;

  static ChatStreamMessage Chunk(ChatResponseChunk c) { return {std::move(c), std::nullopt}; }
  static ChatStreamMessage Error(std::string name, std::string message,
                                 std::optional<std::string> finish_reason = std::nullopt) {
    return {std::nullopt,
            ChatStreamError{std::move(name), std::move(message), std::move(finish_reason)}};
  }

  std::string Serialize() const;
};

// One chat request with its caller.
struct ChatContext {
  binding::CallerIdentity caller;
  ChatRequest request;
};

}  // namespace kestro::models
