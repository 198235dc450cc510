/*
 * Exercises directors end to end: building them from options, choosing the tools for a chat
 * request, populating tool calls with what they require, running them on workers, and searching
 * across several directors. In-memory fakes replace the token, secret and usage services, while
 * workers are either mocks inside the process or small HTTP servers on the local machine. A test
 * adjusts the fixture's services first, then builds a director, then resolves a snapshot,
 * populates calls against it and executes the resulting requests. The fakes stay shared with the
 * built director, so a token or secret added later takes effect on the next call. Most tests drive
 * the coroutines with RunSync, and the concurrency test runs them on an event loop of its own.
 */
#include "directors/director.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "cache/testing.h"
#include "core/fault.h"
#include "core/log_capture.h"
#include "core/strings.h"
#include "directors/runner.h"
#include "directors/testing.h"
#include "httpclient/test_server.h"
#include "storage/db.h"
#include "storage/migrator.h"
#include "storage/sqlite_database.h"
#include "storage/testing.h"
#include "tool/errors.h"
#include "workers/cache_codec.h"
#include "workers/store_test_util.h"

namespace kestro::directors {
namespace {

namespace json = boost::json;

using core::testing::CaptureSink;

// Keeps the callback URL and state it was last given, so a test can check what the director sent
// to the provider, or that it sent nothing: last_state stays empty until a challenge is started.
class FakeProvider final : public AuthProvider {
 public:
  FakeProvider(std::string id, std::optional<std::string> client_id)
      : id_(std::move(id)), client_id_(std::move(client_id)) {}
  std::string ID() const override { return id_; }
  std::optional<std::string> OAuth2ClientID() const override { return client_id_; }
  // Accepts every requirement, so no failure in these tests comes from the provider refusing the
  // requested scopes.
  core::Status ValidateChallenge(const tool::AuthorizationRequirement&) const override {
    return core::Ok();
  }
  core::Task<core::Result<AuthorizationStart>> StartAuthorizationChallenge(
      const core::Context&, const binding::CallerIdentity&, TokenManager&,
      const tool::AuthorizationRequirement&, std::string_view callback_url, std::string_view user,
      std::string_view state) override {
    // The arguments are views whose text may be gone once the call ends, so owned copies are kept
    // for the assertions that run later.
    last_callback = std::string(callback_url);
    last_state = std::string(state);
    // The id is returned bare. AuthorizationChallenges expects "ar_" in front of it in the answer,
    // which shows that the prefix is added on the director's side and not by the provider.
    co_return AuthorizationStart{"2ABCDEFGHIJKLMNOPQRSTUVWXYZ",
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
  // Both maps are public and are changed by tests between calls. Adding tokens["u1"] is how a test
  // makes user u1 authorized; removing nothing else is needed, since each lookup reads the map
  // afresh.
  std::map<std::string, std::shared_ptr<FakeProvider>> providers;
  std::map<std::string, std::string> tokens;  // user id -> access token

  // Both provider lookups ignore the bindings and end in Find, so a requirement resolves the same
  // way whichever of the two the director uses.
  core::Task<core::Result<std::shared_ptr<AuthProvider>>> FetchActiveProvider(
      const core::Context&, std::string_view id, const std::vector<binding::Binding>&) override {
    co_return Find(id);
  }
  core::Task<core::Result<std::shared_ptr<AuthProvider>>> FetchSingleActiveProviderByProviderID(
      const core::Context&, std::string_view id, const std::vector<binding::Binding>&) override {
    co_return Find(id);
  }
  // A user without an entry gets a token with an empty access_token and not an error. Population
  // has to read that as "not authorized yet" and collect a challenge; an error here would turn the
  // pending case into a failed one.
  core::Task<core::Result<StoredToken>> TryGetToken(const core::Context&,
                                                    const binding::CallerIdentity&,
                                                    const AuthProvider&, std::string_view user,
                                                    const std::vector<std::string>&) override {
    StoredToken t;
    if (auto it = tokens.find(std::string(user)); it != tokens.end()) {
      t.access_token = it->second;
      t.user_info["email"] = std::string(user) + "@example.com";
    }
    co_return t;
  }
  // For a user with a token the answer is "completed" and repeats the requested scopes. For the
  // others it is "not_found", the state from which the director goes on to begin a consent with
  // the provider.
  core::Task<core::Result<AuthorizationResult>> GetAuthorizationStatus(
      const core::Context&, const binding::CallerIdentity&, const AuthProvider& p,
      std::string_view user, const std::vector<std::string>& scopes) override {
    AuthorizationResult r;
    if (auto it = tokens.find(std::string(user)); it != tokens.end()) {
      r.status = "completed";
      r.id = "ar_done";
      r.provider_id = p.ID();
      r.scopes = scopes;
      r.token = it->second;
    } else {
      r.status = "not_found";
    }
    co_return r;
  }

 private:
  // An unknown id is an error, never a null provider. The explicit conversion to the base pointer
  // lets the result be built directly from the stored FakeProvider.
  core::Result<std::shared_ptr<AuthProvider>> Find(std::string_view id) const {
    auto it = providers.find(std::string(id));
    if (it == providers.end()) return core::Error("provider not found: " + std::string(id));
    return std::shared_ptr<AuthProvider>(it->second);
  }
};

class FakeSecrets final : public SecretStore {
 public:
  std::map<std::string, std::string> values;
  // Returns the spelling under which the secret was stored, not the one asked for. With
  // "Signature" stored and "SIGNATURE" requested the two differ, so a test can tell whether the
  // director hands the tool the key it declared. The map orders keys with regard to case, hence
  // the scan in place of find().
  core::Task<core::Result<SecretValue>> GetSecretForCaller(const core::Context&,
                                                           const binding::CallerIdentity&,
                                                           std::string_view key) override {
    // Keys match without letter case, as in the secret store.
    for (const auto& [stored, value] : values) {
      if (core::EqualFold(stored, key)) co_return SecretValue{stored, value};
    }
    co_return core::Error::WithDetail(storage::kErrKeyNotFound, key);
  }
};

class FakeUsage final : public UsageReporter {
 public:
  // Capture takes the lock because events may be reported from whichever thread runs the call. The
  // tests read and clear the list without it, which relies on the run having returned beforehand.
  void Capture(std::string_view event, const binding::CallerIdentity&,
               json::object props) override {
    std::lock_guard lock(mu);
    events.emplace_back(event, std::move(props));
  }
  std::mutex mu;
  std::vector<std::pair<std::string, json::object>> events;
};

// A mock worker entry offering the given definitions (JSON text of a list).
workers::WorkerConfig MockWorker(std::string id, std::string_view definitions) {
  // Malformed JSON or definitions that cannot be decoded end the test here, since nothing checks
  // the result. A mock worker is only permitted in development mode, which the fixture turns on.
  workers::WorkerConfig w;
  w.id = std::move(id);
  workers::MockConfig mock;
  mock.definitions = tool::DecodeDefinitions(json::parse(definitions)).value();
  mock.enabled = true;
  w.config = std::move(mock);
  return w;
}

// Six tools, and several tests depend on that count. Only Add has a version; the others are
// reported with version 0, as in "Text.Echo@0". Send needs both authorization and a secret, Peek
// only a secret, and Meta asks for client_id without having an authorization requirement, which is
// the error case for that key.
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

// The worker store, cache and coordinator are left unset, so a test that needs one must set it
// before calling Build: a director copies the service pointers when it is built, and replacing one
// in `services` afterwards does not reach it.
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

  // The smallest valid configuration: one enabled mock worker, no default tools and the default
  // limit of 64 tools. Tests change one thing in the copy they get, so a failure can be traced to
  // that change.
  DirectorOptions Config(std::string id = "default") const {
    DirectorOptions c;
    c.id = std::move(id);
    c.workers.push_back(MockWorker("w1", kTools));
    return c;
  }

  std::unique_ptr<Director> Build(const DirectorOptions& c) {
    auto d = core::RunSync(NewDirector(ctx, c, services));
    // An ASSERT macro returns without a value and so cannot be used in a function that returns
    // one; EXPECT records the failure instead. The message after << is evaluated only when the
    // check fails, so error() is not called on a successful result.
    EXPECT_TRUE(d.ok()) << d.error().Message();
    return std::move(d).value();
  }

  // Population of calls as a tool call does it: resolve the caller's snapshot, then populate.
  PopulateResult Populate(const Director& d, std::vector<tool::Call> calls,
                          std::optional<std::string> user) {
    // The coroutine uses the caller's locals by reference. That holds because RunSync comes back
    // only when the coroutine has finished, and the lambda object itself lives until the end of
    // the full expression.
    return core::RunSync([&]() -> core::Task<PopulateResult> {
      auto snapshot = co_await d.Resolve(ctx, caller);
      EXPECT_TRUE(snapshot.ok()) << snapshot.error().Message();
      co_return co_await d.PopulateToolRequests(ctx, **snapshot, std::move(user), caller,
                                                std::move(calls));
    });
  }
  // Shorthand for a batch of one call, whose outcome and request are then at index 0. The name may
  // leave out the version, as in "Math.Add"; a name that cannot be parsed is a mistake in the test
  // itself.
  PopulateResult Populate(const Director& d, std::string_view tool_name, json::object inputs,
                          std::optional<std::string> user) {
    std::vector<tool::Call> calls;
    calls.push_back(tool::NewCall(tool::NameFromString(tool_name).value(), std::move(inputs)));
    return Populate(d, std::move(calls), std::move(user));
  }

  // Executes requests against the caller's current snapshot.
  core::Result<std::vector<tool::Response>> Execute(const Director& d,
                                                    std::vector<tool::Request> requests) {
    // Resolves a snapshot of its own, separate from the one Populate used. The two agree as long
    // as the caller's workers do not change in between. OneToolCall shares a single snapshot
    // across both steps, which matters when cache reads are counted.
    return core::RunSync([&]() -> core::Task<core::Result<std::vector<tool::Response>>> {
      auto snapshot = co_await d.Resolve(ctx, caller);
      if (!snapshot.ok()) co_return std::move(snapshot).error();
      co_return co_await d.ExecuteTools(ctx, **snapshot, std::move(requests), caller);
    });
  }
};

// Null both when there is no error and when the error is not a Fault, so one ASSERT_NE against
// nullptr covers the two. Sentinel errors such as kErrToolDefinitionNotFound are tested with Is()
// instead.
const core::Fault* APIErr(const std::optional<core::Error>& err) {
  return err ? err->As<core::Fault>() : nullptr;
}

// Each case starts from a valid configuration and breaks one thing. Disabling the only worker
// gives the same error as having none, because disabled workers do not count.
TEST(Director, BuildErrors) {
  Fixture f;
  struct Case {
    std::string name;
    std::function<void(DirectorOptions&)> change;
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
    auto d = core::RunSync(NewDirector(f.ctx, c, f.services));
    ASSERT_FALSE(d.ok()) << tc.name;
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // "begins with". A prefix is compared because the default-tool message goes on with the reason
    // the name was refused.
    EXPECT_EQ(d.error().Message().rfind(tc.want, 0), 0u) << tc.name << ": " << d.error().Message();
  }
  auto none = core::RunSync(NewManager(f.ctx, std::vector<DirectorOptions>{}, f.services));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "must have at least one active director, zero defined");
}

TEST(Director, ChatRequestTools) {
  Fixture f;
  auto c = f.Config();
  c.default_tools = {"text.ECHO", "Math.Add@9"};  // matched without case and version
  auto d = f.Build(c);

  // A null list selects the director's default tools. Names are compared as a set and without
  // versions, so neither the order nor the version offered matters here.
  auto defaults = core::RunSync(d->GetChatRequestTools(f.ctx, nullptr, f.caller));
  ASSERT_TRUE(defaults.ok()) << defaults.error().Message();
  std::set<std::string> names;
  for (const auto& def : *defaults) names.insert(def->GetName().StringWithoutVersion());
  EXPECT_EQ(names, (std::set<std::string>{"Text.Echo", "Math.Add"}));

  // A list may mix plain names with function objects that carry the name inside. The tools come
  // back in the order listed, so index 1 is Math.Add.
  json::value listed =
      json::parse(R"(["Text.Reverse", {"type":"function","function":{"name":"Math.Add@1.0"}}])");
  auto picked = core::RunSync(d->GetChatRequestTools(f.ctx, &listed, f.caller));
  ASSERT_TRUE(picked.ok()) << picked.error().Message();
  ASSERT_EQ(picked->size(), 2u);
  EXPECT_EQ((*picked)[1]->GetName().String(), "Math.Add@1.0");

  // One entry of a wrong type refuses the whole list, although "Text.Echo" before it is valid. The
  // caller gets an invalid-argument fault and no partial selection.
  json::value bad = json::parse(R"(["Text.Echo", 7])");
  auto refused = core::RunSync(d->GetChatRequestTools(f.ctx, &bad, f.caller));
  ASSERT_FALSE(refused.ok());
  const auto* api = refused.error().As<core::Fault>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code(), core::Code::kInvalidArgument);
  EXPECT_EQ(api->Name(), "tool_not_found");
  EXPECT_EQ(api->Message(), "invalid 'tools' argument type");

