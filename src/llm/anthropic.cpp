/*
 * Talks to Anthropic's message API on behalf of callers that use the OpenAI chat format. Chat and
 * ChatStream take the same road: resolve the settings, pick an HTTP client, turn the request into
 * a body, and send it. A plain answer is converted whole by FromAnthropicMessage, while a stream
 * is converted event by event and handed to the caller's sink. Any status other than 200 on the
 * plain path, and a failure the stream helper maps, goes through AnthropicError. Bodies are put
 * together as JSON text, which lets values of the caller pass through exactly as written.
 */
#include "llm/anthropic.h"

#include <chrono>
#include <utility>

#include "core/json_fields.h"
#include "core/strings.h"
#include "models/errors.h"
#include "tool/json_text.h"

namespace kestro::llm {

namespace json = boost::json;
using models::ChatMessage;
using models::RawObject;

namespace {

using core::jsonfields::StringMember;

// Gives the string as a JSON literal with its quotes, ready to be placed after a key. Text that is
// not already JSON must go through here before it joins a body.
std::string JSONText(std::string_view s) {
  std::string out;
  tool::AppendJSONString(out, s);
  return out;
}

// Used for the configured defaults only. Integers such as max_tokens arrive cast to double, so
// their look on the wire rests on tool::SerializeJSON.
std::string Number(double v) { return tool::SerializeJSON(json::value(v)); }

// Text that does not parse or is not a number also counts as zero. Since the caller drops zeros, a
// string given as a temperature, for instance, is not forwarded.
bool IsZeroNumber(const std::string& raw) {
  auto v = tool::ParseJSON(raw);
  return !v.ok() || !v->is_number() || v->to_number<double>() == 0;
}

// The caller's tool choice as an Anthropic tool choice, or nothing.
std::optional<json::object> ToolChoice(const models::ChatRequest& request) {
  // An absent result means that no tool_choice member is written. That covers "none", an empty
  // string, and objects without a function name.
  auto choice = request.Value("tool_choice");
  if (!choice) return std::nullopt;
  if (choice->is_string()) {
    std::string c(choice->as_string());
    if (c.empty() || c == "none") return std::nullopt;
    if (c == "auto" || c == "generate") return json::object{{"type", "auto"}};
    // Anthropic's "any" obliges the model to use some tool, which is what "required" asks for.
    if (c == "execute" || c == "required") return json::object{{"type", "any"}};
    // An unlisted word is passed on as the type, leaving its judgement to the provider.
    return json::object{{"type", c}};
  }
  if (choice->is_object()) {
    const json::value* fn = choice->as_object().if_contains("function");
    if (fn != nullptr && fn->is_object()) {
      const json::value* name = fn->as_object().if_contains("name");
      if (name != nullptr && name->is_string()) {
        // For example {"type":"function","function":{"name":"Add"}} becomes
        // {"type":"tool","name":"Add"}.
        return json::object{{"type", "tool"}, {"name", name->as_string()}};
      }
    }
  }
  return std::nullopt;
}

// The OpenAI function tools of the request as Anthropic tools; other entries are not forwarded.
json::array Tools(const models::ChatRequest& request) {
  json::array out;
  auto tools = request.Value("tools");
  if (!tools || !tools->is_array()) return out;
  for (const auto& t : tools->as_array()) {
    if (!t.is_object()) continue;
    const json::value* fn = t.as_object().if_contains("function");
    if (fn == nullptr || !fn->is_object()) continue;
    const auto& f = fn->as_object();
    json::object tool{{"name", StringMember(f, "name")}};
    if (std::string d = StringMember(f, "description"); !d.empty()) tool["description"] = d;
    const json::value* params = f.if_contains("parameters");
    // The schema member is written for every tool. One without parameters, or with null, gets
    // {"type":"object"}, a schema that takes an object of any shape.
    tool["input_schema"] = params != nullptr && !params->is_null()
                               ? *params
                               : json::value(json::object{{"type", "object"}});
    out.push_back(std::move(tool));
  }
  return out;
}

// One translated message, its members in the Anthropic record's order.
core::Result<std::string> TranslateMessage(const ChatMessage& m) {
  // Writes a message in one of two ways: an assistant message with tool calls gets a content array
  // of tool_use blocks, and any other message keeps its content as raw JSON. Fails only on tool
  // call arguments that are not an object.
  std::string out = "{\"role\":" + JSONText(m.Role()) + ",\"content\":";
  auto calls = m.ToolCalls();
  if (m.Role() == "assistant" && !calls.empty()) {
    json::array uses;
    for (const auto& c : calls) {
      json::value input = json::object();
      // OpenAI carries arguments as JSON text, whereas Anthropic wants the object itself. Blank
      // text stands for a call without arguments and becomes {}, while text such as "[1]" is an
      // error that stops the whole request.
      if (!core::Trim(c.arguments).empty()) {
        auto parsed = tool::ParseJSON(c.arguments);
        if (!parsed.ok() || !parsed->is_object()) {
          return core::Error("tool call arguments of \"" + c.name + "\" are not a JSON object");
        }
        input = std::move(parsed).value();
      }
      uses.push_back(json::object{
          {"id", c.id}, {"type", "tool_use"}, {"name", c.name}, {"input", std::move(input)}});
    }
    out += tool::SerializeJSON(uses) + "}";
    return out;
  }
  const std::string* content = m.Raw("content");
  // The raw text is copied without parsing, so strings and arrays of content parts keep their
  // form. A message without content gets an empty string, as the key has already been written.
  out += content != nullptr ? *content : "\"\"";
  if (const std::string* calls_raw = m.Raw("tool_calls");
      calls_raw != nullptr && *calls_raw != "null" && *calls_raw != "[]") {
    out += ",\"tool_calls\":" + *calls_raw;
  }
  if (std::string id = m.ToolCallID(); !id.empty()) out += ",\"tool_call_id\":" + JSONText(id);
  if (std::string name = m.Name(); !name.empty()) out += ",\"name\":" + JSONText(name);
  out += "}";
  return out;
}

// A run of tool messages as one user message of tool results, the last result first.
std::string ToolResults(const std::vector<ChatMessage>& run) {
  // Anthropic has no tool role; results travel in a user message. Each result names its call in
  // tool_use_id, so pairing does not depend on the position in the array.
  json::array results;
  for (auto it = run.rbegin(); it != run.rend(); ++it) {
    results.push_back(json::object{
        {"type", "tool_result"}, {"tool_use_id", it->ToolCallID()}, {"content", it->Content()}});
  }
  return "{\"role\":\"user\",\"content\":" + tool::SerializeJSON(results) + "}";
}

// Seconds since the Unix epoch as bare digits. The callers store it with SetRaw, so it must remain
// a valid JSON number without quotes.
std::string Now() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

}  // namespace

// Maps a stop reason to the shared finish reasons. An empty reason stays empty, meaning that none
// was told, while one that is not listed becomes kFinishOther and so still reads as finished.
std::string_view FinishReason(std::string_view stop_reason) {
  if (stop_reason == "end_turn" || stop_reason == "stop_sequence") return models::kFinishStop;
  if (stop_reason == "tool_use") return models::kFinishToolCalls;
  if (stop_reason == "max_tokens") return models::kFinishLength;
  if (stop_reason == "null") return models::kFinishNull;
  if (stop_reason.empty()) return "";
  return models::kFinishOther;
}

// Builds the complete body, with the request's own values ahead of the configured ones. It sends
// nothing and keeps no state, so both chat methods use it and differ only in `stream`.
core::Result<std::string> AnthropicRequestBody(const models::ChatRequest& request,
                                               const models::AnthropicSettings& settings,
                                               bool stream) {
  // Configured defaults replace the built-in set as a whole. The built-in ones are not merged in
  // field by field.
  const models::AnthropicParams params =
      settings.default_params.value_or(models::AnthropicParams::Defaults());
  std::vector<ChatMessage> messages = request.Messages();

  // The first system message becomes the system prompt.
  std::string system = params.system;
  // Anthropic takes the system prompt as a member of its own. The message is removed from the
  // local list so that it is not sent twice, and the loop must end right after erase, which
  // invalidates the iterator. The configured prompt holds only when there is no such message.
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    if (it->Role() == "system") {
      system = it->Content();
      messages.erase(it);
      break;
    }
  }

