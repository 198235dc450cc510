/*
 * Checks a ProviderStore from the front through its public calls and from behind through raw SQL
 * on the same database. SetUp opens the backend's database, keeps a plain pointer to it and hands
 * ownership to the store, so raw queries work only while the store lives. The tests create
 * providers for one tenant, inspect or edit the rows directly, and compare what the store then
 * returns to that tenant and to another.
 */
#pragma once

// The provider-store tests, written once and run by each dialect's test binary over a freshly
// migrated database (store_test.cpp for SQLite, store_pgtest.cpp for PostgreSQL).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "auth/store.h"
#include "core/context.h"
#include "core/task.h"
#include "secure/key_store.h"
#include "secure/symmetric.h"
#include "secure/test_cipher.h"
#include "storage/db.h"

namespace kestro::auth::testing {

// The opener is called once per test, in SetUp, so tests do not share a database handle.
struct Backend {
  std::string name;
  std::function<core::Result<std::unique_ptr<storage::Database>>()> open;
};

// GoogleTest finds this by argument-dependent lookup; without it a failure message would show the
// raw bytes of the struct.
inline void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }
// GoogleTest wants suffixes that are unique in a suite and made of letters, digits and
// underscores, so a Backend's name must keep to that: "Memory" gives test names ending in /Memory.
inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param.name;
}

inline std::shared_ptr<const secure::Symmetric> TestCipher() {
  return secure::testing::OneKeyCipher();
}

// A static provider entry based on a well-known provider.
inline ProviderConfig StaticEntry(std::string id, std::string provider_id) {
  ProviderConfig c;
  c.id = std::move(id);
  c.type = "oauth2";
  c.enabled = true;
  c.provider_id = std::move(provider_id);
  c.client_id = "static-client";
  c.client_secret = config::Secret("static-secret");
  return c;
}

// A provider as an administrator would create it (the store binds it to the caller's tenant).
inline std::shared_ptr<OAuth2Provider> Stored(std::string name,
                                              std::optional<std::string> well_known,
                                              std::string secret = "stored-secret") {
  ProviderConfig c;
  c.id = std::move(name);
  c.type = "oauth2";
  c.enabled = true;
  c.client_id = "stored-client";
  c.client_secret = config::Secret(std::move(secret));
  if (well_known) {
    // The well-known id stands in for the endpoints; without one, the entry spells out its own
    // authorize and token endpoints.
    c.provider_id = std::move(well_known);
  } else {
    OAuth2Settings o;
    o.authorize_request.emplace().endpoint = "https://custom.test/authorize";
    o.token_request.emplace().endpoint = "https://custom.test/token";
    c.oauth2 = o;
  }
  auto p = NewOAuth2Provider(c);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return *p;
}

class ProviderStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    auto db = GetParam().open();
    ASSERT_TRUE(db.ok()) << "cannot open the test database: " << db.error().Message();
    // Taken before the unique_ptr moves into the store; the move passes on ownership but leaves
    // the database at the same address.
    raw_ = db->get();
    Options options;
    // The tests count on exactly these two entries: "gh" for lookups and name clashes, "shared" as
    // the one static provider based on google.
    options.providers = {StaticEntry("gh", "github"), StaticEntry("shared", "google")};
    auto store = NewDatabaseProviderStore(std::move(db).value(), TestCipher(), options,
                                          core::DefaultLogger());
    ASSERT_TRUE(store.ok()) << store.error().Message();
    store_ = std::move(store).value();
  }

  // Returns the first column of the first row as text. A failed query and an empty result both
  // give "", so a test that must tell such cases apart does it in its SQL.
  std::string Scalar(const std::string& sql) {
    auto rs = raw_->Query(ctx_, sql);
    EXPECT_TRUE(rs.ok()) << rs.error().Message();
    if (!rs.ok() || rs->empty()) return "";
    return storage::AsText(rs->rows[0][0]).value_or("");
  }

  // Returns null after recording a failure, so callers assert on the pointer before they use it.
  ProviderStore::ProviderPtr Create(const Provider& p, const std::vector<binding::Binding>& b) {
    auto created = core::RunSync(store_->CreateProvider(ctx_, p, b));
    EXPECT_TRUE(created.ok()) << created.error().Message();
    return created.ok() ? *created : nullptr;
  }

  static std::vector<std::string> Names(const std::vector<ProviderStore::ProviderPtr>& ps) {
    std::vector<std::string> out;
    for (const auto& p : ps) out.push_back(p->ID());
    return out;
  }

  core::Context ctx_ = core::Context::Background();
  storage::Database* raw_ = nullptr;  // owned by the store
  std::unique_ptr<ProviderStore> store_;
  // Has a project beside the tenant, which lets a test show that the provider is bound to the
  // tenant alone while its row keeps the project id.
  const std::vector<binding::Binding> tenant_a_ = {binding::TenantBinding("ten-a"),
                                                   binding::ProjectBinding("prj")};
  const std::vector<binding::Binding> tenant_b_ = {binding::TenantBinding("ten-b")};
};