  // With no list and no default tools, every tool of the director is offered. That makes 6 against
  // a limit of 2, and going over the limit is an error: the list is not cut down to fit.
  auto small = f.Config("small");
  small.max_tools = 2;
  // The director is a temporary here. It lives until the end of the full expression, and RunSync
  // has finished the coroutine by then.
  auto limited = core::RunSync(f.Build(small)->GetChatRequestTools(f.ctx, nullptr, f.caller));
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().As<core::Fault>()->Message(),
            "too many tools included in the request: 6 (max 2)");
}

TEST(Director, PopulateRequiredInputsAndUnknownTools) {
  Fixture f;
  auto d = f.Build(f.Config());

  auto missing = f.Populate(*d, "Math.Add", json::object{{"a", 1}}, "u1");
  const auto* api = APIErr(missing.outcomes[0].err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Name(), "tool_call_error");
  EXPECT_EQ(api->Message(), "missing required input 'b' for tool 'Math.Add@1.0'");

  // A present key passes whatever its value; the inputs travel in the request.
  auto present = f.Populate(*d, "Math.Add", json::object{{"a", 1}, {"b", nullptr}}, std::nullopt);
  EXPECT_TRUE(present.outcomes[0].success);
  EXPECT_FALSE(present.outcomes[0].err.has_value());
  EXPECT_EQ(present.requests[0].tool.String(), "Math.Add@1.0");
  EXPECT_FALSE(present.requests[0].run_id.IsNil());
  EXPECT_EQ(present.requests[0].inputs.at("a").as_int64(), 1);

  // An unknown tool still gets an entry at its own index, so outcomes can be matched to calls by
  // position even when a call has no definition.
  auto unknown = f.Populate(*d, "Math.Pow", {}, "u1");
  ASSERT_TRUE(unknown.outcomes[0].err.has_value());
  EXPECT_TRUE(unknown.outcomes[0].err->Is(tool::kErrToolDefinitionNotFound));
}

