#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "cloud/options.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"
#include "secure/jwks.h"
#include "secure/jwt.h"

namespace kestro::identity {

// Where access tokens' verification keys come from. Safe for concurrent use.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // The key for a token's (untrusted) header; `ctx` bounds any fetch the lookup makes.
  virtual core::Result<secure::JwtVerificationKey> Lookup(const core::Context& ctx,
                                                          const boost::json::object& header) = 0;
};

// Reads the identity service's key set.
using KeySetFetcher = std::function<core::Result<secure::JsonWebKeySet>(const core::Context&)>;

// Refresh policy of a JwksKeySource.
struct JwksKeySourceOptions {
  // How often the background task reloads a key set it already holds.
  core::Duration refresh_interval = std::chrono::hours(1);
  // How soon the background task tries again after a failed fetch.
  core::Duration retry_interval = std::chrono::seconds(10);
  // Least time between two fetches caused by tokens naming an unknown key id, so that forged
  // key ids cannot make the engine fetch the key set per request.
  core::Duration min_refresh_interval = std::chrono::minutes(1);
  // Whether a background task keeps the set fresh (tests drive Refresh themselves).
  bool background = true;
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  std::optional<core::Logger> logger{};
};

// The identity service's key set, kept in memory. Fetched by a background task at start (start-up
// does not wait for it) and every refresh interval; a token naming a key id the set lacks causes
// at most one fetch per minimum refresh interval (key rotation). Lookups never wait for a fetch
// another thread is making.
class JwksKeySource : public KeySource {
 public:
  JwksKeySource(core::Context root, KeySetFetcher fetch, JwksKeySourceOptions options = {});
  ~JwksKeySource() override;
  JwksKeySource(const JwksKeySource&) = delete;
  JwksKeySource& operator=(const JwksKeySource&) = delete;

  core::Result<secure::JwtVerificationKey> Lookup(const core::Context& ctx,
                                                  const boost::json::object& header) override;

  // Fetches the key set now; the held set is replaced only by a successful fetch.
  core::Status Refresh(const core::Context& ctx);

  // Whether a key set has been loaded.
  bool Loaded() const;

 private:
  std::shared_ptr<const secure::JsonWebKeySet> Current() const;
  core::Status FetchLocked(const core::Context& ctx);  // requires fetch_mu_
  void RefreshLoop(std::stop_token stop);

  core::Context root_;
  KeySetFetcher fetch_;
  JwksKeySourceOptions options_;
  core::Logger logger_;

  mutable std::mutex mu_;
  std::shared_ptr<const secure::JsonWebKeySet> keys_;  // guarded by mu_

  // Serialises fetches; held only by the fetching thread.
  std::mutex fetch_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_fetch_;  // guarded by fetch_mu_

  std::mutex wake_mu_;
  std::condition_variable_any wake_;
  std::jthread refresher_;  // last: stopped and joined before the members above go away
};

// The key source of the identity service that `options` names (`identity_url` +
// "/.well-known/jwks.json"), bound to the engine generation's `root` context.
std::unique_ptr<JwksKeySource> NewIdentityKeySource(core::Context root,
                                                    const cloud::CloudOptions& options,
                                                    JwksKeySourceOptions source_options = {});

}  // namespace kestro::identity
