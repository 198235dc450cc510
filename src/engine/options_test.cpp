/*
 * Feeds short YAML snippets through the configuration decoder and checks the options the engine
 * derives from them, for workers, directors, auth providers, the server, egress, tokens, the cloud
 * section and models. Decode lays a snippet over the built-in defaults, so a test writes just the
 * keys it is about, and whatever it leaves out shows the default. Worker wraps a single worker
 * entry in a minimal director and runs the entry validation before the conversion, as problems in
 * the file must surface there first. The tests share no state. Many expectations are literal
 * default values, so changing a built-in default means updating them here.
 */
#include "engine/options.h"

#include <gtest/gtest.h>

#include <string>

#include "config/schema.h"

namespace kestro::engine {
namespace {

// The options the engine builds from `yaml` decoded over the built-in defaults, as a file is read.
config::Config Decode(const std::string& yaml) {
  config::Config cfg = config::DefaultConfig();
  auto st = config::DecodeYAML(yaml, cfg);
  // An ASSERT cannot be used in a function that returns a value, so a decoding failure is recorded
  // here and the test goes on with whatever cfg holds.
  EXPECT_TRUE(st.ok()) << st.error().Message();
  return cfg;
}

// One worker entry as the file's decoder reads and checks it, then as the engine converts it.
core::Result<workers::WorkerConfig> Worker(const std::string& yaml) {
  // The entry is pasted right after the list dash, so callers write it as a one-line flow mapping
  // and need not match the indentation.
  config::Config cfg = config::DefaultConfig();
  KESTRO_RETURN_IF_ERROR(config::DecodeYAML(
      "tools:\n  directors:\n    - id: d\n      workers:\n        - " + yaml, cfg));
  const auto& entry = cfg.directors.directors.at(0).workers.at(0);
  std::vector<std::string> problems = config::Validate(entry);
  // Only the first problem is returned, so an expected error text must be the first one reported.
  // An entry with a problem never reaches WorkerSettings.
  if (!problems.empty()) return core::Error(problems.front());
  return WorkerSettings(entry);
}

// The table covers which client is chosen and the enabled flag; the checks after it look at the
// fields of each client kind.
TEST(Options, WorkerEntries) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string want_type;  // empty when an error is expected
    bool want_enabled = true;
    std::string want_error;  // exact text
  };
  // Two clients in one entry are accepted, and the order mock, http, mcp decides. The first row
  // has no mock, so http beats mcp; in the second an empty mock section is enough to beat http.
  const Case cases[] = {
      {"http and mcp take http",
       "{id: w, http: {uri: 'http://h:1', secret: s}, mcp: {uri: 'http://m'}}", "http", true, ""},
      {"mock wins over http", "{id: w, mock: {}, http: {uri: 'http://h:1', secret: s}}", "mock",
       true, ""},
      {"mcp alone", "{id: w, mcp: {uri: 'http://m'}}", "mcp", true, ""},
      {"enabled false is kept", "{id: w, enabled: false, http: {uri: 'http://h', secret: s}}",
       "http", false, ""},
      {"no client", "{id: lonely, enabled: true}", "", true,
       "exactly one client must be configured for client \"lonely\", none are configured"},
  };
  for (const auto& c : cases) {
    auto got = Worker(c.yaml);
    // A non-empty want_error selects the failure path, where want_type and want_enabled are not
    // looked at. The continue keeps a failed result from being read as a worker below.
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.want_error) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Type(), c.want_type) << c.name;
    EXPECT_EQ(got->enabled, c.want_enabled) << c.name;
  }

  auto http =
      Worker("{id: w, http: {uri: 'http://127.0.0.1:8002/', timeout: 30, retry: 3, secret: s3}}");
  ASSERT_TRUE(http.ok()) << http.error().Message();
  EXPECT_EQ(http->id, "w");
  // std::get throws when the variant holds another client type, so this line also checks that the
  // http alternative was built.
  const auto& h = std::get<workers::HTTPConfig>(http->config);
  // The trailing slash is part of the expected text: the URI must come through as the file wrote
  // it.
  EXPECT_EQ(h.uri.buffer(), "http://127.0.0.1:8002/");
  EXPECT_EQ(h.timeout, 30);
  EXPECT_EQ(h.retry, 3);
  EXPECT_EQ(h.secret, "s3");

  // A mock entry without definitions offers the default mock tool.
  auto mock = Worker("{id: m, mock: {enabled: true}}");
  ASSERT_TRUE(mock.ok()) << mock.error().Message();
  const auto& m = std::get<workers::MockConfig>(mock->config);
  EXPECT_TRUE(m.enabled);
  // The size check is fatal because indexing an empty vector on the next line would be undefined
  // behaviour.
  ASSERT_EQ(m.definitions.size(), 1u);
  EXPECT_EQ(m.definitions[0].tool_name, "mockTool");

  auto mcp = Worker("{id: m, mcp: {uri: 'http://127.0.0.1:3000/mcp', timeout: 5, secret: k}}");
  ASSERT_TRUE(mcp.ok()) << mcp.error().Message();
  const auto& mc = std::get<workers::MCPStreamableHTTPConfig>(mcp->config);
  EXPECT_EQ(mc.uri.buffer(), "http://127.0.0.1:3000/mcp");
  EXPECT_EQ(mc.timeout, 5);
  EXPECT_EQ(mc.secret, "k");
  // The engine can build it: the client exists.
  auto client = workers::ToClient(*mcp, workers::ClientOptions{});
  EXPECT_TRUE(client.ok()) << client.error().Message();

  // The file's own rules come first: a worker needs a URI that parses.
  EXPECT_FALSE(Worker("{id: w, mcp: {timeout: 5}}").ok());
  EXPECT_FALSE(Worker("{id: w, http: {secret: s}}").ok());
  // Here a URI is present, but the space in it keeps it from parsing, unlike the two entries
  // above, which have no URI.
  EXPECT_FALSE(Worker("{id: w, http: {uri: 'http://a b', secret: s}}").ok());
}