TEST(Director, PopulateSecretsAuthorizationAndMetadata) {
  Fixture f;
  auto d = f.Build(f.Config());

  // A user id made only of spaces counts as none. Had it been accepted, the call would have been
  // reported as waiting for a consent by a user called "  ".
  auto no_user = f.Populate(*d, "Mail.Send", {}, "  ");
  EXPECT_FALSE(no_user.outcomes[0].success);
  auto first = tool::FirstError(no_user.outcomes);
  ASSERT_TRUE(first.has_value());
  // The secret is missing too; the first error names what the caller must fix first.
  EXPECT_FALSE(no_user.outcomes[0].authorization.success);
  EXPECT_EQ(APIErr(no_user.outcomes[0].authorization.err)->Message(), "a user ID must be provided");

  // Peek has no authorization requirement, so the missing secret alone fails the call. The store's
  // key-not-found error reaches the caller as a requirements fault that names the key, and the
  // same key is logged.
  auto no_secret = f.Populate(*d, "Secrets.Peek", {}, "u1");
  EXPECT_FALSE(no_secret.outcomes[0].success);
  const auto* secret_err = APIErr(no_secret.outcomes[0].secrets.FirstError());
  ASSERT_NE(secret_err, nullptr);
  EXPECT_EQ(secret_err->Name(), "tool_requirements_not_met");
  EXPECT_EQ(secret_err->Message(), "secret not found: API_KEY");
  EXPECT_TRUE(f.sink->Contains({"Missing secret", "key=API_KEY"}));

  // With the secret stored but no token, the call succeeds and the requirement is collected.
  // Stored under another spelling, the secret reaches the tool under the key it declares.
  f.secrets->values["Signature"] = "-- sent by a bot";
  // A user who has not authorized yet does not make the outcome fail. Callers must look at
  // `challenges` as well as `success` before sending the request, because the request carries no
  // token at this point.
  auto pending = f.Populate(*d, "Mail.Send", {}, "u1");
  EXPECT_TRUE(pending.outcomes[0].success);
  ASSERT_EQ(pending.challenges.size(), 1u);
  EXPECT_EQ(pending.challenges[0].provider_id, "google");
  EXPECT_TRUE(!pending.requests[0].context.authorization ||
              pending.requests[0].context.authorization->token.empty());

  // Authorized: both the secret and the token travel in the request's context.
  f.tokens->tokens["u1"] = "access-token-1";
  auto both = f.Populate(*d, "Mail.Send", {}, "u1");
  EXPECT_TRUE(both.outcomes[0].success);
  EXPECT_TRUE(both.challenges.empty());
  const tool::Request& sent = both.requests[0];
  ASSERT_TRUE(sent.context.authorization.has_value());
  EXPECT_EQ(sent.context.authorization->token, "access-token-1");
  ASSERT_EQ(sent.context.secrets.size(), 1u);
  // The value comes from the entry stored as "Signature", but the key is the one the tool
  // declares. A tool looks its secret up by that name, so passing on the stored spelling would
  // hide the secret from it.
  EXPECT_EQ(sent.context.secrets[0], (tool::KeyValue{"SIGNATURE", "-- sent by a bot"}));
  EXPECT_EQ(sent.context.user_id, "u1");

  // client_id needs an authorization requirement; unknown keys get an empty value and a warning.
  auto meta = f.Populate(*d, "Info.Meta", {}, "u1");
  EXPECT_FALSE(meta.outcomes[0].metadata.success);
  EXPECT_EQ(meta.outcomes[0].metadata.items["client_id"].err->Message(),
            "tool metadata key 'client_id' requires an authorization requirement");
  EXPECT_FALSE(meta.outcomes[0].metadata.items["shoe_size"].err.has_value());
  // Values keep the order in which the tool declares its keys. client_id failed and still holds
  // slot 0, so coordinator_url is at 1 and shoe_size at 2; dropping failed keys would shift these
  // positions.
  EXPECT_EQ(meta.requests[0].context.metadata[1],
            (tool::KeyValue{"coordinator_url", "http://127.0.0.1:1/coordinator"}));
  EXPECT_EQ(meta.requests[0].context.metadata[2], (tool::KeyValue{"shoe_size", ""}));
  EXPECT_TRUE(f.sink->Contains({"Unsupported tool metadata key", "key=shoe_size"}));
}

