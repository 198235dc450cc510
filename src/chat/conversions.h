#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.h"
#include "core/result.h"
#include "models/chat.h"
#include "tool/definition.h"
#include "tool/name.h"
#include "tool/request.h"
#include "tool/response.h"

// The records the chat loop exchanges with the model when it calls tools for the caller:
// the tool choice, the tool list offered, the model's calls as engine calls, and the messages
// that carry the tools' results back.
namespace kestro::chat {

// What the engine makes of a request's "tool_choice".
enum class ToolChoiceType {
  kNone,      // absent, null, "" or "none": no tools offered
  kGenerate,  // offered as "auto"; calls run here, then the model answers with their results
  kExecute,   // offered as "required"; calls run here and their results are the answer
  kText,      // any other text ("auto", "required", ...): passed on, calls are not run
  kOther,     // an object (or any other JSON value): passed on, calls are not run
};

ToolChoiceType ReadToolChoice(const models::ChatRequest& request);

// The tool-call failures, named by whether every failed call may be retried (the fault says so
// too: callers ask it, not the name).
inline constexpr std::string_view kToolCallError = "tool_call_error";
inline constexpr std::string_view kNonRetryableToolCallError = "non_retryable_tool_call_error";
// A batch whose answers do not match its calls; the model is asked again.
inline const core::Fault kErrInvocationMismatch{
    core::Code::kInternal, "tool_call_error",
    "error occurred during tool call (invocation ID mismatch)", /*retryable=*/true};
inline const core::Fault kErrUserMismatch{
    core::Code::kInvalidArgument, "user_mismatch",
    "the user parameter in the request must match the user ID of the caller"};
inline const core::Fault kErrDirectorUnavailable{core::Code::kInvalidArgument,
                                                 "director_unavailable", "director is not found"};

// The JSON text of the tool list offered to the model: one OpenAI function tool per definition.
std::string ToolsText(const std::vector<std::shared_ptr<const tool::Definition>>& definitions);

// toolkit "_" tool, the name a model calls a tool by.
std::string FunctionName(const tool::Name& name);
// toolkit "." tool, or "The tool" without a tool name.
std::string DisplayName(const tool::Name& name);

// The model's calls as engine calls: execution id = the call's id, the tool from the function
// name (toolkit before the first "_"), the inputs from the arguments (blank arguments: none).
core::Result<std::vector<tool::Call>> ToEngineCalls(
    const std::vector<models::ModelToolCall>& calls);

// Pairs each request with the response of the same execution id; kErrInvocationMismatch when
// the counts differ or a request has no response.
core::Result<tool::Roundtrips> PairResponses(std::vector<tool::Request> requests,
                                             std::vector<tool::Response> responses);

// The failure of a batch whose calls reported errors, or none when no call failed. Each failed
// call's non-blank additional prompt content is appended to `prompt_additions`.
std::optional<core::Error> ToolCallFailure(const tool::Roundtrips& pairs,
                                           std::vector<std::string>& prompt_additions);

// What a tool message says about one call's output.
std::string OutputContent(const tool::Name& tool, const std::optional<tool::ResponseOutput>& out);
// {"role": "tool", "content", "tool_call_id", "name"} for one call pair.
boost::json::object ToolMessage(const tool::Roundtrip& pair);
// {"role": "assistant", "content": "", "tool_calls": the model's calls}.
boost::json::object AssistantToolCallMessage(const boost::json::value& tool_calls);
// The JSON text of the object mapping each execution id to its tool's output.
std::string ResultsContent(const tool::Roundtrips& pairs);

// The answer's choices and their messages, read and changed as JSON. Every function below
// tolerates an answer without choices (they do nothing).
boost::json::array Choices(const models::ChatResponse& response);
// The message of the answer's last choice (null when absent).
boost::json::value LastMessage(const models::ChatResponse& response);
// True when some choice's message carries tool calls.
bool HasToolCalls(const models::ChatResponse& response);
// Sets role and content of the last choice's message (its other members stay).
void SetLastMessage(models::ChatResponse& response, std::string_view role,
                    const boost::json::value& content);
// Writes "tool_messages" and "tool_authorizations" on the first choice, null when empty.
void SetToolAdditions(models::ChatResponse& response, const boost::json::array& tool_messages,
                      const boost::json::array& tool_authorizations);

// Writes an answer as a stream, one message at a time (so that a long content is not built up
// front): one message per code point of the first choice's content, each made from the whole
// answer with that one character as its delta content; one message with the whole delta when
// the content is empty.
class ContentStream {
 public:
  explicit ContentStream(const models::ChatResponse& response);
  bool Done() const { return done_; }
  // The next message; only while !Done().
  models::ChatStreamMessage Next();

 private:
  const models::ChatResponse& response_;
  boost::json::object first_;
  boost::json::object delta_;
  std::string content_;
  std::size_t pos_ = 0;
  bool done_ = false;
};

// One stream message made from the whole answer (its first choice's message as the delta).
models::ChatStreamMessage ToStreamMessage(const models::ChatResponse& response);

}  // namespace kestro::chat
