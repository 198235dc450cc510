// The authorization endpoints over real HTTP on loopback: the real server frame, a provider
// store over a private in-memory SQLite database (with one static provider), a real token
// manager over its own in-memory store, a director manager without workers, and stub credential
// and permission checks.

#include "authapi/routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <string>

#include "http/test_client.h"
#include "secure/jwt.h"
#include "storage/migrator.h"
#include "storage/sqlite_database.h"

namespace kestro::authapi {
namespace {

namespace json = boost::json;

constexpr std::string_view kRootKey = "auth-api-test-root-key";

// "admin" acts for no user; "alice" and "bob" act for their own user; "nt" has no tenant.
class StubAuthenticator : public api::Authenticator {
 public:
  core::Task<core::Result<binding::CallerIdentity>> Authenticate(
      const core::Context&, std::string_view credential) override {
    if (credential == "admin") co_return binding::CallerIdentity{"c", "t1", "p", "a", {}};
    if (credential == "alice" || credential == "bob") {
      co_return binding::CallerIdentity{"c", "t1", "p", "a", std::string(credential)};
    }
    if (credential == "nt") co_return binding::CallerIdentity{"c", "", "p", "a", {}};
    co_return core::Error("unknown key");
  }
};

class AllowAll : public identity::PermissionManager {
 public:
  core::Task<core::Result<bool>> CheckPermission(const core::Context&, std::string_view,
                                                 std::string_view) const override {
    co_return true;
  }
};

std::shared_ptr<const secure::KeyStore> RootKeys() {
  auto keys = secure::NewKeyStore({{"k1", true, std::string(kRootKey)}});
  EXPECT_TRUE(keys.ok());
  return std::shared_ptr<const secure::KeyStore>(std::move(keys).value());
}

std::unique_ptr<storage::Database> MemoryDatabase() {
  auto db = storage::NewPrivateSQLiteMemoryDatabase();
  EXPECT_TRUE(db.ok());
  EXPECT_TRUE(storage::MigrateToLatest(core::Context::Background(), **db).ok());
  return std::move(db).value();
}

// A custom provider with a client secret and its two required blocks.
std::string CustomProvider(std::string_view id, std::string_view extra_oauth2 = "") {
  return R"({"id":")" + std::string(id) +
         R"(","description":"custom one","oauth2":{"client_id":"cid","client_secret":"supersecret",
           "authorize_request":{"endpoint":"https://idp.example/authorize"},
           "token_request":{"endpoint":"https://idp.example/token","params":{"audience":"api"}})" +
         std::string(extra_oauth2) + "}}";
}

class AuthAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = RootKeys();
    auto cipher = std::make_shared<const secure::Symmetric>(keys_, core::DefaultLogger());
    auth::ProviderConfig gh;
    gh.id = "gh";
    gh.type = "oauth2";
    gh.enabled = true;
    gh.provider_id = "github";
    gh.client_id = "static-client";
    gh.client_secret = "static-secret";
    auth::Options options;
    options.providers = {gh};
    auto providers =
        auth::NewDatabaseProviderStore(MemoryDatabase(), cipher, options, core::DefaultLogger());
    ASSERT_TRUE(providers.ok()) << providers.error().Message();
    providers_ = std::move(providers).value();

    api::ServerOptions o;
    o.host = "127.0.0.1";
    o.port = 0;
    o.io_threads = 1;
    api::ServerDeps deps;
    deps.authenticator = std::make_shared<StubAuthenticator>();
    deps.permissions = std::make_shared<AllowAll>();
    auto built =
        api::Server::NewServer(core::Context::Background(), o, deps, core::DefaultLogger());
    ASSERT_TRUE(built.ok()) << built.error().Message();
    server_ = std::move(*built);
    RegisterRoutes(*server_, Deps{providers_, tokens_, directors_, keys_});
    ASSERT_TRUE(server_->Listen().ok());
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });
  }
  void TearDown() override {
    if (!server_) return;
    EXPECT_TRUE(server_->Shutdown(core::Context::Background()).ok());
    EXPECT_TRUE(run_.get().ok());
  }

  struct Answer {
    int status = 0;
    json::value body;
    std::string raw;
  };
  Answer Call(std::string_view method, std::string_view target, std::string_view body = {},
              std::string_view key = "admin") {
    http::testing::Client client(server_->Port());
    std::string headers = "Authorization: Bearer " + std::string(key) + "\r\n";
    if (!body.empty()) headers += "Content-Type: application/json\r\n";
    auto raw = client.Request(method, target, body, headers);
    EXPECT_TRUE(raw.has_value());
    if (!raw) return {};
    Answer a{raw->status, nullptr, raw->body};
    if (!raw->body.empty()) a.body = json::parse(raw->body);
    return a;
  }
  Answer Create(std::string_view body) { return Call("POST", "/v1/admin/auth_providers", body); }
  Answer Patch(std::string_view name, std::string_view body) {
    return Call("PATCH", "/v1/admin/auth_providers/" + std::string(name), body);
  }
  Answer Get(std::string_view name) {
    return Call("GET", "/v1/admin/auth_providers/" + std::string(name));
  }

  std::shared_ptr<const secure::KeyStore> keys_;
  std::shared_ptr<auth::ProviderStore> providers_;
  std::shared_ptr<tokens::TokenManager> tokens_;
  std::shared_ptr<const directors::DirectorManager> directors_;
  std::unique_ptr<api::Server> server_;
  std::future<core::Status> run_;
};

