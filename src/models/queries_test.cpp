/*
 * Takes one model_config row through its whole life against a database. The lifecycle case creates
 * a row, is refused a duplicate, then reads, updates, lists and deletes, so each step relies on
 * the rows the earlier ones left. A second tenant's row with the same model id stays in place to
 * show that the statements keep to their tenant.
 */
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

// 6 equals the number of statement methods ModelQueries declares; a new statement changes both.
KESTRO_STATEMENT_TABLE_TESTS(ModelQueries, 6);

class ModelQueriesTest : public queries::testing::DatabaseTest {
 protected:
  ModelQueries q() { return ModelQueries(*db_); }
};

TEST_P(ModelQueriesTest, ModelConfigLifecycle) {
  auto created_at = Now();
  CreateTenantLMConfigParams p;
  p.id = NewID();
  p.tenant_id = "ten";
  p.created_at = created_at;
  p.model_id = "gpt";
  p.model_type = "openai";
  p.api_key = "ENC$v1$key";
  p.extra_settings = R"({"a":1})";
  auto id = q().CreateTenantLMConfig(ctx_, p);
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, p.id);

  // Same tenant and model id: refused; another tenant may use the model id.
  auto dup = p;
  // With a fresh id, the refusal must come from the pair of tenant and model id.
  dup.id = NewID();
  auto again = q().CreateTenantLMConfig(ctx_, dup);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(core::Is(again.error(), storage::kErrKeyAlreadyExists)) << again.error().Message();
  EXPECT_EQ(again.error().Message(), "key already exists");
  auto other = p;
  other.id = NewID();
  other.tenant_id = "other";
  // A different type lets the by-type lookups below tell the two rows apart.
  other.model_type = "anthropic";
  ASSERT_TRUE(q().CreateTenantLMConfig(ctx_, other).ok());

  auto got = q().GetTenantLMConfigByModelID(ctx_, "ten", "gpt");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->id, p.id);
  EXPECT_EQ(got->created_at, created_at);
  EXPECT_FALSE(got->updated_at.has_value());
  EXPECT_EQ(got->api_key, "ENC$v1$key");
  EXPECT_FALSE(got->base_url.has_value());
  // Looks for the key only, so a database that respaces stored JSON still passes.
  EXPECT_THAT(got->extra_settings, ::testing::Optional(::testing::HasSubstr("\"a\"")));

  // api_key stays unset, so the update writes null over the key stored above.
  UpdateTenantLMConfigParams u;
  u.updated_at = created_at + hours(1);
  u.base_url = "https://llm.example";
  u.model_name = "gpt-4o";
  u.tenant_id = "ten";
  u.model_id = "gpt";
  ASSERT_TRUE(q().UpdateTenantLMConfig(ctx_, u).ok());
  got = q().GetTenantLMConfigByModelID(ctx_, "ten", "gpt");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->updated_at, created_at + hours(1));
  EXPECT_EQ(got->base_url, "https://llm.example");
  EXPECT_FALSE(got->api_key.has_value());  // every listed column is written

  auto all = q().GetTenantLMConfigs(ctx_, "ten");
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  auto by_type = q().GetTenantLMConfigsByType(ctx_, "other", "anthropic");
  ASSERT_TRUE(by_type.ok());
  ASSERT_EQ(by_type->size(), 1u);
  EXPECT_EQ(by_type->front().id, other.id);
  // A list query without a match gives an empty list, not kErrKeyNotFound.
  by_type = q().GetTenantLMConfigsByType(ctx_, "ten", "anthropic");
  ASSERT_TRUE(by_type.ok());
  EXPECT_TRUE(by_type->empty());

  // Removes the row of "ten" only; the last check still finds the other tenant's row.
  ASSERT_TRUE(q().DeleteTenantLMConfig(ctx_, "ten", "gpt").ok());
  got = q().GetTenantLMConfigByModelID(ctx_, "ten", "gpt");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(core::Is(got.error(), storage::kErrKeyNotFound));
  EXPECT_TRUE(q().GetTenantLMConfigByModelID(ctx_, "other", "gpt").ok());
}

KESTRO_INSTANTIATE_DATABASE_TESTS(ModelQueriesTest);

}  // namespace
}  // namespace kestro::models
