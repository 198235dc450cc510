#pragma once

#include <boost/json/array.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/schema.h"
#include "config/values.h"
#include "core/duration.h"
#include "core/log.h"
#include "core/result.h"

namespace kestro::config {

// Defaults of the hosted services the engine relies on.
inline constexpr std::string_view kDefaultCoordinatorURL = "https://api.kestro.dev/api/v1";
inline constexpr std::string_view kDefaultIdentityURL = "https://id.kestro.dev";
inline constexpr std::string_view kDefaultIdentityFederationClientID =
    "6f1d2c0e-8a4b-4f3e-9b7a-2d5c1e0f8a93";
inline constexpr std::string_view kDefaultDashboardClientID =
    "b3e9a7d4-1c6f-4e2a-8d5b-7f0c9a2e4b61";
inline constexpr std::string_view kDefaultUsageURL = "https://usage.kestro.dev";
// The engine version reported by telemetry unless the file sets its own.
inline constexpr std::string_view kEngineVersion = "1.2.34";
// Lower-case prefix of the identification headers sent by the generated client libraries.
inline constexpr std::string_view kClientSdkHeaderPrefix = "x-kestro-";

// The default CORS allowed and exposed headers.
std::vector<std::string> DefaultCorsHeaders();

// ---- telemetry --------------------------------------------------------------------------------

// The `telemetry.logging` block.
struct LoggingConfig {
  core::Level level = core::Level::kDebug;
  std::string encoding = "json";
  bool disable_caller = true;
  bool disable_stacktrace = false;
  std::vector<std::string> output_paths = {"stdout"};
  std::map<std::string, std::string> initial_fields;
};

// The `telemetry` section.
struct TelemetryConfig {
  LoggingConfig logging;
  std::string environment;
  std::string version = std::string(kEngineVersion);
  std::map<std::string, std::string> resource;
};

// ---- api --------------------------------------------------------------------------------------

// The no-op rate limiter (an empty object).
struct NoopRateLimitConfig {};

// The Redis rate limiter: connection, limit per window and the window's unit.
struct RedisRateLimitConfig {
  std::string addr = "localhost:6379";
  std::string password;
  int db = 0;
  std::int64_t limit = 100;
  std::string time_unit = "m";
  int read_timeout = 5;   // whole seconds
  int write_timeout = 5;  // whole seconds
};

// `api.rate_limit`: one limiter kind; "noop" wins when both are given.
struct RateLimitConfig {
  std::optional<NoopRateLimitConfig> noop;
  std::optional<RedisRateLimitConfig> redis;
};

// `api.egress`: where the engine may connect for URLs its callers supply (tenants' workers, auth
// providers and model endpoints). Link-local and unspecified addresses and the engine's own
// address are always refused.
struct EgressConfig {
  // Loopback and private ranges (10/8, 172.16/12, 192.168/16, 100.64/10, fc00::/7): allowed,
  // as workers often run next to the engine or on its private network.
  bool allow_private_networks = true;
};

// The `api` section (ServerConfig).
struct ServerConfig {
  bool development = false;
  std::string host;
  int port = 9099;
  core::Duration read_timeout = std::chrono::seconds(30);
  core::Duration write_timeout = std::chrono::seconds(60);
  core::Duration idle_timeout = std::chrono::seconds(30);
  std::int64_t max_request_body_size = 4 * 1024 * 1024;
  // I/O loops serving connections, one thread each; 0: the number of cores.
  int io_threads = 0;
  // Open connections at most; 0: the process's descriptor limit less a reserve.
  std::int64_t max_connections = 0;
  std::vector<std::string> allow_origins = {"*"};
  std::vector<std::string> allow_methods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  bool allow_private_network = true;
  std::vector<std::string> allow_headers = DefaultCorsHeaders();
  bool allow_credentials = true;
  std::vector<std::string> expose_headers = DefaultCorsHeaders();
  core::Duration max_age = std::chrono::hours(12);
  bool allow_wildcard = true;
  bool allow_browser_extensions = true;
  std::vector<std::string> custom_schemas;
  bool allow_websockets = true;
  bool allow_files = false;
  std::optional<RateLimitConfig> rate_limit = RateLimitConfig{NoopRateLimitConfig{}, {}};
  int options_response_status_code = 204;
  std::string public_host;
  EgressConfig egress;
};

// ---- storage ----------------------------------------------------------------------------------

// A SQLite database (`in_memory` or `sqlite`).
struct SQLiteConfig {
  std::string connection_string;
};

// A PostgreSQL database.
struct PostgresConfig {
  std::string user;
  std::string password;
  std::string host;
  int port = 0;
  std::string db;
  std::string sslmode;
};

// The `storage` section; at most one member is meant to be present.
struct StorageConfig {
  std::optional<SQLiteConfig> in_memory;
  std::optional<SQLiteConfig> sqlite;
  std::optional<PostgresConfig> postgres;
};

// ---- llm --------------------------------------------------------------------------------------

// Default request parameters of an OpenAI-compatible model.
struct OpenAIParams {
  double temperature = 0.8;
  double top_p = 1;
  int max_tokens = 100;
  int n = 1;
  std::vector<std::string> stop;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
  std::optional<std::int64_t> seed;
};

// Settings of an OpenAI-compatible provider.
struct OpenAIConfig {
  Secret api_key;
  std::string base_url = "https://api.openai.com/v1";
  std::string chat_endpoint = "/chat/completions";
  std::string model = "gpt-4o";
  std::optional<OpenAIParams> default_params = OpenAIParams{};
};

// Default request parameters of an Anthropic model.
struct AnthropicParams {
  std::string system = "You are a helpful assistant.";
  double temperature = 1;
  double top_p = 0;
  int top_k = 0;
  int max_tokens = 250;
  std::vector<std::string> stop;
  std::optional<std::string> metadata;
};

// Settings of an Anthropic provider.
struct AnthropicConfig {
  Secret api_key;
  std::string base_url = "https://api.anthropic.com/v1";
  std::string api_version = "2023-06-01";
  std::string chat_endpoint = "/messages";
  std::string model = "claude-3-haiku-20240307";
  std::optional<AnthropicParams> default_params = AnthropicParams{};
};

// Latency averaging settings of a model.
struct LatencyConfig {
  double decay = 0.06;
  int warmup_samples = 3;
  Duration update_interval = Duration(std::chrono::seconds(30));
};

// HTTP client settings of a model.
struct ClientConfig {
  Duration timeout = Duration(std::chrono::seconds(60));
  int max_idle_connections = 100;
  int max_idle_connections_per_host = 2;
};

// One entry of `llm.models`; decoding leaves exactly one provider present.
struct LangModelConfig {
  std::string id;
  bool enabled = true;
  std::optional<OpenAIConfig> openai;
  std::optional<AnthropicConfig> anthropic;
  ErrorBudget error_budget;
  LatencyConfig latency;
  int weight = 1;
  ClientConfig client;
};

// `llm.retry`: waits between routing attempts.
struct ExpRetryConfig {
  int max_retries = 3;
  int base_multiplier = 2;
  Duration min_delay = Duration(std::chrono::seconds(2));
  Duration max_delay = Duration(std::chrono::seconds(5));
};

// The `llm` section (router Config).
struct RouterConfig {
  std::vector<LangModelConfig> models;
  ExpRetryConfig retry;
};

// ---- tools ------------------------------------------------------------------------------------

// An "http" worker.
struct HTTPWorkerConfig {
  std::string uri;
  std::int64_t timeout = 0;  // whole seconds; 0 means no limit
  std::int64_t retry = 0;
  Secret secret;
};

// An "mcp" worker (Streamable HTTP).
struct MCPWorkerConfig {
  std::string uri;
  std::optional<Secret> secret;
  std::int64_t timeout = 0;
  std::int64_t retry = 0;
};

// A "jtp" worker. Only stored workers have this type; the file's worker entries never do.
struct JTPWorkerConfig {
  std::string uri;
  Secret secret;
  std::int64_t timeout = 0;
  std::int64_t retry = 0;
};

// A "mock" worker for development; `definitions` are tool definitions in their JSON form.
struct MockWorkerConfig {
  boost::json::array definitions;
  bool enabled = false;
};

// The tool definition a mock worker offers when its configuration lists none.
boost::json::array DefaultMockDefinitions();

// One worker of a director. After decoding exactly one client configuration is present.
struct WorkerConfig {
  std::string id;
  bool enabled = true;
  std::optional<HTTPWorkerConfig> http;
  std::optional<MCPWorkerConfig> mcp;
  std::optional<JTPWorkerConfig> jtp;
  std::optional<MockWorkerConfig> mock;

