#include "chat/completion.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/conversions.h"
#include "core/co_result.h"
#include "core/strings.h"
#include "directors/runner.h"
#include "models/stream_queue.h"
#include "tool/json_text.h"
#include "tool/requirements_outcome.h"

namespace kestro::chat {

namespace json = boost::json;

// One chat request as it is handled: the caller, the request (changed as the tool path goes on)
// and the tool messages and authorizations that go back with the answer.
struct Exchange {
  const Services& services;
  const core::Context& ctx;
  models::ChatContext chat;
  llm::LangRouter* router = nullptr;
  const directors::Director* director = nullptr;
  json::array tool_messages;
  json::array tool_authorizations;
};

namespace {

using models::StreamQueue;

constexpr std::string_view kUnmetText =
    "Sorry, the tool has requirements that are not met. Please try again later.";
constexpr std::string_view kUnmetToolError =
    "The tool has requirements that are not met. Please try again later.";
constexpr std::string_view kAuthorizePrefix = "Please go to this URL and authorize the action: ";

// How a batch of the model's tool calls is answered.
enum class ToolMode {
  kNone,      // the calls are returned as the model made them
  kGenerate,  // run, then the model answers with their results
  kExecute,   // run; their results are the answer
};

bool IsRetryable(const core::Error& err) {
  const auto* fault = err.As<core::Fault>();
  return fault != nullptr && fault->Retryable();
}

std::optional<std::string> RequestUser(const models::ChatRequest& request) {
  std::string user = request.String("user").value_or("");
  if (core::Trim(user).empty()) return std::nullopt;
  return user;
}

// The caller's own "tools" member, kept so that every pass offers tools from it again.
std::optional<std::string> RawMember(const models::ChatRequest& request, std::string_view key) {
  if (const std::string* raw = request.Raw(key)) return *raw;
  return std::nullopt;
}

void RestoreMember(models::ChatRequest& request, std::string_view key,
                   const std::optional<std::string>& raw) {
  if (raw) {
    request.SetRaw(key, *raw);
  } else {
    request.Erase(key);
  }
}

core::Result<const directors::Director*> DefaultDirector(const Services& services) {
  if (!services.directors) return kErrDirectorUnavailable.ToError();
  auto director = services.directors->GetDirector("default");
  if (!director.ok()) return kErrDirectorUnavailable.ToError();
  return static_cast<const directors::Director*>(*director);
}

// Puts the caller's tools and the tool choice the model understands into the request; without a
// tool choice, removes both.
core::Task<core::Status> OfferTools(Exchange& x, ToolChoiceType type) {
  models::ChatRequest& request = x.chat.request;
  if (type == ToolChoiceType::kNone) {
    request.Erase("tools");
    request.Erase("tool_choice");
    co_return core::Ok();
  }
  std::optional<json::value> requested = request.Value("tools");
  KESTRO_CO_ASSIGN_OR_RETURN(auto definitions,
                             co_await x.director->GetChatRequestTools(
                                 x.ctx, requested ? &*requested : nullptr, x.chat.caller));
  if (definitions.empty()) {
    // Providers refuse an empty tool list: the model answers without tools.
    request.Erase("tools");
    request.Erase("tool_choice");
    co_return core::Ok();
  }
  request.SetRaw("tools", ToolsText(definitions));
  if (type == ToolChoiceType::kGenerate) request.SetString("tool_choice", "auto");
  if (type == ToolChoiceType::kExecute) request.SetString("tool_choice", "required");
  co_return core::Ok();
}

// Appends `text` after two line feeds to the content of the request's last message.
void ExtendLastMessage(models::ChatRequest& request, const std::vector<std::string>& additions) {
  if (additions.empty()) return;
  std::vector<models::ChatMessage> messages = request.Messages();
  if (messages.empty()) return;
  std::string content = messages.back().Content();
  for (const auto& text : additions) content += "\n\n" + text;
  messages.back().SetString("content", content);
  request.SetMessages(messages);
}

// Answers calls whose requirements are not met: a message, or the authorization the user must
// give first (the runner started the first one).
core::Status AnswerUnmetRequirements(Exchange& x, models::ChatResponse& response, ToolMode mode,
                                     directors::RunOutcome& ran) {
  if (ran.status == directors::RunStatus::kRequirementsNotMet) {
    if (mode == ToolMode::kExecute) {
      tool::ResponseOutput output;
      output.error = tool::ToolError{std::string(kUnmetToolError), {}, {}, false, std::nullopt};
      SetLastMessage(response, "assistant",
                     json::string(tool::SerializeJSON(json::value_from(output))));
    } else {
      SetLastMessage(response, "assistant", json::string(kUnmetText));
    }
    return core::Ok();
  }
  if (!ran.authorization || core::Trim(ran.authorization->url).empty()) {
    return core::Error("authorization URL is unexpectedly empty");
  }
  const tool::AuthorizationResponse& auth = *ran.authorization;
  if (mode == ToolMode::kExecute) {
    tool::ResponseOutput output;
    output.authorization = auth;
    SetLastMessage(response, "assistant",
                   json::string(tool::SerializeJSON(json::value_from(output))));
  } else {
    SetLastMessage(response, "assistant", json::string(std::string(kAuthorizePrefix) + auth.url));
    x.tool_authorizations.push_back(json::value_from(auth));
  }
  return core::Ok();
}

// What running one batch of the model's calls gave.
struct ToolRun {
  bool unmet = false;  // requirements were answered instead; nothing ran
  tool::Roundtrips pairs;
  json::value tool_calls;  // the model's calls as it wrote them
};

// Runs the tool calls of the answer's last choice through the tool runner, answers unmet
// requirements and checks the outputs. A failed call extends
// the request's last message by the tool's additional prompt content and fails the run.
core::Task<core::Result<ToolRun>> RunToolCalls(Exchange& x, models::ChatResponse& response,
                                               ToolMode mode) {
  ToolRun run;
  json::value last = LastMessage(response);
  if (!last.is_object()) co_return run;
  if (const json::value* calls = last.as_object().if_contains("tool_calls")) {
    run.tool_calls = *calls;
  }
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto calls,
      ToEngineCalls(
          models::ChatMessage(models::RawObject::FromValue(last.as_object())).ToolCalls()));

