#include "identity/key_source.h"

#include <utility>

#include "cloud/identity.h"

namespace kestro::identity {

JwksKeySource::JwksKeySource(core::Context root, KeySetFetcher fetch, JwksKeySourceOptions options)
    : root_(std::move(root)),
      fetch_(std::move(fetch)),
      options_(std::move(options)),
      logger_(options_.logger.value_or(core::DefaultLogger())
                  .With({{"component", "identity.JwksKeySource"}})) {
  if (options_.background) {
    refresher_ = std::jthread([this](std::stop_token stop) { RefreshLoop(std::move(stop)); });
  }
}

JwksKeySource::~JwksKeySource() {
  if (refresher_.joinable()) {
    refresher_.request_stop();
    wake_.notify_all();
    refresher_.join();
  }
}

std::shared_ptr<const secure::JsonWebKeySet> JwksKeySource::Current() const {
  std::lock_guard lock(mu_);
  return keys_;
}

bool JwksKeySource::Loaded() const { return Current() != nullptr; }

core::Status JwksKeySource::FetchLocked(const core::Context& ctx) {
  last_fetch_ = options_.clock();
  auto keys = fetch_(ctx);
  if (!keys.ok()) {
    logger_.Error("Error fetching JWKS", {{"error", keys.error()}});
    return keys.error();
  }
  auto set = std::make_shared<const secure::JsonWebKeySet>(std::move(*keys));
  std::lock_guard lock(mu_);
  keys_ = std::move(set);
  return {};
}

core::Status JwksKeySource::Refresh(const core::Context& ctx) {
  std::lock_guard lock(fetch_mu_);
  return FetchLocked(ctx);
}

core::Result<secure::JwtVerificationKey> JwksKeySource::Lookup(const core::Context& ctx,
                                                               const boost::json::object& header) {
  auto keys = Current();
  core::Result<secure::JwtVerificationKey> key =
      keys ? keys->Lookup(header)
           : core::Result<secure::JwtVerificationKey>(core::Error(secure::kErrJwtKeyNotFound));
  if (key.ok() || !core::Is(key.error(), secure::kErrJwtKeyNotFound)) return key;
  // A token without a key id cannot be helped by a fresh set.
  const auto* kid = header.if_contains("kid");
  if (kid == nullptr || !kid->is_string()) return key;

  // The set may have been rotated: fetch again, unless a fetch is running or one ran lately.
  std::unique_lock lock(fetch_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return key;
  if (last_fetch_.has_value() && options_.clock() - *last_fetch_ < options_.min_refresh_interval) {
    return key;
  }
  if (!FetchLocked(ctx).ok()) return key;
  return Current()->Lookup(header);
}

void JwksKeySource::RefreshLoop(std::stop_token stop) {
  core::Context ctx = root_.WithStopToken(stop);
  while (!stop.stop_requested()) {
    core::Status fetched;
    {
      std::lock_guard lock(fetch_mu_);
      fetched = FetchLocked(ctx);
    }
    auto wait = fetched.ok() ? options_.refresh_interval : options_.retry_interval;
    std::unique_lock lock(wake_mu_);
    wake_.wait_for(lock, stop, wait, [] { return false; });
  }
}

std::unique_ptr<JwksKeySource> NewIdentityKeySource(core::Context root,
                                                    const cloud::CloudOptions& options,
                                                    JwksKeySourceOptions source_options) {
  auto service = std::make_shared<const cloud::IdentityService>(options);
  return std::make_unique<JwksKeySource>(
      std::move(root), [service](const core::Context& ctx) { return service->FetchKeySet(ctx); },
      std::move(source_options));
}

}  // namespace kestro::identity
