/*
 * Runs the model store against a database and checks what callers observe: which configuration
 * wins, what is stored, and which error comes back. The fixture hands its database to a store
 * built over two static models, "gpt" and "other", and keeps a raw pointer to it. Tests drive the
 * store's tasks to completion one at a time and compare plain results. Where a test needs a row
 * the store would not write, or a change the store must not notice, it goes through ModelQueries
 * on that raw pointer instead.
 */
#include "models/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/queries.h"
#include "queries/testing.h"
#include "secure/test_cipher.h"
#include "storage/errors.h"

namespace kestro::models {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

std::shared_ptr<const secure::Symmetric> TestCipher() { return secure::testing::OneKeyCipher(); }

// The key "sk-static" differs from every key the tests store for a tenant, so seeing it in a
// result proves that the static model answered.
ModelOptions StaticOpenAI(std::string id) {
  ModelOptions m;
  m.id = std::move(id);
  OpenAISettings s;
  s.api_key = "sk-static";
  s.model = "gpt-4o";
  s.default_params = OpenAIParams{0.8, 1, 100, 1, std::vector<std::string>{}, {}, {}, {}};
  m.provider = s;
  return m;
}

// Joins identifier and binding type, as in "gpt:tenant", so that one ElementsAre checks the order
// of the list and the origin of each entry together.
std::vector<std::string> IDs(const std::vector<ConfigBinding>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) {
    out.push_back(c.model_id + ":" + std::string(binding::BindingTypeName(c.binding.Type())));
  }
  return out;
}

class ModelStoreTest : public queries::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before db_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Taken before the move below, which leaves db_ null. The store owns the database from then
    // on, so raw_ is valid only while store_ lives.
    raw_ = db_.get();
    auto store = NewDatabaseStore(std::move(db_), {StaticOpenAI("gpt"), StaticOpenAI("other")},
                                  TestCipher(), core::Logger());
    ASSERT_TRUE(store.ok()) << store.error().Message();
    store_ = std::move(store).value();
  }

  template <typename T>
  T Run(core::Task<T> task) {
    return core::RunSync(std::move(task));
  }

  const std::vector<binding::Binding> ten_{binding::TenantBinding("ten")};
  const std::vector<binding::Binding> other_{binding::TenantBinding("ten2")};
  // Not owned: points into the database that store_ holds.
  storage::Database* raw_ = nullptr;
  std::unique_ptr<ModelStore> store_;
};

// Follows one identifier, "gpt", through its whole life: static, created, refused as a duplicate,
// updated, deleted, static again.
TEST_P(ModelStoreTest, ATenantsConfigurationReplacesTheStaticModelUntilDeleted) {
  auto listed = Run(store_->FetchConfigs(ctx_, ten_));
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_THAT(IDs(*listed), ElementsAre("gpt:static", "other:static"));

  OpenAISettings mine;
  mine.api_key = "sk-tenant-1234";
  mine.base_url = "https://llm.example/v1";
  mine.model = "my-model";
  ASSERT_TRUE(Run(store_->CreateConfig(ctx_, "gpt", mine, ten_)).ok());
  auto again = Run(store_->CreateConfig(ctx_, "gpt", mine, ten_));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(storage::kErrKeyAlreadyExists));

  // The key is sealed at rest.
  auto row = ModelQueries(*raw_).GetTenantLMConfigByModelID(ctx_, "ten", "gpt");
  ASSERT_TRUE(row.ok());
  EXPECT_THAT(row->api_key.value_or(""), StartsWith("ENC$v1$AES256-GCM$"));
  // No default parameters were set on `mine`, and the column stays NULL rather than holding an
  // empty JSON object.
  EXPECT_FALSE(row->default_params.has_value());

  listed = Run(store_->FetchConfigs(ctx_, ten_));
  ASSERT_TRUE(listed.ok());
  // The tenant's row takes the place of the static "gpt", so the list still has two entries, not
  // three.
  EXPECT_THAT(IDs(*listed), ElementsAre("gpt:tenant", "other:static"));
  // Whole-value equality also covers the API key, which shows that the sealed text read above is
  // decrypted on the way out.
  EXPECT_EQ(std::get<OpenAISettings>(listed->front().settings), mine);
  auto others = Run(store_->FetchConfigs(ctx_, other_));
  ASSERT_TRUE(others.ok());
  EXPECT_THAT(IDs(*others), ElementsAre("gpt:static", "other:static"));

  binding::CallerIdentity caller{"cus", "ten", "prj", "acc", {}};
  auto resolved = Run(store_->FetchMostGranularConfigBinding(ctx_, "gpt", caller));
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(APIKeyOf(resolved->settings), "sk-tenant-1234");

  mine.api_key = "sk-changed";
  // Mixes set and unset parameters, so the comparison after the update shows that unset ones come
  // back unset and not as zero.
  mine.default_params = OpenAIParams{0.25, {}, 42, {}, std::vector<std::string>{"END"}, {}, {}, 7};
  ASSERT_TRUE(Run(store_->UpdateConfig(ctx_, "gpt", mine, ten_)).ok());
  auto updated = Run(store_->FetchConfigByModelID(ctx_, "gpt", ten_));
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(std::get<OpenAISettings>(updated->settings), mine);

  ASSERT_TRUE(Run(store_->DeleteConfig(ctx_, "gpt", ten_)).ok());
  // Deleting an identifier that has no row succeeds, as the interface promises.
  ASSERT_TRUE(Run(store_->DeleteConfig(ctx_, "nowhere", ten_)).ok());
  auto back = Run(store_->FetchConfigByModelID(ctx_, "gpt", ten_));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->binding.Type(), binding::BindingType::kStatic);
  EXPECT_EQ(APIKeyOf(back->settings), "sk-static");
}

