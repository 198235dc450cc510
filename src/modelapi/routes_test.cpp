// The model endpoints over real HTTP on loopback: a real server frame, a model store over a
// migrated SQLite database, a stub credential check and a stub permission check.

#include "modelapi/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/testing.h"
#include "secure/test_cipher.h"
#include "storage/migrator.h"
#include "storage/sqlite_database.h"
#include "storage/testing.h"

namespace kestro::modelapi {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Sets just the id and the provider; every other option keeps its default. Either settings struct
// converts to `ProviderSettings` at the call, so one helper serves both kinds.
models::ModelOptions StaticModel(std::string id, models::ProviderSettings provider) {
  models::ModelOptions m;
  m.id = std::move(id);
  m.provider = std::move(provider);
  return m;
}

// "admin" and "reader" act for tenant t1, "other" for tenant t2; "reader" may only read.
class ModelAPI : public api::testing::TestServer {
 public:
  // Builds the whole stack in the order it depends on: database, cipher and static models go into
  // the store, the store goes into the routes, and the server starts once the routes are
  // registered. The `egress` argument reaches the routes unchanged, so a test that passes none
  // runs with the null default of `RegisterRoutes`.
  explicit ModelAPI(std::shared_ptr<const httpclient::EgressPolicy> egress = nullptr)
      : TestServer({{"admin", api::testing::Caller("t1")},
                    {"reader", api::testing::Caller("t1")},
                    {"other", api::testing::Caller("t2")}},
                   "admin", api::testing::ReadOnlyFor({"reader"})) {
    auto db = storage::OpenMigratedMemoryDatabase();
    EXPECT_TRUE(db.ok());
    auto cipher = secure::testing::OneKeyCipher();
    models::OpenAISettings gpt;
    gpt.api_key = "sk-static-key";
    gpt.model = "gpt-4o";
    models::AnthropicSettings claude;
    claude.api_key = "ak-static";
    claude.model = "claude-3-haiku-20240307";
    claude.default_params = models::AnthropicParams::Defaults();
    // The store takes over the database and gets two operator models, one per provider kind. These
    // are what the tests below call static: they exist without any row in the database.
    auto store = models::NewDatabaseStore(std::move(db).value(),
                                          {StaticModel("gpt", gpt), StaticModel("claude", claude)},
                                          cipher, core::Logger());
    EXPECT_TRUE(store.ok());
    store_ = std::move(store).value();

    // The routes share this store instead of getting one of their own, so `Resolve` sees exactly
    // what the HTTP calls have written.
    RegisterRoutes(server(), store_, std::move(egress));
    Start();
  }

  // The settings in force for tenant t1's requests to `model_id`.
  models::ConfigBinding Resolve(std::string_view model_id) {
    // The second member is the tenant and has to be "t1", the tenant of "admin"; with another one
    // the lookup would not find the rows the tests create.
    binding::CallerIdentity caller{"c", "t1", "p", "a", {}};
    // Asks the store directly instead of going through HTTP, because the answers mask the key and
    // the tests need to compare the plain one.
    auto got = core::RunSync(
        store_->FetchMostGranularConfigBinding(core::Context::Background(), model_id, caller));
    EXPECT_TRUE(got.ok()) << got.error().Message();
    // The expectation above does not stop the test, so a failed lookup gives back an empty binding
    // instead of reading a result that holds an error.
    return got.ok() ? *got : models::ConfigBinding{};
  }

