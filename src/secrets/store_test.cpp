/*
 * Exercises the secret store end to end against a parameterized set of databases, waiting for each
 * coroutine with RunSync so that the cases read as sequential steps. SetUp hands the database over
 * to the store and keeps only a raw pointer, through which one case reads the sealed row behind
 * the store's back. The cases write through the upsert path and then observe the outcome by
 * reading for a caller, listing or deleting, which covers binding precedence, key case, limits and
 * concurrent writers.
 */
#include "secrets/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "queries/testing.h"
#include "secure/key_store.h"
#include "secure/test_cipher.h"
#include "storage/errors.h"

namespace kestro::secrets {
namespace {

using binding::StaticBinding;
using binding::TenantBinding;

// Only the tenant varies between callers; the other identity fields are fixed, so any difference
// in what two callers see comes from the tenant.
binding::CallerIdentity Caller(std::string tenant) {
  return {"cus", std::move(tenant), "prj", "acc", std::nullopt};
}

UpsertStoredSecret Put(std::string key, std::string value, binding::Binding b) {
  return UpsertStoredSecret{std::move(key), std::move(value), std::nullopt, std::move(b)};
}

// A store over each test database (SQLite in memory and in a file; PostgreSQL when configured).
class SecretStoreTest : public queries::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // GoogleTest's skip and fatal-failure macros return only from the function that used them, so
    // the base SetUp can come back without a usable database; stop before it is dereferenced.
    if (IsSkipped() || HasFatalFailure()) return;
    // Must be taken before the move below, which leaves db_ null.
    raw_ = db_.get();
    store_ =
        NewDatabaseStore(std::move(db_), secure::testing::OneKeyCipher(), core::DefaultLogger());
  }

  // Reports a failed upsert as a non-fatal failure and returns an empty record, so the calling
  // case runs on and its own checks then compare against defaults.
  StoredSecret Upsert(UpsertStoredSecret s) {
    auto stored = core::RunSync(store_->UpsertSecret(ctx_, std::move(s)));
    EXPECT_TRUE(stored.ok()) << stored.error().Message();
    return stored.ok() ? *stored : StoredSecret{};
  }
  core::Result<SecretForCaller> Get(std::string tenant, std::string key) {
    return core::RunSync(store_->GetSecretForCaller(ctx_, Caller(std::move(tenant)), key));
  }
  std::vector<std::string> ListedKeys(std::string tenant) {
    auto list = core::RunSync(store_->ListSecretHintsForCaller(ctx_, Caller(std::move(tenant))));
    EXPECT_TRUE(list.ok()) << list.error().Message();
    if (!list.ok()) return {};
    // The binding type is put in front of the key, as in "static:S_ONE", so one ordered comparison
    // checks both the grouping and the order within a group.
    return queries::testing::Project(*list, [](const StoredSecret& s) {
      return std::string(binding::BindingTypeName(s.binding.Type())) + ":" + s.key;
    });
  }

  storage::Database* raw_ = nullptr;  // owned by store_
  std::unique_ptr<Store> store_;
};

TEST_P(SecretStoreTest, TenantSecretWinsOverStaticForItsTenantOnly) {
  // The two rows differ in letter case and binding only, and the lookup below uses a third
  // spelling. Tenant t1 must get its own row, with the key as that row spelled it, while t2 falls
  // through to the static one.
  Upsert(Put("API_KEY", "static-value", StaticBinding()));
  Upsert(Put("api_key", "tenant-value", TenantBinding("t1")));

  auto own = Get("t1", "Api_Key");
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ(own->value, "tenant-value");
  EXPECT_EQ(own->secret.key, "api_key");
  EXPECT_EQ(own->secret.binding, TenantBinding("t1"));

  auto other = Get("t2", "API_KEY");
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_EQ(other->value, "static-value");
  EXPECT_EQ(other->secret.binding, StaticBinding());

  auto missing = Get("t1", "NOPE");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(storage::kErrKeyNotFound));
}