  std::string list = "[";
  auto append = [&list](const std::string& m) {
    // The list starts as "[", so a size above 1 means that a message is already there and a comma
    // is due.
    if (list.size() > 1) list.push_back(',');
    list += m;
  };
  // Collects neighbouring tool messages until another kind of message comes. An assistant message
  // followed by two tool messages and a user message is sent as three: the assistant's, one user
  // message with both results, and the user's own.
  std::vector<ChatMessage> run;
  for (const auto& m : messages) {
    if (m.Role() == "tool") {
      run.push_back(m);
      continue;
    }
    // The results must be written before the message that ended the run, or they would move behind
    // it in the conversation.
    if (!run.empty()) {
      append(ToolResults(run));
      run.clear();
    }
    KESTRO_ASSIGN_OR_RETURN(std::string translated, TranslateMessage(m));
    append(translated);
  }
  // A conversation often ends with tool results, waiting for the model to go on. The loop has no
  // later message to flush them, so it is done here.
  if (!run.empty()) append(ToolResults(run));
  list.push_back(']');

  // The request's model wins, and the configured one fills in when the request names none.
  std::string model = request.Model().empty() ? settings.model : request.Model();
  std::string out = "{\"model\":" + JSONText(model) + ",\"messages\":" + list;
  if (!system.empty()) out += ",\"system\":" + JSONText(system);
  // The caller's numbers go on as written; the defaults fill what it leaves out.
  auto number = [&](std::string_view key, std::string_view caller_key, double fallback) {
    const std::string* raw = caller_key.empty() ? nullptr : request.Raw(caller_key);
    if (raw != nullptr && *raw != "null") {
      // Three cases: 0.70 from the caller is sent as 0.70 without a round trip through double, a
      // missing or null value gives way to the default, and a zero leaves the key out without
      // consulting the default.
      if (!IsZeroNumber(*raw)) out += ",\"" + std::string(key) + "\":" + *raw;
      return;
    }
    if (fallback != 0) out += ",\"" + std::string(key) + "\":" + Number(fallback);
  };
  number("temperature", "temperature", params.temperature);
  number("top_p", "top_p", params.top_p);
  // The empty caller key means that this value is taken from the settings alone.
  number("top_k", "", static_cast<double>(params.top_k));
  number("max_tokens", "max_tokens", static_cast<double>(params.max_tokens));
  if (stream) out += ",\"stream\":true";
  if (params.metadata) out += ",\"metadata\":" + JSONText(*params.metadata);
  json::array stop;
  auto caller_stop = request.Value("stop");
  // A string gives one stop sequence and an array gives its string entries. The configured
  // sequences apply only if the caller sent neither, so an empty array switches them off.
  if (caller_stop && caller_stop->is_string()) {
    stop.emplace_back(caller_stop->as_string());
  } else if (caller_stop && caller_stop->is_array()) {
    for (const auto& s : caller_stop->as_array()) {
      if (s.is_string()) stop.emplace_back(s.as_string());
    }
  } else {
    for (const auto& s : params.stop) stop.emplace_back(s);
  }
  if (!stop.empty()) out += ",\"stop_sequences\":" + tool::SerializeJSON(stop);
  if (auto choice = ToolChoice(request)) out += ",\"tool_choice\":" + tool::SerializeJSON(*choice);
  // Without a single usable tool the member is left out instead of being sent as an empty array.
  if (json::array tools = Tools(request); !tools.empty()) {
    out += ",\"tools\":" + tool::SerializeJSON(tools);
  }
  out.push_back('}');
  return out;
}

