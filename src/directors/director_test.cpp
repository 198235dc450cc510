#include "directors/director.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/api_error.h"
#include "core/log_capture.h"
#include "httpclient/test_server.h"
#include "storage/db.h"
#include "tool/errors.h"

namespace kestro::directors {
namespace {

namespace json = boost::json;

using core::testing::CaptureSink;

class FakeProvider final : public AuthProvider {
 public:
  FakeProvider(std::string id, std::optional<std::string> client_id)
      : id_(std::move(id)), client_id_(std::move(client_id)) {}
  std::string ID() const override { return id_; }
  std::optional<std::string> OAuth2ClientID() const override { return client_id_; }
  core::Status ValidateChallenge(const tool::AuthorizationRequirement&) const override {
    return core::Ok();
  }
  core::Result<AuthorizationStart> StartAuthorizationChallenge(
      const core::Context&, const binding::CallerIdentity&, TokenManager&,
      const tool::AuthorizationRequirement&, std::string_view callback_url, std::string_view user,
      std::string_view state) override {
    last_callback = std::string(callback_url);
    last_state = std::string(state);
    return AuthorizationStart{"2ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                              "https://consent.example/auth?user=" + std::string(user)};
  }
  std::string last_callback;
  std::string last_state;

 private:
  std::string id_;
  std::optional<std::string> client_id_;
};

// Providers by id and users' tokens by user id: what the token manager will keep for real.
class FakeTokens final : public TokenManager {
 public:
  std::map<std::string, std::shared_ptr<FakeProvider>> providers;
  std::map<std::string, std::string> tokens;  // user id -> access token

  core::Result<std::shared_ptr<AuthProvider>> FetchActiveProvider(
      const core::Context&, std::string_view id, const std::vector<binding::Binding>&) override {
    auto it = providers.find(std::string(id));
    if (it == providers.end()) return core::Error("provider not found: " + std::string(id));
    return std::shared_ptr<AuthProvider>(it->second);
  }
  core::Result<std::shared_ptr<AuthProvider>> FetchSingleActiveProviderByProviderID(
      const core::Context& ctx, std::string_view id,
      const std::vector<binding::Binding>& b) override {
    return FetchActiveProvider(ctx, id, b);
  }
  core::Result<StoredToken> TryGetToken(const core::Context&, const binding::CallerIdentity&,
                                        const AuthProvider&, std::string_view user,
                                        const std::vector<std::string>&) override {
    StoredToken t;
    if (auto it = tokens.find(std::string(user)); it != tokens.end()) {
      t.AccessToken = it->second;
      t.UserInfo["email"] = std::string(user) + "@example.com";
    }
    return t;
  }
  core::Result<AuthorizationResult> GetAuthorizationStatus(
      const core::Context&, const binding::CallerIdentity&, const AuthProvider& p,
      std::string_view user, const std::vector<std::string>& scopes) override {
    AuthorizationResult r;
    if (auto it = tokens.find(std::string(user)); it != tokens.end()) {
      r.Status = "completed";
      r.ID = "ar_done";
      r.ProviderID = p.ID();
      r.Scopes = scopes;
      r.Token = it->second;
    } else {
      r.Status = "not_found";
    }
    return r;
  }
};

class FakeSecrets final : public SecretStore {
 public:
  std::map<std::string, std::string> values;
  core::Result<SecretValue> GetSecretForCaller(const core::Context&, const binding::CallerIdentity&,
                                               std::string_view key) override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return core::Error::WithDetail(storage::kErrKeyNotFound, key);
    return SecretValue{it->first, it->second};
  }
};

class FakeUsage final : public UsageReporter {
 public:
  void Capture(std::string_view event, const binding::CallerIdentity&,
               json::object props) override {
    std::lock_guard lock(mu);
    events.emplace_back(event, std::move(props));
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json::object>> events;
};

// A mock worker entry offering the given definitions (JSON text of a list).
config::WorkerConfig MockWorker(std::string id, std::string_view definitions) {
  config::WorkerConfig w;
  w.id = std::move(id);
  config::MockWorkerConfig mock;
  mock.definitions = json::parse(definitions).as_array();
  mock.enabled = true;
  w.mock = std::move(mock);
  return w;
}

constexpr std::string_view kTools = R"([
  {"name":"Add","toolkit":{"name":"Math","version":"1.0"},
   "input":{"parameters":[{"name":"a","required":true,"value_schema":{"val_type":"number"}},
                          {"name":"b","required":true,"value_schema":{"val_type":"number"}}]}},
  {"name":"Echo","toolkit":{"name":"Text"},"input":{"parameters":[]}},
  {"name":"Reverse","toolkit":{"name":"Text"},"input":{"parameters":[]}},
  {"name":"Send","toolkit":{"name":"Mail"},"input":{"parameters":[]},
   "requirements":{"authorization":{"provider_id":"google","provider_type":"oauth2",
                                    "oauth2":{"scopes":["mail.send"]}},
                   "secrets":[{"key":"SIGNATURE"}]}},
  {"name":"Peek","toolkit":{"name":"Secrets"},"input":{"parameters":[]},
   "requirements":{"secrets":[{"key":"API_KEY"}]}},
  {"name":"Meta","toolkit":{"name":"Info"},"input":{"parameters":[]},
   "requirements":{"metadata":[{"key":"client_id"},{"key":"coordinator_url"},{"key":"shoe_size"}]}}
])";

struct Fixture {
  core::Context ctx = core::Context::Background();
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  std::shared_ptr<FakeSecrets> secrets = std::make_shared<FakeSecrets>();
  std::shared_ptr<FakeUsage> usage = std::make_shared<FakeUsage>();
  Services services;
  binding::CallerIdentity caller{"cus", "ten", "pro", "acc", std::nullopt};

