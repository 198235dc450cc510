#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// The settings of the static auth providers, as the engine hands them over from the `auth`
// section of the configuration file. Absent keys stay absent (std::nullopt): validation and the
// request-block defaults tell an omitted key from an empty one.
namespace kestro::auth {

// PKCE settings of a custom provider.
struct PKCESettings {
  bool enabled = false;
  std::optional<std::string> code_challenge_method;
};

// One endpoint call of a custom provider, as written.
struct RequestSettings {
  std::optional<std::string> endpoint;
  std::optional<std::string> method;
  std::optional<std::string> auth_method;
  std::map<std::string, std::string> params;
  std::optional<std::string> request_content_type;
  std::optional<std::string> response_content_type;
  std::optional<std::map<std::string, std::string>> response_map;
  std::optional<std::string> expiration_format;
};

// When a user-info or introspection call runs.
struct TriggerSettings {
  bool on_token_grant = false;
  bool on_token_refresh = false;
};

// A user-info or token-introspection call: a request plus its triggers.
struct TriggeredRequestSettings : RequestSettings {
  TriggerSettings triggers;
};

// The `oauth2` block of a custom provider.
struct OAuth2Settings {
  std::optional<std::string> scope_delimiter;
  std::optional<PKCESettings> pkce;
  std::optional<RequestSettings> authorize_request;
  std::optional<RequestSettings> token_request;
  std::optional<RequestSettings> refresh_request;
  std::optional<TriggeredRequestSettings> user_info_request;
  std::optional<TriggeredRequestSettings> token_introspection_request;
  std::vector<std::string> allowed_scopes;
};

// One static provider entry.
struct ProviderConfig {
  std::string id;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  std::string type;
  std::optional<std::string> provider_id;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<OAuth2Settings> oauth2;
};

// The auth library's options: the static providers in file order.
struct Options {
  std::vector<ProviderConfig> providers;
};

}  // namespace kestro::auth
