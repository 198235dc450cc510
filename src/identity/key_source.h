#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "cloud/options.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "secure/jwks.h"
#include "secure/jwt.h"

namespace kestro::identity {

// Where access tokens' verification keys come from. Safe for concurrent use.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // The key for a token's (untrusted) header from the key set held now; never fetches and never
  // waits. secure::kErrJwtKeyNotFound when no set is held or the set lacks the key.
  virtual core::Result<secure::JwtVerificationKey> Find(
      const boost::json::object& header) const = 0;
  // Like Find, but when the set held lacks the key (or none is held yet) it may fetch the set
  // first, as the source's refresh policy allows; `ctx` bounds the wait.
  virtual core::Task<core::Result<secure::JwtVerificationKey>> Lookup(
      const core::Context& ctx, const boost::json::object& header) = 0;
};

// Reads the identity service's key set; a coroutine on the awaiting loop.
using KeySetFetcher =
    std::function<core::Task<core::Result<secure::JsonWebKeySet>>(const core::Context&)>;

// Refresh policy of a JwksKeySource.
struct JwksKeySourceOptions {
  // How often the background task reloads a key set it already holds.
  core::Duration refresh_interval = std::chrono::hours(1);
  // How soon the background task tries again after a failed fetch.
  core::Duration retry_interval = std::chrono::seconds(10);
  // Least time between two fetches caused by tokens naming an unknown key id, so that forged
  // key ids cannot make the engine fetch the key set per request.
  core::Duration min_refresh_interval = std::chrono::minutes(1);
  // Time limit of one fetch, besides the context of whoever caused it.
  core::Duration fetch_timeout = std::chrono::seconds(10);
  // The loop on which a background task keeps the set fresh from the start; without one, sets
  // are fetched only by lookups and Refresh.
  std::optional<boost::asio::any_io_executor> background{};
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  std::optional<core::Logger> logger{};
};

// The identity service's key set, kept in memory. A token naming a key id the set lacks causes
// at most one fetch per minimum refresh interval (key rotation); the first lookup fetches the set
// when none is held. Concurrent fetches are one fetch: whoever needs the set while a fetch is
// under way waits for that one (on its own loop, holding no thread). A key of the held set is
// always found at once, whatever a fetch under way or one that just failed.
class JwksKeySource final : public KeySource {
 public:
  JwksKeySource(core::Context root, KeySetFetcher fetch, JwksKeySourceOptions options = {});
  // Stops the background task; fetches under way end on their own.
  ~JwksKeySource() override;
  JwksKeySource(const JwksKeySource&) = delete;
  JwksKeySource& operator=(const JwksKeySource&) = delete;

  core::Result<secure::JwtVerificationKey> Find(const boost::json::object& header) const override;
  core::Task<core::Result<secure::JwtVerificationKey>> Lookup(
      const core::Context& ctx, const boost::json::object& header) override;

  // Fetches the key set now, or waits for the fetch under way; the held set is replaced only by
  // a successful fetch.
  core::Task<core::Status> Refresh(const core::Context& ctx);

  // Whether a key set has been loaded.
  bool Loaded() const;

  struct State;  // shared with fetches in flight and the background task

 private:
  std::shared_ptr<State> state_;
  std::stop_source stop_;
};

// The key source of the identity service that `options` names (`identity_url` +
// "/.well-known/jwks.json"), bound to the engine generation's `root` context.
std::unique_ptr<JwksKeySource> NewIdentityKeySource(core::Context root,
                                                    const cloud::CloudOptions& options,
                                                    JwksKeySourceOptions source_options = {});

}  // namespace kestro::identity