  Fixture() {
    services.development = true;
    services.telemetry =
        std::make_shared<telemetry::Telemetry>(core::Logger(sink), std::string("test"));
    services.cloud.coordinator_url = "http://127.0.0.1:1/coordinator";
    services.token_manager = tokens;
    services.secret_store = secrets;
    services.usage = usage;
    tokens->providers["google"] = std::make_shared<FakeProvider>("google", "client-123");
  }

  config::DirectorConfig Config(std::string id = "default") const {
    config::DirectorConfig c;
    c.id = std::move(id);
    c.workers.push_back(MockWorker("w1", kTools));
    return c;
  }

  std::unique_ptr<Director> Build(const config::DirectorConfig& c) {
    auto d = NewDirector(ctx, c, services);
    EXPECT_TRUE(d.ok()) << d.error().Message();
    return std::move(d).value();
  }

  tool::RequirementsOutcomes Populate(const Director& d, std::string_view tool_name,
                                      json::object inputs, std::optional<std::string> user,
                                      std::vector<tool::Request>& requests,
                                      std::vector<tool::AuthorizationRequirement>& challenges) {
    std::vector<tool::Call> calls{
        tool::NewCall(tool::NameFromString(tool_name).value(), std::move(inputs))};
    return d.PopulateToolRequests(ctx, user, caller, calls, requests, challenges);
  }
};

const core::APIError* APIErr(const std::optional<core::Error>& err) {
  return err ? err->As<core::APIError>() : nullptr;
}

TEST(Director, BuildErrors) {
  Fixture f;
  struct Case {
    std::string name;
    std::function<void(config::DirectorConfig&)> change;
    std::string want;
  };
  std::vector<Case> cases = {
      {"duplicate worker id", [](auto& c) { c.workers.push_back(MockWorker("w1", kTools)); },
       "worker ID is specified for more than one worker in director, while it should be unique "
       "in scope of that pool: ID \"w1\", director \"default\""},
      {"no enabled workers", [](auto& c) { c.workers[0].enabled = false; },
       "director must have at least one active worker, zero defined: director \"default\""},
      {"bad default tool", [](auto& c) { c.default_tools = {"no dots here"}; },
       "invalid default tool name: "},
  };
  for (const auto& tc : cases) {
    auto c = f.Config();
    tc.change(c);
    auto d = NewDirector(f.ctx, c, f.services);
    ASSERT_FALSE(d.ok()) << tc.name;
    EXPECT_EQ(d.error().Message().rfind(tc.want, 0), 0u) << tc.name << ": " << d.error().Message();
  }
  auto none = NewManager(f.ctx, config::DirectorsConfig{}, f.services);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "must have at least one active director, zero defined");
}

