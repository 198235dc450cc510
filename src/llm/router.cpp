/*
 * Routes a chat request to a configured model and retries it with waits until an answer comes or
 * the attempts run out. LangRouter::New builds the clients and two lists of borrowed pointers: the
 * active models, and those of them that can stream. Chat and ChatStream split the requested name,
 * put the bare model name into the request for the call, and ask a fresh StaticIterator for a
 * model in each round. Chat returns its outcome, while ChatStream reports through the queue. Both
 * change the caller's request in place, so one ChatContext must not serve two routed calls at
 * once.
 */
#include "llm/router.h"

#include <array>
#include <set>

#include "core/co_result.h"

namespace kestro::llm {

namespace {

constexpr std::array<std::string_view, 43> kOpenAINames = {
    "o1",
    "o1-2024-12-17",
    "o1-mini",
    "o1-mini-2024-09-12",
    "o1-preview",
    "o1-preview-2024-09-12",
    "gpt-4o-realtime-preview",
    "gpt-4o-realtime-preview-2024-12-17",
    "gpt-4o-realtime-preview-2024-10-01",
    "gpt-4o-mini-realtime-preview",
    "gpt-4o-mini-realtime-preview-2024-12-17",
    "chatgpt-4o-latest",
    "dall-e-2",
    "tts-1",
    "tts-1-1106",
    "gpt-4-0125-preview",
    "gpt-3.5-turbo-0125",
    "gpt-4-turbo-preview",
    "gpt-3.5-turbo",
    "whisper-1",
    "gpt-4-turbo",
    "gpt-3.5-turbo-16k",
    "text-embedding-3-small",
    "gpt-3.5-turbo-1106",
    "tts-1-hd",
    "tts-1-hd-1106",
    "gpt-4-0613",
    "gpt-3.5-turbo-instruct-0914",
    "gpt-4",
    "gpt-3.5-turbo-instruct",
    "gpt-4-1106-preview",
    "babbage-002",
    "davinci-002",
    "dall-e-3",
    "gpt-4-turbo-2024-04-09",
    "gpt-4o-2024-05-13",
    "gpt-4o-2024-08-06",
    "gpt-4o",
    "text-embedding-ada-002",
    "gpt-4o-mini",
    "gpt-4o-realtime-preview",
    "text-embedding-3-large",
    "gpt-4o-mini-2024-07-18"};
constexpr std::array<std::string_view, 4> kAnthropicNames = {
    "claude-3-5-sonnet-20240620", "claude-3-opus-20240229", "claude-3-sonnet-20240229",
    "claude-3-haiku-20240307"};

// Puts the caller's requested model back on every way out of a routed call.
struct RestoreModel {
  models::ChatRequest& request;
  std::string requested;
  ~RestoreModel() { request.SetModel(requested); }
};

// The recorded failures of a routed call.
struct Failures {
  // Parallel lists: the same index in all three describes one failed attempt.
  std::vector<std::string> providers, ids, errors;

  void Add(const LanguageModel& m, const core::Error& err) {
    providers.emplace_back(m.Provider());
    ids.push_back(m.ID());
    errors.push_back(err.Message());
  }
  bool Empty() const { return ids.empty(); }
  // Joins the failures in order, numbered from 0, as in "failed to chat with models; Attempt 0:
  // openai - m1 (timeout)".
  std::string Text() const {
    std::string out = "failed to chat with models";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      out += "; Attempt " + std::to_string(i) + ": " + providers[i] + " - " + ids[i] + " (" +
             errors[i] + ")";
    }
    return out;
  }
};

}  // namespace

// Splits at every slash but takes a provider part only from exactly two pieces: "m1/gpt-4o" gives
// {"m1", "gpt-4o"}, "gpt-4o" gives {"", "gpt-4o"}, and "a/b/c" gives {"", "a"}.
ModelRequest SplitModel(std::string_view requested) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = requested.find('/', start);
    parts.push_back(requested.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() == 2) return {std::string(parts[0]), std::string(parts[1])};
  return {"", std::string(parts[0])};
}

// Compares whole names, so a dated variant counts only if it is listed; an unknown name gives an
// empty view.
std::string_view WellKnownProvider(std::string_view name) {
  for (auto n : kOpenAINames) {
    if (n == name) return models::kTypeOpenAI;
  }
  for (auto n : kAnthropicNames) {
    if (n == name) return models::kTypeAnthropic;
  }
  return "";
}

