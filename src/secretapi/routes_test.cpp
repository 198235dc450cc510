// The secret endpoints over real HTTP on loopback: a real server frame, a secret store over a
// private in-memory SQLite database, and stub credential and permission checks.

#include "secretapi/routes.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/testing.h"
#include "core/task.h"
#include "secure/key_store.h"
#include "secure/test_cipher.h"
#include "storage/db.h"
#include "storage/migrator.h"
#include "storage/sqlite_database.h"
#include "storage/testing.h"

namespace kestro::secretapi {
namespace {

namespace json = boost::json;

// "t1-key" and "t2-key" belong to tenants t1 and t2; "reader" of t1 may only read; "ops-key", of
// the operator's own tenant, administers the whole installation.
class SecretAPI : public ::testing::Test, public api::testing::TestServer {
 protected:
  // The arguments are the API keys with their callers, the key used by default, and the permission
  // stub with its read-only keys and its installation administrators. "t1-key" and "reader" share
  // a tenant, so a difference between them comes from permission, not from tenancy.
  SecretAPI()
      : TestServer({{"t1-key", api::testing::Caller("t1")},
                    {"reader", api::testing::Caller("t1")},
                    {"t2-key", api::testing::Caller("t2")},
                    {"ops-key", api::testing::Caller("ops")}},
                   "t1-key",
                   std::make_shared<const api::testing::TenantKeys>(
                       std::set<std::string, std::less<>>{"reader"},
                       std::set<std::string, std::less<>>{"ops-key"})) {}

  // A fatal failure here makes GoogleTest skip the test body, so no test runs without a store.
  // Routes are registered before the server starts taking requests.
  void SetUp() override {
    auto db = storage::OpenMigratedMemoryDatabase();
    ASSERT_TRUE(db.ok());
    auto cipher = secure::testing::OneKeyCipher();
    store_ = secrets::NewDatabaseStore(std::move(*db), cipher, core::DefaultLogger());

    RegisterRoutes(server(), store_);
    Start();
  }

  // Sends an upsert without a description. The key goes into the path as it is, so it must not
  // need URL escaping.
  Answer Put(std::string_view key, std::string_view type, std::string_view value,
             std::string_view api_key = "t1-key") {
    json::object body{{"binding", {{"type", type}}}, {"value", value}};
    return Call("PUT", "/v1/admin/secrets/" + std::string(key), json::serialize(body), api_key);
  }

  // The value a tool of `tenant` receives for `key`, or "(none)".
  std::string ToolValue(std::string tenant, std::string key) {
    // No endpoint gives a value back, so this asks the store the server uses, and thereby sees
    // what the HTTP calls wrote.
    auto got = core::RunSync(store_->GetSecretForCaller(
        core::Context::Background(), api::testing::Caller(std::move(tenant)), std::move(key)));
    if (!got.ok()) {
      // Not found is the one error that counts as "(none)"; another error gives the same text but
      // also fails the test.
      EXPECT_TRUE(got.error().Is(storage::kErrKeyNotFound)) << got.error().Message();
      return "(none)";
    }
    return got->value;
  }

