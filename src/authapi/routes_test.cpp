// The authorization endpoints over real HTTP on loopback: the real server frame, a provider
// store over a private in-memory SQLite database (with one static provider), a real token
// manager over its own in-memory store, a director manager without workers, and stub credential
// and permission checks.

#include "authapi/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "api/testing.h"
#include "cloud/testing.h"
#include "core/wait_until.h"
#include "http/server.h"
#include "secure/jwt.h"
#include "storage/migrator.h"
#include "storage/sqlite_database.h"
#include "tokens/store.h"

namespace kestro::authapi {
namespace {

namespace json = boost::json;

// The routes sign with this value through the key store, and the exchange test rebuilds its HMAC
// verification key from the same constant, so both ends must keep using it.
constexpr std::string_view kRootKey = "auth-api-test-root-key";

// EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function that
// returns void.
std::shared_ptr<const secure::KeyStore> RootKeys() {
  auto keys = secure::NewKeyStore({{"k1", true, std::string(kRootKey)}});
  EXPECT_TRUE(keys.ok());
  return std::shared_ptr<const secure::KeyStore>(std::move(keys).value());
}

// A coordinator whose finish endpoint never answers: started authorizations stay pending until
// the token manager stops their waiting tasks.
class SilentCoordinator : public cloud::testing::StubCoordinator {
 public:
  // Suspends until the context is done and then ends with an error, so no answer is ever produced.
  // A request in these tests therefore leaves the pending state only when the test itself
  // completes or fails it through the authorization store.
  core::Task<core::Result<cloud::FinishAnswer>> PollFinish(const core::Context& ctx,
                                                           std::string_view) const override {
    co_await core::WaitDone(ctx);
    co_return core::Error("stopped");
  }
};

// One in-memory database per test, shared by the provider store and the authorization store
// (connections refer to stored providers).
std::string MemoryDatabaseName() {
  // Each call gives a new name, the first being "file:authapi-test-0?mode=memory". SetUp must
  // therefore call this once and pass the one result to both opens; a second call would name a
  // different database.
  static std::atomic<int> next{0};
  return "file:authapi-test-" + std::to_string(next++) + "?mode=memory";
}

std::unique_ptr<storage::Database> OpenDatabase(const std::string& name) {
  auto db = storage::NewSQLiteConnection(name);
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return std::move(db).value();
}

// A custom provider with a client secret and its two required blocks.
std::string CustomProvider(std::string_view id, std::string_view extra_oauth2 = "") {
  // The extra text lands just before the brace that closes "oauth2", after the token block, so a
  // non-empty one must start with a comma, as in ,"pkce":{...}. Nothing is escaped: the id has to
  // be valid inside a JSON string. The secret's last four characters, "cret", are the hint that
  // the creation test expects.
  return R"({"id":")" + std::string(id) +
         R"(","description":"custom one","oauth2":{"client_id":"cid","client_secret":"supersecret",
           "authorize_request":{"endpoint":"https://idp.example/authorize"},
           "token_request":{"endpoint":"https://idp.example/token","params":{"audience":"api"}})" +
         std::string(extra_oauth2) + "}}";
}

// "admin" acts for no user; "alice" and "bob" act for their own user; "nt" has no tenant;
// "other" is an admin of another tenant.
class AuthAPI : public ::testing::Test, public api::testing::TestServer {
 protected:
  // Each pair maps a credential to the identity it acts as. Tests that pass no key rely on acting
  // as "admin", a caller of tenant t1 without a user, which is why they can name other users
  // freely.
  AuthAPI()
      : TestServer({{"admin", api::testing::Caller("t1")},
                    {"alice", api::testing::Caller("t1", "alice")},
                    {"bob", api::testing::Caller("t1", "bob")},
                    {"nt", api::testing::Caller("")},
                    {"other", api::testing::Caller("t2")}},
                   "admin") {}

  // Builds the services from the bottom up, since each takes the ones before it: keys, cipher,
  // provider store, authorization store, token manager, director manager, and then the routes over
  // them. An ASSERT that fails here keeps gtest from running the test body, though TearDown still
  // runs.
  void SetUp() override {
    keys_ = RootKeys();
    // One cipher serves both stores, and it is built on the same key store that the exchange
    // endpoint signs with.
    auto cipher = std::make_shared<const secure::Symmetric>(keys_, core::DefaultLogger());
    // The one provider that comes from configuration rather than the database. Its name in routes
    // and requirements is "gh", while "github" selects the entry of the well-known provider table,
    // which supplies the endpoints that this config leaves out.
    auth::ProviderConfig gh;
    gh.id = "gh";
    gh.type = "oauth2";
    gh.enabled = true;
    gh.provider_id = "github";
    gh.client_id = "static-client";
    gh.client_secret = config::Secret("static-secret");
    auth::Options options;
    options.providers = {gh};
    const std::string db_name = MemoryDatabaseName();
    auto db = OpenDatabase(db_name);
    // The schema has to be in place before the connection is moved into the provider store. The
    // authorization store opens the same name later and runs no migration of its own.
    ASSERT_TRUE(storage::MigrateToLatest(ctx_, *db).ok());
    auto providers =
        auth::NewDatabaseProviderStore(std::move(db), cipher, options, core::DefaultLogger());
    ASSERT_TRUE(providers.ok()) << providers.error().Message();
    // Holding the store also holds the first connection. An in-memory SQLite database lasts only
    // while a connection to it is open, so this one must still be there when the authorization
    // store opens the second.
    providers_ = std::move(providers).value();
    auth_store_ =
        tokens::NewDatabaseAuthStore(OpenDatabase(db_name), cipher, core::DefaultLogger());
    tokens::Options token_options = TokenOptions();
    // Set after the hook's result is taken, so a fixture that overrides TokenOptions need not fill
    // it in, and a value it did set would be replaced. Names under .invalid are reserved and never
    // resolve, so a stray call could not reach a real host.
    token_options.coordinator_url = "http://coordinator.invalid";
    tokens_ =
        tokens::TokenManager::New(auth_store_, providers_, std::make_shared<SilentCoordinator>(),
                                  nullptr, token_options, core::DefaultLogger());
    directors::Services services;
    services.development = true;
    // The directors share the token manager that the routes use, so both see the same
    // authorizations.
    services.token_manager = tokens_;
    services.cloud.coordinator_url = "http://coordinator.invalid";
    std::vector<directors::DirectorOptions> director_options(1);
    director_options[0].id = "default";
    // A director needs a worker; a mock one with no tools asks for nothing.
    workers::WorkerConfig mock;
    mock.id = "mock";
    workers::MockConfig mock_client;
    mock_client.enabled = true;
    mock.config = mock_client;
    director_options[0].workers.push_back(mock);
    auto dm = core::RunSync(directors::NewManager(ctx_, director_options, services));
    ASSERT_TRUE(dm.ok()) << dm.error().Message();
    directors_ = std::move(dm).value();

    // Deps is filled by position, so the arguments must follow the order of its fields: providers,
    // tokens, directors, keys, egress, options. The routes are registered before Start so that the
    // first request already finds them.
    RegisterRoutes(server(),
                   Deps{providers_, tokens_, directors_, keys_, Egress(), RouteOptions()});
    Start();
  }
  // The policy of the provider endpoints; none checks nothing.
  virtual std::shared_ptr<const httpclient::EgressPolicy> Egress() const { return nullptr; }
  // SetUp calls these hooks, not the constructor: by then the derived fixture is fully built and
  // its override is chosen. Called from the AuthAPI constructor, they would still give the
  // defaults below.
  virtual Options RouteOptions() const { return {}; }
  virtual tokens::Options TokenOptions() const { return {}; }
  // The server stops first, so that no request is still using the token manager when that is
  // stopped. The token manager's stop then ends the tasks that wait in SilentCoordinator.
  void TearDown() override {
    Stop();
    // gtest runs TearDown even when an ASSERT ended SetUp early, and the token manager may not
    // have been made by then.
    if (tokens_) tokens_->Stop();
  }