TEST_P(SecretStoreTest, ReadingForAToolMarksAccessListingDoesNot) {
  const StoredSecret created = Upsert(Put("TOKEN", "value-1234", TenantBinding("t1")));
  EXPECT_FALSE(created.last_accessed_at.has_value());
  // Listing comes before the first read on purpose: once GetSecretForCaller has set the access
  // time, a listing that also set it could not be told apart.
  auto list = core::RunSync(store_->ListSecretHintsForCaller(ctx_, Caller("t1")));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE(list->front().last_accessed_at.has_value());

  ASSERT_TRUE(Get("t1", "TOKEN").ok());
  list = core::RunSync(store_->ListSecretHintsForCaller(ctx_, Caller("t1")));
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->front().last_accessed_at.has_value());
}

TEST_P(SecretStoreTest, UpsertRewritesValueAndHintButKeepsIdentity) {
  // "first-value" is longer than 3 bytes, so its hint is its last four, "alue". The second upsert
  // changes the letter case of the key and shortens the value to "abc", which must clear the old
  // hint rather than leave it in place.
  const StoredSecret first = Upsert(Put("Deploy_Key", "first-value", TenantBinding("t1")));
  EXPECT_EQ(first.hint, "alue");
  EXPECT_FALSE(first.is_system);

  UpsertStoredSecret again = Put("DEPLOY_KEY", "abc", TenantBinding("t1"));
  again.description = "rotated";
  const StoredSecret second = Upsert(again);
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(second.key, "Deploy_Key");
  EXPECT_FALSE(second.hint.has_value());  // 3 bytes or fewer: no hint
  EXPECT_EQ(second.description, "rotated");
  EXPECT_EQ(Get("t1", "deploy_key")->value, "abc");

  // The value is sealed at rest.
  SecretQueries q(*raw_);
  auto params = SecretBindingParamsFromBinding(TenantBinding("t1"));
  ASSERT_TRUE(params.ok());
  // Reads the row through raw_ because the store's own results carry either the decrypted value or
  // no value. The key is given in lower case although the record is spelled "Deploy_Key".
  auto row = q.GetSecretByKey(ctx_, {"deploy_key", params->binding_type, params->filters});
  ASSERT_TRUE(row.ok());
  EXPECT_TRUE(row->encrypted_value.starts_with("ENC$v1$")) << row->encrypted_value;
  EXPECT_EQ(row->encrypted_value.find("abc"), std::string::npos);
  EXPECT_EQ(row->encryption_key_id, "k1");
}

TEST_P(SecretStoreTest, RefusesBlankKeysAndOversizedValues) {
  auto blank = core::RunSync(store_->UpsertSecret(ctx_, Put("  ", "v", StaticBinding())));
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(blank.error().Is(storage::kErrKeyNotFound));

  // One byte under the limit, 102400 bytes, is accepted; adding "y" makes 102401, which equals
  // kMaxSecretValueBytes and is refused. The run of "x" lets the last check detect any piece of
  // the value in the error message.
  const std::string largest(kMaxSecretValueBytes - 1, 'x');
  EXPECT_TRUE(core::RunSync(store_->UpsertSecret(ctx_, Put("BIG", largest, StaticBinding()))).ok());
  auto too_big =
      core::RunSync(store_->UpsertSecret(ctx_, Put("BIG", largest + "y", StaticBinding())));
  ASSERT_FALSE(too_big.ok());
  EXPECT_TRUE(too_big.error().Is(kErrSecretValueTooBig));
  EXPECT_EQ(too_big.error().Message().find("xxxx"), std::string::npos);
}

TEST_P(SecretStoreTest, ListsStaticSecretsFirstThenTheCallersTenant) {
  // Bindings are interleaved so that plain creation order, T_ONE before S_ONE, would fail the
  // check. Tenant t2's secret must not show up for t1, and t3, which has none of its own, sees
  // just the static ones.
  Upsert(Put("T_ONE", "v", TenantBinding("t1")));
  Upsert(Put("S_ONE", "v", StaticBinding()));
  Upsert(Put("OTHER", "v", TenantBinding("t2")));
  Upsert(Put("T_TWO", "v", TenantBinding("t1")));
  Upsert(Put("S_TWO", "v", StaticBinding()));
  EXPECT_THAT(ListedKeys("t1"), ::testing::ElementsAre("static:S_ONE", "static:S_TWO",
                                                       "tenant:T_ONE", "tenant:T_TWO"));
  EXPECT_THAT(ListedKeys("t3"), ::testing::ElementsAre("static:S_ONE", "static:S_TWO"));
}

