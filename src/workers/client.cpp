#include "workers/client.h"

#include "workers/errors.h"
#include "workers/http_client.h"
#include "workers/mock_client.h"

namespace kestro::workers {

namespace {

core::Result<std::unique_ptr<Client>> NewClient(const WorkerConfig& config,
                                                const ClientOptions& options) {
  const std::string_view type = config.Type();
  if (type == kTypeHTTP) {
    KESTRO_ASSIGN_OR_RETURN(auto client, NewHTTPClient(config.Config, options, config.ID));
    return std::unique_ptr<Client>(std::move(client));
  }
  if (type == kTypeMock) {
    KESTRO_ASSIGN_OR_RETURN(auto client, NewMockClient(config.Config, options));
    return std::unique_ptr<Client>(std::move(client));
  }
  if (type == kTypeMCP || type == kTypeJTP) {
    return core::Error(std::string(type) + " workers are not supported yet");
  }
  // Whoever builds the worker logs this failure.
  return core::Error::WithDetail(kErrClientNotFound, "client type: " + std::string(type));
}

}  // namespace

core::Result<std::unique_ptr<Client>> ToClient(const WorkerConfig& config,
                                               const ClientOptions& options) {
  auto client = NewClient(config, options);
  if (!client.ok()) return core::Wrap("error initializing client", client.error());
  return client;
}

}  // namespace kestro::workers