// An absent service leaves its requirements unmet and is not itself a failure to build.
// Authorization and secrets are both reported for the same call, so the check does not stop at the
// first of them.
TEST(Director, WithoutServicesRequirementsAreUnmet) {
  Fixture f;
  f.services.token_manager = nullptr;
  f.services.secret_store = nullptr;
  auto d = f.Build(f.Config());
  auto out = f.Populate(*d, "Mail.Send", {}, "u1");
  EXPECT_FALSE(out.outcomes[0].success);
  EXPECT_EQ(out.outcomes[0].authorization.err->Message(),
            "provider not found with provider ID: 'google'");
  EXPECT_EQ(APIErr(out.outcomes[0].secrets.FirstError())->Message(), "secret not found: SIGNATURE");
}

TEST(Director, AuthorizationChallenges) {
  Fixture f;
  auto d = f.Build(f.Config());
  // The registry is kept in a local because `def` is only a reference to a definition taken from
  // it, and the lambda below goes on using that reference for the whole test.
  const auto registry = core::RunSync(d->WorkerManager().Registry(f.ctx, f.caller)).value();
  const auto& def = *registry->Get(tool::NameFromString("Mail.Send").value()).value();
  // HandleToolRequirements checks secrets as well as authorization. Storing this one first keeps a
  // missing secret from replacing the authorization answers that the next steps look at.
  f.secrets->values["SIGNATURE"] = "x";
  auto handle = [&](std::optional<std::string> user) {
    return core::RunSync(d->HandleToolRequirements(f.ctx, f.caller, def, user));
  };

  auto no_user = handle(std::nullopt);
  ASSERT_FALSE(no_user.ok());
  EXPECT_EQ(no_user.error().As<core::Fault>()->Message(), "a user ID must be provided");

  // Two layers are unwrapped: the result says whether the check worked, and the optional inside it
  // is empty only for a tool without requirements. Mail.Send has one, so a response must be
  // present.
  auto pending = handle("u1");
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ((*pending)->status, "pending");
  EXPECT_EQ((*pending)->id, "ar_2ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ((*pending)->url, "https://consent.example/auth?user=u1");
  EXPECT_EQ((*pending)->scopes, std::vector<std::string>{"mail.send"});
  const auto& provider = *f.tokens->providers["google"];
  // The callback is the coordinator URL from the fixture followed by the callback path. The
  // provider sends the user back to it, so a change in how the two are joined would break
  // consents.
  EXPECT_EQ(provider.last_callback, "http://127.0.0.1:1/coordinator/oauth/callback");
  EXPECT_EQ(provider.last_state.size(), 36u);

  // From here on the fake reports "completed", so no consent is begun: the answer has no URL and
  // carries the token in its context.
  f.tokens->tokens["u1"] = "tok";
  auto done = handle("u1");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ((*done)->status, "completed");
  EXPECT_TRUE((*done)->url.empty());
  ASSERT_TRUE((*done)->context.has_value());
  EXPECT_EQ((*done)->context->token, "tok");

  // Authorized but the secret is gone: the secret's error is the answer.
  f.secrets->values.clear();
  // The token is still there, so authorization succeeds and the secret check decides. Without it
  // the tool would be started and then lack a value it declares.
  auto missing = handle("u1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().As<core::Fault>()->Message(), "secret not found: SIGNATURE");
}

// The tool runner's three outcomes, as every entry point receives them.
TEST(ToolRunner, OutcomesOfABatch) {
  Fixture f;
  auto d = f.Build(f.Config());
  const ToolRunner runner(*d);
  // Options are passed per run because the same call has to be tried with and without starting an
  // authorization. The lambda returns a value, so a failed run is recorded with EXPECT, not
  // ASSERT.
  auto run = [&](std::string_view tool_name, json::object inputs, RunOptions options) {
    std::vector<tool::Call> calls;
    calls.push_back(tool::NewCall(tool::NameFromString(tool_name).value(), std::move(inputs)));
    auto ran = core::RunSync(runner.Run(f.ctx, f.caller, std::move(calls), options));
    EXPECT_TRUE(ran.ok()) << ran.error().Message();
    return std::move(ran).value();
  };

  // Every requirement met: one answer per call, and what was sent carries no inputs or secrets.
  auto done = run("Math.Add", json::object{{"a", 1}, {"b", 2}}, {});
  ASSERT_EQ(done.status, RunStatus::kCompleted);
  ASSERT_EQ(done.responses.size(), 1u);
  ASSERT_EQ(done.sent.size(), 1u);
  EXPECT_EQ(done.sent[0].tool.String(), "Math.Add@1.0");
  EXPECT_TRUE(done.sent[0].inputs.empty());
  EXPECT_FALSE(done.sent[0].run_id.String().empty());
  // The mock worker answers with the inputs it received, so this equality shows that they reached
  // the worker, even though the copy of the request in `sent` has had them removed.
  EXPECT_EQ(done.responses[0].output->value, (json::value{{"a", 1}, {"b", 2}}));

  // A missing input: nothing runs, the first requirement error is the outcome.
  auto unmet = run("Math.Add", json::object{{"a", 1}}, {});
  ASSERT_EQ(unmet.status, RunStatus::kRequirementsNotMet);
  ASSERT_NE(APIErr(unmet.unmet), nullptr);
  EXPECT_EQ(APIErr(unmet.unmet)->Message(), "missing required input 'b' for tool 'Math.Add@1.0'");
  EXPECT_TRUE(unmet.responses.empty());

  // A user who has not authorized: the authorization is started only when asked for.
  f.secrets->values["SIGNATURE"] = "x";
  auto reported = run("Mail.Send", {}, {.user_id = "u1", .start_authorization = false});
  ASSERT_EQ(reported.status, RunStatus::kAuthorizationRequired);
  EXPECT_FALSE(reported.authorization.has_value());
  // The provider records the state whenever a challenge starts, so an empty string proves that it
  // was not contacted. This has to be checked before the next run, which does start one.
  EXPECT_TRUE(f.tokens->providers["google"]->last_state.empty());
  auto started = run("Mail.Send", {}, {.user_id = "u1", .start_authorization = true});
  ASSERT_EQ(started.status, RunStatus::kAuthorizationRequired);
  ASSERT_TRUE(started.authorization.has_value());
  EXPECT_EQ(started.authorization->status, "pending");
  EXPECT_EQ(started.authorization->url, "https://consent.example/auth?user=u1");

  // Once the user has authorized, the call runs with the token.
  f.tokens->tokens["u1"] = "tok";
  auto authorized = run("Mail.Send", {}, {.user_id = "u1", .start_authorization = true});
  EXPECT_EQ(authorized.status, RunStatus::kCompleted);
}

// The configuration entry of an HTTP worker listening on 127.0.0.1:`port`.
workers::WorkerConfig HTTPWorkerEntry(std::string id, int port) {
  return testing::HTTPWorker(std::move(id), "http://127.0.0.1:" + std::to_string(port),
                             "worker-secret");
}

TEST(Director, ExecuteRunsInOrderAndStopsAtTheFirstFailedInvocation) {
  Fixture f;
  // A real HTTP worker whose invocations all fail; it counts them.
  std::atomic<int> invocations{0};
  // The director asks for /worker/tools while it is built, and that request must succeed for the
  // build to go through. Any other target is taken as an invocation, counted and answered with
  // status 500.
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
  c.workers.push_back(HTTPWorkerEntry("broken", server.port()));
  auto d = f.Build(c);

  std::vector<tool::Call> calls;
  calls.push_back(tool::NewCall(tool::NameFromString("Text.Echo").value(), json::object{{"x", 1}}));
  calls.push_back(
      tool::NewCall(tool::NameFromString("Math.Add").value(), json::object{{"a", 1}, {"b", 2}}));
  auto populated = f.Populate(*d, std::move(calls), "u1");
  // The requests come from one population and keep their order: Echo first, Add second. Both tools
  // belong to the mock worker, so the failing HTTP worker plays no part in this batch.
  auto responses = f.Execute(*d, populated.requests);
  ASSERT_TRUE(responses.ok()) << responses.error().Message();
  ASSERT_EQ(responses->size(), 2u);
  EXPECT_TRUE((*responses)[1].success);
  ASSERT_EQ(f.usage->events.size(), 2u);
  EXPECT_EQ(f.usage->events[0].first, "Tool execution succeeded");
  EXPECT_EQ(f.usage->events[0].second.at("fully_qualified_tool_name").as_string(), "Text.Echo@0");

  // Clears the two success events, so that the count below covers the second batch alone.
  f.usage->events.clear();
  calls.clear();
  calls.push_back(tool::NewCall(tool::NameFromString("Broken.Fail").value(), {}));
  calls.push_back(tool::NewCall(tool::NameFromString("Broken.Shout").value(), {}));
  auto requests = f.Populate(*d, std::move(calls), "u1").requests;
  auto failed = f.Execute(*d, requests);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(kErrExecutionFailed));
  EXPECT_EQ(failed.error().Message().rfind("tool execution failed: Broken.Fail@0: ", 0), 0u)
      << failed.error().Message();
  // One invocation for a batch of two shows two things: Broken.Shout was not sent after
  // Broken.Fail failed, and the failed call was not repeated. A repeat could run a tool's side
  // effects twice.
  EXPECT_EQ(invocations.load(), 1);
  ASSERT_EQ(f.usage->events.size(), 1u);
  EXPECT_EQ(f.usage->events[0].first, "Tool execution failed");
  EXPECT_TRUE(f.usage->events[0].second.contains("execution_error"));

  // A tool that no worker offers ends the batch with its own error.
  requests[0].tool = tool::Name{"Gone", "Text", ""};
  // The name's fields are tool, toolkit and version, so it reads "Text.Gone@0". No worker could be
  // chosen, and the error therefore lacks the "tool execution failed" prefix that a failed
  // invocation gets.
  auto gone = f.Execute(*d, requests);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "no workers available for tool: Text.Gone@0");
}

