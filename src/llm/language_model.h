#pragma once

#include <memory>
#include <string>

#include "llm/health.h"
#include "llm/provider.h"

namespace kestro::llm {

// One routable model: a provider client with the model's health tracker and latency averages.
// Every failed call is reported to the tracker (a caller that went away is not the model's
// fault); successful calls feed the latency averages.
class LanguageModel {
 public:
  LanguageModel(std::string id, int weight, std::unique_ptr<LangProvider> client,
                const models::ErrorBudget& budget, const models::LatencyOptions& latency,
                MicroClock clock = NowMicro);

  // Builds the client of the entry's provider ("error initializing client: ...").
  static core::Result<std::unique_ptr<LanguageModel>> New(const models::ModelOptions& options,
                                                          ClientDeps deps);

  const std::string& ID() const { return id_; }
  int Weight() const { return weight_; }
  bool Healthy() { return health_.Healthy(); }
  std::string_view Provider() const { return client_->Provider(); }
  const std::string& ModelName() const { return client_->ModelName(); }
  bool SupportChatStream() const { return client_->SupportChatStream(); }
  const MovingAverage& ChatLatency() const { return chat_latency_; }
  const MovingAverage& ChatStreamLatency() const { return stream_latency_; }
  core::Duration LatencyUpdateInterval() const { return update_interval_; }

  // The answer, its "model" set to this model's identifier.
  core::Task<core::Result<models::ChatResponse>> Chat(const core::Context& ctx,
                                                      const models::ChatContext& chat);
  // Streams into `sink`, each chunk's "model" set to this model's identifier.
  core::Task<StreamEnd> ChatStream(const core::Context& ctx, const models::ChatContext& chat,
                                   ChunkSink sink);

 private:
  void Track(const core::Context& ctx, const core::Error& err);

  std::string id_;
  int weight_;
  std::unique_ptr<LangProvider> client_;
  Tracker health_;
  MovingAverage chat_latency_;
  MovingAverage stream_latency_;
  core::Duration update_interval_;
};

}  // namespace kestro::llm