// Yields at most one model in the iterator's life and null after that, so each retry round needs a
// new iterator.
LanguageModel* StaticIterator::Next() {
  if (called_) return nullptr;
  called_ = true;
  if (request_.model.empty()) return nullptr;
  // A bare name selects the first model of the provider known for that name, whatever model name
  // the entry itself is configured with.
  if (request_.provider.empty()) {
    std::string_view kind = WellKnownProvider(request_.model);
    if (kind.empty()) return nullptr;
    for (auto* m : models_) {
      if (m->Provider() == kind) return m;
    }
    return nullptr;
  }
  // The part before the slash is compared with the configured model ID, not the provider kind:
  // "openai/gpt-4o" finds a model only if one has the ID "openai".
  for (auto* m : models_) {
    if (m->ID() == request_.provider) return m;
  }
  return nullptr;
}

core::Result<std::unique_ptr<LangRouter>> LangRouter::New(const models::RouterOptions& options,
                                                          const RouterDeps& deps) {
  std::unique_ptr<LangRouter> r(new LangRouter());
  r->log_ = deps.logger;
  r->retry_ = options.retry;
  std::set<std::string> seen;
  std::vector<std::string> failures;
  for (const auto& entry : options.models) {
    // Runs before the enabled check, so a disabled entry still reserves its ID. A duplicate stops
    // the build at once, while client failures are collected.
    if (!seen.insert(entry.id).second) {
      return core::Error("ID \"" + entry.id +
                         "\" is specified for more than one model, while it should be unique in "
                         "scope of that pool");
    }
    if (!entry.enabled) {
      r->log_.Info("Model is disabled, skipping", {{"modelID", entry.id}});
      continue;
    }
    r->log_.Debug("Init lang model", {{"modelID", entry.id}});
    ClientDeps cd;
    cd.store = deps.store;
    cd.logger = deps.logger.With({{"modelID", entry.id}});
    cd.ca_file = deps.ca_file;
    cd.egress = deps.egress;
    auto model = LanguageModel::New(entry, std::move(cd));
    if (!model.ok()) {
      failures.push_back(model.error().Message());
      continue;
    }
    // The lists below borrow this pointer. It stays valid when models_ grows, because the vector
    // moves the owning pointers and not the models.
    LanguageModel* m = model->get();
    r->models_.push_back(std::move(model).value());
    r->chat_models_.push_back(m);
    if (m->SupportChatStream()) {
      r->stream_models_.push_back(m);
    } else {
      r->log_.Warn(
          "Provider doesn't support streaming chat and won't serve streaming chat requests",
          {{"modelID", m->ID()}, {"provider", std::string(m->Provider())}});
    }
  }
  // One enabled model that cannot be built rejects the whole router, even if others succeeded.
  if (!failures.empty()) return core::Error(core::Join(failures, "\n"));
  if (r->chat_models_.empty())
    return core::Error("must have at least one active model, zero defined");
  if (!deps.development) {
    if (r->chat_models_.size() == 1) {
      r->log_.Warn(
          "Only one active model defined. This is not recommended for production. Define at least "
          "a few models to leverage Kestro Engine's resilience logic");
    }
    if (r->stream_models_.size() == 1) {
      r->log_.Warn(
          "Only one active model defined with streaming chat support. This is not recommended for "
          "production. Define at least a few models to leverage Kestro Engine's resilience logic");
    }
  }
  // Only a warning, since plain chat still works; ChatStream answers such a router with
  // no_model_configured.
  if (r->stream_models_.empty()) {
    r->log_.Warn(
        "No models with streaming chat support. The streaming chat workflow won't work until you "
        "define any");
  }
  return r;
}

LanguageModel* LangRouter::Model(std::string_view id) const {
  for (const auto& m : models_) {
    if (m->ID() == id) return m.get();
  }
  return nullptr;
}

