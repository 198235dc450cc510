/*
 * Picks the settings a provider client uses for a request, builds its HTTP client, and turns a
 * streamed answer into events and one StreamEnd. Stored settings win over static ones only when
 * they are of the same provider kind, and the tenant flag resolved with them is the kind
 * NewHTTPClient takes to decide on egress checks. StreamEvents collects the outcome in locals that
 * its two callbacks fill while the request runs, then weighs them in a fixed order.
 */
#include "llm/provider.h"

#include <utility>

#include "binding/binding.h"
#include "core/strings.h"
#include "models/errors.h"

namespace kestro::llm {

namespace {

// An error answer is read whole for its message, up to this size.
constexpr std::size_t kMaxErrorBody = 1 << 20;

}  // namespace

core::Task<models::ProviderSettings> ResolveSettings(const core::Context& ctx,
                                                     const ClientDeps& deps,
                                                     const models::ChatContext& chat,
                                                     const models::ProviderSettings& statics) {
  auto resolved = co_await ResolveOwnedSettings(ctx, deps, chat, statics);
  co_return std::move(resolved.settings);
}

core::Task<ResolvedSettings> ResolveOwnedSettings(const core::Context& ctx, const ClientDeps& deps,
                                                  const models::ChatContext& chat,
                                                  const models::ProviderSettings& statics) {
  if (!deps.store) co_return ResolvedSettings{statics, false};
  auto stored =
      co_await deps.store->FetchMostGranularConfigBinding(ctx, deps.model_id, chat.caller);
  // A failed lookup and a stored configuration of another provider kind are treated alike: the
  // request goes on with the static settings instead of failing.
  if (!stored.ok() || stored->settings.index() != statics.index()) {
    co_return ResolvedSettings{statics, false};
  }
  // A binding can itself be static, so a successful lookup alone does not make the settings a
  // tenant's.
  const bool tenant = stored->binding.Type() != binding::BindingType::kStatic;
  co_return ResolvedSettings{std::move(stored->settings), tenant};
}

httpclient::Client NewHTTPClient(const ClientDeps& deps, bool tenant) {
  httpclient::Options o;
  if (tenant) o.egress = deps.egress;
  o.timeout = deps.client.timeout;
  // The total limit also bounds the per-host one, and negatives become 0 before the cast, which
  // would otherwise wrap to a huge size: 100 per host with 20 in total gives 20, and -1 gives 0.
  o.max_idle_per_host = static_cast<std::size_t>(std::max(
      0, std::min(deps.client.max_idle_connections_per_host, deps.client.max_idle_connections)));
  o.logger = deps.logger;
  o.ca_file = deps.ca_file;
  return httpclient::Client(std::move(o));
}

core::Error RateLimitFromHeaders(const httpclient::Response& answer) {
  auto cooldown = core::ParseDuration(core::Trim(answer.headers.Get("Retry-After")));
  if (!cooldown.ok()) {
    return core::Wrap("failed to parse cooldown delay from headers", cooldown.error());
  }
  return models::NewRateLimitError(*cooldown);
}

core::Task<StreamEnd> StreamEvents(const httpclient::Client& http, const core::Context& ctx,
                                   httpclient::Request request, std::string send_error,
                                   ErrorMapper map_error, EventHandler on_event,
                                   const core::Logger& logger) {
  StreamEnd end;
  const auto started = core::Clock::now();
  int status = 0;
  httpclient::Response error_answer;
  httpclient::SSEParser parser;
  std::vector<httpclient::SSEEvent> events;
  bool done = false;
  bool stopped = false;
  std::optional<core::Error> failure;

  httpclient::HeadersCallback on_headers = [&](const httpclient::Response& head) {
    status = head.status;
    end.open_latency = core::Clock::now() - started;
    if (status != 200) error_answer = head;
    end.opened = status == 200;
    return true;
  };
  httpclient::ChunkCallback on_chunk = [&](std::string_view piece) -> core::Task<bool> {
    if (status != 200) {
      // The size is tested before the append, so the last piece kept may pass the limit; later
      // pieces are dropped, though the callback still asks for more.
      if (error_answer.body.size() < kMaxErrorBody) error_answer.body.append(piece);
      co_return true;
    }
    events.clear();
    parser.Feed(piece, events);
    for (const auto& ev : events) {
      auto step = co_await on_event(ev);
      if (!step.ok()) {
        failure = std::move(step).error();
        co_return false;
      }
      if (*step == EventStep::kDone) {
        done = true;
        co_return false;
      }
      if (*step == EventStep::kStop) {
        stopped = true;
        co_return false;
      }
    }
    co_return true;
  };

  auto sent =
      co_await http.Stream(ctx, std::move(request), std::move(on_headers), std::move(on_chunk));
  // Checked first because a handler's error ends the stream through a false from on_chunk, so it
  // is the real cause whatever Stream reports.
  if (failure) {
    end.status = *failure;
    co_return end;
  }
  if (status != 0 && status != 200) {
    end.status = map_error(error_answer);
    co_return end;
  }
  if (!sent.ok() && !end.opened) {
    end.status = core::Wrap(send_error, sent.error());
    co_return end;
  }
  // The end marker or a declining sink counts as success, even if Stream reports an error for the
  // early stop.
  if (done || stopped) co_return end;
  // The body broke off or ended without the end-of-stream marker.
  core::Error cause = sent.ok() ? core::Error("unexpected end of stream") : sent.error();
  // A cancelled caller gets its own error back, with no warning logged and no blame on the
  // provider.
  if (ctx.Done() && cause.Is(core::kErrCanceled)) {
    end.status = cause;
    co_return end;
  }
  logger.Warn("Chat stream is unexpectedly disconnected", {{"error", cause.Message()}});
  end.status = cause.Is(core::kErrDeadlineExceeded) ? core::Error(models::kErrStreamTimeout)
                                                    : core::Error(models::kErrProviderUnavailable);
  co_return end;
}

}  // namespace kestro::llm