  Answer Create(std::string_view body) { return Call("POST", "/v1/admin/auth_providers", body); }
  // The name goes into the path as it is, so it has to be fit for a URL already. The same holds
  // for Get.
  Answer Patch(std::string_view name, std::string_view body) {
    return Call("PATCH", "/v1/admin/auth_providers/" + std::string(name), body);
  }
  Answer Get(std::string_view name) {
    return Call("GET", "/v1/admin/auth_providers/" + std::string(name));
  }

  // Looks the provider up as tenant t1 would, which finds both the static "gh" and the ones t1
  // created through the API. A failed lookup is recorded as a test failure and gives null.
  auth::ProviderStore::ProviderPtr Provider(std::string_view name) {
    const std::vector<binding::Binding> bindings{binding::TenantBinding("t1")};
    auto p = core::RunSync(providers_->FetchProviderByName(ctx_, name, bindings));
    EXPECT_TRUE(p.ok()) << name;
    return p.ok() ? *p : nullptr;
  }

  // Stores an authorization request of `user` (of tenant t1) for the provider; with a token,
  // completes it as the coordinator's answer would. Returns the request's KSUID.
  core::KSUID Authorize(std::string_view user, std::string_view provider, std::string token = "",
                        std::vector<std::string> scopes = {"read"}) {
    // Writes straight to the store, past the token manager and the coordinator, so no URL is built
    // and no waiting task is started for the request.
    tokens::NewAuthorizationRequest req;
    // The same client, tenant, project and agent values that the test callers of t1 carry, as the
    // exchange test shows in the signed "ext" claim. The tenant is what makes the request visible
    // to those callers.
    req.caller = binding::CallerIdentity{"c", "t1", "p", "a", {}};
    req.provider = tokens::ProviderRef::Of(*Provider(provider));
    req.user_id = std::string(user);
    req.url = "https://idp.example/authorize";
    // The state is the key by which a request is later completed or failed, so each needs its own.
    // The first call in a test gives "state-1", the second "state-2".
    req.state = "state-" + std::to_string(++states_);
    // Copied here, because the same list is moved into the token below: what was asked for is
    // exactly what is granted.
    req.requested_scopes = scopes;
    req.redirect_uri = "http://coordinator.invalid/oauth/callback";
    auto stored = core::RunSync(auth_store_->StoreAuthorizationRequest(ctx_, req));
    EXPECT_TRUE(stored.ok()) << stored.error().Message();
    // An empty token leaves the request pending, and it has no connection yet.
    if (!token.empty()) {
      tokens::Token t;
      t.token = std::move(token);
      t.scopes = std::move(scopes);
      auto done = core::RunSync(auth_store_->CompleteAuthorizationRequest(ctx_, req.state, t));
      EXPECT_TRUE(done.ok()) << done.error().Message();
    }
    // A null KSUID stands in after a failed store; the EXPECT above has already marked the test as
    // failed.
    return stored.ok() ? stored->id : core::KSUID();
  }

  core::Context ctx_ = core::Context::Background();
  // Counts the requests that Authorize stored. It starts at zero for every test, as gtest makes a
  // new fixture object each time, and it lets a test rebuild the state of the latest request.
  int states_ = 0;
  std::shared_ptr<const secure::KeyStore> keys_;
  // Shared with the token manager. Tests keep it to change a request behind the endpoints' back,
  // as the coordinator's answer would.
  std::shared_ptr<tokens::Store> auth_store_;
  std::shared_ptr<auth::ProviderStore> providers_;
  std::shared_ptr<tokens::TokenManager> tokens_;
  std::shared_ptr<directors::DirectorManager> directors_;
};

// ---- auth providers

TEST_F(AuthAPI, CreateValidation) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string message;  // empty: not checked
  };
  // A bare member without a leading comma, since the bodies below splice it in after a comma of
  // their own.
  const std::string pkce = R"("pkce":{"enabled":true,"code_challenge_method":"S256"})";
  // A secret may be missing only if PKCE is on and nothing else needs one. For "p3b" the refresh
  // block's basic auth needs it, and the mixed-case "Client_Secret_Basic" is recognised all the
  // same; for "p4" a {{client_secret}} placeholder in a parameter does. "GitHub" in "p6" passes
  // the well-known check in any case and fails only on the secret.
  const Case cases[] = {
      {"no secret and no PKCE",
       R"({"id":"p1","oauth2":{"client_id":"c","authorize_request":{"endpoint":"https://a.example"},
           "token_request":{"endpoint":"https://t.example","auth_method":""}}})",
       400, "oauth2.client_secret field: required_if=PKCEConfig.Enabled false"},
      {"PKCE and no client_secret_basic anywhere",
       R"({"id":"p2","oauth2":{"client_id":"c",)" + pkce +
           R"(,"authorize_request":{"endpoint":"https://a.example"},
           "token_request":{"endpoint":"https://t.example","auth_method":""}}})",
       200, ""},
      {"PKCE, no secret and the token blocks' auth method left out (none for a public client)",
       R"({"id":"p3","oauth2":{"client_id":"c",)" + pkce +
           R"(,"authorize_request":{"endpoint":"https://a.example"},
           "token_request":{"endpoint":"https://t.example"},
           "refresh_request":{"endpoint":"https://t.example"}}})",
       200, ""},
      {"PKCE, no secret, but basic auth named on the refresh request",
       R"({"id":"p3b","oauth2":{"client_id":"c",)" + pkce +
           R"(,"authorize_request":{"endpoint":"https://a.example"},
           "token_request":{"endpoint":"https://t.example"},
           "refresh_request":{"endpoint":"https://t.example","auth_method":"Client_Secret_Basic"}}})",
       400,
       "oauth2.client_secret field: required_if=RefreshRequestConfig.AuthMethod "
       "client_secret_basic"},
      {"PKCE but the secret in a parameter",
       R"({"id":"p4","oauth2":{"client_id":"c",)" + pkce +
           R"(,"authorize_request":{"endpoint":"https://a.example","params":{"s":"{{client_secret}}"}},
           "token_request":{"endpoint":"https://t.example","auth_method":"bearer_access_token"}}})",
       400,
       "oauth2.client_secret field: required_if=AuthorizeRequestConfig.Parameters client_secret"},
      {"unknown well-known provider",
       R"({"id":"p5","provider_id":"nosuch","oauth2":{"client_id":"c","client_secret":"s"}})", 400,
       "provider_id field: well_known_provider_id"},
      {"well-known provider without a secret",
       R"({"id":"p6","provider_id":"GitHub","oauth2":{"client_id":"c"}})", 400,
       "oauth2.client_secret field: required_if=PKCEConfig.Enabled false"},
      {"custom provider without a token block",
       R"({"id":"p7","oauth2":{"client_id":"c","client_secret":"s",
           "authorize_request":{"endpoint":"https://a.example"}}})",
       400, "provider_id field: required_without=OAuth2Config.TokenRequestConfig"},
      {"no oauth2 part", R"({"id":"p8","provider_id":"github"})", 400,
       R"(oauth2 field is required, "" provided)"},
      {"another type", R"({"id":"p9","type":"saml","oauth2":{"client_id":"c"}})", 400,
       "type field: oneof=oauth2"},
      {"name not URL-encoded", R"({"id":"a%zz","provider_id":"github","oauth2":{"client_id":"c"}})",
       400, "id field: url_encoded"},
      {"endpoint that is not an HTTP URL",
       R"({"id":"p10","oauth2":{"client_id":"c","client_secret":"s",
           "authorize_request":{"endpoint":"ftp://a.example"},
           "token_request":{"endpoint":"https://t.example"}}})",
       400, "oauth2.authorize_request.endpoint field: http_url"},
      {"user info without triggers",
       CustomProvider("p11", R"(,"user_info_request":{"endpoint":"https://u.example"})"), 400,
       R"(oauth2.user_info_request.triggers field is required, "" provided)"},
      {"a member of the wrong kind", R"({"id":"p12","oauth2":{"client_id":7}})", 400, ""},
  };
  // EXPECT instead of ASSERT lets the remaining cases run after one fails. The accepted bodies
  // stay stored, so each case needs an id of its own.
  for (const Case& c : cases) {
    Answer a = Create(c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body.at("message"), json::value(c.message)) << c.name;
    }
  }
  // "p3" was created by the loop above without any auth method. For a provider with a secret the
  // default would be "client_secret_basic"; here it must stay empty, since there is no secret to
  // send.
  Answer public_client = Get("p3");
  ASSERT_EQ(public_client.status, 200) << public_client.raw;
  EXPECT_EQ(public_client.body.at("oauth2").at("token_request").at("auth_method"), "");
  EXPECT_EQ(public_client.body.at("oauth2").at("refresh_request").at("auth_method"), "");
}

