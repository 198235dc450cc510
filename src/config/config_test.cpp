/*
 * Checks the path a configuration takes from built-in defaults to a loaded provider. Most tests
 * build YAML text from a working base, decode it over a fresh default config and inspect either
 * the fields or the decoding error. The validation tests then pass the decoded config on, because
 * value ranges and required fields are reported there rather than by decoding. The load tests
 * write the text to a scratch file and run the whole sequence through a provider, including
 * placeholder expansion, the host default and the wrapping of error messages. Expected messages
 * are mostly compared in full, so their wording, field paths and YAML line numbers are part of
 * what is fixed here.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "config/provider.h"
#include "config/test_util.h"

namespace kestro::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The raw string opens with a newline, so this section takes up six lines of the combined text,
// the first of them blank. Expected YAML line numbers in tests that append to the minimal file
// depend on that.
constexpr std::string_view kLlm = R"(
llm:
  models:
    - id: m1
      openai:
        api_key: sk-test-1234
)";

constexpr std::string_view kTools = R"(
tools:
  directors:
    - id: default
      workers:
        - id: w1
          http:
            uri: http://127.0.0.1:8002
            secret: worker-secret
)";

// A file made of the given `llm` and `tools` sections (the working ones when empty) and `extra`.
std::string File(std::string_view llm, std::string_view tools, std::string_view extra) {
  // An empty argument means "use the working section", so a case cannot drop a section by passing
  // "". A case that needs an empty list has to spell it out, as in `models: []`. The views are
  // copied into strings first because a string_view has no `+` of its own to build on.
  return std::string(llm.empty() ? kLlm : llm) + std::string(tools.empty() ? kTools : tools) +
         std::string(extra);
}

// The smallest file that loads: one model and one director with one worker.
const std::string kMinimal = File("", "", "");

// Stops after decoding: nothing is validated and no placeholder is expanded. Tests can therefore
// hold a config that decodes but is invalid, and can decode fragments that have no `llm` or
// `tools` section at all.
core::Result<Config> DecodeOverDefaults(std::string_view yaml) {
  Config c = DefaultConfig();
  KESTRO_RETURN_IF_ERROR(DecodeYAML(yaml, c));
  return c;
}

// Loads `yaml` through a provider; returns the provider (loaded or not) and the status.
struct Loaded {
  // Kept even when loading fails, so that a test can check what the provider exposes after an
  // error.
  std::unique_ptr<Provider> provider;
  core::Status status;
  // The scratch path, needed because load errors quote it.
  std::string path;
  // What loading printed to standard output, such as the notice about a missing host.
  std::string stdout_text;
};

// The capture encloses only the load call. It has to be ended before returning, since GoogleTest
// allows one stdout capture at a time and a second call in the same test starts another.
Loaded LoadText(const testing::ScratchDir& dir, std::string_view yaml) {
  Loaded l;
  l.path = dir.Write("engine.yaml", yaml);
  l.provider = NewProvider();
  ::testing::internal::CaptureStdout();
  l.status = l.provider->Load(l.path);
  l.stdout_text = ::testing::internal::GetCapturedStdout();
  return l;
}

// The instance id depends on the POD_NAME environment variable, so it is cleared before the first
// call. Otherwise a value inherited from the surrounding shell would decide the result.
TEST(DefaultConfig, HoldsTheBuiltInDefaults) {
  ::unsetenv("POD_NAME");
  Config c = DefaultConfig();

  EXPECT_EQ(c.server.port, 9099);
  EXPECT_EQ(c.server.host, "");
  EXPECT_EQ(c.server.read_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.server.write_timeout, std::chrono::seconds(60));
  EXPECT_EQ(c.server.max_request_body_size, 4194304);
  EXPECT_EQ(c.server.io_threads, 0);
  EXPECT_EQ(c.server.max_connections, 0);
  EXPECT_EQ(c.server.max_age, std::chrono::hours(12));
  EXPECT_EQ(c.server.options_response_status_code, 204);
  EXPECT_TRUE(c.server.egress.allow_private_networks);
  // The size is asserted before indexing, which keeps positions 6 and 15 in range. 15 is the last
  // of the 16 entries.
  ASSERT_EQ(c.server.allow_headers.size(), 16u);
  EXPECT_EQ(c.server.allow_headers[6], "Kestro-Client");
  EXPECT_EQ(c.server.allow_headers[15], std::string(kClientSdkHeaderPrefix) + "timeout");
  EXPECT_EQ(c.server.expose_headers, c.server.allow_headers);
  // The limiter is a choice between alternatives, each held as an optional. The default has
  // exactly the no-op one set.
  ASSERT_TRUE(c.server.rate_limit.has_value());
  EXPECT_TRUE(c.server.rate_limit->noop.has_value());
  EXPECT_FALSE(c.server.rate_limit->redis.has_value());

  EXPECT_EQ(c.telemetry.logging.level, core::Level::kDebug);
  EXPECT_EQ(c.telemetry.logging.encoding, "json");
  EXPECT_TRUE(c.telemetry.logging.disable_caller);
  EXPECT_THAT(c.telemetry.logging.output_paths, ElementsAre("stdout"));
  EXPECT_EQ(c.telemetry.version, "1.2.34");
  EXPECT_EQ(c.telemetry.resource.at("service.name"), "kestro engine");
  // With POD_NAME unset only the length of the id is checked, as its value is not fixed.
  EXPECT_EQ(c.telemetry.resource.at("service.instance.id").size(), 36u);

  // These sections are optional in the type but present by default. The assertion must come first
  // because the lines below dereference them without checking.
  ASSERT_TRUE(c.cloud && c.dashboard && c.features && c.usage);
  EXPECT_EQ(c.cloud->validate_path, "/auth/validate");
  EXPECT_EQ(c.cloud->check_permission_path, "/auth/check_permission");
  EXPECT_EQ(c.cloud->oauth.callback_path, "/oauth/callback");
  EXPECT_EQ(c.cloud->oauth.finish_auth_path, "/oauth/finish");
  EXPECT_TRUE(c.cloud->oauth.finish_credential.IsEmpty());
  EXPECT_FALSE(c.cloud->cloud_hosted);
  EXPECT_EQ(c.dashboard->redirect_uri, "http://${cfg.Host}:${cfg.Port}/dashboard");
  EXPECT_FALSE(c.features->chatgpt);
  EXPECT_EQ(c.usage->flush_interval, std::chrono::seconds(5));
  EXPECT_EQ(c.usage->max_batch_size, 200);
  EXPECT_EQ(c.usage->buffer_size, 1000);
  EXPECT_EQ(c.usage->idle_timeout, std::chrono::seconds(90));
  ASSERT_TRUE(c.coordinator);
  EXPECT_FALSE(c.coordinator->enabled);
  EXPECT_EQ(c.coordinator->keys_file, "");
  EXPECT_EQ(c.coordinator->finish_timeout, std::chrono::seconds(30));
  EXPECT_EQ(c.coordinator->max_workers, 10);
  // These four stay absent until the file names them, so their presence alone tells that they were
  // configured.
  EXPECT_FALSE(c.cache || c.storage || c.security || c.auth);

  ::setenv("POD_NAME", "engine-7f9c", 1);
  // A second call sees the new variable, so the environment is read on every call and not
  // remembered from the first one.
  EXPECT_EQ(DefaultConfig().telemetry.resource.at("service.instance.id"), "engine-7f9c");
  ::unsetenv("POD_NAME");
}

TEST(Load, MissingLlmAndToolsFailValidation) {
  testing::ScratchDir dir;
  // The text is valid YAML and decodes; it fails only because the defaults contain neither models
  // nor directors.
  auto l = LoadText(dir, "api:\n  port: 8080\n");
  ASSERT_FALSE(l.status.ok());
  // Both problems appear in one message: validation collects its findings instead of stopping at
  // the first. An empty list is shown as "[]".
  EXPECT_EQ(l.status.error().Message(),
            "invalid config file '" + l.path +
                "':\n\n"
                "   \u2717 llm.models field is required, \"[]\" provided\n"
                "   \u2717 tools.directors field is required, \"[]\" provided\n\n"
                "Please make sure the config file at '" +
                l.path + "' is properly formatted");
  // A failed validation leaves the provider without a config, not with the rejected one.
  EXPECT_FALSE(l.provider->GetConfig().has_value());
}

TEST(Load, UnreadableAndUnparsableFiles) {
  testing::ScratchDir dir;
  auto provider = NewProvider();
  std::string missing = dir.path() + "/nope.yaml";
  auto st = provider->Load(missing);
  ASSERT_FALSE(st.ok());
  // The path occurs twice, once from the loader's own prefix and once from the underlying open
  // error.
  EXPECT_EQ(st.error().Message(), "unable to read config file " + missing + ": open " + missing +
                                      ": no such file or directory");

  auto l = LoadText(dir, kMinimal + "api:\n  port: eighty\n");
  ASSERT_FALSE(l.status.ok());
  EXPECT_EQ(l.status.error().Message(),
            "unable to parse config file " + l.path +
                ": yaml: line 17: cannot unmarshal !!str `eighty` into integer");
}

// These are rules enforced while decoding, before validation runs. Type mismatches name the YAML
// line and the tag of the value, while rules about the content, such as the number of providers,
// name the entry or just the reason. An integer that overflows still carries the `!!int` tag,
// unlike a word, which is reported as `!!str`.
TEST(Decode, ErrorsTable) {
  struct Case {
    const char* name;
    std::string yaml;
    // The complete message, compared for equality.
    std::string want;
  } cases[] = {
      {"model with two providers",
       "llm:\n  models:\n    - id: both\n      openai: {api_key: a}\n      anthropic: {api_key: "
       "b}\n",
       "exactly one provider must be configured for model \"both\", 2 are configured"},
      {"model without provider", "llm:\n  models:\n    - id: bare\n",
       "exactly one provider must be configured for model \"bare\", none is configured"},
      {"error budget of zero",
       "llm:\n  models:\n    - id: m\n      openai: {api_key: a}\n      error_budget: 0/m\n",
       "error number should be greater then 0 (0 given)"},
      {"error budget unit",
       "llm:\n  models:\n    - id: m\n      openai: {api_key: a}\n      error_budget: 5/d\n",
       "invalid unit (supported: ms, s, m, h)"},
      {"error budget format",
       "llm:\n  models:\n    - id: m\n      openai: {api_key: a}\n      error_budget: 5\n",
       "invalid format"},
      {"worker without client",
       "tools:\n  directors:\n    - id: d\n      workers:\n        - id: w\n",
       "exactly one client must be configured for client \"w\", none are configured"},
      {"mcp worker without uri",
       "tools:\n  directors:\n    - id: d\n      workers:\n        - id: w\n          mcp: {}\n",
       "uri is required"},
      {"list where a record belongs", "api: [1, 2]\n",
       "yaml: line 1: cannot unmarshal !!seq into object"},
      {"bad boolean", "features:\n  chatgpt: maybe\n",
       "yaml: line 2: cannot unmarshal !!str `maybe` into boolean"},
      {"bad duration", "api:\n  read_timeout: soon\n",
       "yaml: line 2: cannot unmarshal !!str `soon` into duration"},
      {"port out of range", "api:\n  port: 99999999999\n",
       "yaml: line 2: cannot unmarshal !!int `99999999999` into integer"},
  };
  for (const auto& c : cases) {
    auto got = DecodeOverDefaults(c.yaml);
    // A fatal assertion, because the next line reads the error, which exists only in a failed
    // result. It also ends the test, so the cases after a failing one are not run.
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
  }
  // The closing brace is missing, so parsing itself fails. Only the prefix is checked here,
  // leaving the parser's wording open.
  auto syntax = DecodeOverDefaults("api: {port: 1\n");
  ASSERT_FALSE(syntax.ok());
  EXPECT_THAT(syntax.error().Message(), HasSubstr("yaml: "));
}

// Shows the three ways a file combines with the defaults: a map gains entries, a list is swapped
// as a whole, and a record changes only in the keys given.
TEST(Decode, MapsMergeListsReplaceRecordsFillKeyByKey) {
  auto c = DecodeOverDefaults(kMinimal + R"(
telemetry:
  resource:
    team: tools
api:
  allow_headers: [X-Custom]
  port: 7000
)");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The two default entries survive next to the added `team`. The instance id is matched by a
  // wildcard because its value varies.
  EXPECT_THAT(c->telemetry.resource, UnorderedElementsAre(Pair("service.name", "kestro engine"),
                                                          Pair("service.instance.id", ::testing::_),
                                                          Pair("team", "tools")));
  // One header is left of the default sixteen; the file's list is not appended.
  EXPECT_THAT(c->server.allow_headers, ElementsAre("X-Custom"));
  // Both header lists start out equal but are independent values, so replacing the allowed ones
  // leaves all 16 exposed ones in place.
  EXPECT_EQ(c->server.expose_headers.size(), 16u);
  EXPECT_EQ(c->server.port, 7000);
  EXPECT_EQ(c->server.write_timeout, std::chrono::seconds(60)) << "untouched keys keep defaults";
  EXPECT_EQ(c->telemetry.logging.encoding, "json");
}

// Models, directors and workers are list entries with no counterpart in the default config. Their
// defaults have to be filled in for each entry as it is decoded, which is what the checks below
// cover.
TEST(Decode, EntriesStartFromTheirDefaults) {
  auto c = DecodeOverDefaults(R"(
llm:
  models:
    - id: m
      anthropic: {api_key: a}
  retry:
    max_retries: 1
tools:
  directors:
    - id: d
      workers:
        - id: both
          http: {uri: "http://a"}
          mcp: {uri: "http://b"}
        - id: mocked
          enabled: false
          mock: {}
        - id: gateway
          mcp: {uri: "https://mcp.example.com/mcp"}
)");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  const auto& m = c->router.models[0];
  EXPECT_TRUE(m.enabled);
  EXPECT_EQ(m.error_budget.String(), "10/m");
  EXPECT_EQ(m.latency.update_interval.String(), "30s");
  // The text form writes the seconds even when they are zero, so one minute is "1m0s" and not
  // "1m".
  EXPECT_EQ(m.client.timeout.String(), "1m0s");
  // Naming only the API key must still create the nested default parameters, which the following
  // lines dereference.
  ASSERT_TRUE(m.anthropic && m.anthropic->default_params);
  EXPECT_EQ(m.anthropic->api_version, "2023-06-01");
  EXPECT_EQ(m.anthropic->model, "claude-3-haiku-20240307");
  EXPECT_EQ(m.anthropic->default_params->max_tokens, 250);
  EXPECT_EQ(c->router.retry.max_retries, 1);
  EXPECT_EQ(c->router.retry.max_delay.String(), "5s") << "a partial retry keeps other defaults";

  const auto& d = c->directors.directors[0];
  EXPECT_TRUE(d.enabled);
  EXPECT_EQ(d.max_tools, 64);
  ASSERT_EQ(d.workers.size(), 3u);
  // A worker with two clients is resolved by preference, whereas a model with two providers is a
  // decoding error. The losing `mcp` entry is cleared, so later code finds a single client.
  EXPECT_EQ(d.workers[0].Type(), "http") << "http is preferred over mcp";
  EXPECT_FALSE(d.workers[0].mcp.has_value());
  EXPECT_TRUE(d.workers[0].enabled);
  EXPECT_EQ(d.workers[1].Type(), "mock");
  EXPECT_FALSE(d.workers[1].enabled);
  // An empty `mock: {}` is enough to select the mock client and receives the default definitions.
  EXPECT_EQ(d.workers[1].mock->definitions, DefaultMockDefinitions());
  EXPECT_EQ(d.workers[2].Type(), "mcp");
  // An omitted secret stays absent, which is distinct from an empty one.
  EXPECT_FALSE(d.workers[2].mcp->secret.has_value());
}

TEST(Decode, OneOfSectionsAndOptionalSections) {
  auto c = DecodeOverDefaults(kMinimal + R"(
api:
  rate_limit:
    redis: {addr: "10.0.0.5:6379"}
cache: {}
storage:
  in_memory:
    connection_string: ":memory:"
)");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // A configured limiter replaces the default no-op choice instead of joining it.
  ASSERT_TRUE(c->server.rate_limit.has_value());
  // If the default no-op stayed set, two alternatives would be active at once.
  EXPECT_FALSE(c->server.rate_limit->noop.has_value());
  ASSERT_TRUE(c->server.rate_limit->redis.has_value());
  EXPECT_EQ(c->server.rate_limit->redis->addr, "10.0.0.5:6379");
  // Only the address was given; the limit and its time unit are filled in from the defaults of the
  // Redis limiter.
  EXPECT_EQ(c->server.rate_limit->redis->limit, 100);
  EXPECT_EQ(c->server.rate_limit->redis->time_unit, "m");
  // An empty cache section is the in-memory cache with every default lifetime.
  ASSERT_TRUE(c->cache.has_value());
  EXPECT_TRUE(c->cache->in_memory.has_value());
  EXPECT_FALSE(c->cache->redis.has_value());
  EXPECT_EQ(c->cache->mcp_session_ttl, std::chrono::hours(4));
  EXPECT_EQ(c->cache->pending_oauth_ttl, std::chrono::minutes(10));
  ASSERT_TRUE(c->storage && c->storage->in_memory);
  EXPECT_EQ(c->storage->in_memory->connection_string, ":memory:");

  // A key with nothing after it is a YAML null, not an empty record. It leaves the default
  // untouched rather than clearing it.
  auto empty_limit = DecodeOverDefaults("api:\n  rate_limit:\n");
  ASSERT_TRUE(empty_limit.ok()) << empty_limit.error().Message();
  EXPECT_TRUE(empty_limit->server.rate_limit->noop.has_value()) << "an empty key keeps no-op";

  // Naming Redis fills in that record's defaults first, then `db` overrides one of them. The text
  // has no `llm` or `tools` section, which decoding accepts.
  auto redis = DecodeOverDefaults("cache:\n  redis:\n    db: 2\n");
  ASSERT_TRUE(redis.ok()) << redis.error().Message();
  EXPECT_EQ(redis->cache->redis->addr, "localhost:6379");
  EXPECT_EQ(redis->cache->redis->read_timeout, std::chrono::seconds(10));
  EXPECT_EQ(redis->cache->redis->db, 2);
}

// "s0, s1, ..." with `n` distinct scopes.
std::string ManyScopes(int n) {
  std::string out;
  // The separator goes in front of every item but the first, so 3 gives "s0, s1, s2" with no
  // trailing comma. The numbering keeps the scopes distinct, so a long list breaks only the length
  // rule and not the uniqueness rule.
  for (int i = 0; i < n; ++i) out += (i > 0 ? ", s" : "s") + std::to_string(i);
  return out;
}

// Each case breaks one rule in an otherwise working file. Some wordings are shared between kinds
// of rules: a 101-character id is reported as exceeding the "maximum value" 100, and a disabled
// director as a missing `enabled`, since false counts as not provided. Provider uniqueness looks
// at the id alone: two entries named `gh` clash although their types differ.
TEST(Validate, FieldMessagesTable) {
  struct Case {
    const char* name;
    std::string yaml;
    // The single expected message. Its path uses the YAML key names with zero-based list
    // positions, so the second scope of the first provider is
    // `auth.providers[0].oauth2.allowed_scopes[1]`.
    std::string want;
  } cases[] = {
      {"disabled director",
       File("",
            "tools:\n  directors:\n    - id: d\n      enabled: false\n      workers:\n"
            "        - id: w\n          http: {uri: 'http://a'}\n",
            ""),
       "tools.directors[0].enabled field is required, \"false\" provided"},
      {"director without workers",
       File("", "tools:\n  directors:\n    - id: d\n      workers: []\n", ""),
       "tools.directors[0].workers field is required, \"[]\" provided"},
      {"worker uri not a URL",
       File("",
            "tools:\n  directors:\n    - id: d\n      workers:\n        - id: w\n"
            "          http: {uri: 'just-a-name'}\n",
            ""),
       "tools.directors[0].workers[0].http.uri field: url"},
      {"model without key",
       File("llm:\n  models:\n    - id: m\n      openai: {model: gpt-4o}\n", "", ""),
       "llm.models[0].openai.api_key field is required, \"\" provided"},
      {"usage interval too long", File("", "", "usage:\n  flush_interval: 2m\n"),
       "usage.flush_interval field must less than or equal to: \"1m\""},
      {"usage batch too large", File("", "", "usage:\n  max_batch_size: 20000\n"),
       "usage.max_batch_size field must have maximum value: \"10000\""},
      {"usage buffer too small", File("", "", "usage:\n  buffer_size: -1\n"),
       "usage.buffer_size field must have minimum value: \"1\""},
      {"usage url not http", File("", "", "usage:\n  usage_url: ftp://usage.example.com\n"),
       "usage.usage_url field: http_url"},
      {"duplicate provider ids",
       File("", "",
            "auth:\n  providers:\n    - {id: gh, type: oauth2}\n    - {id: gh, type: mock}\n"),
       "auth.providers field: unique"},
      {"unknown provider type", File("", "", "auth:\n  providers:\n    - {id: gh, type: saml}\n"),
       "auth.providers[0].type field: oneofci"},
      {"provider id too long",
       File("", "", "auth:\n  providers:\n    - {id: " + std::string(101, 'a') + ", type: mock}\n"),
       "auth.providers[0].id field must have maximum value: \"100\""},
      {"scope not url-encoded",
       File("", "",
            "auth:\n  providers:\n    - id: p\n      type: oauth2\n      oauth2:\n"
            "        allowed_scopes: ['read', 'bad%zz']\n"),
       "auth.providers[0].oauth2.allowed_scopes[1] field: url_encoded"},
      {"negative timeout", File("", "", "usage:\n  request_timeout: -1s\n"),
       "usage.request_timeout field: gte"},
      {"duplicate scopes",
       File("", "",
            "auth:\n  providers:\n    - id: p\n      type: oauth2\n      oauth2:\n"
            "        allowed_scopes: [read, read]\n"),
       "auth.providers[0].oauth2.allowed_scopes field: unique"},
      {"too many scopes",
       File("", "",
            "auth:\n  providers:\n    - id: p\n      type: oauth2\n      oauth2:\n"
            "        allowed_scopes: [" +
                ManyScopes(1001) + "]\n"),
       "auth.providers[0].oauth2.allowed_scopes field must have at most 1000 element(s)"},
      {"empty model list", File("llm:\n  models: []\n", "", ""),
       "llm.models field is required, \"[]\" provided"},
      {"exchanged tokens that expire at once", File("", "", "auth:\n  exchange_token_ttl: 0s\n"),
       "auth.exchange_token_ttl field must have minimum value: \"1s\""},
      {"no pending authorizations allowed",
       File("", "", "auth:\n  max_pending_authorizations: 0\n"),
       "auth.max_pending_authorizations field must have minimum value: \"1\""},
      {"coordinator finish timeout zero", File("", "", "coordinator:\n  finish_timeout: 0s\n"),
       "coordinator.finish_timeout field must have minimum value: \"1ns\""},
      {"coordinator finish timeout negative", File("", "", "coordinator:\n  finish_timeout: -5s\n"),
       "coordinator.finish_timeout field must have minimum value: \"1ns\""},
      {"coordinator negative worker limit", File("", "", "coordinator:\n  max_workers: -1\n"),
       "coordinator.max_workers field must have minimum value: \"0\""},
  };
  for (const auto& c : cases) {
    auto got = DecodeOverDefaults(c.yaml);
    // Decoding has to succeed, which shows that the rule belongs to validation.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    // Requires exactly this one message, so a case also fails when its text triggers a second,
    // unintended rule.
    EXPECT_THAT(Validate(*got), ElementsAre(c.want)) << c.name;
  }

  // Upper-case provider types pass the declarative check; the constructor decides later.
  auto upper = DecodeOverDefaults(std::string(kMinimal) +
                                  "auth:\n  providers:\n    - {id: gh, type: OAuth2}\n");
  ASSERT_TRUE(upper.ok());
  EXPECT_THAT(Validate(*upper), ::testing::IsEmpty());
}

TEST(Decode, CoordinatorSectionOverDefaults) {
  auto c = DecodeOverDefaults(std::string(kMinimal) +
                              "coordinator:\n  enabled: true\n  keys_file: /srv/kestro/keys.json\n"
                              "  finish_timeout: 1m30s\n  max_workers: 0\n");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(c->coordinator->enabled);
  EXPECT_EQ(c->coordinator->keys_file, "/srv/kestro/keys.json");
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(c->coordinator->finish_timeout, std::chrono::seconds(90));
  // Zero is an accepted limit and must not be mistaken for a missing key, which would bring back
  // the default of 10. The validation table shows that -1 is rejected.
  EXPECT_EQ(c->coordinator->max_workers, 0);
  EXPECT_THAT(Validate(*c), ::testing::IsEmpty());

  // A key left out keeps its default.
  auto partial = DecodeOverDefaults(std::string(kMinimal) + "coordinator:\n  enabled: true\n");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->coordinator->finish_timeout, std::chrono::seconds(30));
  EXPECT_EQ(partial->coordinator->max_workers, 10);
}

// The `schedules` section: defaults without it, a key left out keeps its default, and the
// bounds that keep the loop from spinning or starting nothing.
TEST(Decode, SchedulesSectionTable) {
  struct Case {
    const char* name;
    std::string yaml;
    // Cases may give seconds or hours here, as those convert to milliseconds without loss.
    std::chrono::milliseconds tick;
    int max_concurrent;
    std::string invalid;  // the validation message, empty when the section is valid
  } cases[] = {
      {"no section", "", std::chrono::milliseconds(500), 1, ""},
      {"both keys", "schedules:\n  tick_interval: 100ms\n  max_concurrent: 8\n",
       std::chrono::milliseconds(100), 8, ""},
      {"tick only", "schedules:\n  tick_interval: 2s\n", std::chrono::seconds(2), 1, ""},
      {"concurrency only", "schedules:\n  max_concurrent: 64\n", std::chrono::milliseconds(500), 64,
       ""},
      {"tick zero", "schedules:\n  tick_interval: 0s\n", std::chrono::milliseconds(0), 1,
       "schedules.tick_interval field must have minimum value: \"1ms\""},
      {"tick negative", "schedules:\n  tick_interval: -1s\n", std::chrono::seconds(-1), 1,
       "schedules.tick_interval field must have minimum value: \"1ms\""},
      {"tick too long", "schedules:\n  tick_interval: 2h\n", std::chrono::hours(2), 1,
       "schedules.tick_interval field must have maximum value: \"1h\""},
      {"no concurrency", "schedules:\n  max_concurrent: 0\n", std::chrono::milliseconds(500), 0,
       "schedules.max_concurrent field must have minimum value: \"1\""},
      {"too much concurrency", "schedules:\n  max_concurrent: 65\n", std::chrono::milliseconds(500),
       65, "schedules.max_concurrent field must have maximum value: \"64\""},
  };
  for (const auto& c : cases) {
    // The complete base file goes in front, so the only message validation can produce comes from
    // the `schedules` section.
    auto got = DecodeOverDefaults(kMinimal + c.yaml);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    ASSERT_TRUE(got->schedules) << c.name;
    // Checked for the invalid cases too: an out-of-range value is stored as written, neither
    // clamped nor replaced by the default. For example, `2h` decodes to two hours and only
    // validation rejects it for exceeding 1h. The upper bounds are inclusive, as 64 passes and 65
    // does not.
    EXPECT_EQ(got->schedules->tick_interval, c.tick) << c.name;
    EXPECT_EQ(got->schedules->max_concurrent, c.max_concurrent) << c.name;
    if (c.invalid.empty()) {
      EXPECT_THAT(Validate(*got), ::testing::IsEmpty()) << c.name;
    } else {
      EXPECT_THAT(Validate(*got), ElementsAre(c.invalid)) << c.name;
    }
  }

  // Values that are no duration or no integer are decoding errors.
  auto tick = DecodeOverDefaults("schedules:\n  tick_interval: often\n");
  ASSERT_FALSE(tick.ok());
  EXPECT_EQ(tick.error().Message(), "yaml: line 2: cannot unmarshal !!str `often` into duration");
  auto count = DecodeOverDefaults("schedules:\n  max_concurrent: two\n");
  ASSERT_FALSE(count.ok());
  EXPECT_THAT(count.error().Message(), HasSubstr("cannot unmarshal !!str `two`"));
}

TEST(Load, HostAndPortPlaceholders) {
  testing::ScratchDir dir;
  auto l = LoadText(dir, kMinimal + R"(
api:
  host: 127.0.0.1
  port: 8080
dashboard:
  authority_uri: "https://${CFG.HOST}:${cfg.port}/auth?next=${cfg.other}"
)");
  ASSERT_TRUE(l.status.ok()) << l.status.error().Message();
  const Config& c = *l.provider->GetConfig();
  EXPECT_EQ(c.dashboard->redirect_uri, "http://127.0.0.1:8080/dashboard");
  // Placeholder names match regardless of case, and an unknown one such as `${cfg.other}` is left
  // exactly as written.
  EXPECT_EQ(c.dashboard->authority_uri, "https://127.0.0.1:8080/auth?next=${cfg.other}");
  // With a host configured, loading prints nothing.
  EXPECT_EQ(l.stdout_text, "");

  // Without a host the placeholders get the host as written (empty), then the default applies.
  auto nohost = LoadText(dir, kMinimal);
  ASSERT_TRUE(nohost.status.ok()) << nohost.status.error().Message();
  const Config& d = *nohost.provider->GetConfig();
  EXPECT_EQ(d.server.host, "0.0.0.0");
  // Expansion of this address comes before the host default, so the host part is empty although
  // the config ends up with 0.0.0.0.
  EXPECT_EQ(d.dashboard->redirect_uri, "http://:9099/dashboard");
  EXPECT_EQ(nohost.stdout_text, "No host specified, using default host 0.0.0.0\n");
  // The raw text stays as it was in the file, without the defaults or the expanded values.
  EXPECT_EQ(nohost.provider->RawConfig(), kMinimal);
}

// The engine's own coordinator is reached at the address the engine listens on: the host
// default applies first, and an IPv6 host is bracketed.
TEST(Load, CoordinatorURLTakesTheListeningAddress) {
  struct Case {
    std::string api;
    std::string want;
  };
  // A host of blanks counts as missing and becomes 0.0.0.0. The brackets around an IPv6 host
  // separate its colons from the one before the port: `::1` with 8080 gives `[::1]:8080`. Without
  // a port in the file, the default 9099 is used.
  const std::vector<Case> cases = {
      {"", "http://0.0.0.0:9099/coordinator"},
      {"api:\n  host: \"  \"\n  port: 8080\n", "http://0.0.0.0:8080/coordinator"},
      {"api:\n  host: 127.0.0.1\n", "http://127.0.0.1:9099/coordinator"},
      {"api:\n  host: \"::1\"\n  port: 8080\n", "http://[::1]:8080/coordinator"},
      {"api:\n  host: \"::\"\n", "http://[::]:9099/coordinator"},
      {"api:\n  host: localhost\n", "http://localhost:9099/coordinator"},
  };
  testing::ScratchDir dir;
  for (const auto& c : cases) {
    // The `api` fragment can be empty, so each one carries its own trailing newline and the
    // `cloud` section always starts on a fresh line.
    auto l = LoadText(
        dir, kMinimal + c.api +
                 "cloud:\n  coordinator_url: http://${cfg.host}:${cfg.port}/coordinator\n");
    ASSERT_TRUE(l.status.ok()) << c.api << l.status.error().Message();
    EXPECT_EQ(l.provider->GetConfig()->cloud->coordinator_url, c.want) << c.api;
  }
}

// Loads the example file from the test data with the environment variables it refers to. They must
// be set before the load, and they remain set afterwards; their common prefix keeps them apart
// from the variables of other tests.
TEST(Load, FullExampleLoadsCleanly) {
  ::setenv("KESTRO_FULL_PG_PASSWORD", "pg-pass", 1);
  ::setenv("KESTRO_FULL_OPENAI_KEY", "sk-full-openai-9876", 1);
  ::setenv("KESTRO_FULL_ANTHROPIC_KEY", "ak-full", 1);
  ::setenv("KESTRO_FULL_WORKER_SECRET", "worker-full", 1);
  ::setenv("KESTRO_FULL_ROOT_KEY", "root-key-material-2024", 1);
  ::setenv("KESTRO_FULL_GITHUB_SECRET", "gh-secret", 1);
  ::setenv("KESTRO_FULL_FINISH_CREDENTIAL", "kes_finish_full", 1);
  // Found relative to this source file, so the path recorded by the compiler must still be
  // reachable from the directory the test runs in.
  std::string path = std::filesystem::path(__FILE__).parent_path() / "testdata" / "full.yaml";

  auto provider = NewProvider();
  ::testing::internal::CaptureStderr();
  auto st = provider->Load(path);
  // The capture is ended before the assertion below; a fatal failure there would otherwise return
  // with stderr still redirected.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(err, "") << "every directive of the example resolves";
  const Config& c = *provider->GetConfig();

  EXPECT_EQ(c.telemetry.logging.level, core::Level::kInfo);
  EXPECT_EQ(c.telemetry.environment, "local");
  EXPECT_EQ(c.telemetry.resource.size(), 3u);
  EXPECT_EQ(c.server.host, "127.0.0.1");
  EXPECT_EQ(c.server.io_threads, 2);
  EXPECT_EQ(c.server.max_connections, 5000);
  EXPECT_EQ(c.server.rate_limit->redis->time_unit, "h");
  EXPECT_FALSE(c.server.egress.allow_private_networks);
  EXPECT_EQ(c.storage->postgres->password, "pg-pass");
  EXPECT_EQ(c.storage->postgres->port, 5432);
  ASSERT_EQ(c.router.models.size(), 2u);
  EXPECT_EQ(c.router.models[0].openai->api_key.String(), "sk-full-openai-9876");
  EXPECT_EQ(c.router.models[0].openai->default_params->seed, 7);
  EXPECT_DOUBLE_EQ(c.router.models[0].openai->default_params->top_p, 1);
  // A disabled model is accepted as long as the file as a whole is valid; it stays in the list.
  EXPECT_FALSE(c.router.models[1].enabled);
  EXPECT_EQ(c.router.retry.min_delay.String(), "500ms");
  EXPECT_EQ(c.directors.directors[0].workers[0].http->timeout, 30);
  EXPECT_EQ(c.directors.directors[0].workers[1].Type(), "mcp");
  EXPECT_EQ(c.security->root_keys[0].value, "root-key-material-2024");
  EXPECT_TRUE(c.security->private_rsa_keys[0].is_default);
  // The newline after the end marker is part of the match, so the key's line structure has to
  // survive loading.
  EXPECT_THAT(c.security->private_rsa_keys[0].pem, HasSubstr("-----END PRIVATE KEY-----\n"));
  ASSERT_EQ(c.auth->providers.size(), 3u);
  const auto& acme = *c.auth->providers[1].oauth2;
  // Double-brace templates are not configuration placeholders and pass through loading unchanged.
  EXPECT_EQ(acme.authorize_request->params.at("client_id"), "{{client_id}}");
  EXPECT_TRUE(acme.user_info_request->triggers.on_token_grant);
  EXPECT_EQ(acme.token_request->response_map->at("access_token"), "$.access_token");
  EXPECT_EQ(c.cache->api_key_ttl, std::chrono::seconds(30));
  EXPECT_EQ(c.cache->redis->db, 1);
  EXPECT_EQ(c.cloud->oauth.callback_path, "/oauth/cb");
  EXPECT_EQ(c.cloud->oauth.finish_auth_path, "/oauth/finish");
  EXPECT_EQ(c.cloud->oauth.finish_credential.String(), "kes_finish_full");
  // The default address again, now expanded with the host and port of the example.
  EXPECT_EQ(c.dashboard->redirect_uri, "http://127.0.0.1:8080/dashboard");
  EXPECT_TRUE(c.features->chatgpt);
  EXPECT_EQ(c.usage->max_batch_size, 100);
  EXPECT_EQ(c.usage->buffer_size, 1000);
  EXPECT_EQ(c.schedules->tick_interval, std::chrono::milliseconds(250));
  EXPECT_EQ(c.schedules->max_concurrent, 4);
}

// A secret shows itself only through an explicit call. Streaming and JSON conversion both give a
// fixed marker, so a config that is logged or serialized does not reveal it.
TEST(Values, SecretDurationAndBudgetForms) {
  Secret s("sk-abcdef1234");
  std::ostringstream os;
  os << s;
  EXPECT_EQ(os.str(), "[REDACTED]");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(s)), "\"[REDACTED]\"");
  EXPECT_EQ(s.String(), "sk-abcdef1234");
  // The hint is the last four characters, which lets someone recognize a key without seeing it.
  EXPECT_EQ(s.Hint(), "1234");
  // Three characters are too few for a hint; returning them would disclose the whole value.
  EXPECT_EQ(Secret("abc").Hint(), "");
  EXPECT_TRUE(Secret().IsEmpty());

  Duration d(std::chrono::seconds(90));
  // Durations travel through JSON as text in the same notation the YAML uses, here 90 seconds as
  // "1m30s", and the next check reads such text back.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(d)), "\"1m30s\"");
  EXPECT_EQ(boost::json::value_to<Duration>(boost::json::value("500ms")).value,
            std::chrono::milliseconds(500));

  // The form is a count, a slash and a unit, and printing a parsed budget gives the same text
  // again.
  auto budget = ErrorBudget::Parse("15/s");
  ASSERT_TRUE(budget.ok());
  EXPECT_EQ(budget->count, 15u);
  EXPECT_EQ(budget->String(), "15/s");
  auto bad = ErrorBudget::Parse("x/m");
  ASSERT_FALSE(bad.ok());
  // The unit `m` is valid here, so the error concerns the count and quotes the part that is not a
  // number.
  EXPECT_EQ(bad.error().Message(), "error parsing error number: parsing \"x\": invalid syntax");
}

}  // namespace
}  // namespace kestro::config