TEST(Options, DirectorsCarryTheirWorkers) {
  config::Config cfg = Decode(R"(
tools:
  directors:
    - id: one
      max_tools: 3
      default_tools: [Math.Add]
      workers:
        - {id: a, mock: {enabled: true}}
        - {id: b, http: {uri: 'http://127.0.0.1:1', secret: s}}
)");
  auto got = DirectorSettings(cfg);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  const auto& d = got->front();
  EXPECT_EQ(d.id, "one");
  EXPECT_EQ(d.max_tools, 3);
  EXPECT_EQ(d.default_tools, std::vector<std::string>{"Math.Add"});
  ASSERT_EQ(d.workers.size(), 2u);
  // Workers keep the order of the file, so index 1 is b, the http entry.
  EXPECT_EQ(d.workers[1].Type(), "http");

  // The dashboard's view is built from the same config, so its director must show the same limit
  // of 3.
  auto dashboard = DashboardSettings(cfg);
  ASSERT_EQ(dashboard.directors.size(), 1u);
  EXPECT_EQ(dashboard.directors[0].max_tools, 3);
}

// The two entries complement each other: gh sets enabled and client_secret but has no oauth2
// block, while acme has the block and omits the other two. Each of these fields is thus seen both
// written and left out.
TEST(Options, AuthProvidersKeepWhatTheFileOmits) {
  EXPECT_TRUE(AuthSettings(config::DefaultConfig()).providers.empty());
  config::Config cfg = Decode(R"(auth:
  providers:
    - id: gh
      type: oauth2
      enabled: true
      provider_id: github
      client_id: cid
      client_secret: shh
    - id: acme
      type: oauth2
      description: Acme
      client_id: acme-id
      oauth2:
        scope_delimiter: ","
        pkce:
          enabled: true
        allowed_scopes: [read, write]
        authorize_request:
          endpoint: https://acme.test/authorize
          params:
            scope: "{{scopes}}"
        token_request:
          endpoint: https://acme.test/token
          response_map:
            access_token: $.data.token
        user_info_request:
          endpoint: https://acme.test/me
          triggers:
            on_token_grant: true
)");
  auth::Options o = AuthSettings(cfg);
  ASSERT_EQ(o.providers.size(), 2u);
  const auth::ProviderConfig& gh = o.providers[0];
  EXPECT_EQ(gh.provider_id, "github");
  ASSERT_TRUE(gh.client_secret);
  EXPECT_EQ(gh.client_secret->String(), "shh");
  EXPECT_EQ(gh.enabled, true);
  EXPECT_FALSE(gh.oauth2);

  const auth::ProviderConfig& acme = o.providers[1];
  EXPECT_EQ(acme.description, "Acme");
  EXPECT_FALSE(acme.enabled);
  EXPECT_FALSE(acme.client_secret);
  ASSERT_TRUE(acme.oauth2);
  const auth::OAuth2Settings& s = *acme.oauth2;
  EXPECT_EQ(s.scope_delimiter, ",");
  ASSERT_TRUE(s.pkce);
  EXPECT_TRUE(s.pkce->enabled);
  // The pkce block in the file holds just the enabled key, so the method must stay unset instead
  // of being given a default at this stage.
  EXPECT_FALSE(s.pkce->code_challenge_method);
  EXPECT_EQ(s.allowed_scopes, (std::vector<std::string>{"read", "write"}));
  ASSERT_TRUE(s.token_request);
  EXPECT_FALSE(s.token_request->method);  // the auth library fills the defaults
  EXPECT_EQ(s.token_request->response_map->at("access_token"), "$.data.token");
  // The placeholder arrives as literal text; nothing is substituted while the options are built.
  EXPECT_EQ(s.authorize_request->params.at("scope"), "{{scopes}}");
  // The file has no refresh or introspection request, and their absence must stay visible instead
  // of turning into an empty request.
  EXPECT_FALSE(s.refresh_request);
  ASSERT_TRUE(s.user_info_request);
  EXPECT_TRUE(s.user_info_request->triggers.on_token_grant);
  EXPECT_FALSE(s.token_introspection_request);
}