TEST_F(AuthAPI, CreateFillsTheBlockDefaultsAndMasksTheSecret) {
  // Leaves out most members of each block on purpose, so that the answer shows which values
  // creation fills in: the type, the status, the scope delimiter, methods, auth methods and
  // content types.
  Answer a =
      Create(CustomProvider("mine", R"(,"pkce":{"enabled":true,"code_challenge_method":"S256"},
      "user_info_request":{"endpoint":"https://u.example/me","triggers":{"on_token_grant":true}},
      "token_introspection":{"endpoint":"https://i.example","method":"post",
                             "triggers":{"on_token_refresh":true}})"));
  ASSERT_EQ(a.status, 200) << a.raw;
  const json::object& p = a.body.as_object();
  EXPECT_EQ(p.at("id"), "mine");
  EXPECT_EQ(p.at("description"), "custom one");
  // Only a provider based on a well-known entry has this member; for a custom one it is left out
  // rather than sent empty.
  EXPECT_FALSE(p.contains("provider_id"));
  EXPECT_EQ(p.at("type"), "oauth2");
  EXPECT_EQ(p.at("status"), "active");
  EXPECT_EQ(p.at("binding"), "tenant");
  const json::object& o = p.at("oauth2").as_object();
  // The whole object is compared, so an added member would fail too. The hint is the end of the
  // secret: "supersecret" gives "cret".
  EXPECT_EQ(o.at("client_secret"),
            json::parse(R"({"binding":"tenant","editable":true,"exists":true,"hint":"cret"})"));
  // Searches the raw text, so the secret would be found in whatever member it appeared.
  EXPECT_EQ(a.raw.find("supersecret"), std::string::npos);
  EXPECT_EQ(o.at("scope_delimiter"), " ");
  EXPECT_EQ(o.at("pkce"), json::parse(R"({"enabled":true,"code_challenge_method":"S256"})"));
  // The authorization request defaults to GET with no auth method or content types, unlike the
  // token request below, which defaults to a POST of form data with basic auth and a JSON answer.
  EXPECT_EQ(o.at("authorize_request"),
            json::parse(R"({"endpoint":"https://idp.example/authorize","method":"GET",
                            "auth_method":"","request_content_type":"","response_content_type":""})"));
  EXPECT_EQ(o.at("token_request"),
            json::parse(R"({"endpoint":"https://idp.example/token","method":"POST",
                            "auth_method":"client_secret_basic","params":{"audience":"api"},
                            "request_content_type":"application/x-www-form-urlencoded",
                            "response_content_type":"application/json"})"));
  // Defaults fill the blocks that were sent; a block that was not sent is not made up.
  EXPECT_FALSE(o.contains("refresh_request"));
  EXPECT_EQ(o.at("user_info_request").at("auth_method"), "bearer_access_token");
  // Only "on_token_grant" was sent, so the trigger left out must read as false rather than be
  // missing.
  EXPECT_EQ(o.at("user_info_request").at("triggers"),
            json::parse(R"({"on_token_grant":true,"on_token_refresh":false})"));
  // Sent as "post": the method is stored in upper case.
  EXPECT_EQ(o.at("token_introspection").at("method"), "POST");

  // Read back as stored; the name is taken now.
  Answer got = Get("mine");
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body.at("oauth2"), p.at("oauth2"));
  EXPECT_EQ(Create(CustomProvider("mine")).status, 400);
  // A tenant's provider may not take the name of a static one either.
  EXPECT_EQ(Create(CustomProvider("gh")).status, 400);
}

TEST_F(AuthAPI, AStaticProviderShowsThatItsSecretExistsAndNothingMore) {
  Answer a = Get("gh");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("binding"), "static");
  EXPECT_EQ(a.body.at("provider_id"), "github");
  const json::object& o = a.body.at("oauth2").as_object();
  // Compared as a whole object, so a "hint" here would fail the test: a tenant sees no part of a
  // secret that comes from configuration.
  EXPECT_EQ(o.at("client_secret"),
            json::parse(R"({"binding":"static","editable":false,"exists":true})"));
  // A well-known provider's blocks are the table's, not the provider's own.
  EXPECT_FALSE(o.contains("token_request"));
  EXPECT_FALSE(o.contains("scope_delimiter"));
}

