#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/duration.h"
#include "core/log.h"

namespace kestro::cloud {

// Defaults of the hosted services, the same as the configuration file's built-in `cloud` section.
inline constexpr std::string_view kDefaultCoordinatorURL = "https://api.kestro.dev/api/v1";
inline constexpr std::string_view kDefaultIdentityURL = "https://id.kestro.dev";
inline constexpr std::string_view kDefaultIdentityFederationClientID =
    "6f1d2c0e-8a4b-4f3e-9b7a-2d5c1e0f8a93";

// Where the hosted coordinator and identity service live, as the `cloud` section names them,
// plus the time limits of the calls made to them. Paths are appended to their base URL as they
// stand (plain concatenation).
struct CloudOptions {
  std::string coordinator_url = std::string(kDefaultCoordinatorURL);
  std::string validate_path = "/auth/validate";
  std::string check_permission_path = "/auth/check_permission";
  std::string identity_url = std::string(kDefaultIdentityURL);
  std::string identity_federation_client_id = std::string(kDefaultIdentityFederationClientID);
  // `cloud.oauth.callback_path` and `cloud.oauth.finish_auth_path`.
  std::string callback_path = "/oauth/callback";
  std::string finish_auth_path = "/oauth/finish";
  // `cloud.oauth.finish_credential`: sent as "Authorization: Bearer <credential>" on every finish
  // poll when not empty (the engine's local coordinator hands codes only to its key holders).
  // A secret: never logged.
  std::string finish_credential;
  // Enables the coordinator's worker limit.
  bool cloud_hosted = false;

  // Time limit of one API-key validation; the caller's context may end it sooner.
  core::Duration validate_timeout = std::chrono::seconds(10);
  // Time limit of one permission check.
  core::Duration permission_timeout = std::chrono::seconds(10);
  // Time limit of one worker-limit request.
  core::Duration worker_limit_timeout = std::chrono::seconds(5);
  // Time limit of one read of the identity service's key set.
  core::Duration key_set_timeout = std::chrono::seconds(10);
  // Largest answer read from either service; the answers relied on are small JSON documents.
  std::int64_t max_response_body = 1 << 20;
  // Where failures are logged; the default logger when unset.
  std::optional<core::Logger> logger{};
};

}  // namespace kestro::cloud
