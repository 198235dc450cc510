#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "httpclient/client.h"
#include "httpclient/sse_parser.h"
#include "models/chat.h"
#include "models/settings.h"
#include "models/store.h"

namespace kestro::llm {

// Receives each chunk of a streamed answer, in order; yielding false ends the stream early (the
// consumer went away), which is not an error. The next chunk is not read from the provider
// before the previous one was taken.
using ChunkSink = std::function<core::Task<bool>(models::ChatResponseChunk)>;

// How a streamed answer ended.
struct StreamEnd {
  // The provider accepted the request (status 200): chunks may have been handed on.
  bool opened = false;
  // Success at the provider's end-of-stream marker (or when the sink stopped); else the error.
  core::Status status;
  // From sending the request to the provider's status line.
  core::Duration open_latency{0};
};

// A client of one provider kind for one configured model.
class LangProvider {
 public:
  virtual ~LangProvider() = default;

  virtual core::Task<core::Result<models::ChatResponse>> Chat(const core::Context& ctx,
                                                              const models::ChatContext& chat) = 0;
  // Streams the answer into `sink`.
  virtual core::Task<StreamEnd> ChatStream(const core::Context& ctx,
                                           const models::ChatContext& chat, ChunkSink sink) = 0;
  virtual bool SupportChatStream() const { return true; }
  // "openai" or "anthropic".
  virtual std::string_view Provider() const = 0;
  // The configured provider model name.
  virtual const std::string& ModelName() const = 0;
  // The settings in force for this request: the caller's tenant's stored configuration of this
  // model when it is of this provider kind, else the configuration file's.
  virtual core::Task<models::ProviderSettings> GetConfig(const core::Context& ctx,
                                                         const models::ChatContext& chat) = 0;
};

// What every client is built from.
struct ClientDeps {
  std::string model_id;
  models::ClientOptions client;
  // Absent without storage.
  std::shared_ptr<models::ModelStore> store;
  core::Logger logger;
  // Trusted certificate authorities besides the system's (tests).
  std::string ca_file;
  // The addresses a tenant's stored configuration may send to (its `base_url` is the tenant's
  // word); the configuration file's models are called unchecked.
  std::shared_ptr<const httpclient::EgressPolicy> egress;
};

// Per-request settings and whether they are a tenant's (stored, not static).
struct ResolvedSettings {
  models::ProviderSettings settings;
  bool tenant = false;
};

// The per-request settings: the stored configuration of the caller's tenant when one exists and
// is of the same kind as `statics`, else `statics`.
core::Task<models::ProviderSettings> ResolveSettings(const core::Context& ctx,
                                                     const ClientDeps& deps,
                                                     const models::ChatContext& chat,
                                                     const models::ProviderSettings& statics);
core::Task<ResolvedSettings> ResolveOwnedSettings(const core::Context& ctx, const ClientDeps& deps,
                                                  const models::ChatContext& chat,
                                                  const models::ProviderSettings& statics);

// The HTTP client of a model's settings.
// The client of a model: `tenant` ones check every address against `deps.egress`.
httpclient::Client NewHTTPClient(const ClientDeps& deps, bool tenant = false);

// Reads a provider's error answer into an error.
using ErrorMapper = std::function<core::Error(const httpclient::Response& answer)>;
// Acts on one event of a stream: kContinue reads on, kDone is the provider's end-of-stream
// marker, kStop ends early (the sink declined); an error ends the stream with it.
enum class EventStep { kContinue, kDone, kStop };
using EventHandler =
    std::function<core::Task<core::Result<EventStep>>(const httpclient::SSEEvent&)>;

// Sends a streamed request and hands its server-sent events to `on_event` as they arrive (one
// event at a time, nothing buffered beyond the event being read). A status other than 200 is read
// whole and mapped by `map_error`; a body that ends without the end-of-stream marker, or breaks
// off, is models::kErrProviderUnavailable (models::kErrStreamTimeout when the time ran out).
// `send_error` words a failure to send ("failed to send openai chat request").
core::Task<StreamEnd> StreamEvents(const httpclient::Client& http, const core::Context& ctx,
                                   httpclient::Request request, std::string send_error,
                                   ErrorMapper map_error, EventHandler on_event,
                                   const core::Logger& logger);

// The "Retry-After" of a 429 answer as a rate-limit error, or "failed to parse cooldown delay from
// headers: <cause>".
core::Error RateLimitFromHeaders(const httpclient::Response& answer);

}  // namespace kestro::llm
