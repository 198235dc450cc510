/*
 * Builds the client that matches a worker's configured type and phrases the errors callers see
 * when an exchange fails. ToClient delegates to NewClient, which compares the type name and calls
 * one constructor, then puts a common prefix on any failure. WorkerCallError is independent of
 * that path and serves the clients once they are running.
 */
#include "workers/client.h"

#include "workers/errors.h"
#include "workers/http_client.h"
#include "workers/jtp_client.h"
#include "workers/mcp_client.h"
#include "workers/mock_client.h"

namespace kestro::workers {

namespace {

core::Result<std::unique_ptr<Client>> NewClient(const WorkerConfig& config,
                                                const ClientOptions& options) {
  const std::string_view type = config.Type();
  if (type == kTypeHTTP) {
    KESTRO_ASSIGN_OR_RETURN(auto client, NewHTTPClient(config.config, options, config.id));
    return std::unique_ptr<Client>(std::move(client));
  }
  if (type == kTypeMock) {
    KESTRO_ASSIGN_OR_RETURN(auto client, NewMockClient(config.config, options));
    return std::unique_ptr<Client>(std::move(client));
  }
  if (type == kTypeMCP) {
    KESTRO_ASSIGN_OR_RETURN(auto client,
                            NewMCPStreamableHTTPClient(config.config, options, config.id));
    return std::unique_ptr<Client>(std::move(client));
  }
  if (type == kTypeJTP) {
    KESTRO_ASSIGN_OR_RETURN(auto client, NewJTPClient(config.config, options, config.id));
    return std::unique_ptr<Client>(std::move(client));
  }
  // Whoever builds the worker logs this failure.
  return core::Error::WithDetail(kErrClientNotFound, "client type: " + std::string(type));
}

}  // namespace

// The transport error is only tested for its kind. Each branch attaches a newly made cause holding
// just the sentinel, so the transport's own text does not travel with the result. A deadline error
// for worker "w" reads "worker 'w' did not answer in time".
core::Error WorkerCallError(std::string_view worker_id, const core::Error& transport) {
  const std::string who = "worker '" + std::string(worker_id) + "'";
  if (transport.Is(core::kErrDeadlineExceeded)) {
    const core::Error cause(core::kErrDeadlineExceeded);
    return core::Error::WithPayload(who + " did not answer in time", nullptr, &cause);
  }
  if (transport.Is(core::kErrCanceled)) {
    const core::Error cause(core::kErrCanceled);
    return core::Error::WithPayload("the call to " + who + " was canceled", nullptr, &cause);
  }
  const core::Error cause(kErrWorkerUnreachable);
  return core::Error::WithPayload(who + " is unreachable", nullptr, &cause);
}

core::Result<std::unique_ptr<Client>> ToClient(const WorkerConfig& config,
                                               const ClientOptions& options) {
  auto client = NewClient(config, options);
  // The cause survives the wrapping: for a configuration of no known type, core::Is still finds
  // kErrClientNotFound behind the prefix.
  if (!client.ok()) return core::Wrap("error initializing client", client.error());
  return client;
}

}  // namespace kestro::workers