TEST(Options, ServerDefaultsMatchTheFrame) {
  // A file without an `api` section serves on the frame's defaults with the no-op limiter.
  api::ServerOptions got = ServerSettings(config::DefaultConfig());
  // A default-constructed ServerOptions is the reference, so this test follows a change of those
  // defaults without new literals.
  api::ServerOptions frame;
  EXPECT_EQ(got.port, frame.port);
  EXPECT_EQ(got.read_timeout, frame.read_timeout);
  EXPECT_EQ(got.write_timeout, frame.write_timeout);
  // Compared with the write timeout of the same result, since the two must agree.
  EXPECT_EQ(got.handler_timeout, got.write_timeout);
  EXPECT_EQ(got.max_request_body_size, frame.max_request_body_size);
  EXPECT_EQ(got.cors.allow_headers, frame.cors.allow_headers);
  ASSERT_TRUE(got.rate_limit.has_value());
  EXPECT_TRUE(got.rate_limit->noop.has_value());

  config::Config cfg = Decode("api:\n  rate_limit:\n    redis:\n      limit: 7\n");
  got = ServerSettings(cfg);
  // The left operand guards the right one: rate_limit is dereferenced only once it is known to be
  // set.
  ASSERT_TRUE(got.rate_limit && got.rate_limit->redis);
  EXPECT_EQ(got.rate_limit->redis->limit, 7);
}

TEST(Options, EgressPolicyOfTheApiSection) {
  using boost::asio::ip::make_address;
  using Endpoint = boost::asio::ip::tcp::endpoint;
  // By default private networks are allowed, and the engine's own port on any local address
  // (the default listens on all of them) is refused.
  auto open = EgressSettings(config::DefaultConfig());
  EXPECT_TRUE(open->allow_private_networks);
  // The port equals the engine's own, yet the address is not local, so the call passes: a refusal
  // for the engine itself takes both address and port.
  EXPECT_TRUE(open->Check(Endpoint(make_address("10.1.2.3"), 9099)).ok());
  EXPECT_FALSE(open->Check(Endpoint(make_address("127.0.0.1"), 9099)).ok());
  // A link-local address, used by cloud platforms for instance metadata. Port 80 is not the
  // engine's, so the refusal comes from the address, even with private networks allowed.
  EXPECT_FALSE(open->Check(Endpoint(make_address("169.254.169.254"), 80)).ok());

  config::Config cfg = Decode(
      "api:\n  host: 127.0.0.1\n  port: 8080\n  egress:\n    allow_private_networks: false\n");
  auto closed = EgressSettings(cfg);
  EXPECT_FALSE(closed->allow_private_networks);
  EXPECT_FALSE(closed->Check(Endpoint(make_address("10.1.2.3"), 9099)).ok());
  // The worker endpoints judge addresses by the same policy.
  workerapi::Options routes = WorkerRouteSettings(cfg);
  ASSERT_TRUE(routes.egress && routes.client.egress);
  // Comparing keys checks that both policies have the same content without requiring them to be
  // one object.
  EXPECT_EQ(routes.egress->Key(), closed->Key());
}

TEST(Options, ExchangedTokensLiveAnHourUnlessTheAuthSectionSaysOtherwise) {
  EXPECT_EQ(AuthRouteSettings(config::DefaultConfig()).exchange_token_ttl, std::chrono::hours(1));
  // The section exists here but lacks the key, so the one-hour default must apply per key and not
  // just when the whole section is missing.
  EXPECT_EQ(AuthRouteSettings(Decode("auth:\n  providers: []\n")).exchange_token_ttl,
            std::chrono::hours(1));
  EXPECT_EQ(AuthRouteSettings(Decode("auth:\n  exchange_token_ttl: 15m\n")).exchange_token_ttl,
            std::chrono::minutes(15));
}