// Turns a complete answer into a chat completion. Text blocks become choices, and tool_use blocks
// are gathered as tool calls on the first choice. Block types other than these two are passed
// over.
core::Result<models::ChatResponse> FromAnthropicMessage(std::string_view body) {
  KESTRO_ASSIGN_OR_RETURN(json::value parsed, tool::ParseJSON(body));
  if (!parsed.is_object()) return core::Error("expected a JSON object");
  const json::object& msg = parsed.as_object();
  const json::value* content = msg.if_contains("content");
  // Missing content, content of another kind and an empty array all give the same error, which
  // Chat recognizes and returns unchanged.
  if (content == nullptr || !content->is_array() || content->as_array().empty()) {
    return models::kErrEmptyResponse;
  }
  // Anthropic gives one stop reason for the whole message, so each choice made below carries the
  // same one.
  std::string finish(FinishReason(StringMember(msg, "stop_reason")));
  json::array choices;
  // Returns the first choice's message, creating the choice if a tool_use block comes before any
  // text. The reference points into `choices` and is good only until something more is pushed
  // there, so it is fetched anew for each block.
  auto first_message = [&]() -> json::object& {
    if (choices.empty()) {
      choices.push_back(json::object{{"index", 0},
                                     {"message", json::object{{"role", ""}, {"content", ""}}},
                                     {"finish_reason", finish}});
    }
    return choices.front().as_object()["message"].as_object();
  };
  for (const auto& block : content->as_array()) {
    if (!block.is_object()) continue;
    const auto& b = block.as_object();
    std::string type = StringMember(b, "type");
    if (type == "text") {
      choices.push_back(json::object{
          {"index", 0},
          {"message", json::object{{"role", "assistant"}, {"content", StringMember(b, "text")}}},
          {"finish_reason", finish}});
    } else if (type == "tool_use") {
      // OpenAI clients expect the arguments as a string of JSON, so the input {"a":2} is
      // serialized into text. A block without input gives "{}", which still parses as an object.
      const json::value* input = b.if_contains("input");
      json::object call{
          {"id", StringMember(b, "id")},
          {"type", "tool_use"},
          {"function",
           json::object{
               {"name", StringMember(b, "name")},
               {"arguments", tool::SerializeJSON(input ? *input : json::value(json::object()))}}}};
      json::object& m = first_message();
      // The list is created once, so several tool_use blocks in one answer end up side by side in
      // order.
      if (!m.contains("tool_calls")) m["tool_calls"] = json::array();
      m["tool_calls"].as_array().push_back(std::move(call));
    }
  }
  // Counts that are missing or not numbers stay 0. The total is computed here: 12 input and 30
  // output tokens give 42.
  std::int64_t in = 0, out_tokens = 0;
  if (const auto* usage = msg.if_contains("usage"); usage != nullptr && usage->is_object()) {
    if (const auto* v = usage->as_object().if_contains("input_tokens"); v && v->is_number()) {
      in = static_cast<std::int64_t>(v->to_number<double>());
    }
    if (const auto* v = usage->as_object().if_contains("output_tokens"); v && v->is_number()) {
      out_tokens = static_cast<std::int64_t>(v->to_number<double>());
    }
  }
  std::string type = StringMember(msg, "type");
  models::RawObject r;
  r.SetString("id", StringMember(msg, "id"));
  // Only the type "message" is renamed to the OpenAI object name; another type is shown as it
  // came.
  r.SetString("object", type == "message" ? "chat.completion" : type);
  r.SetRaw("created", Now());
  r.SetString("model", StringMember(msg, "model"));
  r.Set("choices", choices);
  r.Set("usage", json::object{{"prompt_tokens", in},
                              {"completion_tokens", out_tokens},
                              {"total_tokens", in + out_tokens}});
  return models::ChatResponse(std::move(r));
}