TEST(Director, ChatRequestTools) {
  Fixture f;
  auto c = f.Config();
  c.default_tools = {"text.ECHO", "Math.Add@9"};  // matched without case and version
  auto d = f.Build(c);

  auto defaults = d->GetChatRequestTools(f.ctx, nullptr, f.caller);
  ASSERT_TRUE(defaults.ok()) << defaults.error().Message();
  std::set<std::string> names;
  for (const auto& def : *defaults) names.insert(def->GetName().StringWithoutVersion());
  EXPECT_EQ(names, (std::set<std::string>{"Text.Echo", "Math.Add"}));

  json::value listed =
      json::parse(R"(["Text.Reverse", {"type":"function","function":{"name":"Math.Add@1.0"}}])");
  auto picked = d->GetChatRequestTools(f.ctx, &listed, f.caller);
  ASSERT_TRUE(picked.ok()) << picked.error().Message();
  ASSERT_EQ(picked->size(), 2u);
  EXPECT_EQ((*picked)[1]->GetName().String(), "Math.Add@1.0");

  json::value bad = json::parse(R"(["Text.Echo", 7])");
  auto refused = d->GetChatRequestTools(f.ctx, &bad, f.caller);
  ASSERT_FALSE(refused.ok());
  const auto* api = refused.error().As<core::APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status(), 400);
  EXPECT_EQ(api->Name(), "tool_not_found");
  EXPECT_EQ(api->Message(), "invalid 'tools' argument type");

  auto small = f.Config("small");
  small.max_tools = 2;
  auto limited = f.Build(small)->GetChatRequestTools(f.ctx, nullptr, f.caller);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().As<core::APIError>()->Message(),
            "too many tools included in the request: 6 (max 2)");
}

TEST(Director, PopulateRequiredInputsAndUnknownTools) {
  Fixture f;
  auto d = f.Build(f.Config());
  std::vector<tool::Request> requests;
  std::vector<tool::AuthorizationRequirement> challenges;

  auto missing = f.Populate(*d, "Math.Add", json::object{{"a", 1}}, "u1", requests, challenges);
  const auto* api = APIErr(missing[0].Err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Name(), "tool_call_error");
  EXPECT_EQ(api->Message(), "missing required input 'b' for tool 'Math.Add@1.0'");

  // A present key passes whatever its value.
  auto present = f.Populate(*d, "Math.Add", json::object{{"a", 1}, {"b", nullptr}}, std::nullopt,
                            requests, challenges);
  EXPECT_TRUE(present[0].Success);
  EXPECT_FALSE(present[0].Err.has_value());
  EXPECT_EQ(requests[0].Tool.String(), "Math.Add@1.0");
  EXPECT_FALSE(requests[0].RunID.IsNil());

  auto unknown = f.Populate(*d, "Math.Pow", {}, "u1", requests, challenges);
  ASSERT_TRUE(unknown[0].Err.has_value());
  EXPECT_TRUE(unknown[0].Err->Is(tool::kErrToolDefinitionNotFound));
}

TEST(Director, PopulateSecretsAuthorizationAndMetadata) {
  Fixture f;
  auto d = f.Build(f.Config());
  std::vector<tool::Request> requests;
  std::vector<tool::AuthorizationRequirement> challenges;

  auto no_user = f.Populate(*d, "Mail.Send", {}, "  ", requests, challenges);
  EXPECT_FALSE(no_user[0].Success);
  auto first = tool::FirstError(no_user);
  ASSERT_TRUE(first.has_value());
  // The secret is missing too; the first error names what the caller must fix first.
  EXPECT_FALSE(no_user[0].Authorization.Success);
  EXPECT_EQ(APIErr(no_user[0].Authorization.Err)->Message(), "a user ID must be provided");

  auto no_secret = f.Populate(*d, "Secrets.Peek", {}, "u1", requests, challenges);
  EXPECT_FALSE(no_secret[0].Success);
  const auto* secret_err = APIErr(no_secret[0].Secrets.FirstError());
  ASSERT_NE(secret_err, nullptr);
  EXPECT_EQ(secret_err->Name(), "tool_requirements_not_met");
  EXPECT_EQ(secret_err->Message(), "secret not found: API_KEY");
  EXPECT_TRUE(f.sink->Contains({"Missing secret", "key=API_KEY"}));

  // With the secret stored but no token, the call succeeds and the requirement is collected.
  f.secrets->values["SIGNATURE"] = "-- sent by a bot";
  auto pending = f.Populate(*d, "Mail.Send", {}, "u1", requests, challenges);
  EXPECT_TRUE(pending[0].Success);
  ASSERT_EQ(challenges.size(), 1u);
  EXPECT_EQ(challenges[0].ProviderID, "google");
  EXPECT_TRUE(!requests[0].Context.Authorization ||
              requests[0].Context.Authorization->Token.empty());

  // Authorized: both the secret and the token travel in the request's context.
  challenges.clear();
  f.tokens->tokens["u1"] = "access-token-1";
  auto both = f.Populate(*d, "Mail.Send", {}, "u1", requests, challenges);
  EXPECT_TRUE(both[0].Success);
  EXPECT_TRUE(challenges.empty());
  ASSERT_TRUE(requests[0].Context.Authorization.has_value());
  EXPECT_EQ(requests[0].Context.Authorization->Token, "access-token-1");
  ASSERT_EQ(requests[0].Context.Secrets.size(), 1u);
  EXPECT_EQ(requests[0].Context.Secrets[0], (tool::KeyValue{"SIGNATURE", "-- sent by a bot"}));
  EXPECT_EQ(requests[0].Context.UserID, "u1");

  // client_id needs an authorization requirement; unknown keys get an empty value and a warning.
  auto meta = f.Populate(*d, "Info.Meta", {}, "u1", requests, challenges);
  EXPECT_FALSE(meta[0].Metadata.Success);
  EXPECT_EQ(meta[0].Metadata.Items["client_id"].Err->Message(),
            "tool metadata key 'client_id' requires an authorization requirement");
  EXPECT_FALSE(meta[0].Metadata.Items["shoe_size"].Err.has_value());
  EXPECT_EQ(requests[0].Context.Metadata[1],
            (tool::KeyValue{"coordinator_url", "http://127.0.0.1:1/coordinator"}));
  EXPECT_EQ(requests[0].Context.Metadata[2], (tool::KeyValue{"shoe_size", ""}));
  EXPECT_TRUE(f.sink->Contains({"Unsupported tool metadata key", "key=shoe_size"}));
}

