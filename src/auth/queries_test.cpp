#include "auth/queries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/ids.h"
#include "queries/testing.h"
#include "storage/errors.h"

namespace kestro::auth {
namespace {

using core::KSUID;
using queries::OptKSUID;
using queries::testing::Project;
using std::chrono::hours;

KESTRO_STATEMENT_TABLE_TESTS(AuthQueries, 27);

class AuthQueriesTest : public queries::testing::DatabaseTest {
 protected:
  AuthQueries q() { return AuthQueries(*db_); }

  KSUID CreateUser(std::string user_id) {
    CreateUserParams p{NewID(), "cus", "ten", "prj", "acc", std::move(user_id)};
    auto id = q().CreateUser(ctx_, p);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return p.Ksuid;
  }

  KSUID CreateConnection(const KSUID& user, std::optional<std::string> static_provider,
                         OptKSUID dynamic_provider, std::string status = "active") {
    CreateUserAuthProviderConnectionParams p{NewID(), user, std::move(static_provider),
                                             dynamic_provider, std::move(status)};
    auto id = q().CreateUserAuthProviderConnection(ctx_, p);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return p.Ksuid;
  }

  KSUID CreateProvider(std::string tenant, std::string name, std::string provider_id) {
    CreateAuthProviderParams p;
    p.Ksuid = NewID();
    p.TenantID = std::move(tenant);
    p.Name = std::move(name);
    p.ProviderID = std::move(provider_id);
    p.Status = "active";
    p.Type = "oauth2";
    p.Config = R"({"client_id":"c"})";
    p.Secrets = "ENC$v1$x";
    auto row = q().CreateAuthProvider(ctx_, p);
    EXPECT_TRUE(row.ok()) << row.error().Message();
    return p.Ksuid;
  }
};

TEST_P(AuthQueriesTest, AuthProviderLookups) {
  auto google = CreateProvider("ten", "google-main", "google");
  auto google2 = CreateProvider("ten", "google-alt", "google");
  auto slack = CreateProvider("ten", "slack", "slack");
  CreateProvider("other", "google-main", "google");  // same name, other tenant

  CreateAuthProviderParams dup;
  dup.Ksuid = NewID();
  dup.TenantID = "ten";
  dup.Name = "slack";
  dup.Status = "active";
  dup.Type = "oauth2";
  auto again = q().CreateAuthProvider(ctx_, dup);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(core::Is(again.error(), storage::kErrKeyAlreadyExists)) << again.error().Message();

  auto got = q().GetAuthProvider(ctx_, "ten", "google-main");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Ksuid, google);
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(got->Type, "oauth2");
  EXPECT_EQ(got->ConfigVersion, 0);
  EXPECT_EQ(got->Secrets, "ENC$v1$x");
  EXPECT_FALSE(got->Description.has_value());

  auto all = q().GetAuthProviders(ctx_, "ten");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);

  auto by_provider = q().GetAuthProviderByProviderID(ctx_, "ten", "google");
  ASSERT_TRUE(by_provider.ok());
  EXPECT_THAT(Project(*by_provider, [](const AuthProvider& p) { return p.Ksuid.String(); }),
              ::testing::UnorderedElementsAre(google.String(), google2.String()));

  struct Case {
    const char* name;
    std::vector<KSUID> ids;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"empty list", {}, {}},
      {"one", {slack}, {"slack"}},
      {"two and an unknown", {google, slack, NewID()}, {"google-main", "slack"}},
  };
  for (const auto& c : cases) {
    auto rows = q().GetAuthProvidersByIDs(ctx_, "ten", c.ids);
    ASSERT_TRUE(rows.ok()) << c.name << ": " << rows.error().Message();
    EXPECT_THAT(Project(*rows, [](const AuthProvider& p) { return p.Name; }),
                ::testing::UnorderedElementsAreArray(c.want))
        << c.name;
  }
  // Another tenant's ids are not visible.
  auto foreign = q().GetAuthProvidersByIDs(ctx_, "other", std::vector<KSUID>{google});
  ASSERT_TRUE(foreign.ok());
  EXPECT_TRUE(foreign->empty());

  std::vector<std::string> none;
  auto named = q().GetNamedAuthProviders(ctx_, "ten", none);
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_TRUE(named->empty());
  std::vector<std::string> names = {"slack", "google-alt", "missing"};
  named = q().GetNamedAuthProviders(ctx_, "ten", names);
  ASSERT_TRUE(named.ok());
  EXPECT_THAT(Project(*named, [](const AuthProvider& p) { return p.Name; }),
              ::testing::UnorderedElementsAre("slack", "google-alt"));
}