// Chooses the error for a failed answer. The status is looked at first, because 429 and 401 have
// errors of their own whatever the body says, and the rate limit error is made from the headers.
core::Error AnthropicError(const httpclient::Response& answer, const core::Logger& logger) {
  logger.Error("anthropic chat request failed", {{"status_code", answer.status}});
  if (answer.status == 429) return RateLimitFromHeaders(answer);
  if (answer.status == 401) return models::kErrUnauthorized;
  auto body = tool::ParseJSON(answer.body);
  // A body that is no JSON object, or has no type, tells nothing about the cause and is reported
  // as the provider being unavailable.
  if (!body.ok() || !body->is_object()) return models::kErrProviderUnavailable;
  const auto& o = body->as_object();
  std::string type = StringMember(o, "type");
  if (type.empty()) return models::kErrProviderUnavailable;
  std::string message;
  // A missing error object leaves the message empty; the type alone is then still reported.
  if (const auto* e = o.if_contains("error"); e != nullptr && e->is_object()) {
    message = StringMember(e->as_object(), "message");
  }
  logger.Error("Chat request failed", {{"status_code", answer.status}});
  return core::Error("type = " + type + ", message = " + message);
}

// Both HTTP clients are made from the member deps_, since the parameter has been moved from by
// then. Members are initialized in the order the class declares them, so deps_ has to stay
// declared before the clients.
AnthropicClient::AnthropicClient(models::AnthropicSettings settings, ClientDeps deps)
    : settings_(std::move(settings)),
      deps_(std::move(deps)),
      http_(NewHTTPClient(deps_)),
      tenant_http_(NewHTTPClient(deps_, /*tenant=*/true)) {}