 private:
  // Held here as well as by the routes, for `Resolve`.
  std::shared_ptr<models::ModelStore> store_;
};

// Indexes a page by model id, so that tests need not rely on the order of the items. Items are
// copied, which lets the map outlive the answer it was read from. A repeated id would overwrite
// the earlier item, so the size of the map counts distinct ids, whereas "total_count" is the
// server's own figure.
std::map<std::string, json::value> ByID(const json::value& page) {
  std::map<std::string, json::value> out;
  for (const auto& item : page.at("items").as_array()) {
    out[std::string(item.at("id").as_string())] = item;
  }
  return out;
}

// Compares status, name and the exact message. The raw answer is printed on each failure, since
// the parsed body alone may not show what came back.
void ExpectError(const ModelAPI::Answer& a, int status, std::string_view name,
                 std::string_view message) {
  EXPECT_EQ(a.status, status) << a.raw;
  // Leaves this helper when the body is no object, because `at` below would throw on it. The
  // calling test still goes on.
  ASSERT_TRUE(a.body.is_object()) << a.raw;
  EXPECT_EQ(a.body.at("name").as_string(), name) << a.raw;
  EXPECT_EQ(a.body.at("message").as_string(), message) << a.raw;
}

// Reads as "reader", which also shows that listing needs no write permission. Nothing has been
// created, so both items come from the operator's models.
TEST(ModelEndpoints, ATenantWithoutConfigurationsSeesTheStaticModelsMasked) {
  ModelAPI t;
  auto page = t.Call("GET", "/v1/admin/models", {}, "reader");
  ASSERT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.body.at("total_count"), 2);
  auto models = ByID(page.body);
  // Compares the whole object, so an unexpected extra member fails too. A static key is reported
  // as existing and not editable, and unlike a tenant's key it carries no "hint". The order of
  // members does not matter to the comparison.
  EXPECT_EQ(models.at("gpt"), json::parse(R"({"id":"gpt","type":"openai","enabled":true,
    "binding":"static","config":{"api_key":{"binding":"static","editable":false,"exists":true},
    "base_url":"https://api.openai.com/v1","chat_endpoint":"/chat/completions"}})"));
  // Numbers are written as plain decimals: a whole double reads back as an integer.
  EXPECT_EQ(models.at("claude").at("config").at("default_params"),
            json::parse(R"({"system":"You are a helpful assistant.","temperature":1,"top_p":0,
              "top_k":0,"max_tokens":250,"stop_sequences":[]})"));
  // Searches the raw text, because a leaked key could turn up in any member, not just in
  // "api_key".
  EXPECT_THAT(page.raw, Not(HasSubstr("sk-static-key")));

  // An offset beyond the last item is not an error: the page is empty and the total still counts
  // both models.
  auto past_end = t.Call("GET", "/v1/admin/models?offset=5");
  ASSERT_EQ(past_end.status, 200);
  EXPECT_TRUE(past_end.body.at("items").as_array().empty());
  EXPECT_EQ(past_end.body.at("total_count"), 2);
}