TEST_P(AuthQueriesTest, AuthProviderUpdateAndDeleteStayWithinTheTenant) {
  auto id = CreateProvider("ten", "github", "github");
  UpdateAuthProviderParams u;
  u.Ksuid = id;
  u.TenantID = "ten";
  u.Name = "github-renamed";
  u.Description = "code";
  u.ProviderID = "github";
  u.Status = "disabled";
  u.Type = "oauth2";
  u.Config = R"({"client_id":"d"})";
  auto updated = q().UpdateAuthProvider(ctx_, u);
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_EQ(updated->Ksuid, id);
  EXPECT_EQ(updated->Name, "github-renamed");
  EXPECT_EQ(updated->Description, "code");
  EXPECT_EQ(updated->Status, "disabled");
  EXPECT_FALSE(updated->Secrets.has_value());

  auto foreign = u;
  foreign.TenantID = "other";
  auto res = q().UpdateAuthProvider(ctx_, foreign);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(core::Is(res.error(), storage::kErrKeyNotFound));

  auto n = q().DeleteAuthProvider(ctx_, "other", "github-renamed");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  n = q().DeleteAuthProvider(ctx_, "ten", "github-renamed");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(core::Is(q().GetAuthProvider(ctx_, "ten", "github-renamed").error(),
                       storage::kErrKeyNotFound));
}

TEST_P(AuthQueriesTest, UsersAndConnections) {
  auto user = CreateUser("alice");
  auto got = q().GetUserByUserID(ctx_, {"ten", "prj", "acc", "alice"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Ksuid, user);
  EXPECT_EQ(got->CustomerID, "cus");
  EXPECT_EQ(got->ProjectID, "prj");
  EXPECT_TRUE(core::Is(q().GetUserByUserID(ctx_, {"ten", "prj", "acc", "bob"}).error(),
                       storage::kErrKeyNotFound));
  auto dup = q().CreateUser(ctx_, {NewID(), "cus", "ten", "prj", "acc", "alice"});
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(core::Is(dup.error(), storage::kErrKeyAlreadyExists)) << dup.error().Message();

  auto provider = CreateProvider("ten", "custom", "custom");
  auto static_conn = CreateConnection(user, "google", std::nullopt, "pending");
  auto dynamic_conn = CreateConnection(user, std::nullopt, provider);

  auto c = q().GetUserAuthProviderConnectionByID(ctx_, static_conn);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->UserKsuid, user);
  EXPECT_EQ(c->StaticProviderID, "google");
  EXPECT_FALSE(c->DynamicProviderKsuid.has_value());
  EXPECT_EQ(c->ConnectionStatus, "pending");
  EXPECT_EQ(c->UserID, "alice");
  EXPECT_EQ(c->AccountID, "acc");

  ASSERT_TRUE(q().UpdateUserAuthProviderConnection(ctx_, "active", static_conn).ok());
  c = q().GetUserAuthProviderConnectionByID(ctx_, static_conn);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ConnectionStatus, "active");

  GetUserAuthProviderConnectionsParams by_static{"ten",   "prj",    "acc",
                                                 "alice", "google", std::nullopt};
  auto conns = q().GetUserAuthProviderConnections(ctx_, by_static);
  ASSERT_TRUE(conns.ok()) << conns.error().Message();
  ASSERT_EQ(conns->size(), 1u);
  EXPECT_EQ(conns->front().Ksuid, static_conn);
  GetUserAuthProviderConnectionsParams by_dynamic{"ten",   "prj",        "acc",
                                                  "alice", std::nullopt, provider};
  conns = q().GetUserAuthProviderConnections(ctx_, by_dynamic);
  ASSERT_TRUE(conns.ok());
  ASSERT_EQ(conns->size(), 1u);
  EXPECT_EQ(conns->front().Ksuid, dynamic_conn);
  EXPECT_EQ(conns->front().DynamicProviderKsuid, provider);
  by_dynamic.UserID = "bob";
  conns = q().GetUserAuthProviderConnections(ctx_, by_dynamic);
  ASSERT_TRUE(conns.ok());
  EXPECT_TRUE(conns->empty());

  // Deleting the stored provider removes the connections that point to it.
  ASSERT_TRUE(q().DeleteAuthProvider(ctx_, "ten", "custom").ok());
  EXPECT_TRUE(core::Is(q().GetUserAuthProviderConnectionByID(ctx_, dynamic_conn).error(),
                       storage::kErrKeyNotFound));
  ASSERT_TRUE(q().DeleteUserAuthProviderConnection(ctx_, static_conn).ok());
  EXPECT_TRUE(core::Is(q().GetUserAuthProviderConnectionByID(ctx_, static_conn).error(),
                       storage::kErrKeyNotFound));
}