TEST_P(ProviderStoreTest, CreatedProviderReadsBackWithItsSecretEncryptedAtRest) {
  auto created = Create(*Stored("acme", std::nullopt), tenant_a_);
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->Metadata().ksuid.IsNil());
  EXPECT_EQ(created->Binding(), binding::TenantBinding("ten-a"));

  const std::string secrets = Scalar("SELECT secrets FROM auth_provider WHERE name = 'acme'");
  // Reading the column past the store shows what is really written: the envelope prefix and no
  // trace of the plain secret.
  EXPECT_TRUE(secrets.starts_with("ENC$v1$")) << secrets;
  EXPECT_EQ(secrets.find("stored-secret"), std::string::npos);
  EXPECT_EQ(Scalar("SELECT project_id FROM auth_provider WHERE name = 'acme'"), "prj");

  auto got = core::RunSync(store_->FetchProviderByName(ctx_, "acme", tenant_a_));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const auto& c = dynamic_cast<const OAuth2Provider&>(**got).Config();
  EXPECT_EQ(c.client_secret, "stored-secret");
  EXPECT_EQ(c.token_request.endpoint, "https://custom.test/token");
  EXPECT_EQ(ProviderAPIID(**got), "ap_" + created->Metadata().ksuid.String());

  // Other tenants see nothing; a second provider of the same name is refused.
  auto other = core::RunSync(store_->FetchProviderByName(ctx_, "acme", tenant_b_));
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(storage::kErrKeyNotFound));
  // Here the clash is with a stored row, so the error is the storage sentinel and not the text
  // used for static names.
  auto again =
      core::RunSync(store_->CreateProvider(ctx_, *Stored("acme", std::nullopt), tenant_a_));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(storage::kErrKeyAlreadyExists)) << again.error().Message();
}

TEST_P(ProviderStoreTest, StaticProvidersWinOverStoredOnes) {
  auto clash = core::RunSync(store_->CreateProvider(ctx_, *Stored("gh", "github"), tenant_a_));
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().Message(), "provider already exists: gh");
  auto renamed = Create(*Stored("mine", std::nullopt), tenant_a_);
  ASSERT_TRUE(renamed);
  // Takes over the KSUID of a stored provider, so the update aims at an existing row and the clash
  // comes from the new name "gh".
  OAuth2Provider onto_static(renamed->Metadata(), {});
  onto_static.MutableMetadata().name = "gh";
  auto update_clash = core::RunSync(store_->UpdateProvider(ctx_, onto_static, tenant_a_));
  ASSERT_FALSE(update_clash.ok());
  EXPECT_EQ(update_clash.error().Message(), "provider already exists: gh");
  // Leaves the table empty, so that the UPDATE below, which has no WHERE clause, renames just the
  // "shadow" row.
  ASSERT_TRUE(core::RunSync(store_->DeleteProvider(ctx_, "mine", tenant_a_)).ok());

  // A row written behind the store's back under a static name stays hidden.
  auto row = Create(*Stored("shadow", std::nullopt), tenant_a_);
  ASSERT_TRUE(raw_->Exec(ctx_, "UPDATE auth_provider SET name = 'shared'").ok());
  auto got = core::RunSync(store_->FetchProviderByName(ctx_, "shared", tenant_a_));
  ASSERT_TRUE(got.ok());
  // The static binding proves that the configured entry came back and not the row that now has the
  // same name.
  EXPECT_EQ((*got)->Binding(), binding::StaticBinding());
  auto all = core::RunSync(store_->FetchAllProviders(ctx_, tenant_a_));
  ASSERT_TRUE(all.ok());
  // The two static providers alone; listing the renamed row as well would make three.
  EXPECT_EQ(all->size(), 2u);
  auto named = core::RunSync(store_->FetchProvidersByNames(ctx_, {"shared"}, tenant_a_));
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_EQ(named->size(), 1u);
}