TEST(Director, WithoutServicesRequirementsAreUnmet) {
  Fixture f;
  f.services.token_manager = nullptr;
  f.services.secret_store = nullptr;
  auto d = f.Build(f.Config());
  std::vector<tool::Request> requests;
  std::vector<tool::AuthorizationRequirement> challenges;
  auto out = f.Populate(*d, "Mail.Send", {}, "u1", requests, challenges);
  EXPECT_FALSE(out[0].Success);
  EXPECT_EQ(out[0].Authorization.Err->Message(), "provider not found with provider ID: 'google'");
  EXPECT_EQ(APIErr(out[0].Secrets.FirstError())->Message(), "secret not found: SIGNATURE");
}

TEST(Director, AuthorizationChallenges) {
  Fixture f;
  auto d = f.Build(f.Config());
  const auto& def = *d->WorkerManager()
                         .Registry(f.ctx, f.caller)
                         .value()
                         ->Get(tool::NameFromString("Mail.Send").value())
                         .value();
  f.secrets->values["SIGNATURE"] = "x";

  auto no_user = d->HandleToolRequirements(f.ctx, f.caller, def, std::nullopt);
  ASSERT_FALSE(no_user.ok());
  EXPECT_EQ(no_user.error().As<core::APIError>()->Message(), "a user ID must be provided");

  auto pending = d->HandleToolRequirements(f.ctx, f.caller, def, "u1");
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ((*pending)->Status, "pending");
  EXPECT_EQ((*pending)->ID, "ar_2ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ((*pending)->URL, "https://consent.example/auth?user=u1");
  EXPECT_EQ((*pending)->Scopes, std::vector<std::string>{"mail.send"});
  const auto& provider = *f.tokens->providers["google"];
  EXPECT_EQ(provider.last_callback, "http://127.0.0.1:1/coordinator/oauth/callback");
  EXPECT_EQ(provider.last_state.size(), 36u);

  f.tokens->tokens["u1"] = "tok";
  auto done = d->HandleToolRequirements(f.ctx, f.caller, def, "u1");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ((*done)->Status, "completed");
  EXPECT_TRUE((*done)->URL.empty());
  ASSERT_TRUE((*done)->Context.has_value());
  EXPECT_EQ((*done)->Context->Token, "tok");

  // Authorized but the secret is gone: the secret's error is the answer.
  f.secrets->values.clear();
  auto missing = d->HandleToolRequirements(f.ctx, f.caller, def, "u1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().As<core::APIError>()->Message(), "secret not found: SIGNATURE");
}

TEST(Director, ExecuteRunsInOrderAndStopsAtTheFirstFailedInvocation) {
  Fixture f;
  // A real HTTP worker whose invocations all fail; it counts them.
  std::atomic<int> invocations{0};
  httpclient::testing::TestServer server(
      [&](const httpclient::testing::ReceivedRequest& req, httpclient::testing::Connection& conn) {
        if (req.target == "/worker/tools") {
          conn.Write(httpclient::testing::Reply(
              200, R"([{"name":"Fail","toolkit":{"name":"Broken"},"input":{"parameters":[]}},
                       {"name":"Shout","toolkit":{"name":"Broken"},"input":{"parameters":[]}}])"));
          return;
        }
        ++invocations;
        conn.Write(httpclient::testing::Reply(500, "{}"));
      });
  auto c = f.Config();
  config::WorkerConfig http;
  http.id = "broken";
  http.http.emplace();
  http.http->uri = "http://127.0.0.1:" + std::to_string(server.port());
  http.http->secret = config::Secret("worker-secret");
  c.workers.push_back(http);
  auto d = f.Build(c);

  std::vector<tool::Request> requests;
  std::vector<tool::AuthorizationRequirement> challenges;
  std::vector<tool::Call> calls{
      tool::NewCall(tool::NameFromString("Text.Echo").value(), json::object{{"x", 1}}),
      tool::NewCall(tool::NameFromString("Math.Add").value(), json::object{{"a", 1}, {"b", 2}})};
  d->PopulateToolRequests(f.ctx, "u1", f.caller, calls, requests, challenges);
  std::vector<tool::Response> responses;
  ASSERT_TRUE(d->ExecuteTools(f.ctx, requests, responses, f.caller).ok());
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_TRUE(responses[1].Success);
  ASSERT_EQ(f.usage->events.size(), 2u);
  EXPECT_EQ(f.usage->events[0].first, "Tool execution succeeded");
  EXPECT_EQ(f.usage->events[0].second.at("fully_qualified_tool_name").as_string(), "Text.Echo@0");

  f.usage->events.clear();
  calls = {tool::NewCall(tool::NameFromString("Broken.Fail").value(), {}),
           tool::NewCall(tool::NameFromString("Broken.Shout").value(), {})};
  d->PopulateToolRequests(f.ctx, "u1", f.caller, calls, requests, challenges);
  auto failed = d->ExecuteTools(f.ctx, requests, responses, f.caller);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(kErrExecutionFailed));
  EXPECT_EQ(failed.error().Message().rfind("tool execution failed: Broken.Fail@0: ", 0), 0u)
      << failed.error().Message();
  EXPECT_EQ(invocations.load(), 1);
  ASSERT_EQ(f.usage->events.size(), 1u);
  EXPECT_EQ(f.usage->events[0].first, "Tool execution failed");
  EXPECT_TRUE(f.usage->events[0].second.contains("execution_error"));

  // A tool that no worker offers ends the batch with its own error.
  requests[0].Tool = tool::Name{"Gone", "Text", ""};
  auto gone = d->ExecuteTools(f.ctx, requests, responses, f.caller);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "no workers available for tool: Text.Gone@0");
}