TEST_P(SecretStoreTest, DeletesOnlyUnderTheGivenBindings) {
  const StoredSecret shared = Upsert(Put("SHARED", "v", StaticBinding()));
  const StoredSecret own = Upsert(Put("OWN", "v", TenantBinding("t1")));
  auto del = [&](std::vector<binding::Binding> bindings, core::KSUID id) {
    return core::RunSync(store_->DeleteSecret(ctx_, std::move(bindings), id));
  };

  // A known id is not enough: the secret must be held under one of the bindings passed in. The
  // successful deletes further down also prove that these refused attempts removed nothing.
  auto refused = del({TenantBinding("t1")}, shared.id);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(storage::kErrKeyNotFound));
  EXPECT_FALSE(del({TenantBinding("t2")}, own.id).ok());

  EXPECT_TRUE(del({TenantBinding("t1")}, own.id).ok());
  // The tenant binding does not hold this id, so the delete has to move on to the static binding
  // instead of stopping at the first miss.
  EXPECT_TRUE(del({TenantBinding("t1"), StaticBinding()}, shared.id).ok());
  EXPECT_THAT(ListedKeys("t1"), ::testing::IsEmpty());
}

// Concurrent first upserts of one key under one binding leave exactly one secret, for static
// secrets (which no unique index covers) as for tenant secrets; every upsert succeeds.
TEST_P(SecretStoreTest, ConcurrentFirstUpsertsKeepOneSecretPerKey) {
  constexpr int kWriters = 8;
  for (const binding::Binding& b : {StaticBinding(), TenantBinding("t1")}) {
    // Sized before the threads start, so each writer assigns its own element and the vector never
    // reallocates under them; no lock is needed.
    std::vector<core::Status> results(kWriters);
    {
      // The jthread destructors join at the end of this block, so the results are read only after
      // the writers have finished.
      std::vector<std::jthread> writers;
      for (int i = 0; i < kWriters; ++i) {
        // The index is captured by value because the loop changes it while threads start. Odd
        // writers use "RACE" and even ones "race", so writer 3 stores "v3" under "RACE"; whichever
        // creates the row fixes the spelling, hence the AnyOf matchers.
        writers.emplace_back([&, i] {
          auto stored = core::RunSync(
              store_->UpsertSecret(ctx_, Put(i % 2 ? "RACE" : "race", "v" + std::to_string(i), b)));
          results[i] = stored.ok() ? core::Ok() : core::Status(stored.error());
        });
      }
    }
    for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().Message();
  }
  EXPECT_THAT(ListedKeys("t1"),
              ::testing::UnorderedElementsAre(::testing::AnyOf("static:RACE", "static:race"),
                                              ::testing::AnyOf("tenant:RACE", "tenant:race")));
}

TEST_P(SecretStoreTest, BindingsOtherThanStaticOrTenantAreRefused) {
  auto upsert =
      core::RunSync(store_->UpsertSecret(ctx_, Put("ODD", "v", binding::ProjectBinding("p"))));
  ASSERT_FALSE(upsert.ok());
  EXPECT_TRUE(upsert.error().Is(binding::kErrInvalidBinding));
  // The id is freshly made and matches no row, so getting kErrInvalidBinding rather than
  // kErrKeyNotFound shows that an unsupported binding is reported, not passed over as a miss.
  auto del = core::RunSync(store_->DeleteSecret(ctx_, {binding::ProjectBinding("p")}, NewID()));
  ASSERT_FALSE(del.ok());
  EXPECT_TRUE(del.error().Is(binding::kErrInvalidBinding));
}

KESTRO_INSTANTIATE_DATABASE_TESTS(SecretStoreTest);

}  // namespace
}  // namespace kestro::secrets