// Offers this client's own settings to ResolveSettings, which decides on the ones in force for
// this chat.
core::Task<models::ProviderSettings> AnthropicClient::GetConfig(const core::Context& ctx,
                                                                const models::ChatContext& chat) {
  co_return co_await ResolveSettings(ctx, deps_, chat, models::ProviderSettings(settings_));
}

// Takes the settings as a parameter instead of reading settings_, so that the address, key and
// version come from what was resolved for the chat.
httpclient::Request AnthropicClient::NewRequest(const models::AnthropicSettings& s,
                                                std::string body, bool stream) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = models::ChatURL(s.base_url, s.chat_endpoint);
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("x-api-key", s.api_key);
  req.headers.Set("anthropic-version", s.api_version);
  // A streamed answer arrives as server-sent events over a connection that stays open, and these
  // headers ask for that.
  if (stream) {
    req.headers.Set("Cache-Control", "no-cache");
    req.headers.Set("Accept", "text/event-stream");
    req.headers.Set("Connection", "keep-alive");
  }
  req.body = std::move(body);
  return req;
}

// Sends one request and waits for the full answer. Errors before sending, in transport, by status
// and in conversion are kept apart, so a caller can tell at which step it failed.
core::Task<core::Result<models::ChatResponse>> AnthropicClient::Chat(
    const core::Context& ctx, const models::ChatContext& chat) {
  auto resolved =
      co_await ResolveOwnedSettings(ctx, deps_, chat, models::ProviderSettings(settings_));
  // This is a reference into `resolved`, which must therefore live until the method ends. std::get
  // throws if the resolved settings belong to another provider.
  const auto& s = std::get<models::AnthropicSettings>(resolved.settings);
  // The resolver also tells whose settings these are, and a tenant's go out through the separate
  // client built for tenants.
  const httpclient::Client& http = resolved.tenant ? tenant_http_ : http_;
  auto body = AnthropicRequestBody(chat.request, s, false);
  if (!body.ok()) {
    co_return core::Error::WithDetail(models::kErrFailedToConvertToAnthropic,
                                      body.error().Message());
  }
  httpclient::Request req = NewRequest(s, std::move(body).value(), false);
  deps_.logger.Debug("Starting Anthropic chat request", {{"chat_url", req.url}});
  auto answer = co_await http.Do(ctx, std::move(req));
  if (!answer.ok()) co_return core::Wrap("failed to send anthropic chat request", answer.error());
  if (answer->status != 200) co_return AnthropicError(*answer, deps_.logger);
  auto converted = FromAnthropicMessage(answer->body);
  if (!converted.ok()) {
    // An empty answer is a known outcome with its own error. Other conversion failures are logged
    // and wrapped, with the parser's message as detail.
    if (converted.error().Is(models::kErrEmptyResponse)) co_return std::move(converted).error();
    deps_.logger.Error("Failed to parse anthropic chat response", {{"error", converted.error()}});
    co_return core::Error::WithDetail(models::kErrFailedToConvertToOpenAI,
                                      converted.error().Message());
  }
  deps_.logger.Debug("Received Anthropic chat response");
  co_return std::move(converted).value();
}

