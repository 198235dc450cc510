/*
 * Turns chat requests and answers into the shapes the tool path works with, and back again. A
 * model's calls pass through ToEngineCalls to be run, PairResponses joins what was sent with what
 * came back, and ToolCallFailure decides whether the batch failed before its results become
 * messages or text. The helpers that edit an answer work on a copy of its choices and must write
 * that copy back. At the end, an answer is cut into stream messages, either whole or one character
 * at a time.
 */
#include "chat/conversions.h"

#include <boost/json.hpp>

#include "core/strings.h"
#include "tool/errors.h"
#include "tool/formats.h"
#include "tool/inputs.h"
#include "tool/json_text.h"

namespace kestro::chat {
namespace {

namespace json = boost::json;

// Bytes of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t SequenceLength(unsigned char lead) {
  // The upper bounds send bytes that cannot start a sequence to 1: 0xE2 gives 3, while 0xF8 fails
  // the first test, passes the second and still gives 1. A continuation byte such as 0x80 falls
  // through to 1 as well.
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Null covers both an index past the end and an element that is not an object. The pointer goes
// into `a`, so it holds only while that array lives and is not resized.
json::object* ObjectAt(json::array& a, std::size_t i) {
  if (i >= a.size() || !a[i].is_object()) return nullptr;
  return &a[i].as_object();
}

// Takes null so that it can wrap ObjectAt directly, with one null check at the end of the chain.
json::object* MessageOf(json::object* choice) {
  if (choice == nullptr) return nullptr;
  json::value* m = choice->if_contains("message");
  if (m == nullptr || !m->is_object()) return nullptr;
  return &m->as_object();
}

}  // namespace

// OfferTools overwrites "generate" and "execute" with "auto" and "required", which read back here
// as kText. The choice must therefore be read before tools are offered, or after the caller's own
// value is restored.
ToolChoiceType ReadToolChoice(const models::ChatRequest& request) {
  std::optional<json::value> choice = request.Value("tool_choice");
  if (!choice) return ToolChoiceType::kNone;
  if (!choice->is_string()) return ToolChoiceType::kOther;
  const std::string_view text = choice->as_string();
  if (text.empty() || text == "none") return ToolChoiceType::kNone;
  if (text == "generate") return ToolChoiceType::kGenerate;
  if (text == "execute") return ToolChoiceType::kExecute;
  return ToolChoiceType::kText;
}

// Joins texts that are already serialized, without parsing them again. The comma depends on what
// has been written rather than on the loop position, so a skipped first definition leaves no
// leading comma.
std::string ToolsText(const std::vector<std::shared_ptr<const tool::Definition>>& definitions) {
  std::string out = "[";
  for (const auto& def : definitions) {
    auto text = tool::FormattedToolText(*def, "openai");
    if (!text.ok()) continue;  // "openai" is always a known format
    if (out.size() > 1) out += ',';
    out += *text;
  }
  out += ']';
  return out;
}

std::string FunctionName(const tool::Name& name) {
  return name.toolkit_name + "_" + name.tool_name;
}

std::string DisplayName(const tool::Name& name) {
  if (name.tool_name.empty()) return "The tool";
  return name.toolkit_name + "." + name.tool_name;
}

// The first bad name or bad argument text fails the whole batch, so no call of it is run.
core::Result<std::vector<tool::Call>> ToEngineCalls(
    const std::vector<models::ModelToolCall>& calls) {
  std::vector<tool::Call> out;
  out.reserve(calls.size());
  for (const auto& call : calls) {
    auto name = tool::ToToolName(call.name);
    if (!name.ok()) {
      // The model's own mistake, named by the model's text: the caller is told it.
      core::Error err =
          core::Error::WithDetail(tool::kErrToolDefinitionNotFound, name.error().Message());
      return core::Fault(core::Code::kInternal, "internal_error", err.Message()).Wrapping(err);
    }
    auto inputs = tool::UnmarshalInputs(&call.arguments);
    if (!inputs.ok()) return std::move(inputs).error();
    out.push_back(tool::Call{call.id, std::move(name).value(), std::move(inputs).value()});
  }
  return out;
}

// The pairs follow the order of the requests, not of the responses: requests a, b with responses
// b, a give a, b. Equal sizes plus one response claimed per request mean that no response is left
// over.
core::Result<tool::Roundtrips> PairResponses(std::vector<tool::Request> requests,
                                             std::vector<tool::Response> responses) {
  if (requests.size() != responses.size()) return kErrInvocationMismatch.ToError();
  tool::Roundtrips pairs;
  pairs.reserve(requests.size());
  for (auto& request : requests) {
    auto it = std::find_if(responses.begin(), responses.end(), [&](const tool::Response& r) {
      return r.execution_id == request.execution_id;
    });
    if (it == responses.end()) return kErrInvocationMismatch.ToError();
    pairs.push_back(tool::Roundtrip{std::move(request), std::move(*it)});
    // A moved-from string may still hold its old text, so the id is cleared explicitly. Otherwise
    // a repeated request id could match this emptied response again.
    it->execution_id.clear();  // a response answers one request only
  }
  return pairs;
}

// One failure that cannot be retried makes the whole batch non-retryable: can_retry true and false
// together give false. Prompt additions are collected from every failed call either way, and a
// response without an output or an error counts as no failure.
std::optional<core::Error> ToolCallFailure(const tool::Roundtrips& pairs,
                                           std::vector<std::string>& prompt_additions) {
  bool failed = false;
  bool retryable = true;
  std::string message = "tool call failed";
  for (const auto& pair : pairs) {
    const auto& output = pair.response.output;
    if (!output || !output->error) continue;
    const tool::ToolError& err = *output->error;
    failed = true;
    retryable = retryable && err.can_retry;
    if (!core::Trim(err.additional_prompt_content).empty()) {
      prompt_additions.push_back(err.additional_prompt_content);
    }
    message += " - " + DisplayName(pair.request.tool) + " failed: " + err.message + ": " +
               err.developer_message;
  }
  if (!failed) return std::nullopt;
  return core::Fault(core::Code::kInternal,
                     std::string(retryable ? kToolCallError : kNonRetryableToolCallError),
                     std::move(message), retryable)
      .ToError();
}

// An error wins over a value. A string value is returned as it is, without JSON quotes, and an
// empty one falls through to the success sentence so that the content is never blank.
std::string OutputContent(const tool::Name& tool, const std::optional<tool::ResponseOutput>& out) {
  if (out && out->error) return DisplayName(tool) + " errored: " + out->error->message;
  if (out && out->value) {
    if (out->value->is_string()) {
      if (!out->value->as_string().empty()) return std::string(out->value->as_string());
    } else {
      return tool::SerializeJSON(*out->value);
    }
  }
  return DisplayName(tool) + " called successfully";
}

json::object ToolMessage(const tool::Roundtrip& pair) {
  return json::object{{"role", "tool"},
                      {"content", OutputContent(pair.request.tool, pair.response.output)},
                      {"tool_call_id", pair.response.execution_id},
                      {"name", FunctionName(pair.request.tool)}};
}

json::object AssistantToolCallMessage(const json::value& tool_calls) {
  return json::object{{"role", "assistant"}, {"content", ""}, {"tool_calls", tool_calls}};
}

// Results are keyed by execution id, so with a repeated id the later one replaces the earlier. A
// response without an output is kept as null.
std::string ResultsContent(const tool::Roundtrips& pairs) {
  json::object results;
  for (const auto& pair : pairs) {
    results[pair.response.execution_id] =
        pair.response.output ? json::value_from(*pair.response.output) : json::value(nullptr);
  }
  return tool::SerializeJSON(results);
}

// Returns a copy, empty when "choices" is missing or not an array. Changes to it reach the
// response only through Set.
json::array Choices(const models::ChatResponse& response) {
  std::optional<json::value> choices = response.Value("choices");
  if (!choices || !choices->is_array()) return {};
  return std::move(choices->as_array());
}

json::value LastMessage(const models::ChatResponse& response) {
  json::array choices = Choices(response);
  if (choices.empty()) return nullptr;
  json::object* message = MessageOf(ObjectAt(choices, choices.size() - 1));
  if (message == nullptr) return nullptr;
  return std::move(*message);
}

// Looks at every choice, and a null or empty "tool_calls" does not count.
bool HasToolCalls(const models::ChatResponse& response) {
  json::array choices = Choices(response);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    json::object* message = MessageOf(ObjectAt(choices, i));
    if (message == nullptr) continue;
    const json::value* calls = message->if_contains("tool_calls");
    if (calls != nullptr && calls->is_array() && !calls->as_array().empty()) return true;
  }
  return false;
}