  // "http", "mcp", "jtp", "mock", or empty when no client is configured.
  std::string_view Type() const;
};

// One entry of `tools.directors`.
struct DirectorConfig {
  std::string id;
  bool enabled = true;
  int max_tools = 64;
  std::vector<std::string> default_tools;
  std::vector<WorkerConfig> workers;
};

// The `tools` section.
struct DirectorsConfig {
  std::vector<DirectorConfig> directors;
};

// ---- security ---------------------------------------------------------------------------------

// One root key of the symmetric encryption.
struct KeyConfig {
  std::string id;
  bool is_default = false;  // YAML "default"
  std::string value;
};

// One RSA private key (PKCS#8 PEM) of the MCP OAuth server.
struct RSAKeyConfig {
  std::string id;
  bool is_default = false;  // YAML "default"
  std::string pem;
};

// The `security` section.
struct SecurityConfig {
  std::vector<KeyConfig> root_keys;
  std::vector<RSAKeyConfig> private_rsa_keys;
};

// ---- auth -------------------------------------------------------------------------------------

// PKCE settings of a custom OAuth2 provider.
struct PKCEConfig {
  bool enabled = false;
  std::optional<std::string> code_challenge_method;
};

// One endpoint call of a custom OAuth2 provider.
struct OAuth2RequestConfig {
  std::optional<std::string> endpoint;
  std::optional<std::string> method;
  std::optional<std::string> auth_method;
  std::map<std::string, std::string> params;
  std::optional<std::string> request_content_type;
  std::optional<std::string> response_content_type;
  std::optional<std::map<std::string, std::string>> response_map;
  std::optional<std::string> expiration_format;
};

// When a user-info or introspection request runs.
struct OAuth2TriggersConfig {
  bool on_token_grant = false;
  bool on_token_refresh = false;
};

// A user-info or token-introspection call: a request plus its triggers.
struct OAuth2TriggeredRequestConfig : OAuth2RequestConfig {
  OAuth2TriggersConfig triggers;
};

// The `oauth2` block of a custom provider.
struct OAuth2ProviderConfig {
  std::optional<std::string> scope_delimiter;
  std::optional<PKCEConfig> pkce;
  std::optional<OAuth2RequestConfig> authorize_request;
  std::optional<OAuth2RequestConfig> token_request;
  std::optional<OAuth2RequestConfig> refresh_request;
  std::optional<OAuth2TriggeredRequestConfig> user_info_request;
  std::optional<OAuth2TriggeredRequestConfig> token_introspection_request;
  std::vector<std::string> allowed_scopes;
};

// One static auth provider.
struct ProviderConfig {
  std::string id;
  std::optional<std::string> description;
  std::optional<bool> enabled;
  std::string type;
  std::optional<std::string> provider_id;
  std::optional<std::string> client_id;
  std::optional<Secret> client_secret;
  std::optional<OAuth2ProviderConfig> oauth2;
};

// The `auth` section.
struct AuthConfig {
  std::vector<ProviderConfig> providers;
  // Lifetime of the user tokens that POST /v1/tokens/exchange signs.
  core::Duration exchange_token_ttl = std::chrono::hours(1);
  // Authorizations of one tenant that may wait for their users at once (each holds a stored
  // request and a waiting task for up to 10 minutes); further starts are refused until some
  // complete or expire.
  std::int64_t max_pending_authorizations = 1000;
};

// ---- cache ------------------------------------------------------------------------------------

// A Redis connection of the cache.
struct RedisCacheConfig {
  std::string addr = "localhost:6379";
  std::string password;
  int db = 0;
  core::Duration read_timeout = std::chrono::seconds(10);
  core::Duration write_timeout = std::chrono::seconds(10);
};

// The in-memory cache (an empty object).
struct InMemoryCacheConfig {};

// The `cache` section; a present section uses memory unless Redis is given.
struct CacheConfig {
  core::Duration api_key_ttl = std::chrono::seconds(10);
  core::Duration worker_ttl = std::chrono::seconds(10);
  core::Duration tool_registry_ttl = std::chrono::seconds(10);
  core::Duration mcp_session_ttl = std::chrono::hours(4);
  core::Duration pending_oauth_ttl = std::chrono::minutes(10);
  std::optional<RedisCacheConfig> redis;
  std::optional<InMemoryCacheConfig> in_memory = InMemoryCacheConfig{};
};

// ---- cloud, dashboard, features, usage --------------------------------------------------------

// `cloud.oauth`: the coordinator's paths of user authorization.
struct CloudOAuthConfig {
  std::string callback_path = "/oauth/callback";
  std::string finish_auth_path = "/oauth/finish";
  // Sent as the bearer credential of every finish poll when not empty: the local coordinator
  // hands codes only to holders of one of its API keys. Usually ${env:...}.
  Secret finish_credential;
};

// The `cloud` section: where the hosted services live.
struct CloudConfig {
  std::string coordinator_url = std::string(kDefaultCoordinatorURL);
  std::string validate_path = "/auth/validate";
  std::string check_permission_path = "/auth/check_permission";
  std::string identity_url = std::string(kDefaultIdentityURL);
  std::string identity_federation_client_id = std::string(kDefaultIdentityFederationClientID);
  // The audience the identity service's access tokens must name ("aud"); empty checks none.
  std::string identity_audience;
  CloudOAuthConfig oauth;
  bool cloud_hosted = false;
};

// The `dashboard` section, handed to the dashboard by the configuration endpoint.
struct DashboardConfig {
  std::string client_id = std::string(kDefaultDashboardClientID);
  std::string authority_uri = "http://${cfg.Host}:${cfg.Port}/v1/.auth";
  std::string redirect_uri = "http://${cfg.Host}:${cfg.Port}/dashboard";
};

// The `features` section.
struct FeaturesConfig {
  bool chatgpt = false;
};

// The `usage` section: the usage reporter's service and batching.
struct UsageConfig {
  std::string usage_url = std::string(kDefaultUsageURL);
  core::Duration flush_interval = std::chrono::seconds(5);
  int max_batch_size = 200;
  int buffer_size = 1000;
  core::Duration request_timeout = std::chrono::seconds(30);
  core::Duration idle_timeout = std::chrono::seconds(90);
};

// ---- coordinator ------------------------------------------------------------------------------

// The `coordinator` section: the engine's own stand-in for the hosted coordinator, so that one
// machine runs with nothing else.
struct CoordinatorConfig {
  bool enabled = false;
  // Where the API keys' digests are kept; empty means the default place in the user's data
  // directory, resolved by the local coordinator.
  std::string keys_file;
  // How long one finish poll waits for an authorization code before answering "not yet".
  core::Duration finish_timeout = std::chrono::seconds(30);
  // The worker limit answered to every key.
  int max_workers = 10;
};

// ---- schedules --------------------------------------------------------------------------------

// The `schedules` section: how the background loop runs scheduled tool executions.
struct SchedulesConfig {
  // How often the loop looks for a due execution.
  core::Duration tick_interval = std::chrono::milliseconds(500);
  // How many executions may run at once (each tick starts at most one).
  int max_concurrent = 1;
};

// ---- root -------------------------------------------------------------------------------------

// The whole configuration file.
struct Config {
  TelemetryConfig telemetry;
  ServerConfig server;  // YAML "api"
  std::optional<StorageConfig> storage;
  RouterConfig router;        // YAML "llm"
  DirectorsConfig directors;  // YAML "tools"
  std::optional<SecurityConfig> security;
  std::optional<AuthConfig> auth;
  std::optional<CacheConfig> cache;
  std::optional<CloudConfig> cloud;
  std::optional<DashboardConfig> dashboard;
  std::optional<FeaturesConfig> features;
  std::optional<UsageConfig> usage;
  std::optional<CoordinatorConfig> coordinator;
  std::optional<SchedulesConfig> schedules;
};

// The built-in defaults every file is decoded over.
Config DefaultConfig();

// Decodes YAML text over `config` (nested records key by key, maps merged, lists replaced,
// unknown keys ignored). Errors are the decoder's texts, without the file's context.
core::Status DecodeYAML(std::string_view text, Config& config);

// ---- schemas ----------------------------------------------------------------------------------

#define KESTRO_CONFIG_RECORD(T)    \
  template <>                      \
  struct SchemaOf<T> {             \
    static const Schema<T>& Get(); \
  };

KESTRO_CONFIG_RECORD(LoggingConfig)
KESTRO_CONFIG_RECORD(TelemetryConfig)
KESTRO_CONFIG_RECORD(NoopRateLimitConfig)
KESTRO_CONFIG_RECORD(RedisRateLimitConfig)
KESTRO_CONFIG_RECORD(RateLimitConfig)
KESTRO_CONFIG_RECORD(EgressConfig)
KESTRO_CONFIG_RECORD(ServerConfig)
KESTRO_CONFIG_RECORD(SQLiteConfig)
KESTRO_CONFIG_RECORD(PostgresConfig)
KESTRO_CONFIG_RECORD(StorageConfig)
KESTRO_CONFIG_RECORD(OpenAIParams)
KESTRO_CONFIG_RECORD(OpenAIConfig)
KESTRO_CONFIG_RECORD(AnthropicParams)
KESTRO_CONFIG_RECORD(AnthropicConfig)
KESTRO_CONFIG_RECORD(LatencyConfig)
KESTRO_CONFIG_RECORD(ClientConfig)
KESTRO_CONFIG_RECORD(LangModelConfig)
KESTRO_CONFIG_RECORD(ExpRetryConfig)
KESTRO_CONFIG_RECORD(RouterConfig)
KESTRO_CONFIG_RECORD(HTTPWorkerConfig)
KESTRO_CONFIG_RECORD(MCPWorkerConfig)
KESTRO_CONFIG_RECORD(JTPWorkerConfig)
KESTRO_CONFIG_RECORD(MockWorkerConfig)
KESTRO_CONFIG_RECORD(WorkerConfig)
KESTRO_CONFIG_RECORD(DirectorConfig)
KESTRO_CONFIG_RECORD(DirectorsConfig)
KESTRO_CONFIG_RECORD(KeyConfig)
KESTRO_CONFIG_RECORD(RSAKeyConfig)
KESTRO_CONFIG_RECORD(SecurityConfig)
KESTRO_CONFIG_RECORD(PKCEConfig)
KESTRO_CONFIG_RECORD(OAuth2RequestConfig)
KESTRO_CONFIG_RECORD(OAuth2TriggersConfig)
KESTRO_CONFIG_RECORD(OAuth2TriggeredRequestConfig)
KESTRO_CONFIG_RECORD(OAuth2ProviderConfig)
KESTRO_CONFIG_RECORD(ProviderConfig)
KESTRO_CONFIG_RECORD(AuthConfig)
KESTRO_CONFIG_RECORD(RedisCacheConfig)
KESTRO_CONFIG_RECORD(InMemoryCacheConfig)
KESTRO_CONFIG_RECORD(CacheConfig)
KESTRO_CONFIG_RECORD(CloudOAuthConfig)
KESTRO_CONFIG_RECORD(CloudConfig)
KESTRO_CONFIG_RECORD(DashboardConfig)
KESTRO_CONFIG_RECORD(FeaturesConfig)
KESTRO_CONFIG_RECORD(UsageConfig)
KESTRO_CONFIG_RECORD(CoordinatorConfig)
KESTRO_CONFIG_RECORD(SchedulesConfig)
KESTRO_CONFIG_RECORD(Config)

#undef KESTRO_CONFIG_RECORD

}  // namespace kestro::config