TEST_P(AuthQueriesTest, AuthorizationRequests) {
  auto before = Now() - hours(1);
  auto user = CreateUser("alice");
  auto conn = CreateConnection(user, "google", std::nullopt);
  auto other_conn = CreateConnection(user, "slack", std::nullopt);

  CreateAuthorizationRequestParams p;
  p.Ksuid = NewID();
  p.UserAuthProviderConnectionKsuid = conn;
  p.State = "state-1";
  p.Status = "pending";
  p.RedirectURI = "https://coordinator.example/cb";
  p.PkceCodeExchanger = "verifier";
  p.URL = "https://accounts.example/auth?x=1";
  p.RequestedScopes = R"(["email"])";
  auto created = q().CreateAuthorizationRequest(ctx_, p);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->Ksuid, p.Ksuid);
  EXPECT_EQ(created->Status, "pending");
  EXPECT_EQ(created->RequestedScopesVersion, 0);
  EXPECT_FALSE(created->CompletedAt.has_value());

  // The state is unique.
  auto dup = p;
  dup.Ksuid = NewID();
  auto again = q().CreateAuthorizationRequest(ctx_, dup);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(core::Is(again.error(), storage::kErrKeyAlreadyExists)) << again.error().Message();

  auto other = p;
  other.Ksuid = NewID();
  other.UserAuthProviderConnectionKsuid = other_conn;
  other.State = "state-2";
  ASSERT_TRUE(q().CreateAuthorizationRequest(ctx_, other).ok());

  auto by_id = q().GetAuthorizationRequestByID(ctx_, p.Ksuid);
  ASSERT_TRUE(by_id.ok()) << by_id.error().Message();
  EXPECT_EQ(by_id->State, "state-1");
  EXPECT_EQ(by_id->StaticProviderID, "google");
  EXPECT_EQ(by_id->CustomerID, "cus");
  EXPECT_EQ(by_id->UserID, "alice");
  EXPECT_EQ(by_id->PkceCodeExchanger, "verifier");
  auto by_state = q().GetAuthorizationRequestByState(ctx_, "state-2");
  ASSERT_TRUE(by_state.ok());
  EXPECT_EQ(by_state->Ksuid, other.Ksuid);
  EXPECT_TRUE(
      core::Is(q().GetAuthorizationRequestByState(ctx_, "nope").error(), storage::kErrKeyNotFound));

  auto pending = q().GetPendingAuthorizationRequests(ctx_, before);
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  EXPECT_EQ(pending->size(), 2u);
  pending = q().GetPendingAuthorizationRequests(ctx_, Now() + hours(1));
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty());
  auto for_conn = q().GetPendingAuthorizationRequestsForConnection(ctx_, before, conn);
  ASSERT_TRUE(for_conn.ok()) << for_conn.error().Message();
  ASSERT_EQ(for_conn->size(), 1u);
  EXPECT_EQ(for_conn->front().Ksuid, p.Ksuid);

  auto done_at = Now();
  ASSERT_TRUE(q().UpdateAuthorizationRequest(ctx_, {"completed", done_at, p.Ksuid}).ok());
  by_id = q().GetAuthorizationRequestByID(ctx_, p.Ksuid);
  ASSERT_TRUE(by_id.ok());
  EXPECT_EQ(by_id->Status, "completed");
  EXPECT_EQ(by_id->CompletedAt, done_at);
  pending = q().GetPendingAuthorizationRequests(ctx_, before);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().Ksuid, other.Ksuid);
}