// Replaces only role and content; other members of the message, such as "tool_calls", stay.
// Without choices the response is left unchanged.
void SetLastMessage(models::ChatResponse& response, std::string_view role,
                    const json::value& content) {
  json::array choices = Choices(response);
  if (choices.empty()) return;
  json::object* choice = ObjectAt(choices, choices.size() - 1);
  if (choice == nullptr) return;
  json::value& message = (*choice)["message"];
  if (!message.is_object()) message = json::object();
  message.as_object()["role"] = role;
  message.as_object()["content"] = content;
  response.Set("choices", choices);
}

// Writes to the first choice, whereas SetLastMessage writes to the last. Empty arrays become
// explicit null, which also overwrites earlier values.
void SetToolAdditions(models::ChatResponse& response, const json::array& tool_messages,
                      const json::array& tool_authorizations) {
  json::array choices = Choices(response);
  json::object* first = ObjectAt(choices, 0);
  if (first == nullptr) return;
  (*first)["tool_messages"] = tool_messages.empty() ? json::value(nullptr) : tool_messages;
  (*first)["tool_authorizations"] =
      tool_authorizations.empty() ? json::value(nullptr) : tool_authorizations;
  response.Set("choices", choices);
}

namespace {

// The chunk made from `response`, its first choice's delta built by `delta`.
template <typename F>
models::ChatStreamMessage StreamMessageWith(const models::ChatResponse& response,
                                            const json::object& first, F&& delta) {
  // Top-level members are copied as raw text and left out when absent, unlike the choice's members
  // below, which become null.
  models::ChatResponseChunk chunk;
  for (std::string_view key : {"id", "object", "created", "model", "system_fingerprint"}) {
    if (const std::string* raw = response.Raw(key)) chunk.SetRaw(key, *raw);
  }
  json::object choice;
  const json::value* index = first.if_contains("index");
  choice["index"] = index != nullptr ? *index : json::value(0);
  choice["delta"] = delta();
  for (std::string_view key :
       {"logprobs", "finish_reason", "tool_messages", "tool_authorizations"}) {
    const json::value* v = first.if_contains(key);
    choice[key] = v != nullptr ? *v : json::value(nullptr);
  }
  chunk.Set("choices", json::array{std::move(choice)});
  return models::ChatStreamMessage::Chunk(std::move(chunk));
}

json::object Delta(const json::object& first) {
  json::object delta;
  const json::value* message = first.if_contains("message");
  if (message == nullptr || !message->is_object()) return delta;
  for (std::string_view key : {"role", "content", "tool_calls", "tool_call_id", "name"}) {
    if (const json::value* v = message->as_object().if_contains(key)) delta[key] = *v;
  }
  return delta;
}

}  // namespace