core::Task<core::Result<models::ChatResponse>> LangRouter::Chat(const core::Context& ctx,
                                                                models::ChatContext& chat) {
  if (chat_models_.empty()) co_return kErrNoModels;
  // Keeps the full requested name, which is about to be cut to the bare model name; the destructor
  // puts it back on each later exit.
  RestoreModel restore{chat.request, chat.request.Model()};
  ModelRequest wanted = SplitModel(restore.requested);
  chat.request.SetModel(wanted.model);
  RetryIterator retry(retry_);
  Failures failures;
  while (retry.HasNext()) {
    StaticIterator it(chat_models_, wanted);
    while (LanguageModel* m = it.Next()) {
      auto resp = co_await m->Chat(ctx, chat);
      if (resp.ok()) co_return resp;
      log_.Warn("Lang model failed processing chat request",
                {{"modelID", m->ID()},
                 {"provider", std::string(m->Provider())},
                 {"error", resp.error()}});
      failures.Add(*m, resp.error());
    }
    log_.Error("No healthy model in the pool", {{"error", core::Error(kErrNoHealthyModels)}});
    log_.Warn("No healthy model found to serve chat request, wait and retry");
    // The wait also advances the attempt count that HasNext tests, so the loop depends on it to
    // end. If ctx ends meanwhile, its error is returned and the recorded failures are not.
    KESTRO_CO_RETURN_IF_ERROR(co_await retry.WaitNext(ctx));
  }
  log_.Error("No model was available to handle chat request");
  // No recorded failure means that no model matched the request or that max_retries allowed no
  // round, so there is nothing to list.
  if (!failures.Empty()) {
    co_return core::Fault(core::Code::kUnavailable, "all_models_unavailable", failures.Text())
        .ToError();
  }
  co_return kErrAllProvidersUnavailable.ToError();
}

core::Task<void> LangRouter::ChatStream(const core::Context& ctx, models::ChatContext& chat,
                                        models::StreamQueue& queue) {
  // Declared first so that it is destroyed last: the requested model is back in the request before
  // the queue closes.
  struct CloseQueue {
    models::StreamQueue& q;
    ~CloseQueue() { q.Close(); }
  } close{queue};
  if (stream_models_.empty()) {
    co_await queue.Push(
        models::ChatStreamMessage::Error("no_model_configured", std::string(kErrNoModels.text),
                                         std::string(models::kFinishError)),
        ctx);
    co_return;
  }
  RestoreModel restore{chat.request, chat.request.Model()};
  ModelRequest wanted = SplitModel(restore.requested);
  chat.request.SetModel(wanted.model);
  RetryIterator retry(retry_);
  // A refused push makes the sink yield false, which ends the model's stream early without an
  // error.
  ChunkSink forward = [&queue, &ctx](models::ChatResponseChunk chunk) -> core::Task<bool> {
    co_return co_await queue.Push(models::ChatStreamMessage::Chunk(std::move(chunk)), ctx);
  };
  while (retry.HasNext()) {
    StaticIterator it(stream_models_, wanted);
    while (LanguageModel* m = it.Next()) {
      StreamEnd end = co_await m->ChatStream(ctx, chat, forward);
      if (end.status.ok()) co_return;
      // No chunk was handed on if the stream never opened, so the reader is told nothing and a
      // later round can still answer normally.
      if (!end.opened) {
        log_.Error("Lang model failed to create streaming chat request",
                   {{"modelID", m->ID()}, {"error", end.status.error()}});
        continue;
      }
      log_.Warn("Lang model failed processing streaming chat request",
                {{"modelID", m->ID()}, {"error", end.status.error()}});
      // Chunks may already have reached the reader, so it is told of the break. The message
      // carries no finish reason, and a later round may stream a new answer after it.
      bool pushed = co_await queue.Push(
          models::ChatStreamMessage::Error("model_unavailable", end.status.error().Message()), ctx);
      if (!pushed) co_return;
    }
    log_.Warn("No healthy model found to serve streaming chat request, wait and retry");
    core::Status waited = co_await retry.WaitNext(ctx);
    if (!waited.ok()) {
      co_await queue.Push(
          models::ChatStreamMessage::Error("unknown_error", waited.error().Message()), ctx);
      co_return;
    }
  }
  log_.Error(
      "No model was available to handle streaming chat request. Try to configure more fallback "
      "models to avoid this");
  co_await queue.Push(
      models::ChatStreamMessage::Error("all_models_unavailable", "all providers are unavailable",
                                       std::string(models::kFinishError)),
      ctx);
}

core::Result<std::shared_ptr<RouterManager>> RouterManager::New(
    const models::RouterOptions& options, const RouterDeps& deps) {
  auto m = std::shared_ptr<RouterManager>(new RouterManager());
  KESTRO_ASSIGN_OR_RETURN(m->router_, LangRouter::New(options, deps));
  m->store_ = deps.store;
  return m;
}

// Knows the single name "default". The pointer is borrowed from the manager, and callers must
// handle null for other names.
LangRouter* RouterManager::GetRouter(std::string_view name) const {
  return name == "default" ? router_.get() : nullptr;
}

}  // namespace kestro::llm