// ---- auth providers

TEST_F(AuthAPI, CreateValidation) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string message;  // empty: not checked
  };
  const std::string pkce = R"("pkce":{"enabled":true,"code_challenge_method":"S256"})";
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
      {"PKCE but the token request's default basic auth",
       R"({"id":"p3","oauth2":{"client_id":"c",)" + pkce +
           R"(,"authorize_request":{"endpoint":"https://a.example"},
           "token_request":{"endpoint":"https://t.example"}}})",
       400,
       "oauth2.client_secret field: required_if=TokenRequestConfig.AuthMethod client_secret_basic"},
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
  for (const Case& c : cases) {
    Answer a = Create(c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.raw;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body.at("message"), json::value(c.message)) << c.name;
    }
  }
}

TEST_F(AuthAPI, CreateFillsTheBlockDefaultsAndMasksTheSecret) {
  Answer a =
      Create(CustomProvider("mine", R"(,"pkce":{"enabled":true,"code_challenge_method":"S256"},
      "user_info_request":{"endpoint":"https://u.example/me","triggers":{"on_token_grant":true}},
      "token_introspection":{"endpoint":"https://i.example","method":"post",
                             "triggers":{"on_token_refresh":true}})"));
  ASSERT_EQ(a.status, 200) << a.raw;
  const json::object& p = a.body.as_object();
  EXPECT_EQ(p.at("id"), "mine");
  EXPECT_EQ(p.at("description"), "custom one");
  EXPECT_FALSE(p.contains("provider_id"));
  EXPECT_EQ(p.at("type"), "oauth2");
  EXPECT_EQ(p.at("status"), "active");
  EXPECT_EQ(p.at("binding"), "tenant");
  const json::object& o = p.at("oauth2").as_object();
  EXPECT_EQ(o.at("client_secret"),
            json::parse(R"({"binding":"tenant","editable":true,"exists":true,"hint":"cret"})"));
  EXPECT_EQ(a.raw.find("supersecret"), std::string::npos);
  EXPECT_EQ(o.at("scope_delimiter"), " ");
  EXPECT_EQ(o.at("pkce"), json::parse(R"({"enabled":true,"code_challenge_method":"S256"})"));
  EXPECT_EQ(o.at("authorize_request"),
            json::parse(R"({"endpoint":"https://idp.example/authorize","method":"GET",
                            "auth_method":"","request_content_type":"","response_content_type":""})"));
  EXPECT_EQ(o.at("token_request"),
            json::parse(R"({"endpoint":"https://idp.example/token","method":"POST",
                            "auth_method":"client_secret_basic","params":{"audience":"api"},
                            "request_content_type":"application/x-www-form-urlencoded",
                            "response_content_type":"application/json"})"));
  EXPECT_FALSE(o.contains("refresh_request"));
  EXPECT_EQ(o.at("user_info_request").at("auth_method"), "bearer_access_token");
  EXPECT_EQ(o.at("user_info_request").at("triggers"),
            json::parse(R"({"on_token_grant":true,"on_token_refresh":false})"));
  EXPECT_EQ(o.at("token_introspection").at("method"), "POST");

  // Read back as stored; the name is taken now.
  Answer got = Get("mine");
  ASSERT_EQ(got.status, 200) << got.raw;
  EXPECT_EQ(got.body.at("oauth2"), p.at("oauth2"));
  EXPECT_EQ(Create(CustomProvider("mine")).status, 400);
  EXPECT_EQ(Create(CustomProvider("gh")).status, 400);
}

TEST_F(AuthAPI, AStaticProviderShowsThatItsSecretExistsAndNothingMore) {
  Answer a = Get("gh");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("binding"), "static");
  EXPECT_EQ(a.body.at("provider_id"), "github");
  const json::object& o = a.body.at("oauth2").as_object();
  EXPECT_EQ(o.at("client_secret"),
            json::parse(R"({"binding":"static","editable":false,"exists":true})"));
  // A well-known provider's blocks are the table's, not the provider's own.
  EXPECT_FALSE(o.contains("token_request"));
  EXPECT_FALSE(o.contains("scope_delimiter"));
}