// A worker that went away after start-up: the caller's error names the worker and the tool,
// never the address the engine tried.
TEST(Director, AnUnreachableWorkerIsNamedByItsID) {
  Fixture f;
  auto server = std::make_unique<httpclient::testing::TestServer>(
      [](const httpclient::testing::ReceivedRequest&, httpclient::testing::Connection& conn) {
        conn.Write(httpclient::testing::Reply(
            200, R"([{"name":"Ping","toolkit":{"name":"Net"},"input":{"parameters":[]}}])"));
      });
  // The port is read while the server exists, because the last check needs it after the server has
  // been destroyed.
  const int port = server->port();
  auto c = f.Config();
  c.workers.push_back(HTTPWorkerEntry("far-away", port));
  auto d = f.Build(c);
  // The server may go away only after Build, which fetches the tool list from it. Population below
  // still finds Net.Ping, so the failure comes from the invocation and not from a missing tool.
  server.reset();

  auto failed = f.Execute(*d, f.Populate(*d, "Net.Ping", {}, "u1").requests);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(kErrExecutionFailed));
  EXPECT_EQ(failed.error().Message(),
            "tool execution failed: Net.Ping@0: worker 'far-away' is unreachable");
  // The port appears in the log for the operator, while the exact comparison above proves that the
  // caller's message does not contain it.
  EXPECT_TRUE(f.sink->Contains({"Failed to send request", std::to_string(port)}));
}

