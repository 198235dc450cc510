/*
 * Answers what callers ask of provider settings (type, key, chat URL, whether the URLs have the
 * right form) and supplies default parameters and error-budget units.
 */
#include "models/settings.h"

#include <boost/url/parse.hpp>

#include "core/strings.h"

namespace kestro::models {

AnthropicParams AnthropicParams::Defaults() {
  AnthropicParams p;
  p.system = "You are a helpful assistant.";
  p.temperature = 1;
  p.top_p = 0;
  p.top_k = 0;
  p.max_tokens = 250;
  return p;
}

std::string_view ProviderType(const ProviderSettings& settings) {
  return std::holds_alternative<OpenAISettings>(settings) ? kTypeOpenAI : kTypeAnthropic;
}

const std::string& APIKeyOf(const ProviderSettings& settings) {
  // The lambda names its return type: without it the key would be copied and the function would
  // return a reference to a dead temporary. The result lives as long as `settings`.
  return std::visit([](const auto& s) -> const std::string& { return s.api_key; }, settings);
}

std::string ChatURL(std::string_view base_url, std::string_view chat_endpoint) {
  // `/messages` is joined as `messages`; just one leading slash is dropped.
  return core::JoinPath(base_url, core::Trim(chat_endpoint).starts_with("/")
                                      ? core::Trim(chat_endpoint).substr(1)
                                      : core::Trim(chat_endpoint));
}

core::Status CheckURLs(const ProviderSettings& settings) {
  return std::visit(
      [](const auto& s) -> core::Status {
        auto base = boost::urls::parse_uri_reference(s.base_url);
        if (!base) return core::Error("parse \"" + s.base_url + "\": " + base.error().message());
        // `host/v1` parses too, as a relative reference, so the scheme is what marks an absolute
        // URL.
        if (!base->has_scheme()) return core::Error("base_url must be an absolute URL");
        auto endpoint = boost::urls::parse_uri_reference(s.chat_endpoint);
        if (!endpoint) {
          return core::Error("parse \"" + s.chat_endpoint + "\": " + endpoint.error().message());
        }
        if (endpoint->has_scheme()) return core::Error("chat_endpoint must be a relative path");
        return core::Ok();
      },
      settings);
}

std::uint64_t ErrorBudget::UnitMicro() const {
  if (unit == "ms") return 1'000;
  if (unit == "s") return 1'000'000;
  if (unit == "h") return 3'600'000'000;
  // "m" and any unknown unit count as a minute: 10 per "m" gives 6,000,000 microseconds per token.
  return 60'000'000;
}

}  // namespace kestro::models