TEST_F(AuthAPI, ListCutsThePageFromAllProviders) {
  ASSERT_EQ(Create(CustomProvider("one")).status, 200);
  ASSERT_EQ(Create(CustomProvider("two")).status, 200);
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  // The static provider first, then the stored ones by KSUID.
  const Case cases[] = {{"", {"gh", "one", "two"}},
                        {"?limit=2&offset=1", {"one", "two"}},
                        {"?limit=2&offset=2", {"two"}},
                        {"?offset=5", {}}};
  for (const Case& c : cases) {
    Answer a = Call("GET", "/v1/admin/auth_providers" + c.query);
    ASSERT_EQ(a.status, 200) << c.query << ": " << a.raw;
    std::vector<std::string> ids;
    for (const auto& item : a.body.at("items").as_array()) {
      ids.emplace_back(item.at("id").as_string());
    }
    EXPECT_EQ(ids, c.ids) << c.query;
    EXPECT_EQ(a.body.at("page_count"), json::value(c.ids.size())) << c.query;
    EXPECT_EQ(a.body.at("total_count"), 3) << c.query;
  }
  Answer bad = Call("GET", "/v1/admin/auth_providers?limit=0");
  EXPECT_EQ(bad.status, 400);
  Answer no_tenant = Call("GET", "/v1/admin/auth_providers", "", "nt");
  EXPECT_EQ(no_tenant.status, 400);
  EXPECT_EQ(no_tenant.body.at("message"), "tenant ID is required");
}

TEST_F(AuthAPI, PatchValidationAndResults) {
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
  EXPECT_FALSE(before.body.at("oauth2").as_object().contains("refresh_request"));
  EXPECT_EQ(before.body.at("oauth2").at("client_secret").at("exists"), true);

  // Only a new endpoint: the token block keeps its other members; the introspection block
  // that the patch cannot name is kept as well.
  Answer a = Patch("mine", R"({"status":"Inactive",
                               "oauth2":{"token_request":{"endpoint":"https://idp.example/v2"}}})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("status"), "inactive");
  EXPECT_EQ(a.body.at("oauth2").at("token_request"),
            json::parse(R"({"endpoint":"https://idp.example/v2","method":"POST",
                            "auth_method":"client_secret_basic","params":{"audience":"api"},
                            "request_content_type":"application/x-www-form-urlencoded",
                            "response_content_type":"application/json"})"));
  EXPECT_TRUE(a.body.at("oauth2").as_object().contains("token_introspection"));
  EXPECT_EQ(Get("mine").body, a.body);

  // A new block with its endpoint takes the creation defaults.
  a = Patch("mine", R"({"oauth2":{"refresh_request":{"endpoint":"https://idp.example/r"}}})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("oauth2").at("refresh_request").at("auth_method"), "client_secret_basic");

  // Naming a well-known provider replaces the blocks with its entry's.
  a = Patch("mine", R"({"provider_id":"GitHub"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body.at("provider_id"), "github");
  EXPECT_FALSE(a.body.at("oauth2").as_object().contains("token_request"));
  EXPECT_EQ(a.body.at("oauth2").at("client_id"), "cid");

  // A rename keeps the provider.
  a = Patch("mine", R"({"id":"renamed"})");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(Get("mine").status, 404);
  EXPECT_EQ(Get("renamed").status, 200);
}

TEST_F(AuthAPI, DeleteProvider) {
  ASSERT_EQ(Create(CustomProvider("mine")).status, 200);
  Answer a = Call("DELETE", "/v1/admin/auth_providers/mine");
  EXPECT_EQ(a.status, 204) << a.raw;
  EXPECT_TRUE(a.raw.empty());
  for (const char* method : {"DELETE", "GET"}) {
    a = Call(method, "/v1/admin/auth_providers/mine");
    EXPECT_EQ(a.status, 404) << method;
    EXPECT_EQ(a.body.at("name"), "resource_not_found") << method;
    EXPECT_EQ(a.body.at("message"), "auth provider not found") << method;
  }
  // Static providers are not the tenant's to delete.
  EXPECT_EQ(Call("DELETE", "/v1/admin/auth_providers/gh").status, 404);
}

}  // namespace
}  // namespace kestro::authapi
