/*
 * Translates the sections of a loaded configuration into the option structs that the subsystems
 * take. Each function reads the configuration without changing it and returns a new value, apart
 * from CloudSection, which returns a reference. A missing optional section gives either defaults
 * or an empty optional, depending on whether the subsystem can do without it. Conversions that can
 * fail return a Result: a worker's error passes through DirectorSettings, which adds where it
 * occurred, and ModelSettings names the model. CloudSettings comes before TokenSettings, which
 * takes its result.
 */
#include "engine/options.h"

#include <boost/json/value.hpp>
#include <utility>

namespace kestro::engine {

// Without a security section both key lists stay empty. Otherwise the keys keep their order in the
// file, each with its own default flag.
secure::SecurityConfig SecuritySettings(const config::Config& cfg) {
  secure::SecurityConfig s;
  if (!cfg.security) return s;
  for (const auto& k : cfg.security->root_keys)
    s.root_keys.push_back({k.id, k.is_default, k.value});
  for (const auto& k : cfg.security->private_rsa_keys) {
    s.private_rsa_keys.push_back({k.id, k.is_default, k.pem});
  }
  return s;
}

auth::Options AuthSettings(const config::Config& cfg) {
  return cfg.auth ? *cfg.auth : auth::Options{};
}

// An absent section stays an empty optional instead of turning into defaults, because an engine
// without a cache configuration must fail to build.
std::optional<cache::Options> CacheSettings(const config::Config& cfg) { return cfg.cache; }

// Doesn't report several configured kinds; that is the job of ChooseStorage. Here sqlite comes
// before in_memory, and both before postgres. A missing section and one with no kind set both give
// nullopt.
std::optional<storage::Configurer> StorageSettings(const config::Config& cfg) {
  if (!cfg.storage) return std::nullopt;
  const auto& s = *cfg.storage;
  // The in-memory kind is SQLite too and differs only in its connection string, such as
  // ":memory:".
  if (s.sqlite || s.in_memory) {
    return storage::SQLiteSettings{s.sqlite ? s.sqlite->connection_string
                                            : s.in_memory->connection_string};
  }
  if (s.postgres) {
    const auto& p = *s.postgres;
    return storage::PostgresSettings{p.user, p.password, p.host, p.port, p.db, p.sslmode};
  }
  return std::nullopt;
}

// The result may point into cfg, so it must not outlive it. The defaults are static because a
// reference to a local object would dangle after the return.
const config::CloudConfig& CloudSection(const config::Config& cfg) {
  static const config::CloudConfig kDefaults;
  return cfg.cloud ? *cfg.cloud : kDefaults;
}

cloud::CloudOptions CloudSettings(const config::Config& cfg, const core::Logger& logger) {
  const config::CloudConfig& c = CloudSection(cfg);
  cloud::CloudOptions o;
  o.coordinator_url = c.coordinator_url;
  o.validate_path = c.validate_path;
  o.check_permission_path = c.check_permission_path;
  o.identity_url = c.identity_url;
  o.identity_federation_client_id = c.identity_federation_client_id;
  o.callback_path = c.oauth.callback_path;
  o.finish_auth_path = c.oauth.finish_auth_path;
  o.finish_credential = c.oauth.finish_credential.String();
  o.cloud_hosted = c.cloud_hosted;
  o.logger = logger;
  return o;
}

// Takes the section itself, so the caller has to establish first that one is configured.
localcoord::Options CoordinatorSettings(const config::CoordinatorConfig& section) {
  localcoord::Options o;
  o.keys_file = section.keys_file;
  o.finish_timeout = section.finish_timeout;
  o.max_workers = section.max_workers;
  return o;
}

// These are the same four paths that CloudSettings hands out, read from the same section, so the
// local coordinator and its callers agree on them. A change to one function needs the same change
// in the other.
localcoord::Paths CoordinatorPaths(const config::Config& cfg) {
  const config::CloudConfig& c = CloudSection(cfg);
  localcoord::Paths p;
  p.validate = c.validate_path;
  p.check_permission = c.check_permission_path;
  p.callback = c.oauth.callback_path;
  p.finish = c.oauth.finish_auth_path;
  return p;
}

// The first kind set decides, in the order mock, http, mcp, jtp; the error at the end is for an
// entry with none. A URI that doesn't parse, or mock definitions that don't decode, return their
// error at once.
core::Result<workers::WorkerConfig> WorkerSettings(const config::WorkerConfig& entry) {
  workers::WorkerConfig w;
  w.id = entry.id;
  w.enabled = entry.enabled;
  if (entry.mock) {
    workers::MockConfig c;
    // An empty list means the built-in definitions, not a mock without tools.
    if (!entry.mock->definitions.empty()) {
      KESTRO_ASSIGN_OR_RETURN(c.definitions,
                              tool::DecodeDefinitions(boost::json::value(entry.mock->definitions)));
    } else {
      c.definitions = workers::DefaultMockDefinitions();
    }
    // The mock has its own flag besides the worker's, and both are carried over.
    c.enabled = entry.mock->enabled;
    w.config = std::move(c);
  } else if (entry.http) {
    workers::HTTPConfig c;
    KESTRO_ASSIGN_OR_RETURN(c.uri, workers::ParseWorkerURI(entry.http->uri));
    c.timeout = entry.http->timeout;
    c.retry = entry.http->retry;
    c.secret = entry.http->secret.String();
    w.config = std::move(c);
  } else if (entry.mcp) {
    workers::MCPStreamableHTTPConfig c;
    KESTRO_ASSIGN_OR_RETURN(c.uri, workers::ParseWorkerURI(entry.mcp->uri));
    // The secret is optional for this kind alone, and stays unset when the entry has none.
    if (entry.mcp->secret) c.secret = entry.mcp->secret->String();
    c.timeout = entry.mcp->timeout;
    c.retry = entry.mcp->retry;
    w.config = std::move(c);
  } else if (entry.jtp) {
    workers::JTPConfig c;
    KESTRO_ASSIGN_OR_RETURN(c.uri, workers::ParseWorkerURI(entry.jtp->uri));
    c.secret = entry.jtp->secret.String();
    c.timeout = entry.jtp->timeout;
    c.retry = entry.jtp->retry;
    w.config = std::move(c);
  } else {
    return core::Error("exactly one client must be configured for client \"" + entry.id +
                       "\", none are configured");
  }
  return w;
}

// The first bad worker ends the conversion, and its error is prefixed with its place, such as
// director "default", worker "w". Disabled directors and workers are converted too, so a bad URI
// in one of them still fails.
core::Result<std::vector<directors::DirectorOptions>> DirectorSettings(const config::Config& cfg) {
  std::vector<directors::DirectorOptions> out;
  for (const auto& d : cfg.directors.directors) {
    directors::DirectorOptions o;
    o.id = d.id;
    o.enabled = d.enabled;
    o.max_tools = d.max_tools;
    o.default_tools = d.default_tools;
    for (const auto& entry : d.workers) {
      auto worker = WorkerSettings(entry);
      if (!worker.ok()) {
        return core::Wrap("director \"" + d.id + "\", worker \"" + entry.id + "\"", worker.error());
      }
      o.workers.push_back(std::move(worker).value());
    }
    out.push_back(std::move(o));
  }
  return out;
}

api::ServerOptions ServerSettings(const config::Config& cfg) {
  const config::ServerConfig& api = cfg.server;
  api::ServerOptions o;
  o.development = api.development;
  o.host = api.host;
  o.port = api.port;
  o.read_timeout = api.read_timeout;
  o.write_timeout = api.write_timeout;
  o.idle_timeout = api.idle_timeout;
  // A request's handler has as long as writing its answer may take.
  o.handler_timeout = api.write_timeout;
  o.max_request_body_size = api.max_request_body_size;
  o.io_threads = api.io_threads;
  o.max_connections = static_cast<std::size_t>(api.max_connections);
  o.cors.allow_origins = api.allow_origins;
  o.cors.allow_methods = api.allow_methods;
  o.cors.allow_headers = api.allow_headers;
  o.cors.expose_headers = api.expose_headers;
  o.cors.allow_credentials = api.allow_credentials;
  o.cors.allow_private_network = api.allow_private_network;
  o.cors.max_age = api.max_age;
  o.cors.allow_wildcard = api.allow_wildcard;
  o.cors.allow_browser_extensions = api.allow_browser_extensions;
  o.cors.custom_schemas = api.custom_schemas;
  o.cors.allow_websockets = api.allow_websockets;
  o.cors.allow_files = api.allow_files;
  o.cors.options_response_status_code = api.options_response_status_code;
  // Without the section the limit stays unset. The kinds are copied independently of each other,
  // so choosing between them is left to the receiver.
  if (api.rate_limit) {
    const config::RateLimitConfig& rl = *api.rate_limit;
    ratelimit::Config limits;
    if (rl.noop) limits.noop = ratelimit::NoopOptions{};
    if (rl.redis) {
      ratelimit::RedisOptions r;
      r.addr = rl.redis->addr;
      r.password = rl.redis->password;
      r.db = rl.redis->db;
      r.limit = rl.redis->limit;
      r.time_unit = rl.redis->time_unit;
      r.read_timeout = rl.redis->read_timeout;
      r.write_timeout = rl.redis->write_timeout;
      limits.redis = r;
    }
    o.rate_limit = std::move(limits);
  }
  o.public_host = api.public_host;
  return o;
}

// Only the id, the enabled flag and the tool limit of a director are passed on; its workers, and
// with them their secrets, stay out.
api::DashboardOptions DashboardSettings(const config::Config& cfg) {
  const config::DashboardConfig d = cfg.dashboard ? *cfg.dashboard : config::DashboardConfig{};
  api::DashboardOptions o;
  o.client_id = d.client_id;
  o.authority_uri = d.authority_uri;
  o.redirect_uri = d.redirect_uri;
  // Comes from the cloud section, so the dashboard uses the same coordinator as the engine.
  o.coordinator_uri = CloudSection(cfg).coordinator_url;
  for (const auto& director : cfg.directors.directors) {
    o.directors.push_back({director.id, director.enabled, director.max_tools});
  }
  return o;
}

toolapi::Options ToolRouteSettings(const config::Config& cfg) {
  toolapi::Options o;
  o.chatgpt = cfg.features && cfg.features->chatgpt;
  return o;
}

// Every call makes a new policy, which is filled in here and then shared as const. It is told the
// server's own host and port along with the setting for private networks.
std::shared_ptr<const httpclient::EgressPolicy> EgressSettings(const config::Config& cfg) {
  auto policy = std::make_shared<httpclient::EgressPolicy>();
  policy->allow_private_networks = cfg.server.egress.allow_private_networks;
  policy->AddOwnListener(cfg.server.host, cfg.server.port);
  return policy;
}

workerapi::Options WorkerRouteSettings(const config::Config& cfg) {
  workerapi::Options o;
  o.own_host = cfg.server.host;
  o.own_port = cfg.server.port;
  o.egress = EgressSettings(cfg);
  // The probe is made from the client options, so the egress policy has to be in them before the
  // next line.
  o.client.egress = o.egress;
  o.mcp = workerapi::NewMCPProbe(o.client);
  return o;
}

authapi::Options AuthRouteSettings(const config::Config& cfg) {
  authapi::Options o;
  if (cfg.auth) {
    // The cast drops fractions of a second: 1500 ms becomes 1 s, and anything below one second
    // becomes 0.
    o.exchange_token_ttl =
        std::chrono::duration_cast<std::chrono::seconds>(cfg.auth->exchange_token_ttl);
  }
  return o;
}

// Takes the finished cloud options, so that the callback and finish paths match those given to the
// other users of CloudSettings. Without an auth section the pending limit keeps its default.
tokens::Options TokenSettings(const config::Config& cfg, const cloud::CloudOptions& cloud) {
  tokens::Options o;
  o.coordinator_url = cloud.coordinator_url;
  o.callback_path = cloud.callback_path;
  o.finish_path = cloud.finish_auth_path;
  o.egress = EgressSettings(cfg);
  if (cfg.auth) o.max_pending_per_tenant = cfg.auth->max_pending_authorizations;
  return o;
}

jtpapi::Options JTPRouteSettings(const config::Config& cfg) {
  jtpapi::Options o;
  o.public_host = cfg.server.public_host;
  return o;
}

// Without a schedules section the defaults apply, a 500 ms tick and one run at a time.
schedules::LoopOptions ScheduleLoopSettings(const config::Config& cfg) {
  return cfg.schedules.value_or(config::SchedulesConfig{});
}

namespace {

models::OpenAISettings OpenAISettingsOf(const config::OpenAIConfig& c) {
  models::OpenAISettings s;
  s.api_key = c.api_key.String();
  s.base_url = c.base_url;
  s.chat_endpoint = c.chat_endpoint;
  s.model = c.model;
  if (c.default_params) {
    const auto& p = *c.default_params;
    // The values are matched by position, so their order must follow the fields of
    // models::OpenAIParams. Swapping two of the same type would still compile.
    s.default_params = models::OpenAIParams{
        p.temperature,      p.top_p, p.max_tokens, p.n, p.stop, p.frequency_penalty,
        p.presence_penalty, p.seed};
  }
  return s;
}

models::AnthropicSettings AnthropicSettingsOf(const config::AnthropicConfig& c) {
  models::AnthropicSettings s;
  s.api_key = c.api_key.String();
  s.base_url = c.base_url;
  s.api_version = c.api_version;
  s.chat_endpoint = c.chat_endpoint;
  s.model = c.model;
  // Unset parameters stay unset instead of becoming a struct of empty values. The list below is
  // positional as well, in an order of its own that differs from the OpenAI one.
  if (c.default_params) {
    const auto& p = *c.default_params;
    s.default_params = models::AnthropicParams{p.system,     p.temperature, p.top_p,   p.top_k,
                                               p.max_tokens, p.stop,        p.metadata};
  }
  return s;
}

}  // namespace

// As with workers, the first provider set decides, openai before anthropic, and a model with none
// fails the whole conversion, even if that model is disabled.
core::Result<models::RouterOptions> ModelSettings(const config::Config& cfg) {
  models::RouterOptions out;
  for (const auto& m : cfg.router.models) {
    models::ModelOptions o;
    o.id = m.id;
    o.enabled = m.enabled;
    if (m.openai) {
      o.provider = OpenAISettingsOf(*m.openai);
    } else if (m.anthropic) {
      o.provider = AnthropicSettingsOf(*m.anthropic);
    } else {
      return core::Error("exactly one provider must be configured for model \"" + m.id +
                         "\", none is configured");
    }
    // These three groups are also filled by position, so reordering the fields of the target
    // structs would silently mix up the values.
    o.error_budget = {m.error_budget.count, m.error_budget.unit};
    o.latency = {m.latency.decay, m.latency.warmup_samples, m.latency.update_interval};
    o.weight = m.weight;
    o.client = {m.client.timeout, m.client.max_idle_connections,
                m.client.max_idle_connections_per_host};
    out.models.push_back(std::move(o));
  }
  // The retry settings belong to the router as a whole, while the error budget, latency, weight
  // and client settings are kept per model.
  const auto& r = cfg.router.retry;
  out.retry = {r.max_retries, r.base_multiplier, r.min_delay, core::Duration(r.max_delay)};
  return out;
}

}  // namespace kestro::engine