models::ChatStreamMessage ToStreamMessage(const models::ChatResponse& response) {
  json::array choices = Choices(response);
  // Gives `first` something to point at when there is no choice, so a chunk with an empty delta
  // still results.
  static const json::object kEmpty;
  const json::object* first = ObjectAt(choices, 0);
  if (first == nullptr) first = &kEmpty;
  return StreamMessageWith(response, *first, [&] { return Delta(*first); });
}

// Content that is not a string leaves `content_` empty, and the stream is then a single chunk
// carrying the delta unchanged.
ContentStream::ContentStream(const models::ChatResponse& response) : response_(response) {
  json::array choices = Choices(response);
  if (json::object* first = ObjectAt(choices, 0)) first_ = std::move(*first);
  delta_ = Delta(first_);
  if (const json::value* c = delta_.if_contains("content"); c != nullptr && c->is_string()) {
    content_ = c->as_string();
  }
}

// Call only while Done() is false. "hé" is three bytes and gives two messages: "h", then the two
// bytes of "é", after which the stream is done. Only the content changes between messages; role
// and the other delta members repeat.
models::ChatStreamMessage ContentStream::Next() {
  if (content_.empty()) {
    done_ = true;
    return StreamMessageWith(response_, first_, [&] { return delta_; });
  }
  // The minimum keeps a sequence cut off at the end of the content from reading past it.
  const std::size_t len =
      std::min(SequenceLength(static_cast<unsigned char>(content_[pos_])), content_.size() - pos_);
  delta_["content"] = std::string_view(content_).substr(pos_, len);
  pos_ += len;
  done_ = pos_ >= content_.size();
  return StreamMessageWith(response_, first_, [&] { return delta_; });
}

}  // namespace kestro::chat