TEST_F(AuthAPI, ListCutsThePageFromAllProviders) {
  ASSERT_EQ(Create(CustomProvider("one")).status, 200);
  ASSERT_EQ(Create(CustomProvider("two")).status, 200);
  // Keeps the order of the answer, which the page cases below depend on.
  auto ids = [](const Answer& a) {
    std::vector<std::string> out;
    for (const auto& item : a.body.at("items").as_array()) {
      out.emplace_back(item.at("id").as_string());
    }
    return out;
  };
  Answer all = Call("GET", "/v1/admin/auth_providers");
  ASSERT_EQ(all.status, 200) << all.raw;
  const std::vector<std::string> every = ids(all);
  // The static provider first, then the stored ones (by KSUID).
  ASSERT_EQ(every.size(), 3u);
  EXPECT_EQ(every[0], "gh");
  // Compared as a set because the test can't know the order of the two: a KSUID's time part counts
  // whole seconds, and within the same second its random part decides.
  EXPECT_EQ(std::set<std::string>(every.begin() + 1, every.end()),
            (std::set<std::string>{"one", "two"}));
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // The pages are cut from the full list read above. With three providers, limit 2 at offset 1
  // gives the last two, and at offset 2 only the last. Past the end, at offset 5, the page is
  // empty with status 200 and the total is still 3.
  const Case cases[] = {{"?limit=2&offset=1", {every[1], every[2]}},
                        {"?limit=2&offset=2", {every[2]}},
                        {"?limit=1", {every[0]}},
                        {"?offset=5", {}}};
  for (const Case& c : cases) {
    Answer a = Call("GET", "/v1/admin/auth_providers" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.raw;
    EXPECT_EQ(ids(a), c.ids) << c.query;
    EXPECT_EQ(a.body.at("page_count"), json::value(c.ids.size())) << c.query;
    EXPECT_EQ(a.body.at("total_count"), 3) << c.query;
  }
  // A limit of zero is refused; it does not mean "no limit".
  Answer bad = Call("GET", "/v1/admin/auth_providers?limit=0");
  EXPECT_EQ(bad.status, 400);
  // This credential is valid but its caller has no tenant, so the refusal comes from the endpoint
  // and not from the credential check.
  Answer no_tenant = Call("GET", "/v1/admin/auth_providers", "", "nt");
  EXPECT_EQ(no_tenant.status, 400);
  EXPECT_EQ(no_tenant.body.at("message"), "tenant ID is required");
}

TEST_F(AuthAPI, PatchValidationAndResults) {
  // The introspection block is there so that a later patch, which doesn't mention it, can show
  // that it survives.
  ASSERT_EQ(Create(CustomProvider("mine", R"(,"token_introspection":{"endpoint":"https://i.example",
                                  "triggers":{"on_token_grant":true}})"))
                .status,
            200);
  struct Case {
    std::string name;
    std::string provider;
    std::string body;
    int status;
    std::string message;  // empty: not checked
  };
  // All of these are refused, so "mine" is the same for each case and their order doesn't matter.
  // An empty endpoint asks to remove the block, which a provider without a well-known entry can't
  // do without. The refresh block is new to "mine", so there is no stored endpoint for the patch
  // to fall back on.
  const Case refused[] = {
      {"a static provider", "gh", R"({"description":"x"})", 400,
       "static auth providers cannot be updated"},
      {"an unknown provider", "nosuch", R"({"description":"x"})", 404, ""},
      {"the token block removed", "mine", R"({"oauth2":{"token_request":{"endpoint":""}}})", 400,
       "oauth2.token_request_config field: required_without=ProviderID"},
      {"a new block without its endpoint", "mine",
       R"({"oauth2":{"refresh_request":{"method":"POST"}}})", 400,
       R"(oauth2.refresh_request.endpoint field is required, "" provided)"},
      {"the secret cleared without PKCE", "mine", R"({"oauth2":{"client_secret":""}})", 400,
       "oauth2.client_secret field: required_if=OAuth2Config.PKCEConfig.Enabled"},
      {"an empty provider id without oauth2", "mine", R"({"provider_id":""})", 400,
       R"(oauth2 field is required, "" provided)"},
      {"a bad method", "mine", R"({"oauth2":{"token_request":{"method":"PUT"}}})", 400,
       "oauth2.token_request.method field: oneof=GET POST"},
  };
  for (const Case& c : refused) {
    Answer a = Patch(c.provider, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body.at("message"), json::value(c.message)) << c.name;
    }
  }
  if (Answer gh = Patch("gh", "{}"); gh.status == 400) {
    EXPECT_EQ(gh.body.at("name"), "static auth providers cannot be updated");
  }
  // Nothing of the refused patches was stored.
  Answer before = Get("mine");
  ASSERT_EQ(before.status, 200);
  // One of the refused patches named this block and another cleared the secret, so these two
  // checks would show a patch that was written before it was validated.
  EXPECT_FALSE(before.body.at("oauth2").as_object().contains("refresh_request"));
  EXPECT_EQ(before.body.at("oauth2").at("client_secret").at("exists"), true);

  // Only a new endpoint: the token block keeps its other members; the introspection block
  // that the patch cannot name is kept as well.
  Answer a = Patch("mine", R"({"status":"Inactive",
                               "oauth2":{"token_request":{"endpoint":"https://idp.example/v2"}}})");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Sent as "Inactive": the status is accepted in mixed case and answered in lower case.
  EXPECT_EQ(a.body.at("status"), "inactive");
  // Members are merged one by one: the endpoint is the new one, while "params" and the auth method
  // are still those from creation.
  EXPECT_EQ(a.body.at("oauth2").at("token_request"),
            json::parse(R"({"endpoint":"https://idp.example/v2","method":"POST",
                            "auth_method":"client_secret_basic","params":{"audience":"api"},
                            "request_content_type":"application/x-www-form-urlencoded",
                            "response_content_type":"application/json"})"));
  EXPECT_TRUE(a.body.at("oauth2").as_object().contains("token_introspection"));
  // Reads the provider again, so the answer to the patch is known to be what was stored and not
  // just an echo.
  EXPECT_EQ(Get("mine").body.at("oauth2"), a.body.at("oauth2"));

  // A new block with its endpoint takes the creation defaults.
  a = Patch("mine", R"({"oauth2":{"refresh_request":{"endpoint":"https://idp.example/r"}}})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("oauth2").at("refresh_request").at("auth_method"), "client_secret_basic");

  // Naming a well-known provider replaces the blocks with its entry's.
  a = Patch("mine", R"({"provider_id":"GitHub"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  // The id is answered in the table's spelling, not the caller's "GitHub".
  EXPECT_EQ(a.body.at("provider_id"), "github");
  EXPECT_FALSE(a.body.at("oauth2").as_object().contains("token_request"));
  // The client id belongs to the provider and not to a request block, so it survives the switch.
  EXPECT_EQ(a.body.at("oauth2").at("client_id"), "cid");

  // A rename keeps the provider.
  a = Patch("mine", R"({"id":"renamed"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  // The old name stops working at once; it does not remain as an alias.
  EXPECT_EQ(Get("mine").status, 404);
  EXPECT_EQ(Get("renamed").status, 200);
}

TEST_F(AuthAPI, DeleteProvider) {
  ASSERT_EQ(Create(CustomProvider("mine")).status, 200);
  Answer a = Call("DELETE", "/v1/admin/auth_providers/mine");
  EXPECT_EQ(a.status, 204) << a.raw;
  EXPECT_TRUE(a.raw.empty());
  // Deleting a second time is a 404, not another 204, and reading gives the same error. The
  // earlier 204 thus has to come from a real removal.
  for (const char* method : {"DELETE", "GET"}) {
    a = Call(method, "/v1/admin/auth_providers/mine");
    EXPECT_EQ(a.status, 404) << method;
    EXPECT_EQ(a.body.at("name"), "resource_not_found") << method;
    EXPECT_EQ(a.body.at("message"), "auth provider not found") << method;
  }
  // Static providers are not the tenant's to delete.
  EXPECT_EQ(Call("DELETE", "/v1/admin/auth_providers/gh").status, 404);
}

// ---- status

TEST_F(AuthAPI, StatusRefusesMalformedIDs) {
  struct Case {
    std::string query;
    int status;
    std::string message;  // empty: not checked
  };
  // Only "ar_" (a request) and "ac_" (a connection) are accepted here; "at_", which the connection
  // list shows as an item's id, is not. The wrong-prefix cases carry a valid KSUID so that the
  // prefix alone is at fault, and "wait=soon" comes with a valid id for the same reason.
  const Case cases[] = {
      {"?id=xx_" + core::NewKSUIDString(), 400, "invalid authorization ID"},
      {"?id=at_" + core::NewKSUIDString(), 400, "invalid authorization ID"},
      {"?id=ar_short", 400, ""},
      {"?id=ac_short", 400, ""},
      {"", 400, "required query parameter 'id' is missing"},
      {"?id=ar_" + core::NewKSUIDString() + "&wait=soon", 400, ""},
      // Well formed but unknown.
      {"?id=ar_" + core::NewKSUIDString(), 404, ""},
  };
  for (const Case& c : cases) {
    Answer a = Call("GET", "/v1/auth/status" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query << ": " << a.raw;
    if (c.status == 400) {
      EXPECT_EQ(a.body.at("name"), "malformed_request") << c.query;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(a.body.at("message"), json::value(c.message)) << c.query;
    }
  }
}

TEST_F(AuthAPI, StatusOfAPendingRequestAnswersAtOnceWhenTheWaitIsNegative) {
  // Without a token the request stays pending. The formatter turns the stored KSUID into the "ar_"
  // form that the endpoint takes.
  const std::string id = tokens::FormatRequestID(Authorize("bob", "gh"));
  Answer a = Call("GET", "/v1/auth/status?id=" + id + "&wait=-5", "", "bob");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("status"), "pending");
  EXPECT_EQ(a.body.at("id"), json::value(id));
  EXPECT_EQ(a.body.at("user_id"), "bob");
  // Here the member holds the provider's own name; in the admin answers the same member holds the
  // well-known entry, "github".
  EXPECT_EQ(a.body.at("provider_id"), "gh");
  // The stored request does have a URL, but only the answer that starts an authorization hands it
  // out.
  EXPECT_FALSE(a.body.as_object().contains("url"));
  // A caller without a user may look; another user may not.
  EXPECT_EQ(Call("GET", "/v1/auth/status?id=" + id, "", "admin").status, 200);
  Answer other = Call("GET", "/v1/auth/status?id=" + id, "", "alice");
  // Within the tenant the refusal is a 403; a caller from another tenant gets a 404, as if the id
  // did not exist.
  EXPECT_EQ(other.status, 403) << other.raw;
  EXPECT_EQ(other.body.at("name"), "forbidden");
  EXPECT_EQ(other.body.at("message"), "you are not authorized to view this authorization status");
}

TEST_F(AuthAPI, StatusWaitsForTheAuthorizationToComplete) {
  // Stored without a token, so the request is pending when the poll arrives. Its state is kept in
  // `req` to complete it later.
  tokens::NewAuthorizationRequest req;
  req.caller = binding::CallerIdentity{"c", "t1", "p", "a", {}};
  req.provider = tokens::ProviderRef::Of(*Provider("gh"));
  req.user_id = "bob";
  req.url = "https://idp.example/authorize";
  req.state = "state-late";
  req.redirect_uri = "http://coordinator.invalid/oauth/callback";
  auto stored = core::RunSync(auth_store_->StoreAuthorizationRequest(ctx_, req));
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  // The poll is open (or about to be) while the code arrives; it answers with the completion
  // rather than running out its wait.
  auto polled = std::async(std::launch::async, [&] {
    // Asks for the full kMaxStatusWaitSeconds. The call runs on its own thread, because this one
    // has to complete the request in the meantime. The lambda holds references to locals declared
    // before the future, so they outlive it.
    return Call("GET", "/v1/auth/status?id=" + tokens::FormatRequestID(stored->id) + "&wait=59");
  });
  // Completed once the poll's connection is open: most likely while it waits, and either order
  // must answer the completion.
  ASSERT_TRUE(
      core::testing::WaitUntil([&] { return server().HttpServer().OpenConnections() > 0; }));
  tokens::Token t;
  t.token = "tok-late";
  // If this fails, the test returns, and the destructor of a future from std::async blocks until
  // its call ends, so the failure may show only after the poll's wait.
  ASSERT_TRUE(core::RunSync(auth_store_->CompleteAuthorizationRequest(ctx_, req.state, t)).ok());
  Answer a = polled.get();
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("status"), "completed");
  EXPECT_EQ(a.body.at("context").at("token"), "tok-late");
}

// A failed request never completes: the status answers it at once, however long the caller
// would wait.
TEST_F(AuthAPI, StatusOfAFailedRequestAnswersAtOnce) {
  const core::KSUID id = Authorize("bob", "gh");
  const std::string state = "state-" + std::to_string(states_);  // the one Authorize stored
  // The request is marked as failed before the poll starts, so the poll finds the final state on
  // its first look.
  ASSERT_TRUE(core::RunSync(auth_store_->FailAuthorizationRequest(ctx_, state)).ok());
  auto polled = std::async(std::launch::async, [&] {
    return Call("GET", "/v1/auth/status?id=" + tokens::FormatRequestID(id) + "&wait=59");
  });
  // Thirty seconds is well short of the 59 the caller asked for, so a poll that sat out its wait
  // would fail here, while a slow machine still has ample time.
  ASSERT_EQ(polled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  Answer a = polled.get();
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("status"), "failed");
}

TEST_F(AuthAPI, StatusOfACompletedAuthorizationCarriesTheToken) {
  const core::KSUID request = Authorize("bob", "gh", "tok-1", {"repo"});
  // A completed request answers without waiting, however long the caller would wait.
  Answer a = Call("GET", "/v1/auth/status?id=" + tokens::FormatRequestID(request) + "&wait=120");
  // A wait of 120 is above the 59-second maximum and is still accepted, unlike one that isn't a
  // number.
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("status"), "completed");
  EXPECT_EQ(a.body.at("context").at("token"), "tok-1");
  EXPECT_EQ(a.body.at("scopes"), json::parse(R"(["repo"])"));

  // Completing a request creates a connection with an id of its own. The status answer above isn't
  // used to learn it, so the token manager is asked directly.
  auto page = core::RunSync(tokens_->ListConnections(
      ctx_, binding::CallerIdentity{"c", "t1", "p", "a", {}}, 10, 0, {}, {}, {}));
  // The page is read only if the call succeeded, and with exactly one entry front() must be bob's
  // connection.
  ASSERT_TRUE(page.ok() && page->size() == 1);
  const std::string connection = tokens::FormatConnectionID(page->front().connection_id);
  a = Call("GET", "/v1/auth/status?id=" + connection);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("status"), "completed");
  // The answer repeats the id it was asked for, so the same authorization reads as "ac_" here and
  // as "ar_" above.
  EXPECT_EQ(a.body.at("id"), json::value(connection));
  EXPECT_EQ(a.body.at("context").at("token"), "tok-1");

  // Another tenant neither sees the token nor learns that the ids exist.
  for (const std::string& id : {tokens::FormatRequestID(request), connection}) {
    // This caller has no user either, so only the tenant can be the reason for the refusal.
    a = Call("GET", "/v1/auth/status?id=" + id, "", "other");
    EXPECT_EQ(a.status, 404) << id << ": " << a.raw;
    EXPECT_EQ(a.raw.find("tok-1"), std::string::npos) << a.raw;
  }
}

