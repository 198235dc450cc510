#pragma once

#include <memory>
#include <string>

#include "core/duration.h"
#include "core/error.h"

// The errors of the provider layer, recognised by the router's health tracking and the callers.
namespace kestro::models {

inline constexpr core::Sentinel kErrUnauthorized{"API key is wrong or not set"};
inline constexpr core::Sentinel kErrProviderUnavailable{"provider is not available"};
inline constexpr core::Sentinel kErrEmptyResponse{"empty model response"};
inline constexpr core::Sentinel kErrStreamTimeout{
    "streaming request timed out waiting for response: increase Model.Client.Timeout in the "
    "engine config"};
inline constexpr core::Sentinel kErrProviderNotFound{"provider not found"};
inline constexpr core::Sentinel kErrFailedToConvertToAnthropic{
    "failed to convert OpenAI chat response to anthropic chat response"};
inline constexpr core::Sentinel kErrFailedToConvertToOpenAI{
    "failed to convert anthropic chat response to OpenAI chat response"};

// A provider that asked us to wait: the cool-down it named rides with the error.
class RateLimitError : public core::ErrorPayload {
 public:
  explicit RateLimitError(core::Duration cooldown) : cooldown_(cooldown) {}
  core::Duration Cooldown() const { return cooldown_; }

 private:
  core::Duration cooldown_;
};

// "rate limit reached, please wait 30s", carrying the cool-down.
inline core::Error NewRateLimitError(core::Duration cooldown) {
  return core::Error::WithPayload(
      "rate limit reached, please wait " + core::FormatDuration(cooldown),
      std::make_shared<RateLimitError>(cooldown));
}

}  // namespace kestro::models