TEST_P(AuthQueriesTest, OAuth2Credentials) {
  auto alice = CreateUser("alice");
  auto bob = CreateUser("bob");
  auto provider = CreateProvider("ten", "custom", "custom");
  auto google = CreateConnection(alice, "google", std::nullopt);
  auto custom = CreateConnection(alice, std::nullopt, provider);
  auto revoked = CreateConnection(alice, "slack", std::nullopt, "revoked");
  auto bobs = CreateConnection(bob, "google", std::nullopt);

  auto expires = Now() + hours(1);
  auto upsert = [&](KSUID id, KSUID conn, std::string access) {
    UpsertOAuth2TokenForUserParams p{
        id, conn, "Bearer", access, "ENC$refresh", expires, R"(["email"])", R"({"sub":"1"})"};
    auto st = q().UpsertOAuth2TokenForUser(ctx_, p);
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return id;
  };
  auto t_google = upsert(NewID(), google, "ENC$a1");
  auto t_custom = upsert(NewID(), custom, "ENC$a2");
  upsert(NewID(), revoked, "ENC$a3");
  auto t_bob = upsert(NewID(), bobs, "ENC$a4");

  // A second upsert of the same ksuid replaces the token.
  upsert(t_google, google, "ENC$a1-new");
  auto tok = q().GetOAuth2TokenByID(ctx_, t_google);
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  EXPECT_EQ(tok->EncryptedAccessToken, "ENC$a1-new");
  EXPECT_EQ(tok->TokenType, "Bearer");
  EXPECT_EQ(tok->ExpiresAt, expires);
  EXPECT_EQ(tok->StaticProviderID, "google");
  EXPECT_EQ(tok->ConnectionStatus, "active");
  EXPECT_EQ(tok->UserID, "alice");
  EXPECT_EQ(tok->ScopesVersion, 0);

  auto for_conn = q().GetOAuth2TokensForUserConnection(ctx_, google);
  ASSERT_TRUE(for_conn.ok()) << for_conn.error().Message();
  ASSERT_EQ(for_conn->size(), 1u);
  EXPECT_EQ(for_conn->front().Ksuid, t_google);

  auto ids = [](const std::vector<OAuth2TokenDetailsRow>& rows) {
    return Project(rows, [](const OAuth2TokenDetailsRow& r) { return r.Ksuid.String(); });
  };
  auto active = q().GetActiveOAuth2TokensForUser(ctx_, {"ten", "prj", "acc", "alice"});
  ASSERT_TRUE(active.ok()) << active.error().Message();
  EXPECT_THAT(ids(*active), ::testing::UnorderedElementsAre(t_google.String(), t_custom.String()));

  auto for_provider = q().GetActiveOAuth2TokensForUserProvider(
      ctx_, {"ten", "prj", "acc", "alice", std::nullopt, provider});
  ASSERT_TRUE(for_provider.ok()) << for_provider.error().Message();
  EXPECT_THAT(ids(*for_provider), ::testing::ElementsAre(t_custom.String()));
  for_provider = q().GetActiveOAuth2TokensForUserProvider(
      ctx_, {"ten", "prj", "acc", "alice", "google", std::nullopt});
  ASSERT_TRUE(for_provider.ok());
  EXPECT_THAT(ids(*for_provider), ::testing::ElementsAre(t_google.String()));

  struct Case {
    const char* name;
    GetActiveOAuth2TokensPageParams params;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"no filters",
       {"ten", "prj", "acc", false, "", false, "", 25, 0},
       {t_google.String(), t_custom.String(), t_bob.String()}},
      {"user", {"ten", "prj", "acc", true, "bob", false, "", 25, 0}, {t_bob.String()}},
      {"static provider",
       {"ten", "prj", "acc", false, "", true, "google", 25, 0},
       {t_google.String(), t_bob.String()}},
      {"stored provider",
       {"ten", "prj", "acc", true, "alice", true, provider.String(), 25, 0},
       {t_custom.String()}},
      {"other account", {"ten", "prj", "acc2", false, "", false, "", 25, 0}, {}},
  };
  for (const auto& c : cases) {
    auto page = q().GetActiveOAuth2TokensPage(ctx_, c.params);
    ASSERT_TRUE(page.ok()) << c.name << ": " << page.error().Message();
    EXPECT_THAT(ids(*page), ::testing::UnorderedElementsAreArray(c.want)) << c.name;
  }
  auto limited =
      q().GetActiveOAuth2TokensPage(ctx_, {"ten", "prj", "acc", false, "", false, "", 2, 1});
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->size(), 2u);

  // Deleting the connection deletes its credentials.
  ASSERT_TRUE(q().DeleteUserAuthProviderConnection(ctx_, google).ok());
  EXPECT_TRUE(core::Is(q().GetOAuth2TokenByID(ctx_, t_google).error(), storage::kErrKeyNotFound));
}

TEST_P(AuthQueriesTest, WithTxRunsOnTheTransaction) {
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  auto in_tx = q().WithTx(**tx);
  CreateUserParams p{NewID(), "cus", "ten", "prj", "acc", "carol"};
  ASSERT_TRUE(in_tx.CreateUser(ctx_, p).ok());
  ASSERT_TRUE(in_tx.GetUserByUserID(ctx_, {"ten", "prj", "acc", "carol"}).ok());
  ASSERT_TRUE((*tx)->Rollback().ok());
  EXPECT_TRUE(core::Is(q().GetUserByUserID(ctx_, {"ten", "prj", "acc", "carol"}).error(),
                       storage::kErrKeyNotFound));

  tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(q().WithTx(**tx).CreateUser(ctx_, p).ok());
  ASSERT_TRUE((*tx)->Commit(ctx_).ok());
  EXPECT_TRUE(q().GetUserByUserID(ctx_, {"ten", "prj", "acc", "carol"}).ok());
}

KESTRO_INSTANTIATE_DATABASE_TESTS(AuthQueriesTest);

}  // namespace
}  // namespace kestro::auth
