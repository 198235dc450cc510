#pragma once

#include <string>
#include <string_view>

#include "llm/provider.h"

namespace kestro::llm {

// The client of Anthropic's Messages endpoint: the engine's OpenAI-form request is translated
// into a Messages request, and the answer (whole or streamed) back into the OpenAI form.
class AnthropicClient final : public LangProvider {
 public:
  AnthropicClient(models::AnthropicSettings settings, ClientDeps deps);

  core::Task<core::Result<models::ChatResponse>> Chat(const core::Context& ctx,
                                                      const models::ChatContext& chat) override;
  core::Task<StreamEnd> ChatStream(const core::Context& ctx, const models::ChatContext& chat,
                                   ChunkSink sink) override;
  std::string_view Provider() const override { return models::kTypeAnthropic; }
  const std::string& ModelName() const override { return settings_.model; }
  core::Task<models::ProviderSettings> GetConfig(const core::Context& ctx,
                                                 const models::ChatContext& chat) override;

 private:
  httpclient::Request NewRequest(const models::AnthropicSettings& s, std::string body,
                                 bool stream) const;

  models::AnthropicSettings settings_;
  ClientDeps deps_;
  httpclient::Client http_;         // for the configuration file's settings
  httpclient::Client tenant_http_;  // for a tenant's stored settings, under the egress policy
};

// The Messages request for `request` under `settings` (the settings' parameters, or the default
// set when it has none, filling what the caller leaves out). Tool results of consecutive tool
// messages become one user message; an assistant's tool calls become tool uses, whose arguments
// must be JSON objects.
core::Result<std::string> AnthropicRequestBody(const models::ChatRequest& request,
                                               const models::AnthropicSettings& settings,
                                               bool stream);
// A Messages answer as an OpenAI-form chat response; models::kErrEmptyResponse without content.
core::Result<models::ChatResponse> FromAnthropicMessage(std::string_view body);
// The finish reason of an Anthropic stop reason.
std::string_view FinishReason(std::string_view stop_reason);
// An error answer of the Anthropic endpoint.
core::Error AnthropicError(const httpclient::Response& answer, const core::Logger& logger);

}  // namespace kestro::llm
