#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "binding/binding.h"
#include "core/result.h"
#include "secure/symmetric.h"
#include "workers/worker_config.h"

namespace kestro::workers {

// The cached form of a networked worker's client configuration: the URI as text and the secret
// in its encrypted form.
struct CachableClientConfig {
  std::string uri;
  std::int64_t timeout = 0;
  std::int64_t retry = 0;
  std::optional<std::string> secret;  // encrypted; null only for an MCP worker without secret
};

// A worker configuration as it is kept in the cache: secrets encrypted, binding included.
struct CachableWorkerConfig {
  std::string id;
  bool enabled = true;
  std::optional<CachableClientConfig> http;
  std::optional<CachableClientConfig> mcp;
  std::optional<MockConfig> mock;
  std::optional<CachableClientConfig> jtp;
  binding::Binding binding;
};

// Encrypts the worker's secret with `cipher`: always for "http" and "jtp" (an empty secret
// too), for "mcp" only when one is set. The binding stays static.
core::Result<CachableWorkerConfig> ToCachable(const WorkerConfig& config,
                                              const secure::Symmetric& cipher);
// The same, keeping the configuration's binding.
core::Result<CachableWorkerConfig> ToCachable(const ConfigBinding& config,
                                              const secure::Symmetric& cipher);

// Reverses ToCachable: the first present of "http", "mcp", "mock", "jtp", its URI parsed and
// its secret decrypted.
core::Result<WorkerConfig> ToWorkerConfig(const CachableWorkerConfig& cached,
                                          const secure::Symmetric& cipher);
// The same, with the cached binding.
core::Result<ConfigBinding> ToConfigBinding(const CachableWorkerConfig& cached,
                                            const secure::Symmetric& cipher);

// JSON form: "id", "enabled", one of "http", "mcp", "mock", "jtp", then "binding_type" and
// "binding_value" (each left out when empty).
boost::json::value ToJSON(const CachableWorkerConfig& cached);
// Reads the JSON form. "binding_type" must be "static" (its value is ignored) or "tenant" (the
// value is the tenant id); anything else fails with "unsupported binding type: <type>".
core::Result<CachableWorkerConfig> DecodeCachableWorkerConfig(const boost::json::value& jv);

}  // namespace kestro::workers
