#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "binding/caller_identity.h"
#include "cloud/coordinator.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "http/router.h"
#include "localcoord/key_store.h"
#include "localcoord/pending_codes.h"

namespace kestro::localcoord {

// The path under which the engine mounts the local coordinator by default.
inline constexpr std::string_view kDefaultPrefix = "/coordinator";

// Settings of the local coordinator, from the `coordinator` section.
struct Options {
  // The keys file; empty: its default place (DefaultKeysFile), resolved when opened.
  std::string keys_file;
  // How long one finish poll is held open without a code.
  core::Duration finish_timeout = std::chrono::seconds(30);
  // The worker limit answered to every key.
  std::int64_t max_workers = 10;
  // How long a provider's redirect is kept for the engine, and how many at most.
  core::Duration code_lifetime = std::chrono::minutes(10);
  std::size_t max_pending_codes = 10000;
  // The clock of the redirects' lifetime; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Where the coordinator's operations live below the mount prefix. The engine's `cloud` section
// names all but the worker limit's, so both sides must agree.
struct Paths {
  std::string validate = "/auth/validate";
  std::string check_permission = "/auth/check_permission";
  std::string worker_limit = "/workers/limit";
  std::string callback = "/oauth/callback";
  std::string finish = "/oauth/finish";
};

// Answers whether `state` is the state of an authorization request this engine issued and still
// waits for (the engine's token manager answers it). An error means it could not tell.
using StateCheck =
    std::function<core::Task<core::Result<bool>>(const core::Context&, std::string_view state)>;

// The engine's own stand-in for the hosted coordinator: it keeps API keys itself (as digests in
// the keys file) and answers the coordinator's contract for them, so that one machine runs with
// nothing else. The engine asks it in process, as its cloud::CoordinatorService (no HTTP request,
// no wait on its own server); its HTTP routes, mounted on the engine's server, serve other
// instances and the providers' redirects. Thread-safe; its calls are coroutines that answer at
// once, except the finish poll, which waits on the caller's loop without holding a thread.
//
// What its routes protect:
// - The callback keeps a redirect only for a state that the state check (SetStateCheck) knows:
//   an unknown state is refused with 400 and a check that fails with 503, keeping nothing, so
//   forged redirects cannot fill the box ahead of genuine ones. Without a check every well-formed
//   state is kept (a coordinator run on its own, as in tools and tests, knows no states).
// - A state gets one redirect: a second one is refused with 409 and replaces nothing, also after
//   the first was taken, until the first one's lifetime has passed.
// - The HTTP finish route hands a code only to a caller with "Authorization: Bearer <API key>"
//   for a key of this coordinator; any other caller gets 401 and the code stays kept. The
//   in-process PollFinish needs no key: only the engine itself reaches it.
class LocalCoordinator final : public cloud::CoordinatorService,
                               public std::enable_shared_from_this<LocalCoordinator> {
 public:
  ~LocalCoordinator() override;

  // The key's identity, or a refusal carrying cloud::ValidationRefused (401) with the text
  // "invalid API key", as the HTTP contract reads.
  core::Task<core::Result<binding::CallerIdentity>> ValidateAPIKey(
      const core::Context& ctx, std::string_view api_key) const override;
  // Whether the key grants `operation` ("read", "update" or "admin"); any other operation is an
  // error.
  core::Task<core::Result<bool>> CheckPermission(const core::Context& ctx,
                                                 std::string_view raw_credential,
                                                 std::string_view operation) const override;
  // The configured worker limit for a known key; an unknown key is an error.
  core::Task<core::Result<cloud::WorkerLimit>> GetWorkerLimit(
      const core::Context& ctx, std::string_view raw_credential) const override;
  // Waits (holding no thread) for the redirect of `state` as the finish route does: completed
  // with the code, failed with the provider's error (code 400), or pending (code 408) after the
  // finish timeout, once `ctx` ends or after Stop.
  core::Task<core::Result<cloud::FinishAnswer>> PollFinish(const core::Context& ctx,
                                                           std::string_view state) const override;

  // Registers the five GET routes of `paths` under `prefix` (by default /auth/validate,
  // /auth/check_permission, /workers/limit, /oauth/callback and /oauth/finish). The routes keep
  // this object alive. The finish route's deadline is the finish timeout plus a margin. Register
  // before the server runs.
  void Mount(http::Router& router, std::string_view prefix = kDefaultPrefix,
             const Paths& paths = {});

  // Sets the check that the callback asks before it keeps a redirect; the engine sets it once
  // its token manager exists. An empty function removes the check.
  void SetStateCheck(StateCheck check);

  // Creates a key for `identity` with `permissions` ("read", "update", "admin") and returns its
  // text, which is kept nowhere (only its digest is stored in the keys file).
  core::Result<std::string> AddKey(binding::CallerIdentity identity,
                                   std::vector<std::string> permissions);

  // Answers every finish poll still waiting as "not yet", at once; later polls are answered at
  // once too. Call before shutting the server down so that it does not wait for them.
  void Stop();

  // Finish polls waiting for their code now.
  std::size_t WaitingPolls() const { return codes_.WaiterCount(); }

  const Options& options() const { return options_; }
  const KeyStore& keys() const { return *keys_; }

 private:
  friend core::Result<std::shared_ptr<LocalCoordinator>> Open(Options options, core::Logger logger,
                                                              std::ostream& out);
  LocalCoordinator(Options options, std::unique_ptr<KeyStore> keys, core::Logger logger);
  // The callback route; `self` keeps the coordinator alive while the state is checked.
  static core::Task<void> ServeCallback(std::shared_ptr<LocalCoordinator> self, http::Request& req,
                                        http::Response& res);
  // The finish route; `self` keeps the coordinator alive while the poll waits.
  static core::Task<void> ServeFinish(std::shared_ptr<LocalCoordinator> self, http::Request& req,
                                      http::Response& res);

  const Options options_;
  const std::unique_ptr<KeyStore> keys_;
  core::Logger logger_;
  mutable PendingCodes codes_;
  mutable std::mutex state_check_mu_;
  std::shared_ptr<const StateCheck> state_check_;  // guarded by state_check_mu_; null: none
};

// Loads (or, on first start, creates) the keys file. A key created here is printed once to `out`
// with where its digest is kept and how to rotate it; it is logged nowhere.
core::Result<std::shared_ptr<LocalCoordinator>> Open(Options options, core::Logger logger,
                                                     std::ostream& out = std::cout);

}  // namespace kestro::localcoord