TEST_P(ProviderStoreTest, StoredWellKnownProviderUsesTheTablesCurrentSettings) {
  auto created = Create(*Stored("mine", "slack"), tenant_a_);
  ASSERT_TRUE(created);
  // Plants a token endpoint in the row that differs from slack's entry in the well-known table.
  // The fetch must take the endpoint and the scope delimiter from the table, and client_id from
  // the row.
  ASSERT_TRUE(raw_->Exec(ctx_,
                         R"(UPDATE auth_provider SET config = '{"client_id":"stored-client",)"
                         R"("token_request":{"enabled":true,"endpoint":"https://old.test/"}}')")
                  .ok());
  auto got = core::RunSync(store_->FetchProviderByName(ctx_, "mine", tenant_a_));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const auto& c = dynamic_cast<const OAuth2Provider&>(**got).Config();
  EXPECT_EQ(c.token_request.endpoint, "https://slack.com/api/oauth.v2.access");
  EXPECT_EQ(c.client_id, "stored-client");
  EXPECT_EQ(c.scope_delimiter, ",");
}

TEST_P(ProviderStoreTest, ListsAndLookups) {
  auto b = Create(*Stored("b-custom", std::nullopt), tenant_a_);
  auto a = Create(*Stored("a-google", "google"), tenant_a_);
  ASSERT_TRUE(a && b);

  auto all = core::RunSync(store_->FetchAllProviders(ctx_, tenant_a_));
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0]->Binding(), binding::StaticBinding());
  EXPECT_EQ((*all)[1]->Binding(), binding::StaticBinding());
  // Stored providers follow in KSUID order (creation order only across seconds).
  EXPECT_LT((*all)[2]->Metadata().ksuid, (*all)[3]->Metadata().ksuid);
  // Two KSUIDs made within one second have no predictable order, so the names are sorted before
  // they are compared.
  auto stored = Names({(*all)[2], (*all)[3]});
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"a-google", "b-custom"}));

  auto named = core::RunSync(store_->FetchProvidersByNames(ctx_, {"a-google", "gh"}, tenant_a_));
  ASSERT_TRUE(named.ok()) << named.error().Message();
  // The request named a-google first, yet the static provider leads: the result does not follow
  // the order of the request.
  EXPECT_EQ(Names(*named), (std::vector<std::string>{"gh", "a-google"}));
  auto missing =
      core::RunSync(store_->FetchProvidersByNames(ctx_, {"a-google", "nope"}, tenant_a_));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrSomeProvidersNotFound));
  EXPECT_EQ(missing.error().Message(), "some providers were not found: missing providers: [nope]");

  auto by_kind = core::RunSync(store_->FetchProvidersByProviderID(ctx_, "google", tenant_a_));
  ASSERT_TRUE(by_kind.ok());
  // Stored before static here, the reverse of the lookup by name.
  EXPECT_EQ(Names(*by_kind), (std::vector<std::string>{"a-google", "shared"}));

  const std::string a_id = "ap_" + a->Metadata().ksuid.String();
  // One id for each outcome: a stored KSUID, a static name, an unknown name, an "ap_" id that does
  // not parse and a well-formed KSUID that no row has. All five remain as keys, and the last three
  // map to null.
  auto by_ids = core::RunSync(store_->FetchProvidersByIDs(
      ctx_, {a_id, "gh", "nope", "ap_not-a-ksuid", "ap_" + core::KSUID::New().String()},
      tenant_a_));
  ASSERT_TRUE(by_ids.ok()) << by_ids.error().Message();
  EXPECT_EQ(by_ids->size(), 5u);
  ASSERT_TRUE(by_ids->at(a_id));
  EXPECT_EQ(by_ids->at(a_id)->ID(), "a-google");
  EXPECT_EQ(by_ids->at("gh")->ID(), "gh");
  EXPECT_FALSE(by_ids->at("nope"));
  EXPECT_FALSE(by_ids->at("ap_not-a-ksuid"));
  // The same KSUID read under another tenant maps to null, without an error.
  auto other_tenant = core::RunSync(store_->FetchProvidersByIDs(ctx_, {a_id}, tenant_b_));
  ASSERT_TRUE(other_tenant.ok());
  EXPECT_FALSE(other_tenant->at(a_id));
}

