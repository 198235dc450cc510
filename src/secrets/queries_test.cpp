/*
 * Runs the secret statements against real databases and checks which rows they touch. One test
 * writes four secrets under different owners and then lists, reads, updates and deletes them in
 * sequence, so its later steps rely on the rows left by the earlier ones. The other takes the key
 * lock inside a transaction. Both go through SecretQueries directly, so values here are plain text
 * markers and no encryption takes place.
 */
#include "secrets/queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "queries/testing.h"
#include "storage/errors.h"

namespace kestro::secrets {
namespace {

using queries::OptText;
using queries::testing::Project;

// The 6 matches the number of rows in kStatements, so adding or removing a statement means
// changing it too.
KESTRO_STATEMENT_TABLE_TESTS(SecretQueries, 6);

class SecretQueriesTest : public queries::testing::DatabaseTest {
 protected:
  // A new query set for each call is enough, since it holds nothing but the handle.
  SecretQueries q() { return SecretQueries(*db_); }
};

// Filters on the given owner columns only.
inline SecretFilters Filters(OptText tenant, OptText project = std::nullopt,
                             OptText user = std::nullopt) {
  // A flag is set exactly when its value is given, so the helper cannot produce a set flag with a
  // null value. The account filter stays off.
  SecretFilters f;
  f.filter_tenant = tenant.has_value();
  f.tenant_id = std::move(tenant);
  f.filter_project = project.has_value();
  f.project_id = std::move(project);
  f.filter_user = user.has_value();
  f.user_id = std::move(user);
  return f;
}

TEST_P(SecretQueriesTest, SecretsWithOptionalFilters) {
  // Writes one secret under a new id and returns that id. It uses EXPECT because the ASSERT macros
  // need a function that returns void.
  auto put = [&](std::string key, std::string binding, OptText tenant, OptText project,
                 OptText user) {
    UpsertSecretParams p;
    p.ksuid = NewID();
    p.key = std::move(key);
    p.encrypted_value = "ENC$v";
    p.encryption_key_id = "default";
    p.hint = "ab...";
    p.binding_type = std::move(binding);
    p.tenant_id = std::move(tenant);
    p.project_id = std::move(project);
    p.user_id = std::move(user);
    auto s = q().UpsertSecret(ctx_, p);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return p.ksuid;
  };
  // The first and third share key and project but differ in tenant, so they do not collide. The
  // fourth has another binding type and must stay out of the project listings.
  auto s1 = put("API_KEY", "project", "ten", "p1", std::nullopt);
  auto s2 = put("OTHER", "project", "ten", "p2", std::nullopt);
  auto s3 = put("API_KEY", "project", "ten2", "p1", std::nullopt);
  auto s4 = put("TOKEN", "user", "ten", "p1", "alice");

  auto keys = [](const std::vector<Secret>& rows) {
    return Project(rows, [](const Secret& s) { return s.ksuid.String(); });
  };
  // Empty filters compare no owner, so rows of both tenants come back. ElementsAre also checks the
  // order, which is that of insertion.
  auto all = q().ListSecrets(ctx_, {"project", {}});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_THAT(keys(*all), ::testing::ElementsAre(s1.String(), s2.String(), s3.String()));

  SecretFilters tenant_only = Filters("ten");
  auto filtered = q().ListSecrets(ctx_, {"project", tenant_only});
  ASSERT_TRUE(filtered.ok());
  EXPECT_THAT(keys(*filtered), ::testing::ElementsAre(s1.String(), s2.String()));
  SecretFilters tenant_project = Filters("ten", "p1");
  filtered = q().ListSecrets(ctx_, {"project", tenant_project});
  ASSERT_TRUE(filtered.ok());
  EXPECT_THAT(keys(*filtered), ::testing::ElementsAre(s1.String()));
  SecretFilters user_filter = Filters("ten", std::nullopt, "alice");
  filtered = q().ListSecrets(ctx_, {"user", user_filter});
  ASSERT_TRUE(filtered.ok());
  EXPECT_THAT(keys(*filtered), ::testing::ElementsAre(s4.String()));

  // Keys compare without regard to case.
  auto got = q().GetSecretByKey(ctx_, {"api_key", "project", tenant_project});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->ksuid, s1);
  EXPECT_EQ(got->key, "API_KEY");
  EXPECT_EQ(got->hint, "ab...");
  EXPECT_FALSE(got->is_system);
  // Reading through the query alone does not stamp the access time.
  EXPECT_FALSE(got->last_accessed_at.has_value());
  auto missing = q().GetSecretByKey(ctx_, {"API_KEY", "project", Filters("nobody")});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(core::Is(missing.error(), storage::kErrKeyNotFound));

  // The same key differing only in case collides in the tenant's binding.
  UpsertSecretParams dup;
  // A new id keeps ON CONFLICT (ksuid) from turning this into an update, so the unique index gets
  // to reject it.
  dup.ksuid = NewID();
  dup.key = "api_KEY";
  dup.encrypted_value = "ENC$w";
  dup.encryption_key_id = "default";
  dup.binding_type = "project";
  dup.tenant_id = "ten";
  dup.project_id = "p1";
  auto clash = q().UpsertSecret(ctx_, dup);
  ASSERT_FALSE(clash.ok());
  EXPECT_TRUE(core::Is(clash.error(), storage::kErrKeyAlreadyExists)) << clash.error().Message();

  // Upserting an existing ksuid changes the value, hint and description only.
  UpsertSecretParams change;
  change.ksuid = s1;
  change.key = "IGNORED";
  change.encrypted_value = "ENC$new";
  change.encryption_key_id = "default";
  change.description = "rotated";
  change.binding_type = "project";
  change.tenant_id = "ten";
  auto changed = q().UpsertSecret(ctx_, change);
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  EXPECT_EQ(changed->key, "API_KEY");
  EXPECT_EQ(changed->encrypted_value, "ENC$new");
  EXPECT_EQ(changed->description, "rotated");
  // The hint was left unset in the change, and the upsert writes that null over the old one.
  EXPECT_FALSE(changed->hint.has_value());
  EXPECT_EQ(changed->project_id, "p1");

  auto accessed = Now();
  auto n = q().UpdateSecretLastAccessed(ctx_, accessed, s1);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  got = q().GetSecretByKey(ctx_, {"API_KEY", "project", tenant_project});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->last_accessed_at, accessed);

  // The id is right in all three deletes. The wrong tenant and then the wrong binding type each
  // remove nothing, and just the last call matches on both.
  n = q().DeleteSecretByID(ctx_, {s1, "project", Filters("ten2")});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  n = q().DeleteSecretByID(ctx_, {s1, "user", {}});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  n = q().DeleteSecretByID(ctx_, {s1, "project", tenant_only});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
}

TEST_P(SecretQueriesTest, LockSecretKeyRunsInATransaction) {
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  // The first star opens the result and the second the pointer to the transaction.
  SecretQueries in_tx(**tx);
  EXPECT_TRUE(in_tx.LockSecretKey(ctx_, "secret/static//api_key").ok());
  // Taking the same lock again in the same transaction does not wait.
  EXPECT_TRUE(in_tx.LockSecretKey(ctx_, "secret/static//api_key").ok());
  EXPECT_TRUE((*tx)->Commit(ctx_).ok());
}

// TEST_P bodies run only for the parameters instantiated here.
KESTRO_INSTANTIATE_DATABASE_TESTS(SecretQueriesTest);

}  // namespace
}  // namespace kestro::secrets