  const directors::ToolRunner runner(*x.director);
  directors::RunOptions options{.user_id = RequestUser(x.chat.request),
                                .start_authorization = true};
  KESTRO_CO_ASSIGN_OR_RETURN(
      auto ran, co_await runner.Run(x.ctx, x.chat.caller, std::move(calls), std::move(options)));
  if (ran.status != directors::RunStatus::kCompleted) {
    KESTRO_CO_RETURN_IF_ERROR(AnswerUnmetRequirements(x, response, mode, ran));
    run.unmet = true;
    co_return run;
  }
  auto pairs = PairResponses(std::move(ran.sent), std::move(ran.responses));
  if (!pairs.ok()) co_return std::move(pairs).error();

  std::vector<std::string> additions;
  if (auto failure = ToolCallFailure(*pairs, additions)) {
    ExtendLastMessage(x.chat.request, additions);
    co_return *failure;
  }
  run.pairs = std::move(pairs).value();
  co_return run;
}

// Appends the assistant's calls and one tool message per call to the request, and keeps them as
// the answer's tool messages.
void AppendToolResults(Exchange& x, const ToolRun& run) {
  std::vector<models::ChatMessage> messages = x.chat.request.Messages();
  json::object assistant = AssistantToolCallMessage(run.tool_calls);
  messages.emplace_back(models::RawObject::FromValue(assistant));
  x.tool_messages.clear();
  x.tool_messages.push_back(std::move(assistant));
  for (const auto& pair : run.pairs) {
    json::object message = ToolMessage(pair);
    messages.emplace_back(models::RawObject::FromValue(message));
    x.tool_messages.push_back(std::move(message));
  }
  x.chat.request.SetMessages(messages);
}

// The plain path's handling of the model's calls.
core::Task<core::Status> HandleToolCalls(Exchange& x, models::ChatResponse& response,
                                         ToolMode mode) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto run, co_await RunToolCalls(x, response, mode));
  if (run.unmet) co_return core::Ok();
  if (mode == ToolMode::kExecute) {
    SetLastMessage(response, "assistant", json::string(ResultsContent(run.pairs)));
    co_return core::Ok();
  }
  AppendToolResults(x, run);
  KESTRO_CO_ASSIGN_OR_RETURN(auto next, co_await x.router->Chat(x.ctx, x.chat));
  json::value answer = LastMessage(next);
  std::string role = "assistant";
  json::value content = nullptr;
  if (answer.is_object()) {
    if (const auto* r = answer.as_object().if_contains("role"); r && r->is_string()) {
      role = r->as_string();
    }
    if (const auto* c = answer.as_object().if_contains("content")) content = *c;
  }
  SetLastMessage(response, role, content);
  co_return core::Ok();
}