  std::shared_ptr<secrets::Store> store_;
};

TEST_F(SecretAPI, UpsertAnswersTheRecordWithItsHintAndNeverTheValue) {
  auto a = Call("PUT", "/v1/admin/secrets/GITHUB_TOKEN",
                R"({"binding":{"type":"tenant"},"value":"ghp_abcdefgh","description":"ci"})");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::object& s = a.body.as_object();
  EXPECT_TRUE(s.at("id").as_string().starts_with("se_")) << a.body;
  EXPECT_EQ(s.at("key"), "GITHUB_TOKEN");
  // The hint is the last four characters of the twelve in "ghp_abcdefgh".
  EXPECT_EQ(s.at("hint"), "efgh");
  EXPECT_EQ(s.at("description"), "ci");
  EXPECT_TRUE(s.at("last_accessed_at").is_null());
  // The request named just the type; the tenant ID comes from the caller's key.
  EXPECT_EQ(s.at("binding"), (json::object{{"type", "tenant"}, {"id", "t1"}}));
  // The search is for the start of the value, since its end is shown on purpose as the hint.
  EXPECT_EQ(json::serialize(a.body).find("ghp_"), std::string::npos);
  for (const char* member : {"created_at", "updated_at"}) EXPECT_TRUE(s.contains(member));

  // A static secret: no binding id, no hint for a short value, null description.
  a = Put("short", "static", "abc", "ops-key");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.at("binding"), (json::object{{"type", "static"}}));
  EXPECT_TRUE(a.body.at("hint").is_null());
  EXPECT_TRUE(a.body.at("description").is_null());
}

TEST_F(SecretAPI, UpsertValidation) {
  // Both texts are one over their limit: 65 bytes against 64 for the key, 1001 characters against
  // 1000 for the value.
  const std::string long_key(65, 'k');
  const std::string long_value(1001, 'v');
  // 1000 characters of two bytes each: within the limit, which counts characters.
  std::string wide_value;
  // The loop gives 2000 bytes, so a limit counted in bytes would refuse this value.
  for (int i = 0; i < 1000; ++i) wide_value += "\xc3\xa9";
  struct Case {
    std::string name;
    std::string key;
    std::string body;
    int status;
    std::string err_name;
    std::string message;  // empty: not checked
  };
  // The error name shows the step that refused the request: "payload_parse_error" comes from
  // reading the body, "malformed_request" from Validate, and "key_too_long" from the handler
  // itself.
  const Case cases[] = {
      {"key of 65 bytes", long_key, R"({"binding":{"type":"static"},"value":"v"})", 400,
       "key_too_long", "key is too long"},
      {"value of 1001 characters", "K",
       R"({"binding":{"type":"static"},"value":")" + long_value + "\"}", 400, "malformed_request",
       "value field must have maximum value: \"1000\""},
      {"no value", "K", R"({"binding":{"type":"static"}})", 400, "malformed_request",
       "value field is required, \"\" provided"},
      {"no binding", "K", R"({"value":"v"})", 400, "payload_parse_error", ""},
      {"binding of another type", "K", R"({"binding":{"type":"project"},"value":"v"})", 400,
       "malformed_request", "binding.type field: oneof=static tenant"},
      {"value not a text", "K", R"({"binding":{"type":"static"},"value":5})", 400,
       "payload_parse_error", ""},
      {"not JSON", "K", "{", 400, "payload_parse_error", ""},
      {"1000 wide characters", "K",
       R"({"binding":{"type":"static"},"value":")" + wide_value + "\"}", 200, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The static bindings in these bodies need the installation administrator; with another key, a
    // 403 would hide the outcome under test.
    auto a = Call("PUT", "/v1/admin/secrets/" + c.key, c.body, "ops-key");
    EXPECT_EQ(a.status, c.status) << a.body;
    // A stored secret's answer has no "name" or "message", and at() would throw on them.
    if (c.status == 200) continue;
    EXPECT_EQ(a.body.at("name"), c.err_name.c_str()) << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body.at("message"), c.message.c_str());
    }
  }
}

TEST_F(SecretAPI, ListShowsStaticThenTenantSecretsWhateverPageIsAsked) {
  // The tenant secret is stored before the static one, so the order expected below cannot come
  // from the time of creation.
  ASSERT_EQ(Put("OWN", "tenant", "own-value-1").status, 200);
  ASSERT_EQ(Put("SHARED", "static", "shared-value", "ops-key").status, 200);
  ASSERT_EQ(Put("FOREIGN", "tenant", "foreign-value", "t2-key").status, 200);

  // If the query were honoured, an offset of 5 would leave nothing of the two secrets. The
  // read-only key also shows that listing needs no write permission.
  auto a = Call("GET", "/v1/admin/secrets?limit=1&offset=5", {}, "reader");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.at("limit"), 1000);
  EXPECT_EQ(a.body.at("offset"), 0);
  // Three secrets are stored, but the one of t2 is not counted for a caller of t1.
  EXPECT_EQ(a.body.at("total_count"), 2);
  // page_count is the number of items on this page: with two secrets and a limit of 1000, a number
  // of pages would be 1.
  EXPECT_EQ(a.body.at("page_count"), 2);
  const auto& items = a.body.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("key"), "SHARED");
  EXPECT_EQ(items[1].at("key"), "OWN");
  // Each stored value contains the word "value", while four-character hints such as "alue" are too
  // short to, so one search covers them all.
  EXPECT_EQ(json::serialize(a.body).find("value"), std::string::npos) << a.body;
}

