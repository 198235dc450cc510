#include "chatapi/routes.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/handler.h"
#include "chatapi/conversions.h"
#include "core/strings.h"
#include "models/stream_queue.h"
#include "tool/json_text.h"
#include "tool/requirements_outcome.h"

namespace kestro::chatapi {
namespace {

namespace json = boost::json;
using models::StreamQueue;

// A streamed answer may last as long as the model writes; plain answers end far earlier.
constexpr auto kRouteTimeout = std::chrono::minutes(10);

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

bool IsRetryable(const core::Error& err) {
  const auto* api = err.As<core::APIError>();
  return api != nullptr && api->Name() == kToolCallError;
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
  auto definitions = co_await x.director->GetChatRequestTools(
      x.ctx, requested ? &*requested : nullptr, x.chat.caller);
  if (!definitions.ok()) co_return std::move(definitions).error();
  if (definitions->empty()) {
    // Providers refuse an empty tool list: the model answers without tools.
    request.Erase("tools");
    request.Erase("tool_choice");
    co_return core::Ok();
  }
  request.SetRaw("tools", ToolsText(*definitions));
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
// give first (the first challenge is started with the director).
core::Task<core::Status> AnswerUnmetRequirements(Exchange& x, models::ChatResponse& response,
                                                 ToolMode mode,
                                                 const directors::PopulateResult& populated) {
  if (tool::FirstError(populated.outcomes)) {
    if (mode == ToolMode::kExecute) {
      tool::ResponseOutput output;
      output.Error = tool::ToolError{std::string(kUnmetToolError), {}, {}, false, std::nullopt};
      SetLastMessage(response, "assistant",
                     json::string(tool::SerializeJSON(json::value_from(output))));
    } else {
      SetLastMessage(response, "assistant", json::string(kUnmetText));
    }
    co_return core::Ok();
  }
  if (populated.challenges.empty()) {
    co_return core::Error("authorization challenges is unexpectedly empty");
  }
  const std::string user = RequestUser(x.chat.request).value_or("");
  auto auth = co_await x.director->StartAuthorizationChallenge(x.ctx, x.chat.caller,
                                                               populated.challenges.front(), user);
  if (!auth.ok()) co_return std::move(auth).error();
  if (core::Trim(auth->URL).empty()) {
    co_return core::Error("authorization URL is unexpectedly empty");
  }
  if (mode == ToolMode::kExecute) {
    tool::ResponseOutput output;
    output.Authorization = *auth;
    SetLastMessage(response, "assistant",
                   json::string(tool::SerializeJSON(json::value_from(output))));
  } else {
    SetLastMessage(response, "assistant", json::string(std::string(kAuthorizePrefix) + auth->URL));
    x.tool_authorizations.push_back(json::value_from(*auth));
  }
  co_return core::Ok();
}

// What running one batch of the model's calls gave.
struct ToolRun {
  bool unmet = false;  // requirements were answered instead; nothing ran
  tool::Roundtrips pairs;
  json::value tool_calls;  // the model's calls as it wrote them
};

// Runs the tool calls of the answer's last choice: converts them, lets the director fill them,
// answers unmet requirements, executes the rest and checks their outputs. A failed call extends
// the request's last message by the tool's additional prompt content and fails the run.
core::Task<core::Result<ToolRun>> RunToolCalls(Exchange& x, models::ChatResponse& response,
                                               ToolMode mode) {
  ToolRun run;
  json::value last = LastMessage(response);
  if (!last.is_object()) co_return run;
  if (const json::value* calls = last.as_object().if_contains("tool_calls")) {
    run.tool_calls = *calls;
  }
  auto calls = ToEngineCalls(
      models::ChatMessage(models::RawObject::FromValue(last.as_object())).ToolCalls());
  if (!calls.ok()) co_return std::move(calls).error();

  auto snapshot = co_await x.director->Resolve(x.ctx, x.chat.caller);
  if (!snapshot.ok()) co_return std::move(snapshot).error();
  directors::PopulateResult populated = co_await x.director->PopulateToolRequests(
      x.ctx, **snapshot, RequestUser(x.chat.request), x.chat.caller, std::move(calls).value());
  if (tool::FirstError(populated.outcomes) || !populated.challenges.empty()) {
    core::Status answered = co_await AnswerUnmetRequirements(x, response, mode, populated);
    if (!answered.ok()) co_return std::move(answered).error();
    run.unmet = true;
    co_return run;
  }

  // What pairing and the tool messages need of each request; the requests themselves (with
  // their secrets and tokens) go to the workers.
  std::vector<tool::Request> sent;
  sent.reserve(populated.requests.size());
  for (const auto& request : populated.requests) {
    tool::Request light;
    light.ExecutionID = request.ExecutionID;
    light.Tool = request.Tool;
    sent.push_back(std::move(light));
  }
  auto responses = co_await x.director->ExecuteTools(x.ctx, **snapshot,
                                                     std::move(populated.requests), x.chat.caller);
  if (!responses.ok()) co_return std::move(responses).error();
  auto pairs = PairResponses(std::move(sent), std::move(responses).value());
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
  auto run = co_await RunToolCalls(x, response, mode);
  if (!run.ok()) co_return std::move(run).error();
  if (run->unmet) co_return core::Ok();
  if (mode == ToolMode::kExecute) {
    SetLastMessage(response, "assistant", json::string(ResultsContent(run->pairs)));
    co_return core::Ok();
  }
  AppendToolResults(x, *run);
  auto next = co_await x.router->Chat(x.ctx, x.chat);
  if (!next.ok()) co_return std::move(next).error();
  json::value answer = LastMessage(*next);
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

ToolMode PlainMode(ToolChoiceType type) {
  if (type == ToolChoiceType::kGenerate) return ToolMode::kGenerate;
  if (type == ToolChoiceType::kExecute) return ToolMode::kExecute;
  return ToolMode::kNone;
}

// Plain chat: at most two passes, the second only after a retryable tool failure in the first
// (the request then carries the tools' additional prompt content).
core::Task<core::Status> PlainChat(Exchange& x, http::Response& res) {
  const std::optional<std::string> caller_tools = RawMember(x.chat.request, "tools");
  std::optional<models::ChatResponse> answer;
  for (int pass = 0; pass < 2; ++pass) {
    const std::optional<std::string> choice = RawMember(x.chat.request, "tool_choice");
    const ToolChoiceType type = ReadToolChoice(x.chat.request);
    RestoreMember(x.chat.request, "tools", caller_tools);
    core::Status offered = co_await OfferTools(x, type);
    if (!offered.ok()) co_return offered;
    auto response = co_await x.router->Chat(x.ctx, x.chat);
    if (!response.ok()) co_return std::move(response).error();
    answer = std::move(response).value();
    const ToolMode mode = PlainMode(type);
    if (mode == ToolMode::kNone || !HasToolCalls(*answer)) break;
    RestoreMember(x.chat.request, "tool_choice", choice);
    core::Status handled = co_await HandleToolCalls(x, *answer, mode);
    if (handled.ok()) break;
    if (pass == 0 && IsRetryable(handled.error())) {
      x.services.logger.Warn("Tool call failed, retrying...",
                             {{"failure_message", handled.error().Message()}});
      continue;
    }
    co_return handled;
  }
  SetToolAdditions(*answer, x.tool_messages, x.tool_authorizations);
  res.status = 200;
  res.body = answer->Serialize();
  res.headers.Set("Content-Type", "application/json; charset=utf-8");
  co_return core::Ok();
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

// The streamed tool path's mode: by the tool choice sent to the model ("generate" went as
// "auto", "execute" as "required"). Other choices get the model's answer with its calls.
ToolMode StreamMode(const models::ChatRequest& request) {
  const std::string choice = request.String("tool_choice").value_or("");
  if (choice == "auto") return ToolMode::kGenerate;
  if (choice == "required") return ToolMode::kExecute;
  return ToolMode::kNone;
}

// One try of the streamed tool path: a plain model call, then the answer as a stream, or the
// tools' results, or the final answer streamed by the model.
core::Task<core::Status> TryToolCalls(Exchange& x, StreamQueue& queue) {
  auto response = co_await x.router->Chat(x.ctx, x.chat);
  if (!response.ok()) co_return std::move(response).error();
  const ToolMode mode = StreamMode(x.chat.request);
  if (mode == ToolMode::kNone || !HasToolCalls(*response)) {
    SetToolAdditions(*response, {}, {});
    co_await PushAll(x, queue, *response);
    co_return core::Ok();
  }
  auto run = co_await RunToolCalls(x, *response, mode);
  if (!run.ok()) co_return std::move(run).error();
  if (run->unmet || mode == ToolMode::kExecute) {
    if (!run->unmet) {
      SetLastMessage(*response, "assistant", json::string(ResultsContent(run->pairs)));
    }
    SetToolAdditions(*response, {}, x.tool_authorizations);
    co_await PushAll(x, queue, *response);
    co_return core::Ok();
  }
  AppendToolResults(x, *run);
  SetToolAdditions(*response, x.tool_messages, {});
  models::ChatStreamMessage first = ToStreamMessage(*response);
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
    core::Status tried = co_await TryToolCalls(x, queue);
    if (tried.ok()) co_return tried;
    if (attempt < 3 && IsRetryable(tried.error())) {
      x.services.logger.Warn("Tool call failed, retrying...",
                             {{"failure_message", tried.error().Message()}});
      continue;
    }
    co_return tried;
  }
}

// Writes each queued message as one server-sent event until the queue closes. The answer's
// head goes out with the first message, so a producer that fails before queuing anything can
// still answer with a JSON error. Yields whether the stream was started.
core::Task<bool> WriteEvents(const core::Context& ctx, http::Response& res, StreamQueue& queue) {
  std::optional<http::StreamWriter> writer;
  for (;;) {
    std::optional<models::ChatStreamMessage> message = co_await queue.Pop(ctx);
    if (!message) break;
    if (!writer) {
      res.status = 200;
      res.headers.Set("Content-Type", "text/event-stream");
      res.headers.Set("Cache-Control", "no-cache");
      res.headers.Set("Connection", "keep-alive");
      res.headers.Set("Access-Control-Allow-Origin", "*");
      auto started = res.Stream();
      if (!started.ok()) break;
      writer.emplace(std::move(started).value());
    }
    std::string event = "data: ";
    event += message->Serialize();
    event += "\n\n";
    core::Status written = co_await writer->Write(event);
    if (!written.ok()) break;
  }
  // A writer that stopped early stops the producer: its next push fails.
  queue.Close();
  if (writer) co_await writer->Close();
  co_return writer.has_value();
}

core::Task<core::Status> StreamChat(Exchange& x, http::Response& res) {
  using namespace boost::asio::experimental::awaitable_operators;
  StreamQueue queue(kStreamQueueCapacity);
  auto [produced, started] = co_await (Produce(x, queue) && WriteEvents(x.ctx, res, queue));
  if (produced.ok()) co_return core::Ok();
  if (started) {
    x.services.logger.Error("Streamed chat failed after the stream began",
                            {{"error", produced.error()}});
    co_return core::Ok();
  }
  co_return produced;
}

core::Task<core::Status> HandleChat(api::RequestData& rd, http::Response& res,
                                    std::shared_ptr<const Services> services) {
  const core::Context& ctx = rd.Request->ctx;
  auto parsed = models::ChatRequest::Parse(rd.Request->body);
  if (!parsed.ok()) {
    co_return api::Error(400, "payload_parse_error",
                         "Invalid request body: " + parsed.error().Message())
        .ToError();
  }
  Exchange x{*services, ctx,     models::ChatContext{*rd.CallerIdentity, std::move(parsed).value()},
             nullptr,   nullptr, {},
             {}};
  models::ChatRequest& request = x.chat.request;

  // The caller's user is the request's user.
  if (const auto& user = x.chat.caller.UserID) {
    const std::string given = request.String("user").value_or("");
    if (core::Trim(given).empty()) {
      request.SetString("user", *user);
    } else if (given != *user) {
      co_return kErrUserMismatch.ToError();
    }
  }

  const bool streaming = request.Streaming();
  services->logger.Debug("Received Chat Request",
                         {{"model", request.Model()}, {"is_streaming", streaming}});
  if (services->usage) {
    json::object properties{{"user_id", request.String("user").value_or("")},
                            {"model", request.Model()},
                            {"is_streaming", streaming}};
    if (auto choice = request.Value("tool_choice"); choice && choice->is_string()) {
      properties["tool_choice"] = *choice;
    }
    services->usage->Capture("Chat request received", x.chat.caller, std::move(properties));
  }

  x.router = services->routers ? services->routers->GetRouter("default") : nullptr;
  if (x.router == nullptr) co_return llm::kErrAllProvidersUnavailable.ToError();
  if (streaming) co_return co_await StreamChat(x, res);
  if (ReadToolChoice(request) != ToolChoiceType::kNone) {
    auto director = DefaultDirector(*services);
    if (!director.ok()) co_return std::move(director).error();
    x.director = *director;
  }
  co_return co_await PlainChat(x, res);
}

}  // namespace

void RegisterRoutes(api::Server& server, Services services) {
  auto shared = std::make_shared<const Services>(std::move(services));
  http::RouteOptions options;
  options.timeout = kRouteTimeout;
  server.Protected().Handle(
      "POST", "/chat/completions",
      api::MakeRawHandler("ChatHandler", /*requires_identity=*/true, server.Env(),
                          [shared](api::RequestData& rd, http::Response& res) {
                            return HandleChat(rd, res, shared);
                          }),
      options);
}

}  // namespace kestro::chatapi
