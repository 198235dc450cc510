/*
 * Builds the engine's configuration from YAML text laid over built-in defaults. A caller starts
 * with `DefaultConfig`, then passes that value to `DecodeYAML`, which hands the parsed tree to
 * `DecodeValue`. The rest is a table for each record, tying YAML keys to struct members, with
 * rules for single values and `AfterDecode` hooks for conditions that span several members. The
 * tables nest as the structs do, with the one for `Config` at the root. A member missing from its
 * table keeps its default whatever the file says, because unknown keys are ignored without an
 * error.
 */
#include "config/config.h"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <cstdlib>

#include "core/ids.h"

namespace kestro::config {

using namespace rules;  // NOLINT(google-build-using-namespace): the schema tables read better

// Gives 16 names: the seven fixed ones and nine built from the client prefix, such as
// "x-kestro-lang". `ServerConfig` starts both its allowed and its exposed headers with this list.
// Lists in the file replace defaults, so a file that sets `allow_headers` must repeat the names it
// still needs.
std::vector<std::string> DefaultCorsHeaders() {
  std::vector<std::string> headers = {"Authorization", "Content-Type",     "User-Agent",
                                      "Accept",        "X-Requested-With", "Idempotency-Key",
                                      "Kestro-Client"};
  for (const char* suffix : {"lang", "package-version", "os", "arch", "runtime", "runtime-version",
                             "async", "retry-count", "timeout"}) {
    // The prefix is a `string_view`, which has no `+` with a C string, hence the conversion to
    // `std::string` first.
    headers.push_back(std::string(kClientSdkHeaderPrefix) + suffix);
  }
  return headers;
}

// Builds a one-element array: "mockTool" of "mockToolkit" 0.1.0, with a single required string
// parameter "input1" and no requirements. The hook of the `WorkerConfig` schema puts it into a
// mock worker whose `definitions` are empty.
boost::json::array DefaultMockDefinitions() {
  boost::json::object value_schema{{"val_type", "string"}};
  boost::json::object input1{
      {"name", "input1"}, {"required", true}, {"value_schema", value_schema}};
  boost::json::object definition{
      {"name", "mockTool"},
      {"toolkit", boost::json::object{{"name", "mockToolkit"}, {"version", "0.1.0"}}},
      {"input", boost::json::object{{"parameters", boost::json::array{input1}}}},
      {"requirements", boost::json::object{}},
  };
  return boost::json::array{definition};
}

// The order of the tests matters only for a record filled by hand with several clients, where http
// comes first. A decoded worker has one client left, so just one test can match. The returned
// views point at string literals and stay valid after the worker is gone.
std::string_view WorkerConfig::Type() const {
  if (http) return "http";
  if (mcp) return "mcp";
  if (jtp) return "jtp";
  if (mock) return "mock";
  return "";
}

// Emplaces the sections that must exist with their defaults even if the file leaves them out.
// `storage`, `security`, `auth` and `cache` stay empty, so their presence later shows that
// something configured them. Model and director lists start empty too, which makes the file supply
// them.
Config DefaultConfig() {
  Config c;
  const char* pod = std::getenv("POD_NAME");
  // An empty POD_NAME counts as unset. Without a pod name each call draws a new UUID, so two
  // default configurations made in one process carry different instance ids. Maps are merged on
  // decoding, so a file that adds its own `resource` entries keeps these two unless it names the
  // same keys.
  c.telemetry.resource = {
      {"service.name", "kestro engine"},
      {"service.instance.id", pod != nullptr && *pod != '\0' ? pod : core::NewUUIDv4()},
  };
  c.cloud.emplace();
  c.dashboard.emplace();
  c.features.emplace();
  c.usage.emplace();
  c.coordinator.emplace();
  c.schedules.emplace();
  return c;
}

// Both steps sit inside the `try`, so a syntax error from the parser and a `YAML::Exception`
// raised while values are converted come back as the same kind of "yaml: ..." status. Nothing here
// restores `config` after an error, so a caller should discard it then.
core::Status DecodeYAML(std::string_view text, Config& config) {
  try {
    // yaml-cpp loads from a `std::string`, so the view is copied; `text` need not be
    // null-terminated.
    YAML::Node root = YAML::Load(std::string(text));
    return DecodeValue(config, root);
  } catch (const YAML::Exception& e) {
    return core::Error(std::string("yaml: ") + e.what());
  }
}

// ---- schemas ----------------------------------------------------------------------------------

template <typename T, typename F>
const Schema<T>& Define(F&& fill) {
  // Built on the first call and kept until the program ends, so the returned reference can be
  // held. C++ makes this initialization thread-safe. `fill` runs just once, so it must not depend
  // on state that changes later. Each lambda has its own type and therefore its own static: a
  // second `Define` call for the same record with another lambda would build a second schema.
  static const Schema<T> schema = Schema<T>::Build(std::forward<F>(fill));
  return schema;
}

const Schema<LoggingConfig>& SchemaOf<LoggingConfig>::Get() {
  using R = LoggingConfig;
  return Define<R>([](auto& f) {
    f("level", &R::level);
    f("encoding", &R::encoding);
    f("disable_caller", &R::disable_caller);
    f("disable_stacktrace", &R::disable_stacktrace);
    f("output_paths", &R::output_paths);
    f("initial_fields", &R::initial_fields);
  });
}

const Schema<TelemetryConfig>& SchemaOf<TelemetryConfig>::Get() {
  using R = TelemetryConfig;
  return Define<R>([](auto& f) {
    f("logging", &R::logging, {Required()});
    f("environment", &R::environment);
    f("version", &R::version);
    f("resource", &R::resource);
  });
}

// A record without fields: only its presence in `RateLimitConfig` carries meaning, so the table is
// empty.
const Schema<NoopRateLimitConfig>& SchemaOf<NoopRateLimitConfig>::Get() {
  return Define<NoopRateLimitConfig>([](auto&) {});
}

// The two timeouts are plain integers in whole seconds, unlike the fields of the same name in
// `RedisCacheConfig`, which are durations.
const Schema<RedisRateLimitConfig>& SchemaOf<RedisRateLimitConfig>::Get() {
  using R = RedisRateLimitConfig;
  return Define<R>([](auto& f) {
    f("addr", &R::addr);
    f("password", &R::password);
    f("db", &R::db);
    f("limit", &R::limit);
    f("time_unit", &R::time_unit);
    f("read_timeout", &R::read_timeout);
    f("write_timeout", &R::write_timeout);
  });
}

const Schema<RateLimitConfig>& SchemaOf<RateLimitConfig>::Get() {
  using R = RateLimitConfig;
  return Define<R>([](auto& f) {
    f("noop", &R::noop);
    f("redis", &R::redis);
  });
}

const Schema<EgressConfig>& SchemaOf<EgressConfig>::Get() {
  using R = EgressConfig;
  return Define<R>([](auto& f) { f("allow_private_networks", &R::allow_private_networks); });
}

const Schema<ServerConfig>& SchemaOf<ServerConfig>::Get() {
  using R = ServerConfig;
  return Define<R>([](auto& f) {
    f("development", &R::development);
    f("host", &R::host);
    f("port", &R::port);
    f("read_timeout", &R::read_timeout);
    f("write_timeout", &R::write_timeout);
    f("idle_timeout", &R::idle_timeout);
    f("max_request_body_size", &R::max_request_body_size);
    // The lower bound admits 0 because it has a meaning of its own, the number of cores; 256 is
    // the most a file may ask for.
    f("io_threads", &R::io_threads, {Min("0"), Max("256")});
    // Zero is valid here as well and derives the limit from the process's descriptor limit.
    f("max_connections", &R::max_connections, {Min("0")});
    f("allow_origins", &R::allow_origins);
    f("allow_methods", &R::allow_methods);
    f("allow_private_network", &R::allow_private_network);
    f("allow_headers", &R::allow_headers);
    f("allow_credentials", &R::allow_credentials);
    f("expose_headers", &R::expose_headers);
    f("max_age", &R::max_age);
    f("allow_wildcard", &R::allow_wildcard);
    f("allow_browser_extensions", &R::allow_browser_extensions);
    f("custom_schemas", &R::custom_schemas);
    f("allow_websockets", &R::allow_websockets);
    f("allow_files", &R::allow_files);
    // A limiter given in the file replaces the default no-op choice; merged, the default "noop"
    // would always win over a configured "redis".
    f("rate_limit", &R::rate_limit, {}, FieldOptions{.replace = true});
    f("options_response_status_code", &R::options_response_status_code);
    f("public_host", &R::public_host);
    f("egress", &R::egress);
  });
}

const Schema<SQLiteConfig>& SchemaOf<SQLiteConfig>::Get() {
  using R = SQLiteConfig;
  return Define<R>([](auto& f) { f("connection_string", &R::connection_string); });
}

const Schema<PostgresConfig>& SchemaOf<PostgresConfig>::Get() {
  using R = PostgresConfig;
  return Define<R>([](auto& f) {
    f("user", &R::user);
    f("password", &R::password);
    f("host", &R::host);
    f("port", &R::port);
    f("db", &R::db);
    f("sslmode", &R::sslmode);
  });
}

// `in_memory` and `sqlite` share one record type and so one schema; which member is present tells
// them apart.
const Schema<StorageConfig>& SchemaOf<StorageConfig>::Get() {
  using R = StorageConfig;
  return Define<R>([](auto& f) {
    f("in_memory", &R::in_memory);
    f("sqlite", &R::sqlite);
    f("postgres", &R::postgres);
  });
}

const Schema<OpenAIParams>& SchemaOf<OpenAIParams>::Get() {
  using R = OpenAIParams;
  return Define<R>([](auto& f) {
    f("temperature", &R::temperature);
    f("top_p", &R::top_p);
    f("max_tokens", &R::max_tokens);
    f("n", &R::n);
    f("stop", &R::stop);
    f("frequency_penalty", &R::frequency_penalty);
    f("presence_penalty", &R::presence_penalty);
    f("seed", &R::seed);
  });
}

const Schema<OpenAIConfig>& SchemaOf<OpenAIConfig>::Get() {
  using R = OpenAIConfig;
  return Define<R>([](auto& f) {
    f("api_key", &R::api_key, {Required()});
    f("base_url", &R::base_url);
    f("chat_endpoint", &R::chat_endpoint);
    f("model", &R::model);
    f("default_params", &R::default_params);
  });
}

const Schema<AnthropicParams>& SchemaOf<AnthropicParams>::Get() {
  using R = AnthropicParams;
  return Define<R>([](auto& f) {
    f("system", &R::system);
    f("temperature", &R::temperature);
    f("top_p", &R::top_p);
    f("top_k", &R::top_k);
    f("max_tokens", &R::max_tokens);
    f("stop", &R::stop);
    f("metadata", &R::metadata);
  });
}

const Schema<AnthropicConfig>& SchemaOf<AnthropicConfig>::Get() {
  using R = AnthropicConfig;
  return Define<R>([](auto& f) {
    f("api_key", &R::api_key, {Required()});
    f("base_url", &R::base_url);
    f("api_version", &R::api_version);
    f("chat_endpoint", &R::chat_endpoint);
    f("model", &R::model, {Required()});
    f("default_params", &R::default_params);
  });
}

const Schema<LatencyConfig>& SchemaOf<LatencyConfig>::Get() {
  using R = LatencyConfig;
  return Define<R>([](auto& f) {
    f("decay", &R::decay);
    f("warmup_samples", &R::warmup_samples);
    f("update_interval", &R::update_interval);
  });
}

const Schema<ClientConfig>& SchemaOf<ClientConfig>::Get() {
  using R = ClientConfig;
  return Define<R>([](auto& f) {
    f("timeout", &R::timeout);
    f("max_idle_connections", &R::max_idle_connections);
    f("max_idle_connections_per_host", &R::max_idle_connections_per_host);
  });
}

const Schema<LangModelConfig>& SchemaOf<LangModelConfig>::Get() {
  using R = LangModelConfig;
  return Define<R>([](auto& f) {
    f("id", &R::id, {Required()});
    f("enabled", &R::enabled);
    f("openai", &R::openai);
    f("anthropic", &R::anthropic);
    f("error_budget", &R::error_budget);
    f("latency", &R::latency);
    f("weight", &R::weight);
    f("client", &R::client);
    // No single-field rule can compare two members, so the choice of provider is checked once the
    // record is filled. By then `id` is known and can name the model. With both blocks given for
    // model "a", the error reads: exactly one provider must be configured for model "a", 2 are
    // configured.
    f.AfterDecode([](R& m) -> core::Status {
      int providers = (m.openai ? 1 : 0) + (m.anthropic ? 1 : 0);
      std::string prefix = "exactly one provider must be configured for model \"" + m.id + "\", ";
      if (providers == 0) return core::Error(prefix + "none is configured");
      if (providers > 1) return core::Error(prefix + std::to_string(providers) + " are configured");
      return core::Ok();
    });
  });
}

const Schema<ExpRetryConfig>& SchemaOf<ExpRetryConfig>::Get() {
  using R = ExpRetryConfig;
  return Define<R>([](auto& f) {
    f("max_retries", &R::max_retries);
    f("base_multiplier", &R::base_multiplier);
    f("min_delay", &R::min_delay);
    f("max_delay", &R::max_delay);
  });
}

const Schema<RouterConfig>& SchemaOf<RouterConfig>::Get() {
  using R = RouterConfig;
  return Define<R>([](auto& f) {
    // On a list, `Min` counts elements: since the defaults hold no model, a file must name at
    // least one.
    f("models", &R::models, {Required(), Min("1")});
    f("retry", &R::retry);
  });
}

namespace {

// Worker URIs are read as URLs so that a malformed one fails the load, not the first call.
core::Status CheckWorkerURI(const std::string& uri) {
  auto parsed = boost::urls::parse_uri_reference(uri);
  if (!parsed.has_value()) {
    return core::Error("parse \"" + uri + "\": " + parsed.error().message());
  }
  return core::Ok();
}

}  // namespace

const Schema<HTTPWorkerConfig>& SchemaOf<HTTPWorkerConfig>::Get() {
  using R = HTTPWorkerConfig;
  return Define<R>([](auto& f) {
    // `Required` rejects the empty URI that `CheckWorkerURI` would accept, so the hook below needs
    // no test of its own.
    f("uri", &R::uri, {Required(), Url()});
    f("timeout", &R::timeout);
    f("retry", &R::retry);
    f("secret", &R::secret);
    f.AfterDecode([](R& w) { return CheckWorkerURI(w.uri); });
  });
}

const Schema<MCPWorkerConfig>& SchemaOf<MCPWorkerConfig>::Get() {
  using R = MCPWorkerConfig;
  return Define<R>([](auto& f) {
    f("uri", &R::uri);
    f("secret", &R::secret);
    f("timeout", &R::timeout);
    f("retry", &R::retry);
    // The `uri` field has no `Required` rule, so this hook does that work. The emptiness test has
    // to be here because `CheckWorkerURI` takes an empty string for a valid relative reference.
    f.AfterDecode([](R& w) -> core::Status {
      if (w.uri.empty()) return core::Error("uri is required");
      return CheckWorkerURI(w.uri);
    });
  });
}

// Applies the same two URI checks as the MCP schema. `secret` is a plain value here, so a missing
// secret can't be told from an empty one, whereas the MCP record keeps it optional.
const Schema<JTPWorkerConfig>& SchemaOf<JTPWorkerConfig>::Get() {
  using R = JTPWorkerConfig;
  return Define<R>([](auto& f) {
    f("uri", &R::uri);
    f("secret", &R::secret);
    f("timeout", &R::timeout);
    f("retry", &R::retry);
    f.AfterDecode([](R& w) -> core::Status {
      if (w.uri.empty()) return core::Error("uri is required");
      return CheckWorkerURI(w.uri);
    });
  });
}

// An empty `definitions` list is left as it is here; the default tool is filled in by the hook of
// the enclosing `WorkerConfig`.
const Schema<MockWorkerConfig>& SchemaOf<MockWorkerConfig>::Get() {
  using R = MockWorkerConfig;
  return Define<R>([](auto& f) {
    f("definitions", &R::definitions);
    f("enabled", &R::enabled);
  });
}

const Schema<WorkerConfig>& SchemaOf<WorkerConfig>::Get() {
  using R = WorkerConfig;
  return Define<R>([](auto& f) {
    // "jtp" is not read from the file: JTP workers exist only as stored workers.
    f("id", &R::id, {Required()});
    f("enabled", &R::enabled);
    f("http", &R::http);
    f("mcp", &R::mcp);
    f("mock", &R::mock);
    // Restores the rule that `Type` and other readers depend on: one client per worker. Presence
    // decides, not the mock block's `enabled` flag. A worker with both `http` and `mcp` blocks
    // keeps `http` and loses `mcp` without an error; only a worker with none of the three is
    // refused.
    f.AfterDecode([](R& w) -> core::Status {
      // One client per worker, by preference mock, http, mcp; the others are dropped.
      if (w.mock) {
        if (w.mock->definitions.empty()) w.mock->definitions = DefaultMockDefinitions();
        w.http.reset();
        w.mcp.reset();
      } else if (w.http) {
        w.mcp.reset();
      } else if (!w.mcp) {
        // A file entry that gives only a `jtp` block ends here too, since that key is unknown to
        // the table and ignored.
        return core::Error("exactly one client must be configured for client \"" + w.id +
                           "\", none are configured");
      }
      // No field above sets `jtp`, so a value could only come from the record being decoded over.
      // Clearing it keeps the count at one.
      w.jtp.reset();
      return core::Ok();
    });
  });
}

const Schema<DirectorConfig>& SchemaOf<DirectorConfig>::Get() {
  using R = DirectorConfig;
  return Define<R>([](auto& f) {
    f("id", &R::id, {Required()});
    // A director cannot be switched off: "required" on a flag means it must be true.
    f("enabled", &R::enabled, {Required()});
    f("max_tools", &R::max_tools);
    f("default_tools", &R::default_tools);
    // Each director needs at least one worker, and each of those passes through the `WorkerConfig`
    // hook.
    f("workers", &R::workers, {Required(), Min("1")});
  });
}

const Schema<DirectorsConfig>& SchemaOf<DirectorsConfig>::Get() {
  using R = DirectorsConfig;
  return Define<R>([](auto& f) { f("directors", &R::directors, {Required(), Min("1")}); });
}

// The YAML key is "default", a reserved word in C++, so the member is called `is_default`. The RSA
// key table does the same.
const Schema<KeyConfig>& SchemaOf<KeyConfig>::Get() {
  using R = KeyConfig;
  return Define<R>([](auto& f) {
    f("id", &R::id);
    f("default", &R::is_default);
    f("value", &R::value);
  });
}

const Schema<RSAKeyConfig>& SchemaOf<RSAKeyConfig>::Get() {
  using R = RSAKeyConfig;
  return Define<R>([](auto& f) {
    f("id", &R::id);
    f("default", &R::is_default);
    f("pem", &R::pem);
  });
}

const Schema<SecurityConfig>& SchemaOf<SecurityConfig>::Get() {
  using R = SecurityConfig;
  return Define<R>([](auto& f) {
    f("root_keys", &R::root_keys);
    f("private_rsa_keys", &R::private_rsa_keys);
  });
}

const Schema<PKCEConfig>& SchemaOf<PKCEConfig>::Get() {
  using R = PKCEConfig;
  return Define<R>([](auto& f) {
    f("enabled", &R::enabled);
    f("code_challenge_method", &R::code_challenge_method);
  });
}

namespace {

// Shared by the plain request and the one with triggers, so a field added here reaches both. `R`
// must be given explicitly, as it can't be deduced from the arguments. For the derived record,
// `&R::endpoint` still has the type of a pointer to a member of `OAuth2RequestConfig`, so the
// builder `f` has to accept pointers to members of a base.
template <typename R, typename F>
void RequestFields(F& f) {
  f("endpoint", &R::endpoint);
  f("method", &R::method);
  f("auth_method", &R::auth_method);
  f("params", &R::params);
  f("request_content_type", &R::request_content_type);
  f("response_content_type", &R::response_content_type);
  f("response_map", &R::response_map);
  f("expiration_format", &R::expiration_format);
}

}  // namespace

const Schema<OAuth2RequestConfig>& SchemaOf<OAuth2RequestConfig>::Get() {
  return Define<OAuth2RequestConfig>([](auto& f) { RequestFields<OAuth2RequestConfig>(f); });
}

const Schema<OAuth2TriggersConfig>& SchemaOf<OAuth2TriggersConfig>::Get() {
  using R = OAuth2TriggersConfig;
  return Define<R>([](auto& f) {
    f("on_token_grant", &R::on_token_grant);
    f("on_token_refresh", &R::on_token_refresh);
  });
}

const Schema<OAuth2TriggeredRequestConfig>& SchemaOf<OAuth2TriggeredRequestConfig>::Get() {
  using R = OAuth2TriggeredRequestConfig;
  return Define<R>([](auto& f) {
    RequestFields<R>(f);
    f("triggers", &R::triggers);
  });
}

const Schema<OAuth2ProviderConfig>& SchemaOf<OAuth2ProviderConfig>::Get() {
  using R = OAuth2ProviderConfig;
  // The order of the `allowed_scopes` rules matters: those before `Dive` apply to the list, those
  // after it to each element. So at most 1000 distinct scopes are accepted, each at most 120 long.
  // Moving `Dive` would change what the two `Max` limits measure.
  return Define<R>([](auto& f) {
    f("scope_delimiter", &R::scope_delimiter);
    f("pkce", &R::pkce);
    f("authorize_request", &R::authorize_request);
    f("token_request", &R::token_request);
    f("refresh_request", &R::refresh_request);
    f("user_info_request", &R::user_info_request);
    f("token_introspection_request", &R::token_introspection_request);
    f("allowed_scopes", &R::allowed_scopes,
      {OmitEmpty(), Unique(), Max("1000"), Dive(), UrlEncoded(), Max("120")});
  });
}

const Schema<ProviderConfig>& SchemaOf<ProviderConfig>::Get() {
  using R = ProviderConfig;
  // `enabled` is optional, so a provider that leaves it out can be told from one that sets it to
  // false. The accepted values of `type` are separated by a blank within one string.
  return Define<R>([](auto& f) {
    f("id", &R::id, {Required(), UrlEncoded(), Max("100")});
    f("description", &R::description, {OmitEmpty(), Max("1000")});
    f("enabled", &R::enabled);
    f("type", &R::type, {Required(), OneOfCI("oauth2 mock")});
    f("provider_id", &R::provider_id);
    f("client_id", &R::client_id, {OmitEmpty(), Max("1000")});
    f("client_secret", &R::client_secret, {OmitEmpty(), Max("1000")});
    f("oauth2", &R::oauth2);
  });
}

const Schema<AuthConfig>& SchemaOf<AuthConfig>::Get() {
  using R = AuthConfig;
  return Define<R>([](auto& f) {
    // Uniqueness is judged by the `id` member alone: two providers that differ in everything else
    // still clash if they share an id.
    f("providers", &R::providers, {Unique("id")});
    // Keeps out zero and negative lifetimes, with which a token would have expired by the time it
    // is signed.
    f("exchange_token_ttl", &R::exchange_token_ttl, {Min("1s")});
    // A limit of zero would refuse every start of an authorization.
    f("max_pending_authorizations", &R::max_pending_authorizations, {Min("1")});
  });
}

const Schema<RedisCacheConfig>& SchemaOf<RedisCacheConfig>::Get() {
  using R = RedisCacheConfig;
  return Define<R>([](auto& f) {
    f("addr", &R::addr);
    f("password", &R::password);
    f("db", &R::db);
    f("read_timeout", &R::read_timeout);
    f("write_timeout", &R::write_timeout);
  });
}

const Schema<InMemoryCacheConfig>& SchemaOf<InMemoryCacheConfig>::Get() {
  return Define<InMemoryCacheConfig>([](auto&) {});
}

// `in_memory` is present by default and nothing here clears it, so a file that gives `redis` ends
// up with both. Readers must therefore test `redis` first. The rate limiter goes the other way:
// there "noop" wins, which is why that field is replaced instead of merged.
const Schema<CacheConfig>& SchemaOf<CacheConfig>::Get() {
  using R = CacheConfig;
  return Define<R>([](auto& f) {
    f("api_key_ttl", &R::api_key_ttl);
    f("worker_ttl", &R::worker_ttl);
    f("tool_registry_ttl", &R::tool_registry_ttl);
    f("mcp_session_ttl", &R::mcp_session_ttl);
    f("pending_oauth_ttl", &R::pending_oauth_ttl);
    f("redis", &R::redis);
    f("in_memory", &R::in_memory);
  });
}

const Schema<CloudOAuthConfig>& SchemaOf<CloudOAuthConfig>::Get() {
  using R = CloudOAuthConfig;
  return Define<R>([](auto& f) {
    f("callback_path", &R::callback_path);
    f("finish_auth_path", &R::finish_auth_path);
    f("finish_credential", &R::finish_credential);
  });
}

// The section already exists in `DefaultConfig`, and its keys are merged one by one. A file that
// sets only `coordinator_url` thus keeps the default identity service and paths.
const Schema<CloudConfig>& SchemaOf<CloudConfig>::Get() {
  using R = CloudConfig;
  return Define<R>([](auto& f) {
    f("coordinator_url", &R::coordinator_url);
    f("validate_path", &R::validate_path);
    f("check_permission_path", &R::check_permission_path);
    f("identity_url", &R::identity_url);
    f("identity_federation_client_id", &R::identity_federation_client_id);
    f("identity_audience", &R::identity_audience);
    f("oauth", &R::oauth);
    f("cloud_hosted", &R::cloud_hosted);
  });
}

const Schema<DashboardConfig>& SchemaOf<DashboardConfig>::Get() {
  using R = DashboardConfig;
  return Define<R>([](auto& f) {
    f("client_id", &R::client_id);
    f("authority_uri", &R::authority_uri);
    f("redirect_uri", &R::redirect_uri);
  });
}

const Schema<FeaturesConfig>& SchemaOf<FeaturesConfig>::Get() {
  using R = FeaturesConfig;
  return Define<R>([](auto& f) { f("chatgpt", &R::chatgpt); });
}

// `OmitEmpty` comes first so that an empty value skips the rules after it: `max_batch_size` 0
// passes despite `Min("1")`, while 20000 is refused. The durations may not be negative, and their
// defaults of 5, 30 and 90 seconds lie within the limits of one, two and ten minutes.
const Schema<UsageConfig>& SchemaOf<UsageConfig>::Get() {
  using R = UsageConfig;
  return Define<R>([](auto& f) {
    f("usage_url", &R::usage_url, {OmitEmpty(), HttpUrl()});
    f("flush_interval", &R::flush_interval, {OmitEmpty(), Gte("0s"), Lte("1m")});
    f("max_batch_size", &R::max_batch_size, {OmitEmpty(), Min("1"), Max("10000")});
    f("buffer_size", &R::buffer_size, {OmitEmpty(), Min("1"), Max("100000")});
    f("request_timeout", &R::request_timeout, {OmitEmpty(), Gte("0s"), Lte("2m")});
    f("idle_timeout", &R::idle_timeout, {OmitEmpty(), Gte("0s"), Lte("10m")});
  });
}

const Schema<CoordinatorConfig>& SchemaOf<CoordinatorConfig>::Get() {
  using R = CoordinatorConfig;
  return Define<R>([](auto& f) {
    f("enabled", &R::enabled);
    f("keys_file", &R::keys_file);
    // Zero would answer every poll at once and make the engine poll in a tight loop.
    f("finish_timeout", &R::finish_timeout, {Min("1ns")});
    // Zero is allowed and is then the limit answered to every key; only negative numbers are
    // refused.
    f("max_workers", &R::max_workers, {Min("0")});
  });
}

const Schema<SchedulesConfig>& SchemaOf<SchedulesConfig>::Get() {
  using R = SchedulesConfig;
  return Define<R>([](auto& f) {
    // A tick of zero would spin the loop; one longer than an hour is surely a typo.
    f("tick_interval", &R::tick_interval, {Min("1ms"), Max("1h")});
    // At least one slot is needed, or no execution could ever start. A tick starts at most one
    // execution, so filling all 64 slots takes 64 ticks, about 32 seconds at the default interval
    // of 500 ms.
    f("max_concurrent", &R::max_concurrent, {Min("1"), Max("64")});
  });
}

// Root of the tables and the place where file names and member names part: "api" fills `server`,
// "llm" fills `router` and "tools" fills `directors`. Renaming a member leaves the file format
// alone, but changing a string here breaks existing files without an error for the optional
// sections, as the old key would simply be ignored.
const Schema<Config>& SchemaOf<Config>::Get() {
  using R = Config;
  return Define<R>([](auto& f) {
    f("telemetry", &R::telemetry, {Required()});
    f("api", &R::server, {Required()});
    f("storage", &R::storage);
    f("llm", &R::router, {Required()});
    f("tools", &R::directors, {Required()});
    f("security", &R::security);
    f("auth", &R::auth);
    f("cache", &R::cache);
    f("cloud", &R::cloud);
    f("dashboard", &R::dashboard);
    f("features", &R::features);
    f("usage", &R::usage);
    f("coordinator", &R::coordinator);
    f("schedules", &R::schedules);
  });
}

}  // namespace kestro::config