TEST_F(SecretAPI, DeleteRemovesOnlyTheCallersTenantSecrets) {
  auto own = Put("OWN", "tenant", "own-value-1");
  auto shared = Put("SHARED", "static", "shared-value", "ops-key");
  ASSERT_EQ(own.status, 200);
  ASSERT_EQ(shared.status, 200);
  const std::string own_id(own.body.at("id").as_string());
  const std::string shared_id(shared.body.at("id").as_string());

  struct Case {
    std::string name;
    std::string id;
    std::string key;
    int status;
    std::string err_name;
    std::string message;
  };
  // The cases run in order on one store. The refused deletes of the tenant's secret come before
  // the 204, which could not succeed if one of them had removed it, and the repeat after it finds
  // nothing. A secret outside the caller's tenant gives 404, just as a missing one does, so the
  // answer does not reveal that it exists.
  const Case cases[] = {
      {"static secret", shared_id, "t1-key", 404, "resource_not_found", "key not found"},
      {"another tenant's secret", own_id, "t2-key", 404, "resource_not_found", "key not found"},
      {"a tenant's secret by the installation admin", own_id, "ops-key", 404, "resource_not_found",
       "key not found"},
      {"read-only caller", own_id, "reader", 403, "forbidden",
       "you do not have permission to perform this operation"},
      {"not an se_ id", "ms_" + own_id.substr(3), "t1-key", 400, "malformed_request",
       "invalid prefixed ID format: ms_" + own_id.substr(3)},
      {"own secret", own_id, "t1-key", 204, "", ""},
      {"own secret again", own_id, "t1-key", 404, "resource_not_found", "key not found"},
      {"static secret by the installation admin", shared_id, "ops-key", 404, "resource_not_found",
       "key not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Call("DELETE", "/v1/admin/secrets/" + c.id, {}, c.key);
    EXPECT_EQ(a.status, c.status) << a.body;
    // A 204 answer has no body, which the test client shows as null.
    if (c.status == 204) {
      EXPECT_TRUE(a.body.is_null());
      continue;
    }
    EXPECT_EQ(a.body.at("name"), c.err_name.c_str()) << a.body;
    EXPECT_EQ(a.body.at("message"), c.message.c_str());
  }
}

// A static secret reaches every tenant's tools, so only an installation administrator writes
// one; a tenant's write stays in that tenant. Each case's effect is read as a tool would.
TEST_F(SecretAPI, OnlyAnInstallationAdminWritesStaticSecrets) {
  struct Case {
    std::string name;
    std::string api_key;
    std::string type;
    std::string value;
    int status;
    // The value a tool of t1, of t2 and of the operator's tenant then receives for "SHARED".
    std::string t1, t2, ops;
  };
  // Each case builds on the ones before it, so their order matters. After the third, every tenant
  // reads "from-ops". A tenant's own secret then hides the static one for that tenant alone, which
  // is why the final rewrite changes what t1 receives but not what t2 or ops do.
  const Case cases[] = {
      {"a tenant's static write", "t2-key", "static", "from-t2", 403, "(none)", "(none)", "(none)"},
      {"a read-only caller's static write", "reader", "static", "from-reader", 403, "(none)",
       "(none)", "(none)"},
      {"the admin's static write", "ops-key", "static", "from-ops", 200, "from-ops", "from-ops",
       "from-ops"},
      {"a tenant overwriting the admin's", "t2-key", "static", "from-t2", 403, "from-ops",
       "from-ops", "from-ops"},
      {"a tenant's own write", "t2-key", "tenant", "t2-own", 200, "from-ops", "t2-own", "from-ops"},
      {"the admin's own tenant write", "ops-key", "tenant", "ops-own", 200, "from-ops", "t2-own",
       "ops-own"},
      {"the admin's static rewrite", "ops-key", "static", "from-ops-2", 200, "from-ops-2", "t2-own",
       "ops-own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases write the same key: a static secret and one secret per tenant can exist under it
    // side by side.
    auto a = Put("SHARED", c.type, c.value, c.api_key);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 403) {
      // The whole body is compared, so a refusal may not carry any further detail.
      EXPECT_EQ(a.body, (json::object{
                            {"name", "forbidden"},
                            {"message", "you do not have permission to perform this operation"}}));
    }
    // The values are read after refused writes too, which shows that a 403 left the stored secrets
    // as they were.
    EXPECT_EQ(ToolValue("t1", "SHARED"), c.t1);
    EXPECT_EQ(ToolValue("t2", "SHARED"), c.t2);
    EXPECT_EQ(ToolValue("ops", "SHARED"), c.ops);
  }

  // Each tenant lists the one static secret and its own, never another tenant's.
  for (const auto& [key, want] :
       {std::pair<std::string, std::vector<std::string>>{"t1-key", {"static"}},
        {"t2-key", {"static", "tenant:t2"}},
        {"ops-key", {"static", "tenant:ops"}}}) {
    // t1 stored nothing of its own, so it lists the static secret alone; t2 and ops each stored
    // one.
    SCOPED_TRACE(key);
    auto listed = Call("GET", "/v1/admin/secrets", {}, key);
    ASSERT_EQ(listed.status, 200) << listed.body;
    std::vector<std::string> got;
    for (const auto& item : listed.body.at("items").as_array()) {
      const auto& b = item.at("binding").as_object();
      // A static binding has no ID, so having one marks a tenant's secret, and the label then
      // names its tenant.
      got.push_back(b.contains("id") ? "tenant:" + std::string(b.at("id").as_string())
                                     : std::string(b.at("type").as_string()));
    }
    // Comparing the lists as a whole also checks the order, static before tenant.
    EXPECT_EQ(got, want);
  }
}

// The binding is the reader's own tenant, so the rule for static secrets plays no part: the
// refusal comes from the missing update permission.
TEST_F(SecretAPI, ReadOnlyCallerCannotStore) {
  auto a = Put("K", "tenant", "value", "reader");
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(a.body.at("name"), "forbidden");
}

}  // namespace
}  // namespace kestro::secretapi
