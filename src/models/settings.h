#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "binding/binding.h"
#include "core/duration.h"
#include "core/result.h"

// The settings of language models: provider settings, the options of one routable model and of
// the router. The engine fills them from its configuration file; stored configurations carry the
// same provider settings.
namespace kestro::models {

inline constexpr std::string_view kTypeOpenAI = "openai";
inline constexpr std::string_view kTypeAnthropic = "anthropic";

inline constexpr std::string_view kDefaultOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr std::string_view kDefaultOpenAIChatEndpoint = "/chat/completions";
inline constexpr std::string_view kDefaultAnthropicBaseURL = "https://api.anthropic.com/v1";
inline constexpr std::string_view kDefaultAnthropicChatEndpoint = "/messages";
inline constexpr std::string_view kDefaultAnthropicAPIVersion = "2023-06-01";

// Default request parameters of an OpenAI-compatible model; absent members are not set.
struct OpenAIParams {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::int64_t> max_tokens;
  std::optional<std::int64_t> n;
  std::optional<std::vector<std::string>> stop;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  std::optional<std::int64_t> seed;

  friend bool operator==(const OpenAIParams&, const OpenAIParams&) = default;
};

// Default request parameters of an Anthropic model; zero values are not sent.
struct AnthropicParams {
  std::string system;
  double temperature = 0;
  double top_p = 0;
  std::int64_t top_k = 0;
  std::int64_t max_tokens = 0;
  std::vector<std::string> stop;
  std::optional<std::string> metadata;

  // The set a model without parameters of its own uses.
  static AnthropicParams Defaults();
  friend bool operator==(const AnthropicParams&, const AnthropicParams&) = default;
};

// An OpenAI-compatible provider.
struct OpenAISettings {
  std::string api_key;
  std::string base_url = std::string(kDefaultOpenAIBaseURL);
  std::string chat_endpoint = std::string(kDefaultOpenAIChatEndpoint);
  std::string model;
  std::optional<OpenAIParams> default_params;

  friend bool operator==(const OpenAISettings&, const OpenAISettings&) = default;
};

// An Anthropic provider.
struct AnthropicSettings {
  std::string api_key;
  std::string base_url = std::string(kDefaultAnthropicBaseURL);
  std::string api_version = std::string(kDefaultAnthropicAPIVersion);
  std::string chat_endpoint = std::string(kDefaultAnthropicChatEndpoint);
  std::string model;
  std::optional<AnthropicParams> default_params;

  friend bool operator==(const AnthropicSettings&, const AnthropicSettings&) = default;
};

using ProviderSettings = std::variant<OpenAISettings, AnthropicSettings>;

// "openai" or "anthropic".
std::string_view ProviderType(const ProviderSettings& settings);
const std::string& APIKeyOf(const ProviderSettings& settings);

// `base_url` joined with `chat_endpoint` as URL paths.
std::string ChatURL(std::string_view base_url, std::string_view chat_endpoint);
// Checks a configuration-file model's URLs: an absolute base URL ("base_url must be an absolute
// URL") and a relative chat endpoint ("chat_endpoint must be a relative path").
core::Status CheckURLs(const ProviderSettings& settings);

// Provider settings with their owner: the configuration file (static binding) or a tenant.
struct ConfigBinding {
  std::string model_id;
  ProviderSettings settings;
  binding::Binding binding;

  const std::string& ID() const { return model_id; }
  const binding::Binding& GetBinding() const { return binding; }
};

// A model's identifier and provider type.
struct ModelStub {
  std::string model_id;
  std::string model_type;
};

// HTTP settings of a model's client.
struct ClientOptions {
  core::Duration timeout = std::chrono::seconds(60);
  int max_idle_connections = 100;
  int max_idle_connections_per_host = 2;
};

// Latency averaging of a model.
struct LatencyOptions {
  double decay = 0.06;
  int warmup_samples = 3;
  core::Duration update_interval = std::chrono::seconds(30);
};

// The error budget of a model's health tracker: `count` counted errors per `unit`.
struct ErrorBudget {
  std::uint64_t count = 10;
  std::string unit = "m";  // "ms", "s", "m" or "h"

  // The unit's length in microseconds.
  std::uint64_t UnitMicro() const;
  // The unit's length divided by the count (integer division).
  std::uint64_t TimePerTokenMicro() const { return UnitMicro() / count; }
  std::string String() const { return std::to_string(count) + "/" + unit; }
};

// One model entry of the configuration file.
struct ModelOptions {
  std::string id;
  bool enabled = true;
  ProviderSettings provider;
  ErrorBudget error_budget;
  LatencyOptions latency;
  int weight = 1;
  ClientOptions client;
};

// Waits between routing attempts.
struct RetryOptions {
  int max_retries = 3;
  int base_multiplier = 2;
  core::Duration min_delay = std::chrono::seconds(2);
  std::optional<core::Duration> max_delay = std::chrono::seconds(5);
};

// The router's settings: the model pool and the retry waits.
struct RouterOptions {
  std::vector<ModelOptions> models;
  RetryOptions retry;
};

}  // namespace kestro::models