// ---- the addresses of the tenants' provider endpoints

// A shared engine: private networks off, and names resolved from a table (no DNS).
class AuthAPIEgress : public AuthAPI {
 protected:
  std::shared_ptr<const httpclient::EgressPolicy> Egress() const override {
    auto policy = std::make_shared<httpclient::EgressPolicy>();
    policy->allow_private_networks = false;
    policy->hosts["idp.example"] = {boost::asio::ip::make_address("203.0.113.10")};
    policy->hosts["metadata.test"] = {boost::asio::ip::make_address("169.254.169.254")};
    policy->hosts["intranet.test"] = {boost::asio::ip::make_address("10.1.2.3")};
    return policy;
  }
};

TEST_F(AuthAPIEgress, EndpointsTheEngineFetchesMustNotResolveToRefusedAddresses) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;  // empty: created
  };
  const Case cases[] = {
      {"user info at the metadata service",
       CustomProvider("e1", R"(,"user_info_request":{"endpoint":"http://metadata.test/me",
                               "triggers":{"on_token_grant":true}})"),
       "user_info_request endpoint: address refused by the egress policy: link-local address"},
      {"token endpoint on a private network",
       R"({"id":"e2","oauth2":{"client_id":"c","client_secret":"s",
           "authorize_request":{"endpoint":"https://idp.example/authorize"},
           "token_request":{"endpoint":"https://intranet.test:8443/token"}}})",
       "token_request endpoint: address refused by the egress policy: private address"},
      {"introspection at a link-local literal",
       CustomProvider("e3", R"(,"token_introspection":{"endpoint":"http://[fe80::1]/introspect",
                               "triggers":{"on_token_grant":true}})"),
       "token_introspection_request endpoint: address refused by the egress policy: link-local "
       "address"},
      {"user info on loopback by a short numeric form",
       CustomProvider("e4", R"(,"user_info_request":{"endpoint":"http://127.1/me",
                               "triggers":{"on_token_grant":true}})"),
       "user_info_request endpoint: address refused by the egress policy: loopback address"},
      // Only the user's browser visits the authorization endpoint.
      {"authorization endpoint anywhere",
       R"({"id":"e5","oauth2":{"client_id":"c","client_secret":"s",
           "authorize_request":{"endpoint":"http://intranet.test/authorize"},
           "token_request":{"endpoint":"https://idp.example/token"}}})",
       ""},
      {"public endpoints", CustomProvider("e6", R"(,"user_info_request":{
           "endpoint":"https://idp.example/me","triggers":{"on_token_grant":true}})"),
       ""},
  };
  for (const Case& c : cases) {
    // Adds the case's name to every failure reported in this round of the loop.
    SCOPED_TRACE(c.name);
    Answer a = Create(c.body);
    if (c.message.empty()) {
      EXPECT_EQ(a.status, 200) << a.raw;
      continue;
    }
    EXPECT_EQ(a.status, 400) << a.raw;
    EXPECT_EQ(a.body.at("message"), json::value(c.message)) << a.raw;
  }

  // A change is checked as a creation is, and a refused one changes nothing.
  Answer patched =
      Patch("e6", R"({"oauth2":{"user_info_request":{"endpoint":"http://metadata.test/me"}}})");
  // "e6" was created by the last case above with a public address. The patch changes only that
  // endpoint, so the refusal can come from nothing else.
  EXPECT_EQ(patched.status, 400) << patched.raw;
  EXPECT_EQ(patched.body.at("message"),
            json::value("user_info_request endpoint: address refused by the egress policy: "
                        "link-local address"));
  Answer got = Get("e6");
  ASSERT_EQ(got.status, 200) << got.raw;
  // The stored endpoint is still the accepted one, so the check comes before the write.
  EXPECT_EQ(got.body.at("oauth2").at("user_info_request").at("endpoint"), "https://idp.example/me");
}