// One long story whose steps build on each other, so moving a step changes the counts after it.
// Tenant t1 starts with 2 static models, has 4 after creating "mine" and "helper", still 4 after
// patching "gpt", and 3 once "mine" is deleted and "gpt" is back to its static form.
TEST(ModelEndpoints, CreateListPatchAndDeleteATenantsConfigurationsOfBothKinds) {
  ModelAPI t;
  // The type is sent as "OpenAI" and answered as "openai". The hint is the end of the key:
  // "sk-abcd1234" gives "1234". The URL and endpoint were left out and come back filled in.
  auto openai = t.Call(
      "POST", "/v1/admin/models",
      R"({"id":"mine","model_provider_type":"OpenAI","config":{"api_key":{"value":"sk-abcd1234"}}})");
  ASSERT_EQ(openai.status, 200) << openai.raw;
  EXPECT_EQ(openai.body, json::parse(R"({"id":"mine","type":"openai","enabled":true,
    "binding":"tenant","config":{"api_key":{"binding":"tenant","editable":true,"exists":true,"hint":"1234"},
    "base_url":"https://api.openai.com/v1","chat_endpoint":"/chat/completions"}})"));
  // A blank "api_version" counts as not given and is answered with the default. The parameters
  // behave differently: once "default_params" is sent, members left out read as zero or empty, so
  // "max_tokens" is 0 here and not the 250 of the static "claude" model.
  auto anthropic =
      t.Call("POST", "/v1/admin/models", R"({"id":"helper","model_provider_type":"anthropic",
    "config":{"api_key":{"value":"ak-xyz9"},"base_url":"https://proxy.example/v1","api_version":" ",
              "default_params":{"temperature":0.5,"stop_sequences":["END"]}}})");
  ASSERT_EQ(anthropic.status, 200) << anthropic.raw;
  EXPECT_EQ(anthropic.body.at("config"), json::parse(R"({
    "api_key":{"binding":"tenant","editable":true,"exists":true,"hint":"xyz9"},
    "base_url":"https://proxy.example/v1","api_version":"2023-06-01","chat_endpoint":"/messages",
    "default_params":{"system":"","temperature":0.5,"top_p":0,"top_k":0,"max_tokens":0,
                      "stop_sequences":["END"]}})"));
  // An id is taken for the tenant as a whole, not per provider: the second body asks for the other
  // type and is refused just the same.
  for (const auto* body :
       {R"({"id":"mine","model_provider_type":"openai","config":{"api_key":{"value":"k2"}}})",
        R"({"id":"mine","model_provider_type":"anthropic","config":{"api_key":{"value":"k2"}}})"}) {
    ExpectError(t.Call("POST", "/v1/admin/models", body), 400, "malformed_request",
                "a model with this ID already exists");
  }
  // Another tenant may use the same identifier and sees none of t1's.
  EXPECT_EQ(
      t.Call("POST", "/v1/admin/models",
             R"({"id":"mine","model_provider_type":"openai","config":{"api_key":{"value":"k3"}}})",
             "other")
          .status,
      200);
  // 4 is "mine" and "helper" plus the static "gpt" and "claude"; the "mine" of tenant t2 is not
  // counted.
  auto listed = t.Call("GET", "/v1/admin/models");
  EXPECT_EQ(listed.body.at("total_count"), 4);
  EXPECT_THAT(listed.raw, Not(HasSubstr("sk-abcd1234")));
  // The store must still hand out the full key for real calls, although the listing hides it.
  EXPECT_EQ(std::get<models::OpenAISettings>(t.Resolve("mine").settings).api_key, "sk-abcd1234");

  // Patching a static model stores the tenant's own copy of the static settings, which must
  // carry the tenant's own key: the operator's key is never copied into a tenant's row.
  for (const char* body : {R"({"config":{}})", R"({"config":{"api_key":{"value":" "}}})"}) {
    // A missing key and a blank one get the same refusal here. The check after it makes sure that
    // the refused patch has left no tenant row behind.
    ExpectError(t.Call("PATCH", "/v1/admin/models/gpt", body), 400, "malformed_request",
                "config.api_key.value is required: this model is configured by the operator, "
                "and a tenant's own configuration of it needs its own API key");
    EXPECT_EQ(t.Resolve("gpt").binding.Type(), binding::BindingType::kStatic) << body;
  }
  // Sends a key and nothing else, so the model name "gpt-4o" checked below can only have come from
  // the static settings.
  auto patched =
      t.Call("PATCH", "/v1/admin/models/gpt", R"({"config":{"api_key":{"value":"sk-tenant-1"}}})");
  ASSERT_EQ(patched.status, 200) << patched.raw;
  EXPECT_EQ(patched.body.at("binding"), "tenant");
  auto gpt = t.Resolve("gpt");
  EXPECT_EQ(gpt.binding.Type(), binding::BindingType::kTenant);
  EXPECT_EQ(std::get<models::OpenAISettings>(gpt.settings).api_key, "sk-tenant-1");
  EXPECT_EQ(std::get<models::OpenAISettings>(gpt.settings).model, "gpt-4o");
  auto after_patch = ByID(t.Call("GET", "/v1/admin/models").body);
  // The tenant's copy replaces the static "gpt" in the listing instead of standing beside it;
  // otherwise there would be 5 items.
  EXPECT_EQ(after_patch.size(), 4u);
  EXPECT_EQ(after_patch.at("gpt").at("binding"), "tenant");

  // On a configuration the tenant already owns, a new key simply replaces the old one.
  ASSERT_EQ(
      t.Call("PATCH", "/v1/admin/models/mine", R"({"config":{"api_key":{"value":"sk-new-0000"}}})")
          .status,
      200);
  EXPECT_EQ(APIKeyOf(t.Resolve("mine").settings), "sk-new-0000");
  // A blank key here means "keep the stored one" and is accepted, unlike the same body sent for
  // the static "gpt" above, where the tenant had no key of its own to keep.
  ASSERT_EQ(
      t.Call("PATCH", "/v1/admin/models/helper", R"({"config":{"api_key":{"value":"  "}}})").status,
      200);
  EXPECT_EQ(APIKeyOf(t.Resolve("helper").settings), "ak-xyz9");

  // Deleting an id that does not exist also answers 204, so a repeated delete does no harm. For
  // "gpt" just the tenant's copy goes away.
  for (const char* id : {"mine", "nowhere", "gpt"}) {
    auto deleted = t.Call("DELETE", std::string("/v1/admin/models/") + id);
    EXPECT_EQ(deleted.status, 204) << id << deleted.raw;
  }
  // With the tenant's row gone, the operator's settings apply again.
  EXPECT_EQ(t.Resolve("gpt").binding.Type(), binding::BindingType::kStatic);
  // What is left is "helper" and the two static models.
  EXPECT_EQ(ByID(t.Call("GET", "/v1/admin/models").body).size(), 3u);
}

