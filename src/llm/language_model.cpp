/*
 * Wraps a provider client so that its calls also update the model's health and latency figures.
 * The factory picks the client by the type of the settings; Chat and ChatStream then pass the call
 * on, stamp the model's id on what comes back and report failures through Track. A plain answer
 * yields a time per token, a stream yields the waits between chunks.
 */
#include "llm/language_model.h"

#include "llm/anthropic.h"
#include "llm/openai.h"
#include "models/errors.h"

namespace kestro::llm {

LanguageModel::LanguageModel(std::string id, int weight, std::unique_ptr<LangProvider> client,
                             const models::ErrorBudget& budget,
                             const models::LatencyOptions& latency, MicroClock clock)
    : id_(std::move(id)),
      weight_(weight),
      client_(std::move(client)),
      health_(budget, std::move(clock)),
      chat_latency_(latency.decay, latency.warmup_samples),
      stream_latency_(latency.decay, latency.warmup_samples),
      update_interval_(latency.update_interval) {}

core::Result<std::unique_ptr<LanguageModel>> LanguageModel::New(const models::ModelOptions& options,
                                                                ClientDeps deps) {
  // deps is this call's own copy, so it can be filled in here and moved into whichever client is
  // built.
  deps.model_id = options.id;
  deps.client = options.client;
  if (auto st = models::CheckURLs(options.provider); !st.ok()) {
    return core::Error("error initializing client: " + st.error().Message());
  }
  std::unique_ptr<LangProvider> client;
  if (const auto* o = std::get_if<models::OpenAISettings>(&options.provider)) {
    client = std::make_unique<OpenAIClient>(*o, std::move(deps));
  } else if (const auto* a = std::get_if<models::AnthropicSettings>(&options.provider)) {
    client = std::make_unique<AnthropicClient>(*a, std::move(deps));
  } else {
    return models::kErrProviderNotFound;
  }
  return std::make_unique<LanguageModel>(options.id, options.weight, std::move(client),
                                         options.error_budget, options.latency);
}

void LanguageModel::Track(const core::Context& ctx, const core::Error& err) {
  // Both conditions are needed: a timeout while the caller's context is still live counts against
  // the model.
  if (ctx.Done() && (err.Is(core::kErrCanceled) || err.Is(core::kErrDeadlineExceeded))) return;
  health_.TrackErr(err);
}

core::Task<core::Result<models::ChatResponse>> LanguageModel::Chat(
    const core::Context& ctx, const models::ChatContext& chat) {
  const auto start = core::Clock::now();
  auto resp = co_await client_->Chat(ctx, chat);
  if (!resp.ok()) {
    Track(ctx, resp.error());
    co_return resp;
  }
  const double elapsed = static_cast<double>((core::Clock::now() - start).count());
  // The sample is clock ticks per completion token, so that long and short answers compare;
  // without a token count there is no sample, which also avoids dividing by zero.
  if (std::int64_t tokens = resp->CompletionTokens(); tokens > 0) {
    chat_latency_.Add(elapsed / static_cast<double>(tokens));
  }
  resp->SetModel(id_);
  co_return resp;
}

core::Task<StreamEnd> LanguageModel::ChatStream(const core::Context& ctx,
                                                const models::ChatContext& chat, ChunkSink sink) {
  auto last = std::make_shared<core::Clock::time_point>(core::Clock::now());
  // Holds the sink by reference, which stays valid because this coroutine's frame outlives the
  // awaited client call.
  ChunkSink wrapped = [this, &sink, last](models::ChatResponseChunk chunk) -> core::Task<bool> {
    // The timer restarts after the sink returns, so a slow reader is not charged to the model;
    // waits of up to 1 ms, as between chunks that arrive together, are left out.
    const auto waited = core::Clock::now() - *last;
    if (waited > std::chrono::milliseconds(1)) {
      stream_latency_.Add(static_cast<double>(waited.count()));
    }
    chunk.SetModel(id_);
    bool more = co_await sink(std::move(chunk));
    *last = core::Clock::now();
    co_return more;
  };
  StreamEnd end = co_await client_->ChatStream(ctx, chat, std::move(wrapped));
  if (end.open_latency.count() > 0) {
    stream_latency_.Add(static_cast<double>(end.open_latency.count()));
  }
  if (!end.status.ok()) Track(ctx, end.status.error());
  co_return end;
}

}  // namespace kestro::llm
