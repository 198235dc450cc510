#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "api/server.h"
#include "auth/options.h"
#include "authapi/routes.h"
#include "cache/cache.h"
#include "cloud/options.h"
#include "config/config.h"
#include "core/log.h"
#include "core/result.h"
#include "directors/director.h"
#include "httpclient/egress.h"
#include "jtpapi/routes.h"
#include "localcoord/coordinator.h"
#include "models/settings.h"
#include "schedules/manager.h"
#include "secure/config.h"
#include "storage/config.h"
#include "telemetry/telemetry.h"
#include "tokens/manager.h"
#include "toolapi/routes.h"
#include "workerapi/routes.h"
#include "workers/worker_config.h"

namespace kestro::engine {

// Where the engine finds each subsystem's options in the configuration file. A library whose
// options are one section takes that section's type as its options (telemetry, cache, auth, the
// scheduled-execution loop); what is derived from several sections or needs the engine's own
// knowledge (the server's limits, the egress policy, the directors' workers) is built here.

// The `security` section's keys (not yet validated).
secure::SecurityConfig SecuritySettings(const config::Config& cfg);

// The static auth providers of the `auth` section (none without the section), as written: the
// auth library validates them and fills their defaults when it builds them.
auth::Options AuthSettings(const config::Config& cfg);

// The `cache` section; none when the file has no such section.
std::optional<cache::Options> CacheSettings(const config::Config& cfg);

// The configured database: SQLite when the `sqlite` or `in_memory` section is present (the
// `sqlite` one first), otherwise PostgreSQL when `postgres` is; none without a storage section.
std::optional<storage::Configurer> StorageSettings(const config::Config& cfg);

// The `cloud` section, or its defaults when the file has none.
const config::CloudConfig& CloudSection(const config::Config& cfg);

// Where the hosted coordinator and identity service live (the `cloud` section, or its defaults).
cloud::CloudOptions CloudSettings(const config::Config& cfg, const core::Logger& logger);

// The local coordinator (the `coordinator` section) and the paths the `cloud` section will call.
localcoord::Options CoordinatorSettings(const config::CoordinatorConfig& section);
localcoord::Paths CoordinatorPaths(const config::Config& cfg);

// One worker entry of the `tools` section. The file's decoder has already checked the entry; the
// client is taken in the order mock, http, mcp, jtp, and an entry with none fails with the
// exactly-one-client message.
core::Result<workers::WorkerConfig> WorkerSettings(const config::WorkerConfig& entry);

// Every director of the `tools` section with its workers; the first bad worker entry fails it.
core::Result<std::vector<directors::DirectorOptions>> DirectorSettings(const config::Config& cfg);

// The `api` section.
api::ServerOptions ServerSettings(const config::Config& cfg);

// What the dashboard is told: the `dashboard` section, the coordinator's URL, the directors.
api::DashboardOptions DashboardSettings(const config::Config& cfg);

// The `llm` section: every model entry (disabled ones included) and the retry waits. An entry
// with no provider fails with the exactly-one-provider message (the decoder checked it already).
core::Result<models::RouterOptions> ModelSettings(const config::Config& cfg);
// The tool endpoints' switches (the `features` section).
toolapi::Options ToolRouteSettings(const config::Config& cfg);

// The policy for the addresses of URLs callers supply (`api.egress`), with the API server's own
// listening address refused. Resolves a listening host name, so call it while the engine starts.
std::shared_ptr<const httpclient::EgressPolicy> EgressSettings(const config::Config& cfg);

// The worker endpoints: the engine's own address (the `api` section), which no worker may have,
// and the egress policy of the workers' addresses.
workerapi::Options WorkerRouteSettings(const config::Config& cfg);

// The authorization endpoints: the lifetime of exchanged user tokens (the `auth` section).
authapi::Options AuthRouteSettings(const config::Config& cfg);

// The token manager: where it reaches the coordinator (`cloud`, as CloudSettings made it), the
// addresses tenants' providers may have (`api.egress`) and how many authorizations one tenant
// may have waiting (the `auth` section).
tokens::Options TokenSettings(const config::Config& cfg, const cloud::CloudOptions& cloud);

// The JTP endpoints: the public host of their authorization links (the `api` section).
jtpapi::Options JTPRouteSettings(const config::Config& cfg);

// The scheduled-execution loop (the `schedules` section, or its defaults).
schedules::LoopOptions ScheduleLoopSettings(const config::Config& cfg);

}  // namespace kestro::engine
