#pragma once

#include <boost/json/value.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cache/views.h"
#include "core/result.h"
#include "secure/symmetric.h"
#include "workers/worker_config.h"

namespace kestro::workers {

// The in-process form of one worker cache entry: the cached form's keys ("id", "enabled", one of
// "http", "mcp", "mock", "jtp", "binding_type", "binding_value") with the secret in the clear.
// It never leaves the process: the codec below seals it before the cache stores it.
boost::json::value ToEntryJSON(const ConfigBinding& config);
core::Result<ConfigBinding> FromEntryJSON(const boost::json::value& entry);

// Seals worker secrets with the engine's cipher on the way into the cache and opens them on the
// way out; the engine hands it to the cache it builds.
class SealedWorkerEntryCodec final : public cache::WorkerEntryCodec {
 public:
  explicit SealedWorkerEntryCodec(std::shared_ptr<const secure::Symmetric> cipher)
      : cipher_(std::move(cipher)) {}

  core::Result<boost::json::value> ToCached(const boost::json::value& entry) const override;
  core::Result<boost::json::value> FromCached(const boost::json::value& entry) const override;

 private:
  std::shared_ptr<const secure::Symmetric> cipher_;
  // Opened entries by their sealed text: every tool call reads the caller's worker list, and a
  // sealed value (fresh salt and nonce each time it is sealed) always opens to the same entry,
  // so the key derivation and decryption run once per sealed value. Bounded; process memory only.
  mutable std::mutex opened_mu_;
  mutable std::unordered_map<std::string, boost::json::value> opened_;  // guarded by opened_mu_
};

std::shared_ptr<const cache::WorkerEntryCodec> NewWorkerEntryCodec(
    std::shared_ptr<const secure::Symmetric> cipher);

}  // namespace kestro::workers
