#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_to.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/server.h"
#include "binding/binding.h"
#include "core/context.h"
#include "core/result.h"
#include "core/task.h"
#include "directors/director.h"
#include "httpclient/egress.h"
#include "workers/client.h"
#include "workers/worker_config.h"

// The worker administration endpoints: list, read, create, change, delete, health-check and try
// out workers, and refresh the caller's cached worker and tool lists. Stored workers belong to
// the caller's tenant; static workers can be read but not changed.
namespace kestro::workerapi {

// Every endpoint but the list works on this director.
inline constexpr std::string_view kDefaultDirectorID = "default";

// What an MCP server says of itself in answer to the protocol's initialize exchange.
struct MCPServerInfo {
  std::string name;
  std::string version;
  std::string description;
};

// Runs the initialize exchange with an MCP server (Streamable HTTP transport), bounded by `ctx`.
class MCPProbe {
 public:
  virtual ~MCPProbe() = default;
  virtual core::Task<core::Result<MCPServerInfo>> Initialize(const core::Context& ctx,
                                                             const boost::urls::url& uri) = 0;
};

// What the worker endpoints take from the configuration and the engine.
struct Options {
  // The engine's own listening address: a worker URI that points back at it is refused.
  std::string own_host;
  int own_port = 0;
  // The addresses a tenant's worker may have, checked on the addresses its host resolves to
  // when it is created, changed or tried. None: link-local, unspecified and the own address
  // (above) are refused, private networks allowed.
  std::shared_ptr<const httpclient::EgressPolicy> egress;
  // Telemetry of the clients built for health checks and tests (always outside development
  // mode); their egress policy is `egress` when they name none.
  workers::ClientOptions client;
  // Creates and tests MCP workers (NewMCPProbe). None switches MCP workers off: "mcp" is then
  // answered like any type the engine cannot run.
  std::shared_ptr<MCPProbe> mcp;
};

// The probe over the workers' MCP client: one initialize exchange (a session when the server
// opens one) per test, logged with `client`'s telemetry.
std::shared_ptr<MCPProbe> NewMCPProbe(workers::ClientOptions client);

// ---- request records ----------------------------------------------------------------------

struct HTTPWorkerConfigRequest {
  std::string uri;
  std::int64_t timeout = 0;
  std::int64_t retry = 0;
  std::string secret;
};

struct MCPWorkerConfigCreateRequest {
  std::string uri;
  std::int64_t timeout = 0;
  std::int64_t retry = 0;
};

// The body of POST /v1/workers.
struct CreateWorkerRequest {
  std::string id;
  std::optional<bool> enabled;
  std::string type;
  std::optional<HTTPWorkerConfigRequest> http;
  std::optional<MCPWorkerConfigCreateRequest> mcp;

  core::Status Validate() const;
};

// The given members of a worker's "http" or "mcp" section in an update (an MCP section has no
// secret).
struct WorkerConfigPatch {
  std::optional<std::string> uri;
  std::optional<std::int64_t> timeout;
  std::optional<std::int64_t> retry;
  std::optional<std::string> secret;
};

// The body of PATCH /v1/workers/:id.
struct UpdateWorkerRequest {
  std::optional<bool> enabled;
  std::optional<WorkerConfigPatch> http;
  std::optional<WorkerConfigPatch> mcp;

  core::Status Validate() const;
};

// The body of POST /v1/workers/test.
struct WorkerTestRequest {
  std::string type;
  std::optional<std::string> http_uri;
  std::optional<std::string> mcp_uri;

  core::Status Validate() const;
};

// Decoders: a member of the wrong JSON kind is refused (thrown); the rules are Validate's.
CreateWorkerRequest tag_invoke(boost::json::value_to_tag<CreateWorkerRequest>,
                               const boost::json::value& jv);
UpdateWorkerRequest tag_invoke(boost::json::value_to_tag<UpdateWorkerRequest>,
                               const boost::json::value& jv);
WorkerTestRequest tag_invoke(boost::json::value_to_tag<WorkerTestRequest>,
                             const boost::json::value& jv);

// ---- answers ------------------------------------------------------------------------------

// The API form of a worker: id, enabled, binding, type and its section; its secret masked.
boost::json::object WorkerResponse(const workers::ConfigBinding& worker);

// Success when a caller may have the engine call `uri` as written: http or https only, not a
// link-local or unspecified address, not the engine's own listening address. A refusal is 400
// "Invalid URI". Names are judged by their addresses (CheckWorkerAddress).
core::Status CheckWorkerURI(const boost::urls::url_view& uri, const Options& options);

// Success unless the host of `uri` resolves to an address `policy` refuses, which is 400
// "Invalid URI" wrapping httpclient::kErrEgressRefused. A host that does not resolve is left to
// the calls (which check again on every connection).
core::Task<core::Status> CheckWorkerAddress(const boost::urls::url_view& uri,
                                            const httpclient::EgressPolicy& policy);

// Registers the worker endpoints on the server's protected group.
void RegisterRoutes(api::Server& server,
                    std::shared_ptr<const directors::DirectorManager> directors, Options options);

}  // namespace kestro::workerapi