TEST(ModelEndpoints, ABaseURLMustNotResolveToARefusedAddress) {
  // The host table gives each name a fixed address, so the outcome does not hang on real name
  // resolution.
  auto policy = std::make_shared<httpclient::EgressPolicy>();
  policy->allow_private_networks = false;
  policy->hosts["metadata.test"] = {boost::asio::ip::make_address("169.254.169.254")};
  policy->hosts["internal.test"] = {boost::asio::ip::make_address("127.0.0.1")};
  policy->hosts["api.example"] = {boost::asio::ip::make_address("203.0.113.7")};
  ModelAPI t(policy);
  // Every call sends a valid key and type, which leaves the base URL as the sole reason for a
  // refusal. In the nested braces, a list made up entirely of pairs that start with a string
  // becomes an object; that is why "value" needs two pairs of braces, as with one it would become
  // an array.
  auto create = [&](std::string_view id, std::string_view base_url) {
    return t.Call(
        "POST", "/v1/admin/models",
        json::serialize(json::object{
            {"id", id},
            {"model_provider_type", "openai"},
            {"config", {{"api_key", {{"value", "sk-tenant"}}}, {"base_url", base_url}}}}));
  };
  struct Case {
    const char* base_url;
    const char* refusal;  // nullptr: created
  };
  // The same address is tried in three spellings. 2852039166 is 0xA9FEA9FE, whose bytes are 169,
  // 254, 169 and 254, and the bracketed form is that address mapped into IPv6. A check of the
  // host's text alone would miss both. The private address is written out directly, without a
  // name.
  const Case cases[] = {
      {"http://metadata.test/v1", "link-local address"},
      {"http://2852039166/v1", "link-local address"},
      {"http://[::ffff:169.254.169.254]/v1", "link-local address"},
      {"http://internal.test:8080/v1", "loopback address"},
      {"http://10.0.0.8/v1", "private address"},
      {"https://api.example/v1", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base_url);
    // Ids follow the position in the table, "m1" to "m6". The checks after the loop name "m1" and
    // "m6", so adding or moving a case means changing them as well.
    const std::string id = "m" + std::to_string(++n);
    auto a = create(id, c.base_url);
    if (c.refusal == nullptr) {
      EXPECT_EQ(a.status, 200) << a.raw;
      continue;
    }
    ExpectError(a, 400, "malformed_request",
                std::string("base_url: address refused by the egress policy: ") + c.refusal);
  }
  // Only the allowed one was stored.
  auto listed = t.Call("GET", "/v1/admin/models?limit=50");
  ASSERT_EQ(listed.status, 200) << listed.raw;
  auto ids = ByID(listed.body);
  EXPECT_TRUE(ids.contains("m6"));
  EXPECT_FALSE(ids.contains("m1"));
}

TEST(ModelEndpoints, BadRequestsAndRefusalsAreAnswered) {
  ModelAPI t;
  // `key` names the caller whose credential is sent, and `error` is the "name" member expected in
  // the answer.
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    const char* body;
    const char* key;
    int status;
    const char* error;
    const char* message;
  };
  // Bodies that cannot be decoded answer "payload_parse_error"; those that decode but break a rule
  // answer "malformed_request". A key without "value" and a key of blanks are told apart by their
  // messages. The read-only rows send requests that are otherwise well formed, so the permission
  // check alone explains their 403.
  const Case cases[] = {
      {"unknown type", "POST", "/v1/admin/models",
       R"({"id":"x","model_provider_type":"Mistral","config":{}})", "admin", 400,
       "payload_parse_error", "Invalid request body: unknown model type: 'Mistral'"},
      {"no config", "POST", "/v1/admin/models", R"({"id":"x","model_provider_type":"openai"})",
       "admin", 400, "payload_parse_error", "Invalid request body: unexpected end of JSON input"},
      {"empty id", "POST", "/v1/admin/models",
       R"({"id":"","model_provider_type":"openai","config":{"api_key":{"value":"k"}}})", "admin",
       400, "malformed_request", "id is required"},
      {"no key value", "POST", "/v1/admin/models",
       R"({"id":"x","model_provider_type":"openai","config":{"api_key":{}}})", "admin", 400,
       "malformed_request", "config.api_key.value is required"},
      {"blank key", "POST", "/v1/admin/models",
       R"({"id":"x","model_provider_type":"openai","config":{"api_key":{"value":"   "}}})", "admin",
       400, "malformed_request", "API key is required"},
      {"patch without config", "PATCH", "/v1/admin/models/gpt", R"({})", "admin", 400,
       "malformed_request", "model config is required"},
      {"patch of nothing", "PATCH", "/v1/admin/models/nowhere", R"({"config":{}})", "admin", 404,
       "resource_not_found", "model not found"},
      {"read-only caller", "POST", "/v1/admin/models",
       R"({"id":"x","model_provider_type":"openai","config":{"api_key":{"value":"k"}}})", "reader",
       403, "forbidden", "you do not have permission to perform this operation"},
      {"read-only delete", "DELETE", "/v1/admin/models/gpt", "", "reader", 403, "forbidden",
       "you do not have permission to perform this operation"},
  };
  // All cases share one server. Each is refused and stores nothing, so their order is free.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(t.Call(c.method, c.target, c.body, c.key), c.status, c.error, c.message);
  }
  auto broken = t.Call("PATCH", "/v1/admin/models/gpt", "{not json");
  EXPECT_EQ(broken.status, 500) << broken.raw;
}

}  // namespace
}  // namespace kestro::modelapi