using cache::testing::CountingCacheStore;

// Resolves, populates and executes one call, as the execute endpoint does.
core::Result<std::vector<tool::Response>> OneToolCall(Fixture& f, const Director& d,
                                                      std::string_view tool_name) {
  // Population and execution share one snapshot, which is what keeps the worker list read to one
  // per call. Resolving again before ExecuteTools would make it two.
  return core::RunSync([&]() -> core::Task<core::Result<std::vector<tool::Response>>> {
    auto snapshot = co_await d.Resolve(f.ctx, f.caller);
    if (!snapshot.ok()) co_return std::move(snapshot).error();
    std::vector<tool::Call> calls;
    calls.push_back(tool::NewCall(tool::NameFromString(tool_name).value(), {}));
    auto populated =
        co_await d.PopulateToolRequests(f.ctx, **snapshot, "u1", f.caller, std::move(calls));
    // A call with an unmet requirement must not reach a worker, so the first requirement error is
    // returned before anything is sent.
    if (auto err = tool::FirstError(populated.outcomes)) co_return *err;
    co_return co_await d.ExecuteTools(f.ctx, **snapshot, std::move(populated.requests), f.caller);
  });
}

TEST(Director, AToolCallReadsTheCallersWorkerListOnce) {
  Fixture f;
  auto cipher = workers::testing::TestCipher();
  auto db = storage::OpenMigratedMemoryDatabase();
  ASSERT_TRUE(db.ok());
  f.services.worker_store =
      workers::NewDatabaseStore(std::move(db).value(), cipher, core::DefaultLogger());
  // Passes cache traffic on while counting the reads. The cache entries are encoded with the same
  // cipher as the worker store uses.
  auto counting = std::make_shared<CountingCacheStore>();
  f.services.cache = std::make_shared<cache::Cache>(counting, "memory", cache::Lifetimes{},
                                                    workers::NewWorkerEntryCodec(cipher));

  // The tenant has a stored worker besides the director's static mock worker.
  httpclient::testing::TestServer server(
      [](const httpclient::testing::ReceivedRequest& req, httpclient::testing::Connection& conn) {
        conn.Write(httpclient::testing::Reply(
            200, req.target == "/worker/tools"
                     ? R"([{"name":"Search","toolkit":{"name":"Web"},"input":{"parameters":[]}}])"
                     : R"({"execution_id":"e1","success":true,"output":{"value":"found"}})"));
      });
  // The worker is stored under "default", the id that Config() gives the director, and for the
  // fixture's caller. If either differed, Web.Search would not be among the caller's tools.
  auto stored = core::RunSync(f.services.worker_store->Upsert(
      f.ctx, "default",
      workers::testing::HTTPWorker("stored", "http://127.0.0.1:" + std::to_string(server.port()),
                                   "stored-secret"),
      f.caller));
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  auto d = f.Build(f.Config());

  // A first call (a cache miss, filled from the store), then calls served from the cache, to
  // the stored worker and to the static one.
  for (std::string_view name : {"Web.Search", "Web.Search", "Text.Echo"}) {
    // The counter runs over the whole test, including reads made earlier, so each call is measured
    // as a difference. It must be exactly 1 for a miss, for a hit, and also for Text.Echo,
    // although that tool belongs to the static worker.
    const int before = counting->Gets();
    auto responses = OneToolCall(f, *d, name);
    ASSERT_TRUE(responses.ok()) << name << ": " << responses.error().Message();
    ASSERT_EQ(responses->size(), 1u);
    EXPECT_TRUE(responses->front().success) << name;
    EXPECT_EQ(counting->Gets() - before, 1) << name;
  }
}