// ---- token exchange

TEST_F(AuthAPI, ExchangeSignsTheCallerAndUserWithTheRootKey) {
  struct Case {
    std::string key;
    std::string user;
    std::string want_uid;  // empty: refused
    std::string err_name;
  };
  // A caller without a user may name any user, while one bound to a user may name only that one.
  // An empty user is refused as malformed even for "admin", so no token is made without a user.
  const Case cases[] = {
      {"admin", "u1", "u1", ""},
      {"alice", "alice", "alice", ""},
      {"alice", "bob", "", "user_mismatch"},
      {"admin", "", "", "malformed_request"},
  };
  for (const Case& c : cases) {
    const std::string name = c.key + " for '" + c.user + "'";
    Answer a = Call("POST", "/v1/tokens/exchange", R"({"user_id":")" + c.user + R"("})", c.key);
    if (c.want_uid.empty()) {
      EXPECT_EQ(a.status, 400) << name << ": " << a.raw;
      EXPECT_EQ(a.body.at("name"), json::value(c.err_name)) << name;
      continue;
    }
    ASSERT_EQ(a.status, 200) << name << ": " << a.raw;
    ASSERT_EQ(a.body.as_object().size(), 1u) << name;
    // Only HS256 is accepted, so a token signed in any other way fails the verification below.
    secure::JwtValidation rules;
    rules.algorithms = {secure::JwtAlgorithm::kHS256};
    // Verifying with the constant's bytes shows that the key's value is used as it is, without a
    // derivation step.
    auto jwt = secure::VerifyJwt(
        a.body.at("token").as_string(),
        secure::StaticJwtKey(secure::JwtVerificationKey::Hmac(std::string(kRootKey))), rules);
    ASSERT_TRUE(jwt.ok()) << name << ": " << jwt.error().Message();
    // The whole header is compared, so an added member such as a key id would fail the test.
    EXPECT_EQ(jwt->header, json::parse(R"({"typ":"JWT","alg":"HS256"})").as_object()) << name;
    // "uid" comes from the request and the other members from the caller's identity, so the token
    // speaks for the named user within the caller's tenant.
    json::object ext{{"aid", "a"}, {"cid", "c"}, {"tid", "t1"}, {"pid", "p"}, {"uid", c.want_uid}};
    // Exactly "ext", "iat" and "exp".
    EXPECT_EQ(jwt->claims.size(), 3u) << name;
    EXPECT_EQ(jwt->claims.at("ext"), ext) << name;
    // Issued now, for the default hour.
    ASSERT_TRUE(jwt->claims.at("iat").is_int64() && jwt->claims.at("exp").is_int64()) << name;
    // get_int64 does not check the kind of the value, which is why the assertion above comes
    // first.
    const std::int64_t iat = jwt->claims.at("iat").get_int64();
    EXPECT_EQ(jwt->claims.at("exp").get_int64() - iat, 3600) << name;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    // The clock is read after the answer has arrived, so "iat" can't be later than `now`. With a
    // lifetime of 3600 seconds, the next line's bound also means that the token has not expired
    // yet.
    EXPECT_LE(iat, now) << name;
    EXPECT_GT(iat, now - 3600) << name;
  }
}