// Sends the request and feeds the sink one chunk at a time. The returned StreamEnd tells how the
// stream finished.
core::Task<StreamEnd> AnthropicClient::ChatStream(const core::Context& ctx,
                                                  const models::ChatContext& chat, ChunkSink sink) {
  auto resolved =
      co_await ResolveOwnedSettings(ctx, deps_, chat, models::ProviderSettings(settings_));
  const auto& s = std::get<models::AnthropicSettings>(resolved.settings);
  const httpclient::Client& http = resolved.tenant ? tenant_http_ : http_;
  auto body = AnthropicRequestBody(chat.request, s, true);
  if (!body.ok()) {
    // The body is built before any connection is made, so in this case the sink has received
    // nothing.
    StreamEnd end;
    end.status =
        core::Error::WithDetail(models::kErrFailedToConvertToAnthropic, body.error().Message());
    co_return end;
  }
  httpclient::Request req = NewRequest(s, std::move(body).value(), true);
  deps_.logger.Debug("Stream chat request", {{"chat_url", req.url}});
  ErrorMapper map_error = [this](const httpclient::Response& a) {
    return AnthropicError(a, deps_.logger);
  };
  // What message_start told: the id, role and model every chunk carries.
  struct Started {
    std::string id, role, model;
  };
  // The state has to last from one event to the next, while each event runs the handler as a new
  // coroutine. Holding it by shared pointer means that copies of the handler still see the same
  // values.
  auto started = std::make_shared<Started>();
  // The sink is captured by reference. That holds because it is a parameter of this coroutine,
  // whose frame stays alive while it awaits StreamEvents below.
  EventHandler on_event =
      [&sink, started](const httpclient::SSEEvent& ev) -> core::Task<core::Result<EventStep>> {
    auto parsed = tool::ParseJSON(ev.data);
    // An event whose data is no JSON object is an error for the handler, not something to skip.
    if (!parsed.ok() || !parsed->is_object()) {
      co_return core::Error(
          "failed to unmarshal chat stream chunk: " +
          (parsed.ok() ? std::string("expected a JSON object") : parsed.error().Message()));
    }
    const auto& e = parsed->as_object();
    std::string type = StringMember(e, "type");
    if (type == "message_stop") co_return EventStep::kDone;
    const json::value* delta_v = e.if_contains("delta");
    // An event without a delta gets an empty object, so the branches below can look up members
    // without a null check.
    json::object delta =
        delta_v != nullptr && delta_v->is_object() ? delta_v->as_object() : json::object();
    json::object choice;
    // This event yields no chunk itself but has to come before the others, as the chunks made
    // later take their id, role and model from it.
    if (type == "message_start") {
      if (const auto* m = e.if_contains("message"); m != nullptr && m->is_object()) {
        started->id = StringMember(m->as_object(), "id");
        started->role = StringMember(m->as_object(), "role");
        started->model = StringMember(m->as_object(), "model");
      }
      co_return EventStep::kContinue;
    } else if (type == "content_block_delta") {
      choice = json::object{{"index", 0},
                            {"delta", json::object{{"role", started->role},
                                                   {"content", StringMember(delta, "text")}}}};
    } else if (type == "message_delta") {
      // The closing delta has no text. It tells the client why the model stopped, with the same
      // mapping as in the plain answer.
      choice = json::object{{"index", 0},
                            {"delta", json::object()},
                            {"finish_reason", FinishReason(StringMember(delta, "stop_reason"))}};
    } else {
      // Events of other types, such as pings or the start and stop of a content block, produce no
      // chunk, and the stream goes on.
      co_return EventStep::kContinue;
    }
    models::RawObject chunk;
    chunk.SetString("id", started->id);
    chunk.SetString("object", "chat.completion.chunk");
    chunk.SetRaw("created", Now());
    chunk.SetString("model", started->model);
    chunk.Set("choices", json::array{std::move(choice)});
    // Awaiting the sink here means the next event is not handled until this chunk has been taken.
    // A false answer says that the receiver wants no more; that gives kStop, in contrast to kDone
    // for the provider's own end.
    bool more = co_await sink(models::ChatResponseChunk(std::move(chunk)));
    co_return more ? EventStep::kContinue : EventStep::kStop;
  };
  co_return co_await StreamEvents(http, ctx, std::move(req),
                                  "failed to send anthropic chat request", std::move(map_error),
                                  std::move(on_event), deps_.logger);
}

}  // namespace kestro::llm
