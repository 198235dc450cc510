#include "models/queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/context.h"
#include "queries/testing.h"
#include "storage/errors.h"

namespace kestro::models {
namespace {

using std::chrono::hours;

KESTRO_STATEMENT_TABLE_TESTS(ModelQueries, 6);

class ModelQueriesTest : public queries::testing::DatabaseTest {
 protected:
  ModelQueries q() { return ModelQueries(*db_); }
};

TEST_P(ModelQueriesTest, ModelConfigLifecycle) {
  auto created_at = Now();
  CreateTenantLMConfigParams p;
  p.ID = NewID();
  p.TenantID = "ten";
  p.CreatedAt = created_at;
  p.ModelID = "gpt";
  p.ModelType = "openai";
  p.APIKey = "ENC$v1$key";
  p.ExtraSettings = R"({"a":1})";
  auto id = q().CreateTenantLMConfig(ctx_, p);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, p.ID);

  // Same tenant and model id: refused; another tenant may use the model id.
  auto dup = p;
  dup.ID = NewID();
  auto again = q().CreateTenantLMConfig(ctx_, dup);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(core::Is(again.error(), storage::kErrKeyAlreadyExists)) << again.error().Message();
  EXPECT_EQ(again.error().Message(), "key already exists");
  auto other = p;
  other.ID = NewID();
  other.TenantID = "other";
  other.ModelType = "anthropic";
  ASSERT_TRUE(q().CreateTenantLMConfig(ctx_, other).ok());

  auto got = q().GetTenantLMConfigByModelID(ctx_, "ten", "gpt");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->ID, p.ID);
  EXPECT_EQ(got->CreatedAt, created_at);
  EXPECT_FALSE(got->UpdatedAt.has_value());
  EXPECT_EQ(got->APIKey, "ENC$v1$key");
  EXPECT_FALSE(got->BaseURL.has_value());
  EXPECT_THAT(got->ExtraSettings, ::testing::Optional(::testing::HasSubstr("\"a\"")));

  UpdateTenantLMConfigParams u;
  u.UpdatedAt = created_at + hours(1);
  u.BaseURL = "https://llm.example";
  u.ModelName = "gpt-4o";
  u.TenantID = "ten";
  u.ModelID = "gpt";
  ASSERT_TRUE(q().UpdateTenantLMConfig(ctx_, u).ok());
  got = q().GetTenantLMConfigByModelID(ctx_, "ten", "gpt");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->UpdatedAt, created_at + hours(1));
  EXPECT_EQ(got->BaseURL, "https://llm.example");
  EXPECT_FALSE(got->APIKey.has_value());  // every listed column is written

  auto all = q().GetTenantLMConfigs(ctx_, "ten");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  auto by_type = q().GetTenantLMConfigsByType(ctx_, "other", "anthropic");
  ASSERT_TRUE(by_type.ok());
  ASSERT_EQ(by_type->size(), 1u);
  EXPECT_EQ(by_type->front().ID, other.ID);
  by_type = q().GetTenantLMConfigsByType(ctx_, "ten", "anthropic");
  ASSERT_TRUE(by_type.ok());
  EXPECT_TRUE(by_type->empty());

  ASSERT_TRUE(q().DeleteTenantLMConfig(ctx_, "ten", "gpt").ok());
  got = q().GetTenantLMConfigByModelID(ctx_, "ten", "gpt");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(core::Is(got.error(), storage::kErrKeyNotFound));
  EXPECT_TRUE(q().GetTenantLMConfigByModelID(ctx_, "other", "gpt").ok());
}

KESTRO_INSTANTIATE_DATABASE_TESTS(ModelQueriesTest);

}  // namespace
}  // namespace kestro::models