TEST(DirectorManager, ToolsAcrossDirectors) {
  Fixture f;
  config::DirectorsConfig cfg;
  cfg.directors.push_back(f.Config("one"));
  auto two = f.Config("two");
  two.workers[0] = MockWorker("w9", R"([{"name":"Echo","toolkit":{"name":"Text"},
     "input":{"parameters":[]}},{"name":"Only","toolkit":{"name":"Two"},"input":{"parameters":[]}}])");
  cfg.directors.push_back(two);
  auto m = NewManager(f.ctx, cfg, f.services);
  ASSERT_TRUE(m.ok()) << m.error().Message();

  auto all = (*m)->GetAllTools(f.ctx, f.caller);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 7u);  // six of "one", Text.Echo once, Two.Only
  auto found = (*m)->FindTool(f.ctx, tool::NameFromString("two.only").value(), f.caller);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)->GetName().String(), "Two.Only@0");
  auto missing = (*m)->FindTool(f.ctx, tool::NameFromString("Two.None").value(), f.caller);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(tool::kErrToolDefinitionNotFound));
  EXPECT_TRUE((*m)->GetDirector("two").ok());
  EXPECT_EQ((*m)->GetDirector("three").error().Message(), "no director found");
  auto workers = (*m)->GetAllWorkers(f.ctx, f.caller);
  ASSERT_TRUE(workers.ok());
  EXPECT_EQ(workers->size(), 2u);
}

}  // namespace
}  // namespace kestro::directors
