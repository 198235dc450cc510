#pragma once

#include "llm/provider.h"

namespace kestro::llm {

// The client of an OpenAI-compatible chat-completions endpoint: the caller's request is sent on
// as it is, less the members the engine does not forward.
class OpenAIClient final : public LangProvider {
 public:
  OpenAIClient(models::OpenAISettings settings, ClientDeps deps);

  core::Task<core::Result<models::ChatResponse>> Chat(const core::Context& ctx,
                                                      const models::ChatContext& chat) override;
  core::Task<StreamEnd> ChatStream(const core::Context& ctx, const models::ChatContext& chat,
                                   ChunkSink sink) override;
  std::string_view Provider() const override { return models::kTypeOpenAI; }
  const std::string& ModelName() const override { return settings_.model; }
  core::Task<models::ProviderSettings> GetConfig(const core::Context& ctx,
                                                 const models::ChatContext& chat) override;

 private:
  models::OpenAISettings settings_;
  ClientDeps deps_;
  httpclient::Client http_;         // for the configuration file's settings
  httpclient::Client tenant_http_;  // for a tenant's stored settings, under the egress policy
};

// The outgoing body: the caller's members in order without "logprobs", "top_logprobs",
// "stream_options" and "parallel_tool_calls", with "stream" set; a plain request whose last
// message is a tool result goes without "tools" and "tool_choice".
std::string OpenAIRequestBody(const models::ChatRequest& request, bool stream);
// An error answer of an OpenAI-compatible provider.
core::Error OpenAIError(const httpclient::Response& answer, const core::Logger& logger);

}  // namespace kestro::llm
