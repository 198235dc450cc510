#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fault.h"
#include "llm/language_model.h"
#include "llm/retry.h"
#include "models/stream_queue.h"

namespace kestro::llm {

inline constexpr core::Sentinel kErrNoModels{"no models configured for router"};
inline constexpr core::Sentinel kErrNoHealthyModels{"no healthy models found"};
// Every attempt failed without any model call.
inline const core::Fault kErrAllProvidersUnavailable{
    core::Code::kInternal, "all_models_unavailable", "all providers are unavailable"};

// The requested model split at "/": provider part (a model identifier) and model part.
struct ModelRequest {
  std::string provider;
  std::string model;
};
ModelRequest SplitModel(std::string_view requested);

// The provider kind whose well-known model names include `name` (exact); empty when none.
std::string_view WellKnownProvider(std::string_view name);

// The static routing of one request: at most one model, chosen by the provider part (the model
// with that identifier) or else by the provider kind that owns the model part's name (the first
// model of that kind). Health and latency take no part.
class StaticIterator {
 public:
  StaticIterator(const std::vector<LanguageModel*>& models, ModelRequest request)
      : models_(models), request_(std::move(request)) {}
  // The model, or nullptr (no healthy model) on any later call or when none matches.
  LanguageModel* Next();

 private:
  const std::vector<LanguageModel*>& models_;
  ModelRequest request_;
  bool called_ = false;
};

// What the router is built with besides its options.
struct RouterDeps {
  bool development = false;
  core::Logger logger;
  std::shared_ptr<models::ModelStore> store;  // may be null
  std::string ca_file;                        // extra trusted authorities of the clients (tests)
  // Checks the addresses of the tenants' stored configurations; none checks nothing.
  std::shared_ptr<const httpclient::EgressPolicy> egress;
};

// Routes chat requests to the configured models, retrying with growing waits when none serves.
class LangRouter {
 public:
  // Builds every enabled model in configuration order; fails on a repeated identifier, a model
  // that cannot be built, or no enabled model at all.
  static core::Result<std::unique_ptr<LangRouter>> New(const models::RouterOptions& options,
                                                       const RouterDeps& deps);

  // The first successful answer. `chat.request`'s model is changed for the call and restored.
  // Failing: the context's error during a wait, 503 "all_models_unavailable" listing the failed
  // attempts, or 500 "all_models_unavailable" when no model was ever called.
  core::Task<core::Result<models::ChatResponse>> Chat(const core::Context& ctx,
                                                      models::ChatContext& chat);
  // Streams the answer onto `queue`, errors included as error messages, and closes the queue on
  // every way out. A full queue holds the stream (and the provider's connection) back. `ctx`,
  // `chat` and `queue` must outlive the call: a caller that spawns it keeps them until the queue
  // is closed.
  core::Task<void> ChatStream(const core::Context& ctx, models::ChatContext& chat,
                              models::StreamQueue& queue);

  const std::vector<std::unique_ptr<LanguageModel>>& Models() const { return models_; }
  LanguageModel* Model(std::string_view id) const;

 private:
  LangRouter() = default;

  std::vector<std::unique_ptr<LanguageModel>> models_;
  std::vector<LanguageModel*> chat_models_;
  std::vector<LanguageModel*> stream_models_;
  models::RetryOptions retry_;
  core::Logger log_;
};

// The routers of one engine generation ("default") and the model store they read.
class RouterManager {
 public:
  static core::Result<std::shared_ptr<RouterManager>> New(const models::RouterOptions& options,
                                                          const RouterDeps& deps);

  // The router named `name`; only "default" exists.
  LangRouter* GetRouter(std::string_view name = "default") const;
  const std::shared_ptr<models::ModelStore>& Store() const { return store_; }

 private:
  std::unique_ptr<LangRouter> router_;
  std::shared_ptr<models::ModelStore> store_;
};

}  // namespace kestro::llm
