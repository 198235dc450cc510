/*
 * Sends chat requests to an OpenAI-compatible endpoint and turns the answers into the engine's
 * types. Both calls first resolve the settings for the chat, choose the matching HTTP client and
 * build the body with the same function. The plain call then parses one JSON object, while the
 * stream hands its chunks to the sink as events arrive. Both use the same mapping for error
 * answers.
 */
#include "llm/openai.h"

#include <utility>

#include "models/errors.h"
#include "tool/json_text.h"

namespace kestro::llm {

namespace json = boost::json;

namespace {

// The member as text: a string as it is, another value as its JSON, absent or null as "".
std::string MemberText(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  // An absent and a null member look alike to the caller, while a number such as 42 becomes "42".
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return std::string(v->as_string());
  return tool::SerializeJSON(*v);
}

}  // namespace

std::string OpenAIRequestBody(const models::ChatRequest& request, bool stream) {
  models::RawObject out = request;
  for (std::string_view key :
       {"logprobs", "top_logprobs", "stream_options", "parallel_tool_calls"}) {
    out.Erase(key);
  }
  // Replaces whatever the caller sent, since this flag, not the request, decides how the answer is
  // read.
  out.Set("stream", stream);
  if (!stream) {
    auto messages = request.Messages();
    // Only the last message counts: an earlier tool result followed by a user message keeps the
    // tools, and so does a streamed request.
    if (!messages.empty() && messages.back().Role() == "tool") {
      out.Erase("tools");
      out.Erase("tool_choice");
    }
  }
  return out.Serialize();
}

core::Error OpenAIError(const httpclient::Response& answer, const core::Logger& logger) {
  // The status alone decides these two, so they hold even with an empty or non-JSON body.
  if (answer.status == 429) return RateLimitFromHeaders(answer);
  if (answer.status == 401) return models::kErrUnauthorized;
  auto body = tool::ParseJSON(answer.body);
  const json::object* err = nullptr;
  if (body.ok() && body->is_object()) {
    if (const auto* e = body->as_object().if_contains("error"); e != nullptr && e->is_object()) {
      err = &e->as_object();
    }
  } else {
    logger.Error("Failed to unmarshal chat response error", {{"status", answer.status}});
  }
  // Covers a non-JSON body, a missing error object and one without a type. Otherwise type
  // "invalid", message "bad", a null param and code 42 give "type = invalid, message = bad, param
  // = , code = 42".
  if (err == nullptr || MemberText(*err, "type").empty()) return models::kErrProviderUnavailable;
  logger.Error("Chat request failed", {{"status", answer.status}});
  return core::Error(
      "type = " + MemberText(*err, "type") + ", message = " + MemberText(*err, "message") +
      ", param = " + MemberText(*err, "param") + ", code = " + MemberText(*err, "code"));
}

// Both HTTP clients are built from the member deps_, as the parameter has been moved from by then;
// deps_ must therefore stay declared before them.
OpenAIClient::OpenAIClient(models::OpenAISettings settings, ClientDeps deps)
    : settings_(std::move(settings)),
      deps_(std::move(deps)),
      http_(NewHTTPClient(deps_)),
      tenant_http_(NewHTTPClient(deps_, /*tenant=*/true)) {}

core::Task<models::ProviderSettings> OpenAIClient::GetConfig(const core::Context& ctx,
                                                             const models::ChatContext& chat) {
  co_return co_await ResolveSettings(ctx, deps_, chat, models::ProviderSettings(settings_));
}

core::Task<core::Result<models::ChatResponse>> OpenAIClient::Chat(const core::Context& ctx,
                                                                  const models::ChatContext& chat) {
  auto resolved =
      co_await ResolveOwnedSettings(ctx, deps_, chat, models::ProviderSettings(settings_));
  // Refers into resolved, which must stay alive while the request is built; std::get throws if the
  // settings belong to another provider.
  const auto& s = std::get<models::OpenAISettings>(resolved.settings);
  const httpclient::Client& http = resolved.tenant ? tenant_http_ : http_;
  httpclient::Request req;
  req.method = "POST";
  req.url = models::ChatURL(s.base_url, s.chat_endpoint);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + s.api_key);
  req.body = OpenAIRequestBody(chat.request, false);
  deps_.logger.Debug("Chat Request", {{"chatURL", req.url}, {"model", chat.request.Model()}});
  auto answer = co_await http.Do(ctx, std::move(req));
  if (!answer.ok()) co_return core::Wrap("failed to send openai chat request", answer.error());
  // Any status but 200 is an error here, other 2xx codes included.
  if (answer->status != 200) co_return OpenAIError(*answer, deps_.logger);
  auto parsed = models::RawObject::Parse(answer->body);
  if (!parsed.ok()) {
    deps_.logger.Error("Failed to unmarshal chat response", {{"error", parsed.error()}});
    co_return std::move(parsed).error();
  }
  co_return models::ChatResponse(std::move(parsed).value());
}

core::Task<StreamEnd> OpenAIClient::ChatStream(const core::Context& ctx,
                                               const models::ChatContext& chat, ChunkSink sink) {
  auto resolved =
      co_await ResolveOwnedSettings(ctx, deps_, chat, models::ProviderSettings(settings_));
  const auto& s = std::get<models::OpenAISettings>(resolved.settings);
  const httpclient::Client& http = resolved.tenant ? tenant_http_ : http_;
  httpclient::Request req;
  req.method = "POST";
  req.url = models::ChatURL(s.base_url, s.chat_endpoint);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + s.api_key);
  req.headers.Set("Cache-Control", "no-cache");
  req.headers.Set("Accept", "text/event-stream");
  req.headers.Set("Connection", "keep-alive");
  req.body = OpenAIRequestBody(chat.request, true);
  deps_.logger.Debug("Stream chat request", {{"chatURL", req.url}});
  ErrorMapper map_error = [this](const httpclient::Response& a) {
    return OpenAIError(a, deps_.logger);
  };
  // The handler keeps a reference to sink, valid while this coroutine awaits StreamEvents below.
  EventHandler on_event =
      [&sink](const httpclient::SSEEvent& ev) -> core::Task<core::Result<EventStep>> {
    // Checked before parsing, because this end marker is not JSON.
    if (ev.data == "[DONE]") co_return EventStep::kDone;
    auto chunk = models::RawObject::Parse(ev.data);
    if (!chunk.ok()) {
      co_return core::Error("failed to unmarshal chat stream chunk: " + chunk.error().Message());
    }
    // A false from the sink means it wants no more; kStop keeps that apart from the provider's own
    // end.
    bool more = co_await sink(models::ChatResponseChunk(std::move(chunk).value()));
    co_return more ? EventStep::kContinue : EventStep::kStop;
  };
  co_return co_await StreamEvents(http, ctx, std::move(req), "failed to send openai chat request",
                                  std::move(map_error), std::move(on_event), deps_.logger);
}

}  // namespace kestro::llm