TEST(Options, TenantsMayHaveAThousandPendingAuthorizationsUnlessTheAuthSectionSaysOtherwise) {
  const core::Logger logger = core::DefaultLogger();
  const config::Config defaults = config::DefaultConfig();
  EXPECT_EQ(TokenSettings(defaults, CloudSettings(defaults, logger)).max_pending_per_tenant, 1000);
  const config::Config fewer = Decode("auth:\n  max_pending_authorizations: 20\n");
  // TokenSettings needs the cloud options made from the same config, so CloudSettings runs first.
  // The file has no cloud section, which is why finish_path below is the default.
  const tokens::Options o = TokenSettings(fewer, CloudSettings(fewer, logger));
  EXPECT_EQ(o.max_pending_per_tenant, 20);
  EXPECT_EQ(o.finish_path, "/oauth/finish");
}

TEST(Options, CloudCarriesTheFinishCredential) {
  const core::Logger logger = core::DefaultLogger();
  EXPECT_EQ(CloudSettings(config::DefaultConfig(), logger).finish_credential, "");
  config::Config cfg = Decode(
      "cloud:\n  coordinator_url: http://127.0.0.1:9/coordinator\n  oauth:\n"
      "    finish_auth_path: /oauth/done\n    finish_credential: kes_finish_key\n");
  cloud::CloudOptions got = CloudSettings(cfg, logger);
  EXPECT_EQ(got.finish_credential, "kes_finish_key");
  EXPECT_EQ(got.finish_auth_path, "/oauth/done");
  // The oauth block sets its two other keys and omits this one, so the default must survive next
  // to changed siblings.
  EXPECT_EQ(got.callback_path, "/oauth/callback");
}

TEST(Options, ModelEntriesTakeTheirDefaultsAndTheFilesValues) {
  auto cfg = Decode(R"(
llm:
  models:
    - id: fast
      openai:
        api_key: sk-1
        default_params: {temperature: 0.3, seed: 7}
    - id: careful
      enabled: false
      error_budget: 5/s
      anthropic:
        api_key: ak-1
        model: claude-3-opus-20240229
        base_url: https://proxy.example/v1
      client: {timeout: 5s}
  retry: {max_retries: 1}
)");
  auto got = ModelSettings(cfg);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The disabled entry counts too: it stays in the list with its flag cleared.
  ASSERT_EQ(got->models.size(), 2u);
  const auto& fast = got->models[0];
  const auto& openai = std::get<models::OpenAISettings>(fast.provider);
  EXPECT_EQ(openai.api_key, "sk-1");
  EXPECT_EQ(openai.base_url, "https://api.openai.com/v1");
  EXPECT_EQ(openai.model, "gpt-4o");
  ASSERT_TRUE(openai.default_params.has_value());
  // File values merge into the defaults key by key: temperature and seed come from the file,
  // max_tokens keeps 100, and presence_penalty, which has no default, stays unset.
  EXPECT_EQ(openai.default_params->temperature, 0.3);
  EXPECT_EQ(openai.default_params->max_tokens, 100);
  EXPECT_EQ(openai.default_params->seed, 7);
  EXPECT_FALSE(openai.default_params->presence_penalty.has_value());
  EXPECT_EQ(fast.error_budget.String(), "10/m");
  EXPECT_EQ(fast.client.timeout, std::chrono::seconds(60));
  const auto& careful = got->models[1];
  EXPECT_FALSE(careful.enabled);
  EXPECT_EQ(careful.error_budget.String(), "5/s");
  EXPECT_EQ(careful.client.timeout, std::chrono::seconds(5));
  const auto& anthropic = std::get<models::AnthropicSettings>(careful.provider);
  EXPECT_EQ(anthropic.api_version, "2023-06-01");
  // This entry writes no default_params at all, yet gets them, with its provider's own limit of
  // 250 instead of the 100 seen for openai.
  EXPECT_EQ(anthropic.default_params->max_tokens, 250);
  EXPECT_EQ(anthropic.default_params->system, "You are a helpful assistant.");
  // The retry block sets just this key, so both delays keep their defaults.
  EXPECT_EQ(got->retry.max_retries, 1);
  EXPECT_EQ(got->retry.min_delay, std::chrono::seconds(2));
  EXPECT_EQ(got->retry.max_delay, std::chrono::seconds(5));
}

}  // namespace
}  // namespace kestro::engine
