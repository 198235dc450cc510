#pragma once

// Test helpers of the directors: a token manager and auth provider double, and directors over
// given workers. For test binaries only.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/caller_identity.h"
#include "core/context.h"
#include "core/error.h"
#include "core/ids.h"
#include "core/task.h"
#include "directors/director.h"
#include "directors/services.h"
#include "workers/worker_config.h"

namespace kestro::directors::testing {

// What a StubTokens answers.
struct StubTokensOptions {
  // The one provider's id.
  std::string provider_id = "google";
  // The consent URL of every started challenge.
  std::string consent_url = "https://consent.example/authorize";
  // The id of every started request; a fresh KSUID each time when empty.
  std::string request_id;
  // When set, starting a challenge fails with this text.
  std::optional<std::string> start_error;
  // The users who have authorized, with their access tokens: their token is found and their
  // authorization is "completed" with id "ar_<user>".
  std::map<std::string, std::string, std::less<>> tokens;
  // The authorization status of every other user (none found by default).
  AuthorizationResult others;
};

// One OAuth2 provider (client id "client") that is also its own token manager: every challenge
// is valid, every fetch finds the provider, and tokens and statuses come from the options. Share
// it (std::make_shared): the fetches hand out the shared object.
class StubTokens final : public TokenManager,
                         public AuthProvider,
                         public std::enable_shared_from_this<StubTokens> {
 public:
  explicit StubTokens(StubTokensOptions options = {}) : options_(std::move(options)) {}

  std::string ID() const override { return options_.provider_id; }
  std::optional<std::string> OAuth2ClientID() const override { return "client"; }
  core::Status ValidateChallenge(const tool::AuthorizationRequirement&) const override {
    return core::Ok();
  }
  core::Task<core::Result<AuthorizationStart>> StartAuthorizationChallenge(
      const core::Context&, const binding::CallerIdentity&, TokenManager&,
      const tool::AuthorizationRequirement&, std::string_view, std::string_view,
      std::string_view) override {
    if (options_.start_error) co_return core::Error(*options_.start_error);
    std::string id =
        options_.request_id.empty() ? core::KSUID::New().String() : options_.request_id;
    co_return AuthorizationStart{std::move(id), options_.consent_url};
  }
  core::Task<core::Result<std::shared_ptr<AuthProvider>>> FetchActiveProvider(
      const core::Context&, std::string_view, const std::vector<binding::Binding>&) override {
    co_return std::shared_ptr<AuthProvider>(shared_from_this());
  }
  core::Task<core::Result<std::shared_ptr<AuthProvider>>> FetchSingleActiveProviderByProviderID(
      const core::Context&, std::string_view, const std::vector<binding::Binding>&) override {
    co_return std::shared_ptr<AuthProvider>(shared_from_this());
  }
  core::Task<core::Result<StoredToken>> TryGetToken(const core::Context&,
                                                    const binding::CallerIdentity&,
                                                    const AuthProvider&, std::string_view user_id,
                                                    const std::vector<std::string>&) override {
    StoredToken token;
    auto it = options_.tokens.find(user_id);
    if (it != options_.tokens.end()) token.access_token = it->second;
    co_return token;
  }
  core::Task<core::Result<AuthorizationResult>> GetAuthorizationStatus(
      const core::Context&, const binding::CallerIdentity&, const AuthProvider&,
      std::string_view user_id, const std::vector<std::string>&) override {
    auto it = options_.tokens.find(user_id);
    if (it == options_.tokens.end()) co_return options_.others;
    AuthorizationResult done;
    done.status = "completed";
    done.id = "ar_" + it->first;
    done.token = it->second;
    co_return done;
  }

 private:
  StubTokensOptions options_;
};

// An HTTP worker's entry at `uri` (a worker's base URL) with the worker secret `secret`.
inline workers::WorkerConfig HTTPWorker(std::string id, std::string_view uri,
                                        std::string secret = "s3cret") {
  workers::WorkerConfig w;
  w.id = std::move(id);
  workers::HTTPConfig http;
  http.uri = workers::ParseWorkerURI(uri).value();
  http.secret = std::move(secret);
  w.config = std::move(http);
  return w;
}

// The directors of one director, "default", over `workers` (each asked for its tools now), with
// `services`; mock workers need `services.development`. Fails the test when they cannot be built.
inline std::shared_ptr<DirectorManager> OneDirector(std::vector<workers::WorkerConfig> workers,
                                                    const Services& services) {
  DirectorOptions d;
  d.id = "default";
  d.workers = std::move(workers);
  auto dm = core::RunSync(NewManager(core::Context::Background(), {d}, services));
  if (!dm.ok()) {
    ADD_FAILURE() << dm.error().Message();
    return nullptr;
  }
  return std::shared_ptr<DirectorManager>(std::move(*dm));
}

}  // namespace kestro::directors::testing