// How the model's calls are answered, by the caller's tool choice as it was read once: a
// caller's own "auto" or "required" (or an object) gets the model's answer with its calls, on the
// plain and the streamed path alike.
ToolMode ModeOf(ToolChoiceType type) {
  if (type == ToolChoiceType::kGenerate) return ToolMode::kGenerate;
  if (type == ToolChoiceType::kExecute) return ToolMode::kExecute;
  return ToolMode::kNone;
}

// Plain chat: at most two passes, the second only after a retryable tool failure in the first
// (the request then carries the tools' additional prompt content).
core::Task<core::Result<models::ChatResponse>> PlainChat(Exchange& x) {
  const std::optional<std::string> caller_tools = RawMember(x.chat.request, "tools");
  std::optional<models::ChatResponse> answer;
  for (int pass = 0; pass < 2; ++pass) {
    const std::optional<std::string> choice = RawMember(x.chat.request, "tool_choice");
    const ToolChoiceType type = ReadToolChoice(x.chat.request);
    RestoreMember(x.chat.request, "tools", caller_tools);
    KESTRO_CO_RETURN_IF_ERROR(co_await OfferTools(x, type));
    KESTRO_CO_ASSIGN_OR_RETURN(auto response, co_await x.router->Chat(x.ctx, x.chat));
    answer = std::move(response);
    const ToolMode mode = ModeOf(type);
    if (mode == ToolMode::kNone || !HasToolCalls(*answer)) break;
    RestoreMember(x.chat.request, "tool_choice", choice);
    core::Status handled = co_await HandleToolCalls(x, *answer, mode);
    if (handled.ok()) break;
    if (pass == 0 && IsRetryable(handled.error())) {
      x.services.logger.Warn("Tool call failed, retrying...",
                             {{"failure_message", handled.error().Message()}});
      continue;
    }
    co_return std::move(handled).error();
  }
  SetToolAdditions(*answer, x.tool_messages, x.tool_authorizations);
  co_return std::move(*answer);
}

// Queues the answer as a stream (see ContentStream); stops once the stream ended.
core::Task<void> PushAll(Exchange& x, StreamQueue& queue, const models::ChatResponse& response) {
  ContentStream stream(response);
  while (!stream.Done()) {
    models::ChatStreamMessage message = stream.Next();
    const bool pushed = co_await queue.Push(std::move(message), x.ctx);
    if (!pushed) co_return;
  }
}

// One try of the streamed tool path: a plain model call, then the answer as a stream, or the
// tools' results, or the final answer streamed by the model.
core::Task<core::Status> TryToolCalls(Exchange& x, StreamQueue& queue, ToolMode mode) {
  KESTRO_CO_ASSIGN_OR_RETURN(auto response, co_await x.router->Chat(x.ctx, x.chat));
  if (mode == ToolMode::kNone || !HasToolCalls(response)) {
    SetToolAdditions(response, {}, {});
    co_await PushAll(x, queue, response);
    co_return core::Ok();
  }
  KESTRO_CO_ASSIGN_OR_RETURN(auto run, co_await RunToolCalls(x, response, mode));
  if (run.unmet || mode == ToolMode::kExecute) {
    if (!run.unmet) {
      SetLastMessage(response, "assistant", json::string(ResultsContent(run.pairs)));
    }
    SetToolAdditions(response, {}, x.tool_authorizations);
    co_await PushAll(x, queue, response);
    co_return core::Ok();
  }
  AppendToolResults(x, run);
  SetToolAdditions(response, x.tool_messages, {});
  models::ChatStreamMessage first = ToStreamMessage(response);
  const bool pushed = co_await queue.Push(std::move(first), x.ctx);
  if (!pushed) co_return core::Ok();
  co_await x.router->ChatStream(x.ctx, x.chat, queue);
  co_return core::Ok();
}