class AuthAPIShortExchange : public AuthAPI {
  // Private here, yet still used: SetUp calls it through the base class's virtual function.
  Options RouteOptions() const override { return {.exchange_token_ttl = std::chrono::seconds(90)}; }
};

TEST_F(AuthAPIShortExchange, ExchangedTokensLiveAsLongAsTheSettingSays) {
  Answer a = Call("POST", "/v1/tokens/exchange", R"({"user_id":"u1"})", "admin");
  ASSERT_EQ(a.status, 200) << a.raw;
  // Decoding without verifying is enough, since only the lifetime is of interest: "exp" less "iat"
  // must be the 90 seconds of the setting.
  auto jwt = secure::DecodeJwtUnverified(a.body.at("token").as_string());
  ASSERT_TRUE(jwt.ok()) << jwt.error().Message();
  EXPECT_EQ(jwt->claims.at("exp").as_int64() - jwt->claims.at("iat").as_int64(), 90);
}

// ---- authorization start

TEST_F(AuthAPI, AuthorizationStartErrors) {
  // Created inactive from the start. It is otherwise complete, so its status is the only reason to
  // refuse it.
  ASSERT_EQ(Create(R"({"id":"off","status":"inactive","provider_id":"github",
                       "oauth2":{"client_id":"c","client_secret":"s"}})")
                .status,
            200);
  struct Case {
    std::string name;
    std::string key;
    std::string body;
    std::string err_name;
  };
  // Most of these bodies also lack the OAuth2 details that the last case is refused for. That the
  // inactive provider and the mismatched user still get their own error names shows that those two
  // checks come before the one for the details.
  const Case cases[] = {
      {"inactive provider", "admin",
       R"({"user_id":"bob","auth_requirement":{"id":"off","provider_type":"oauth2"}})",
       "auth_provider_not_active"},
      {"unknown provider", "admin",
       R"({"user_id":"bob","auth_requirement":{"id":"nosuch","provider_type":"oauth2"}})",
       "malformed_request"},
      {"another user", "alice",
       R"({"user_id":"bob","auth_requirement":{"id":"gh","provider_type":"oauth2"}})",
       "user_mismatch"},
      {"no user at all", "admin", R"({"auth_requirement":{"id":"gh","provider_type":"oauth2"}})",
       "malformed_request"},
      {"no requirement", "admin", R"({"user_id":"bob"})", "payload_parse_error"},
      {"an OAuth2 provider without OAuth2 details", "admin",
       R"({"user_id":"bob","auth_requirement":{"id":"gh","provider_type":"oauth2"}})",
       "malformed_request"},
  };
  for (const Case& c : cases) {
    Answer a = Call("POST", "/v1/auth/authorize", c.body, c.key);
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.raw;
    EXPECT_EQ(a.body.at("name"), json::value(c.err_name)) << c.name;
  }
}

TEST_F(AuthAPI, AuthorizationStartAnswersAnExistingTokenOrAPendingRequest) {
  // Gives bob a finished authorization with the scope that the start below asks for, so there is
  // nothing left to consent to.
  Authorize("bob", "gh", "tok-1", {"repo"});
  Answer a = Call("POST", "/v1/auth/authorize",
                  R"({"user_id":"bob","auth_requirement":{"id":"gh","provider_type":"oauth2",
                      "oauth2":{"scopes":["repo"]}}})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("status"), "completed");
  EXPECT_EQ(a.body.at("context").at("token"), "tok-1");
  EXPECT_FALSE(a.body.as_object().contains("url"));

  // A user without a token gets the consent URL, its query written as it is.
  a = Call("POST", "/v1/auth/authorize",
           R"({"auth_requirement":{"id":"gh","provider_type":"oauth2",
               "oauth2":{"scopes":["repo","user"]}}})",
           "alice");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("status"), "pending");
  // The body named no user, so it was taken from the caller, who is bound to alice.
  EXPECT_EQ(a.body.at("user_id"), "alice");
  const std::string url(a.body.at("url").as_string());
  // The endpoint comes from the well-known table, as the static provider's config names none.
  EXPECT_TRUE(url.starts_with("https://github.com/login/oauth/authorize?")) << url;
  EXPECT_NE(url.find('&'), std::string::npos) << url;
  EXPECT_NE(a.raw.find(url), std::string::npos) << a.raw;
  const std::string id(a.body.at("id").as_string());
  // The id from the start can be used for polling as it is. The coordinator never answers, so the
  // request is sure to be pending still.
  Answer status = Call("GET", "/v1/auth/status?id=" + id, "", "alice");
  EXPECT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.body.at("status"), "pending");
}

class AuthAPIOnePending : public AuthAPI {
  tokens::Options TokenOptions() const override {
    tokens::Options o;
    // One pending request is enough to fill the cap, so the second user's start already goes over
    // it.
    o.max_pending_per_tenant = 1;
    return o;
  }
};

TEST_F(AuthAPIOnePending, AStartPastTheTenantsPendingCapIsAnsweredTooManyRequests) {
  const std::string body = R"({"user_id":"u1","auth_requirement":{"id":"gh",
      "provider_type":"oauth2","oauth2":{"scopes":["repo"]}}})";
  Answer first = Call("POST", "/v1/auth/authorize", body);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body.at("status"), "pending");
  // The same start again answers the same pending request.
  Answer again = Call("POST", "/v1/auth/authorize", body);
  ASSERT_EQ(again.status, 200) << again.raw;
  // The repeated start reuses the stored request instead of adding one, so it passes although the
  // cap is already reached.
  EXPECT_EQ(again.body.at("id"), first.body.at("id"));
  EXPECT_EQ(again.body.at("url"), first.body.at("url"));

  Answer refused = Call("POST", "/v1/auth/authorize",
                        R"({"user_id":"u2","auth_requirement":{"id":"gh",
                            "provider_type":"oauth2","oauth2":{"scopes":["repo"]}}})");
  // This is another user, so the cap counts the requests of the whole tenant, not those of each
  // user.
  EXPECT_EQ(refused.status, 429) << refused.raw;
  EXPECT_EQ(refused.body.at("name"), "too_many_pending_authorizations");
  EXPECT_EQ(refused.body.at("message"),
            "too many pending authorizations for this tenant; try again later");
}

// ---- user connections