// The chat path's resolution is kept between calls: this store's own writes replace it at once,
// while a row written behind its back (as by another instance) is not seen until it expires.
TEST_P(ModelStoreTest, ResolvedConfigurationsFollowThisStoresWrites) {
  const binding::CallerIdentity caller{"cus", "ten", "prj", "acc", {}};
  // Folds success and failure into one string: the API key tells which configuration answered, and
  // the "error: " prefix keeps a failure from passing for a key.
  auto key = [&](std::string_view model_id) -> std::string {
    auto got = Run(store_->FetchMostGranularConfigBinding(ctx_, model_id, caller));
    return got.ok() ? APIKeyOf(got->settings) : "error: " + got.error().Message();
  };
  // This first call also makes the store keep the static resolution, so the CreateConfig below has
  // something to drop.
  EXPECT_EQ(key("gpt"), "sk-static");
  EXPECT_EQ(key("mine"), "error: could not find config for model: mine");

  OpenAISettings mine;
  mine.api_key = "sk-created";
  mine.model = "my-model";
  ASSERT_TRUE(Run(store_->CreateConfig(ctx_, "gpt", mine, ten_)).ok());
  ASSERT_TRUE(Run(store_->CreateConfig(ctx_, "mine", mine, ten_)).ok());
  EXPECT_EQ(key("gpt"), "sk-created");
  EXPECT_EQ(key("mine"), "sk-created");  // failures are not kept

  mine.api_key = "sk-updated";
  ASSERT_TRUE(Run(store_->UpdateConfig(ctx_, "gpt", mine, ten_)).ok());
  EXPECT_EQ(key("gpt"), "sk-updated");
  // Another tenant's write leaves this tenant's resolution alone.
  ASSERT_TRUE(Run(store_->CreateConfig(ctx_, "other", mine, other_)).ok());
  EXPECT_EQ(key("other"), "sk-static");

  // Behind the store's back: the kept resolution still answers.
  ASSERT_TRUE(ModelQueries(*raw_).DeleteTenantLMConfig(ctx_, "ten", "gpt").ok());
  // Relies on the default lifetime of ten seconds: the resolution kept by the previous key("gpt")
  // must not have expired when this line runs.
  EXPECT_EQ(key("gpt"), "sk-updated");

  ASSERT_TRUE(Run(store_->DeleteConfig(ctx_, "mine", ten_)).ok());
  EXPECT_EQ(key("mine"), "error: could not find config for model: mine");
  // The row is already gone, yet the call succeeds and still drops the kept "sk-updated", so the
  // next lookup falls back to the static model.
  ASSERT_TRUE(Run(store_->DeleteConfig(ctx_, "gpt", ten_)).ok());
  EXPECT_EQ(key("gpt"), "sk-static");
}