// Fills the queue and closes it on every way out. Failures of the tool path come back before
// anything was queued.
core::Task<core::Status> Produce(Exchange& x, StreamQueue& queue) {
  struct CloseOnExit {
    StreamQueue& queue;
    ~CloseOnExit() { queue.Close(); }
  } close{queue};
  const ToolChoiceType type = ReadToolChoice(x.chat.request);
  if (type == ToolChoiceType::kNone) {
    co_await OfferTools(x, type);
    co_await x.router->ChatStream(x.ctx, x.chat, queue);
    co_return core::Ok();
  }
  auto director = DefaultDirector(x.services);
  if (!director.ok()) co_return std::move(director).error();
  x.director = *director;
  core::Status offered = co_await OfferTools(x, type);
  if (!offered.ok()) co_return offered;
  for (int attempt = 1;; ++attempt) {
    core::Status tried = co_await TryToolCalls(x, queue, ModeOf(type));
    if (tried.ok()) co_return tried;
    if (attempt < 3 && IsRetryable(tried.error())) {
      x.services.logger.Warn("Tool call failed, retrying...",
                             {{"failure_message", tried.error().Message()}});
      continue;
    }
    co_return tried;
  }
}

}  // namespace

Completion::Completion(std::unique_ptr<Exchange> exchange) : x_(std::move(exchange)) {}
Completion::~Completion() = default;

core::Result<std::unique_ptr<Completion>> Completion::Start(const Services& services,
                                                            const core::Context& ctx,
                                                            const binding::CallerIdentity& caller,
                                                            models::ChatRequest request) {
  auto x = std::make_unique<Exchange>(Exchange{
      services, ctx, models::ChatContext{caller, std::move(request)}, nullptr, nullptr, {}, {}});
  models::ChatRequest& req = x->chat.request;

  // The caller's user is the request's user.
  if (const auto& user = x->chat.caller.user_id) {
    const std::string given = req.String("user").value_or("");
    if (core::Trim(given).empty()) {
      req.SetString("user", *user);
    } else if (given != *user) {
      return kErrUserMismatch.ToError();
    }
  }

  const bool streaming = req.Streaming();
  services.logger.Debug("Received Chat Request",
                        {{"model", req.Model()}, {"is_streaming", streaming}});
  if (services.usage) {
    json::object properties{{"user_id", req.String("user").value_or("")},
                            {"model", req.Model()},
                            {"is_streaming", streaming}};
    if (auto choice = req.Value("tool_choice"); choice && choice->is_string()) {
      properties["tool_choice"] = *choice;
    }
    services.usage->Capture("Chat request received", x->chat.caller, std::move(properties));
  }

  x->router = services.routers ? services.routers->GetRouter("default") : nullptr;
  if (x->router == nullptr) return llm::kErrAllProvidersUnavailable.ToError();
  return std::unique_ptr<Completion>(new Completion(std::move(x)));
}

bool Completion::Streaming() const { return x_->chat.request.Streaming(); }

core::Task<core::Result<models::ChatResponse>> Completion::Answer() {
  if (ReadToolChoice(x_->chat.request) != ToolChoiceType::kNone) {
    auto director = DefaultDirector(x_->services);
    if (!director.ok()) co_return std::move(director).error();
    x_->director = *director;
  }
  co_return co_await PlainChat(*x_);
}

core::Task<core::Status> Completion::Stream(models::StreamQueue& queue) {
  co_return co_await Produce(*x_, queue);
}

}  // namespace kestro::chat