TEST_P(ProviderStoreTest, UpdateRenamesAndDeleteReportsAMissingProvider) {
  auto created = Create(*Stored("old-name", std::nullopt, ""), tenant_a_);
  ASSERT_TRUE(created);
  // An empty client secret is stored as NULL. COALESCE makes that visible as the text 'null',
  // which an empty string or a missing row could not produce.
  EXPECT_EQ(Scalar("SELECT COALESCE(secrets, 'null') FROM auth_provider"), "null");

  // Created providers are const, so the change is made on a copy. It keeps the metadata and with
  // it the KSUID, by which the update finds the row under its old name.
  OAuth2Provider changed(created->Metadata(),
                         dynamic_cast<const OAuth2Provider&>(*created).Config());
  changed.MutableMetadata().name = "new-name";
  changed.MutableConfig().client_secret = "rotated";
  auto updated = core::RunSync(store_->UpdateProvider(ctx_, changed, tenant_a_));
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_EQ((*updated)->ID(), "new-name");
  EXPECT_EQ((*updated)->Metadata().ksuid, created->Metadata().ksuid);
  EXPECT_EQ(dynamic_cast<const OAuth2Provider&>(**updated).Config().client_secret, "rotated");

  ASSERT_TRUE(core::RunSync(store_->DeleteProvider(ctx_, "new-name", tenant_a_)).ok());
  auto gone = core::RunSync(store_->DeleteProvider(ctx_, "new-name", tenant_a_));
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(storage::kErrKeyNotFound));
  EXPECT_EQ(gone.error().Message(), "key not found: provider not found: new-name");
}

TEST_P(ProviderStoreTest, UnreadableRowsAndBadBindingsAreErrors) {
  ASSERT_TRUE(Create(*Stored("acme", std::nullopt), tenant_a_));
  // The value has the envelope prefix but does not decrypt, and this one row fails the whole
  // listing instead of being left out.
  ASSERT_TRUE(
      raw_->Exec(ctx_, "UPDATE auth_provider SET secrets = 'ENC$v1$AES256-GCM$x$k1$y$z'").ok());
  auto all = core::RunSync(store_->FetchAllProviders(ctx_, tenant_a_));
  ASSERT_FALSE(all.ok());
  EXPECT_TRUE(all.error().Is(secure::kErrUnableToDecrypt));

  // Clearing secrets removes the first cause of failure, so the error must now come from use_pkce,
  // which holds text where a boolean belongs.
  ASSERT_TRUE(
      raw_->Exec(ctx_, R"(UPDATE auth_provider SET secrets = NULL, config = '{"use_pkce":"yes"}')")
          .ok());
  EXPECT_FALSE(core::RunSync(store_->FetchProviderByName(ctx_, "acme", tenant_a_)).ok());

  // A project alone names no tenant, so the store refuses the list instead of returning just the
  // static providers.
  const std::vector<binding::Binding> no_tenant = {binding::ProjectBinding("p")};
  EXPECT_FALSE(core::RunSync(store_->FetchAllProviders(ctx_, no_tenant)).ok());
}

}  // namespace kestro::auth::testing