// Many tool calls at once on one loop thread: each waits for its worker without holding the
// thread, so all of them are in flight together.
TEST(Director, ConcurrentToolCallsShareOneLoopThread) {
  constexpr int kCalls = 100;
  std::mutex mu;
  std::condition_variable all_in;
  int in_flight = 0;
  int most_in_flight = 0;
  httpclient::testing::TestServer server(
      [&](const httpclient::testing::ReceivedRequest& req, httpclient::testing::Connection& conn) {
        if (req.target == "/worker/tools") {
          conn.Write(httpclient::testing::Reply(
              200, R"([{"name":"Wait","toolkit":{"name":"Slow"},"input":{"parameters":[]}}])"));
          return;
        }
        {
          // Holds each answer until every call has arrived (bounded, should they not).
          std::unique_lock lock(mu);
          most_in_flight = std::max(most_in_flight, ++in_flight);
          all_in.notify_all();
          // Waiting releases the mutex, which lets the handlers of the other calls come in and
          // raise the count. The last arrival satisfies the condition for all of them.
          all_in.wait_for(lock, std::chrono::seconds(10), [&] { return in_flight >= kCalls; });
        }
        // Written after the block has released the mutex, so one slow connection does not hold
        // back the other answers.
        conn.Write(httpclient::testing::Reply(200, R"({"execution_id":"e","success":true})"));
      });
  Fixture f;
  auto c = f.Config();
  c.workers.push_back(HTTPWorkerEntry("slow", server.port()));
  auto d = f.Build(c);

  boost::asio::io_context loop;
  // loop.run() is called on this same thread further down, so each coroutine should resume here. A
  // different id after an await means that the work continued on another thread.
  const auto loop_thread = std::this_thread::get_id();
  std::atomic<int> succeeded{0};
  std::atomic<int> off_thread{0};
  for (int i = 0; i < kCalls; ++i) {
    // Spawning only queues the coroutine; nothing runs before loop.run(). What the lambda refers
    // to belongs to the test body and outlives the loop's run.
    boost::asio::co_spawn(
        loop,
        [&]() -> core::Task<void> {
          auto snapshot = co_await d->Resolve(f.ctx, f.caller);
          if (std::this_thread::get_id() != loop_thread) ++off_thread;
          // An early exit needs no report of its own: the call is then missing from `succeeded`,
          // and the final comparison with kCalls fails.
          if (!snapshot.ok()) co_return;
          std::vector<tool::Call> calls;
          calls.push_back(tool::NewCall(tool::NameFromString("Slow.Wait").value(), {}));
          auto populated =
              co_await d->PopulateToolRequests(f.ctx, **snapshot, "u1", f.caller, std::move(calls));
          auto responses =
              co_await d->ExecuteTools(f.ctx, **snapshot, std::move(populated.requests), f.caller);
          if (std::this_thread::get_id() != loop_thread) ++off_thread;
          if (responses.ok() && responses->front().success) ++succeeded;
        },
        boost::asio::detached);
  }
  // Returns once no coroutine has work left, so the counters are final when they are read below.
  loop.run();
  EXPECT_EQ(succeeded.load(), kCalls);
  EXPECT_EQ(off_thread.load(), 0);
  // The handlers change this count on the server's side, and the server still exists here, so it
  // is read under the same mutex.
  std::lock_guard lock(mu);
  EXPECT_EQ(most_in_flight, kCalls);
}