// Covers the other provider type, then the lookup of metadata for a stored, a static and an
// unknown identifier.
TEST_P(ModelStoreTest, AnthropicSettingsRoundTripAndMetadataNamesTheType) {
  AnthropicSettings a;
  a.api_key = "ak";
  a.api_version = "2024-01-01";
  a.model = "claude";
  a.default_params = AnthropicParams{"Be kind.", 0.5, 0.9, 5, 300, {"STOP"}, "meta"};
  ASSERT_TRUE(Run(store_->CreateConfig(ctx_, "claude", a, ten_)).ok());
  auto got = Run(store_->FetchConfigByModelID(ctx_, "claude", ten_));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(std::get<AnthropicSettings>(got->settings), a);

  auto stored = Run(store_->FetchMetadataByModelID(ctx_, "claude", ten_));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->model_type, "anthropic");
  auto from_file = Run(store_->FetchMetadataByModelID(ctx_, "gpt", ten_));
  ASSERT_TRUE(from_file.ok());
  EXPECT_EQ(from_file->model_type, "openai");
  auto missing = Run(store_->FetchMetadataByModelID(ctx_, "nowhere", ten_));
  ASSERT_FALSE(missing.ok());
  // An unknown identifier is told by its error code here, while FetchConfigByModelID below is
  // checked by its message.
  EXPECT_TRUE(missing.error().Is(storage::kErrKeyNotFound));
  auto unknown = Run(store_->FetchConfigByModelID(ctx_, "nowhere", ten_));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "could not find config for model: nowhere");
}

// Each case inserts a row directly, reads it through the store and expects the exact message. The
// case name doubles as the model identifier.
TEST_P(ModelStoreTest, RowsThatCannotBeReadFailTheRequestThatNeedsThem) {
  struct Case {
    const char* name;
    const char* type;
    // nullopt leaves the extra settings NULL, which is an error for the "anthropic" type.
    std::optional<std::string> extra;
    std::string want;
  };
  const Case cases[] = {
      {"unknown type", "mistral", std::nullopt, "invalid model type: mistral"},
      {"no extra settings", "anthropic", std::nullopt, "no extra settings found"},
      {"version not a text", "anthropic", R"({"api_version":3})", "api_version is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateTenantLMConfigParams p;
    p.id = NewID();
    p.tenant_id = "bad";
    p.created_at = Now();
    p.model_id = c.name;
    p.model_type = c.type;
    p.extra_settings = c.extra;
    ASSERT_TRUE(ModelQueries(*raw_).CreateTenantLMConfig(ctx_, p).ok());
    const std::vector<binding::Binding> bad{binding::TenantBinding("bad")};
    auto got = Run(store_->FetchConfigByModelID(ctx_, c.name, bad));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.want);
    // Removes the row so that tenant "bad" starts every case with no configurations.
    ASSERT_TRUE(ModelQueries(*raw_).DeleteTenantLMConfig(ctx_, "bad", c.name).ok());
  }
}

// An empty list of bindings is an error, not a request for the static models alone.
TEST_P(ModelStoreTest, BindingsWithoutATenantAreRefused) {
  auto got = Run(store_->FetchConfigs(ctx_, std::vector<binding::Binding>{}));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "invalid binding: tenant field is required");
}

// Parameterised tests run only once instantiated, so this line is what makes the TEST_P cases
// above execute.
KESTRO_INSTANTIATE_DATABASE_TESTS(ModelStoreTest);

// Needs no fixture, since no store comes into being. The first case has a base URL without a
// scheme, the second an endpoint that carries one.
TEST(ModelStore, StaticModelsWithBadURLsFailTheCreation) {
  auto no_scheme = StaticOpenAI("a");
  std::get<OpenAISettings>(no_scheme.provider).base_url = "api.example/v1";
  auto absolute_endpoint = StaticOpenAI("b");
  std::get<OpenAISettings>(absolute_endpoint.provider).chat_endpoint = "https://x/chat";
  const std::pair<ModelOptions, const char*> cases[] = {
      {no_scheme, "base_url must be an absolute URL"},
      {absolute_endpoint, "chat_endpoint must be a relative path"}};
  for (const auto& [model, want] : cases) {
    // Each creation takes ownership of its database, so every case needs a new one.
    auto db = storage::NewPrivateSQLiteMemoryDatabase();
    ASSERT_TRUE(db.ok());
    auto store = NewDatabaseStore(std::move(db).value(), {model}, TestCipher(), core::Logger());
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().Message(), want);
  }
}

}  // namespace
}  // namespace kestro::models