TEST_F(AuthAPI, UserConnectionsListsActiveProvidersOnly) {
  // Three providers that end up differently: "mine" stays active, "later-off" is made inactive and
  // "gone" is deleted. The last two must still exist when their connections are made, so they are
  // changed only afterwards.
  ASSERT_EQ(Create(CustomProvider("mine")).status, 200);
  ASSERT_EQ(Create(CustomProvider("later-off")).status, 200);
  ASSERT_EQ(Create(CustomProvider("gone")).status, 200);
  Authorize("bob", "gh", "t-bob-gh");
  Authorize("carol", "gh", "t-carol-gh");
  Authorize("bob", "mine", "t-bob-mine");
  Authorize("dave", "later-off", "t-dave");
  Authorize("erin", "gone", "t-erin");
  Authorize("frank", "gh");  // never completed: not listed
  ASSERT_EQ(Patch("later-off", R"({"status":"inactive"})").status, 200);
  ASSERT_EQ(Call("DELETE", "/v1/admin/auth_providers/gone").status, 204);

  // A multiset ignores the order of the items but still notices a connection that is listed twice.
  auto users = [](const Answer& a) {
    std::multiset<std::string> out;
    for (const auto& item : a.body.at("items").as_array()) {
      out.insert(std::string(item.at("user_id").as_string()) + "@" +
                 std::string(item.at("provider_id").as_string()));
    }
    return out;
  };
  struct Case {
    std::string query;
    std::multiset<std::string> want;
  };
  // Five authorizations were completed. Those of dave and erin drop out with their providers,
  // which leaves three. A filter for an unknown or inactive provider gives an empty page and not
  // an error.
  const Case cases[] = {
      {"", {"bob@gh", "carol@gh", "bob@mine"}},     {"?provider.id=gh", {"bob@gh", "carol@gh"}},
      {"?provider.id=mine", {"bob@mine"}},          {"?user.id=bob", {"bob@gh", "bob@mine"}},
      {"?provider.id=nosuch&limit=7&offset=3", {}}, {"?provider.id=later-off", {}},
  };
  for (const Case& c : cases) {
    Answer a = Call("GET", "/v1/admin/user_connections" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.raw;
    EXPECT_EQ(users(a), c.want) << c.query;
    // None of these pages is cut short by its limit, so the page's count and the total agree.
    EXPECT_EQ(a.body.at("page_count"), json::value(c.want.size())) << c.query;
    EXPECT_EQ(a.body.at("total_count"), json::value(c.want.size())) << c.query;
  }
  // A caller bound to a user lists that user's connections only.
  const struct {
    std::string_view key, query;
    int status;
    std::multiset<std::string> want;
  } bound[] = {
      {"bob", "", 200, {"bob@gh", "bob@mine"}},
      {"bob", "?user.id=bob&provider.id=gh", 200, {"bob@gh"}},
      {"bob", "?user.id=carol", 403, {}},
      {"alice", "", 200, {}},
  };
  for (const auto& c : bound) {
    Answer a = Call("GET", "/v1/admin/user_connections" + std::string(c.query), "", c.key);
    ASSERT_EQ(a.status, c.status) << c.key << c.query << ": " << a.raw;
    if (c.status == 200) {
      EXPECT_EQ(users(a), c.want) << c.key << c.query;
    } else {
      EXPECT_EQ(a.body.at("message"), "you are not authorized to list this user's connections");
    }
  }
  Answer empty = Call("GET", "/v1/admin/user_connections?provider.id=nosuch&limit=7&offset=3");
  // The limit and offset are given back as asked, even when the page is empty.
  EXPECT_EQ(empty.body.at("limit"), 7);
  EXPECT_EQ(empty.body.at("offset"), 3);

  Answer one = Call("GET", "/v1/admin/user_connections?provider.id=mine");
  ASSERT_EQ(one.body.at("items").as_array().size(), 1u);
  const json::object& item = one.body.at("items").at(0).as_object();
  // Each item has two ids. The "ac_" one is the one to use for the status and delete endpoints, as
  // both refuse an "at_" id.
  EXPECT_TRUE(item.at("id").as_string().starts_with("at_")) << item;
  EXPECT_TRUE(item.at("connection_id").as_string().starts_with("ac_")) << item;
  EXPECT_EQ(item.at("connection_status"), "active");
  // The default scope of Authorize, which was both requested and granted.
  EXPECT_EQ(item.at("scopes"), json::parse(R"(["read"])"));
  EXPECT_EQ(item.at("provider_description"), "custom one");
  // The member is present and null rather than left out; at() would throw if it were missing.
  EXPECT_TRUE(item.at("provider_user_info").is_null());
  EXPECT_EQ(one.raw.find("t-bob"), std::string::npos) << "no token text in the list";
}

TEST_F(AuthAPI, UserConnectionPagesFollowEachOther) {
  for (const char* user : {"u1", "u2", "u3"}) Authorize(user, "gh", std::string("t-") + user);
  Answer all = Call("GET", "/v1/admin/user_connections");
  ASSERT_EQ(all.status, 200) << all.raw;
  json::array pages;
  for (const char* offset : {"0", "2"}) {
    // With three connections, offset 0 gives two and offset 2 gives the last one.
    Answer a = Call("GET", std::string("/v1/admin/user_connections?limit=2&offset=") + offset);
    ASSERT_EQ(a.status, 200) << a.raw;
    for (const auto& item : a.body.at("items").as_array()) pages.push_back(item);
  }
  // Array comparison minds the order, so the pages joined together must match the full list item
  // by item. This holds only if the order stays the same from one call to the next.
  EXPECT_EQ(pages, all.body.at("items").as_array());
  EXPECT_EQ(pages.size(), 3u);
}

TEST_F(AuthAPI, DeleteUserConnection) {
  Authorize("bob", "gh", "t-bob");
  Answer listed = Call("GET", "/v1/admin/user_connections");
  ASSERT_EQ(listed.body.at("items").as_array().size(), 1u) << listed.raw;
  const std::string id(listed.body.at("items").at(0).at("connection_id").as_string());
  // Only the connection's own tenant deletes it.
  Answer a = Call("DELETE", "/v1/admin/user_connections/" + id, "", "other");
  EXPECT_EQ(a.status, 404) << a.raw;
  // A caller bound to another user of the tenant may not delete it; bob himself may.
  a = Call("DELETE", "/v1/admin/user_connections/" + id, "", "alice");
  // A 403 here but a 404 above: a caller of the same tenant may learn that the connection exists.
  EXPECT_EQ(a.status, 403) << a.raw;
  EXPECT_EQ(a.body.at("message"), "you are not authorized to delete this connection");
  // Both refused attempts must have left the connection in place.
  EXPECT_EQ(Call("GET", "/v1/admin/user_connections").body.at("items").as_array().size(), 1u);
  // Sent without a key, so by a caller that has no user of its own and may delete any connection
  // of the tenant.
  a = Call("DELETE", "/v1/admin/user_connections/" + id);
  EXPECT_EQ(a.status, 204) << a.raw;
  EXPECT_TRUE(Call("GET", "/v1/admin/user_connections").body.at("items").as_array().empty());
  // The token can't be read through the connection's id any more either.
  EXPECT_EQ(Call("GET", "/v1/auth/status?id=" + id).status, 404);

  // No prefix at all, the prefix of a request, and the right prefix on something that is not a
  // KSUID. The vector's type is spelled out because the list mixes literals with a std::string.
  for (const std::string& bad :
       std::vector<std::string>{"xyz", "ar_" + core::NewKSUIDString(), "ac_short"}) {
    a = Call("DELETE", "/v1/admin/user_connections/" + bad);
    EXPECT_EQ(a.status, 400) << bad << ": " << a.raw;
    EXPECT_EQ(a.body.at("name"), "malformed_request") << bad;
  }
}

}  // namespace
}  // namespace kestro::authapi