TEST(DirectorManager, ToolsAcrossDirectors) {
  Fixture f;
  std::vector<DirectorOptions> cfg;
  cfg.push_back(f.Config("one"));
  auto two = f.Config("two");
  // Text.Echo is offered by both directors on purpose, to test that duplicates are dropped, while
  // Two.Only exists in the second alone.
  two.workers[0] = MockWorker("w9", R"([{"name":"Echo","toolkit":{"name":"Text"},
     "input":{"parameters":[]}},{"name":"Only","toolkit":{"name":"Two"},"input":{"parameters":[]}}])");
  cfg.push_back(two);
  auto m = core::RunSync(NewManager(f.ctx, cfg, f.services));
  ASSERT_TRUE(m.ok()) << m.error().Message();

  auto all = core::RunSync((*m)->GetAllTools(f.ctx, f.caller));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 7u);  // six of "one", Text.Echo once, Two.Only
  // The lower-case name without a version still matches, and the definition returned has its own
  // spelling and version. The first director does not have the tool, so the search must go on to
  // the second.
  auto found =
      core::RunSync((*m)->FindTool(f.ctx, tool::NameFromString("two.only").value(), f.caller));
  ASSERT_TRUE(found.ok());
  EXPECT_EQ((*found)->GetName().String(), "Two.Only@0");
  auto missing =
      core::RunSync((*m)->FindTool(f.ctx, tool::NameFromString("Two.None").value(), f.caller));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(tool::kErrToolDefinitionNotFound));
  // A name that no director offers in that version is not found either, in the same words.
  auto other_version =
      core::RunSync((*m)->FindTool(f.ctx, tool::NameFromString("Two.Only@7").value(), f.caller));
  ASSERT_FALSE(other_version.ok());
  EXPECT_EQ(other_version.error().Message(), "tool definition not found");
  EXPECT_TRUE((*m)->GetDirector("two").ok());
  EXPECT_EQ((*m)->GetDirector("three").error().Message(), "no director found");
  auto workers = core::RunSync((*m)->GetAllWorkers(f.ctx, f.caller));
  ASSERT_TRUE(workers.ok());
  // One worker from each director. Worker lists are joined as they are, unlike the tools above,
  // where the shared Text.Echo is counted once.
  EXPECT_EQ(workers->size(), 2u);
}

}  // namespace
}  // namespace kestro::directors
