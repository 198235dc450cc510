#include "identity/key_source.h"

#include <mutex>
#include <utility>

#include "cloud/identity.h"
#include "identity/flight.h"

namespace kestro::identity {

namespace {

// Why a fetch is wanted: an explicit refresh always fetches (or joins the fetch under way); a
// token with an unknown key id fetches only once the minimum refresh interval has passed.
enum class FetchCause { kRefresh, kUnknownKey };

}  // namespace

struct JwksKeySource::State {
  State(core::Context r, KeySetFetcher f, JwksKeySourceOptions o)
      : root(std::move(r)),
        fetch(std::move(f)),
        options(std::move(o)),
        logger(options.logger.value_or(core::DefaultLogger())
                   .With({{"component", "identity.JwksKeySource"}})) {}

  std::shared_ptr<const secure::JsonWebKeySet> Current() const {
    std::lock_guard lock(mu);
    return keys;
  }

  const core::Context root;
  const KeySetFetcher fetch;
  const JwksKeySourceOptions options;
  const core::Logger logger;

  mutable std::mutex mu;
  std::shared_ptr<const secure::JsonWebKeySet> keys;                // guarded by mu
  std::optional<std::chrono::steady_clock::time_point> last_fetch;  // guarded by mu
  std::shared_ptr<Flight<core::Status>> under_way;                  // guarded by mu
};

namespace {

using State = JwksKeySource::State;

// Ends a fetch: the key set (on success), then the outcome for everyone who waits for it. Runs
// from the destructor too, so that a fetch whose coroutine was destroyed never leaves its
// waiters (and every later fetch) waiting.
class FetchEnd {
 public:
  FetchEnd(std::shared_ptr<State> state, std::shared_ptr<Flight<core::Status>> flight)
      : state_(std::move(state)), flight_(std::move(flight)) {}
  FetchEnd(const FetchEnd&) = delete;
  FetchEnd& operator=(const FetchEnd&) = delete;
  ~FetchEnd() {
    if (flight_) Finish(core::Error("key set fetch was abandoned"));
  }

  void Finish(core::Status outcome) {
    {
      std::lock_guard lock(state_->mu);
      if (state_->under_way == flight_) state_->under_way.reset();
    }
    flight_->Finish(std::move(outcome));
    flight_.reset();
  }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<Flight<core::Status>> flight_;
};

// Fetches the key set, or waits for the fetch under way. The state is held by value: the source
// may go away while a fetch is still running.
core::Task<core::Status> Fetch(std::shared_ptr<State> state, core::Context ctx, FetchCause cause) {
  std::shared_ptr<Flight<core::Status>> flight;
  bool leader = false;
  {
    std::lock_guard lock(state->mu);
    if (state->under_way) {
      flight = state->under_way;
    } else {
      auto now = state->options.clock();
      if (cause == FetchCause::kUnknownKey && state->last_fetch.has_value() &&
          now - *state->last_fetch < state->options.min_refresh_interval) {
        co_return core::Error("key set was fetched too recently");
      }
      state->last_fetch = now;
      flight = state->under_way = std::make_shared<Flight<core::Status>>();
      leader = true;
    }
  }
  if (!leader) {
    auto outcome = co_await flight->Wait(ctx);
    if (!outcome) co_return ctx.Err();
    co_return *outcome;
  }

  FetchEnd end(state, flight);
  core::Context fetch_ctx = ctx.WithTimeout(state->options.fetch_timeout);
  auto keys = co_await state->fetch(fetch_ctx);
  if (!keys.ok()) {
    state->logger.Error("Error fetching JWKS", {{"error", keys.error()}});
    end.Finish(keys.error());
    co_return keys.error();
  }
  auto set = std::make_shared<const secure::JsonWebKeySet>(std::move(*keys));
  {
    std::lock_guard lock(state->mu);
    state->keys = std::move(set);
  }
  end.Finish(core::Ok());
  co_return core::Ok();
}

// Keeps the set fresh until `ctx` ends: every refresh interval, and sooner after a failure.
core::Task<void> RefreshLoop(std::shared_ptr<State> state, core::Context ctx) {
  while (!ctx.Done()) {
    core::Status fetched = co_await Fetch(state, ctx, FetchCause::kRefresh);
    auto wait = fetched.ok() ? state->options.refresh_interval : state->options.retry_interval;
    (void)co_await core::SleepFor(ctx, wait);
  }
}

core::Result<secure::JwtVerificationKey> FindIn(
    const std::shared_ptr<const secure::JsonWebKeySet>& keys, const boost::json::object& header) {
  if (!keys) return core::Error(secure::kErrJwtKeyNotFound);
  return keys->Lookup(header);
}

}  // namespace

JwksKeySource::JwksKeySource(core::Context root, KeySetFetcher fetch, JwksKeySourceOptions options)
    : state_(std::make_shared<State>(std::move(root), std::move(fetch), std::move(options))) {
  if (state_->options.background) {
    core::Context refresh_ctx = state_->root.WithStopToken(stop_.get_token());
    core::Spawn(*state_->options.background, RefreshLoop(state_, std::move(refresh_ctx)),
                "identity.JwksKeySource refresh");
  }
}

JwksKeySource::~JwksKeySource() { stop_.request_stop(); }

bool JwksKeySource::Loaded() const { return state_->Current() != nullptr; }

core::Result<secure::JwtVerificationKey> JwksKeySource::Find(
    const boost::json::object& header) const {
  return FindIn(state_->Current(), header);
}

core::Task<core::Status> JwksKeySource::Refresh(const core::Context& ctx) {
  return Fetch(state_, ctx, FetchCause::kRefresh);
}

core::Task<core::Result<secure::JwtVerificationKey>> JwksKeySource::Lookup(
    const core::Context& ctx, const boost::json::object& header) {
  auto key = Find(header);
  if (key.ok() || !core::Is(key.error(), secure::kErrJwtKeyNotFound)) co_return key;
  // A token without a key id cannot be helped by a fresh set.
  const auto* kid = header.if_contains("kid");
  if (kid == nullptr || !kid->is_string()) co_return key;
  // The set may have been rotated (or not loaded yet): fetch it, or wait for the fetch under
  // way, unless one ran lately.
  if (!(co_await Fetch(state_, ctx, FetchCause::kUnknownKey)).ok()) co_return key;
  co_return Find(header);
}

std::unique_ptr<JwksKeySource> NewIdentityKeySource(core::Context root,
                                                    const cloud::CloudOptions& options,
                                                    JwksKeySourceOptions source_options) {
  auto service = std::make_shared<const cloud::IdentityService>(options);
  return std::make_unique<JwksKeySource>(
      std::move(root),
      [service](const core::Context& ctx) -> core::Task<core::Result<secure::JsonWebKeySet>> {
        co_return co_await service->FetchKeySet(ctx);
      },
      std::move(source_options));
}

}  // namespace kestro::identity
