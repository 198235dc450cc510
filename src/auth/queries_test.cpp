/*
 * Runs the auth queries against the database supplied by the fixture, covering stored providers,
 * users, connections, authorization requests and OAuth2 tokens. The fixture helpers insert rows
 * under fixed owner values and hand back the ksuid, which the tests then use to read, change and
 * delete those rows. Rows must be created from the top down: a user before its connections, and a
 * connection before its requests or tokens. Success and failure both come back as result values,
 * so the tests check ok() before reading a row and compare errors with the storage error kinds.
 * The last test covers the same queries bound to a transaction.
 */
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
  // A new query object is built on the shared database for each call, so nothing carries over
  // between calls except what is stored. Work inside a transaction must go through WithTx instead.
  AuthQueries q() { return AuthQueries(*db_); }

  // Customer, tenant, project and account are fixed at cus, ten, prj and acc, so two users in one
  // test differ only by user_id. Lookups must repeat these same values to find the row.
  KSUID CreateUser(std::string user_id) {
    CreateUserParams p{NewID(), "cus", "ten", "prj", "acc", std::move(user_id)};
    auto id = q().CreateUser(ctx_, p);
    // EXPECT is used rather than ASSERT because ASSERT returns without a value and so can't be
    // used in a function that returns one. After a failure the test goes on with an id that was
    // not stored.
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return p.ksuid;
  }

  // The tests name the provider in one of two ways, either as static text such as "google" or as
  // the ksuid of a row made by CreateProvider, and leave the other one empty.
  KSUID CreateConnection(const KSUID& user, std::optional<std::string> static_provider,
                         OptKSUID dynamic_provider, std::string status = "active") {
    CreateUserAuthProviderConnectionParams p{NewID(), user, std::move(static_provider),
                                             dynamic_provider, std::move(status)};
    auto id = q().CreateUserAuthProviderConnection(ctx_, p);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return p.ksuid;
  }

  // The ksuid is returned rather than the name because ids drive the update, connection and by-ids
  // queries. The description is left unset, and AuthProviderLookups relies on that when it expects
  // no value.
  KSUID CreateProvider(std::string tenant, std::string name, std::string provider_id) {
    CreateAuthProviderParams p;
    p.ksuid = NewID();
    p.tenant_id = std::move(tenant);
    p.name = std::move(name);
    p.provider_id = std::move(provider_id);
    p.status = "active";
    p.type = "oauth2";
    p.config = R"({"client_id":"c"})";
    // The text is stored as given and must come back unchanged; the queries are not expected to
    // interpret it.
    p.secrets = "ENC$v1$x";
    auto row = q().CreateAuthProvider(ctx_, p);
    EXPECT_TRUE(row.ok()) << row.error().Message();
    return p.ksuid;
  }
};

TEST_P(AuthQueriesTest, AuthProviderLookups) {
  // Two providers share the provider id "google" under different names, which shows that the name
  // has to be unique within a tenant but the provider id does not.
  auto google = CreateProvider("ten", "google-main", "google");
  auto google2 = CreateProvider("ten", "google-alt", "google");
  auto slack = CreateProvider("ten", "slack", "slack");
  CreateProvider("other", "google-main", "google");  // same name, other tenant

  // The fresh ksuid means the clash can only come from the tenant and name. The same name under
  // another tenant was accepted just above.
  CreateAuthProviderParams dup;
  dup.ksuid = NewID();
  dup.tenant_id = "ten";
  dup.name = "slack";
  dup.status = "active";
  dup.type = "oauth2";
  auto again = q().CreateAuthProvider(ctx_, dup);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(core::Is(again.error(), storage::kErrKeyAlreadyExists)) << again.error().Message();

  auto got = q().GetAuthProvider(ctx_, "ten", "google-main");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->ksuid, google);
  EXPECT_EQ(got->status, "active");
  EXPECT_EQ(got->type, "oauth2");
  // CreateProvider sets no version, so this is the value a new row starts with.
  EXPECT_EQ(got->config_version, 0);
  EXPECT_EQ(got->secrets, "ENC$v1$x");
  EXPECT_FALSE(got->description.has_value());

  auto all = q().GetAuthProviders(ctx_, "ten");
  ASSERT_TRUE(all.ok());
  // The three are google-main, google-alt and slack. Neither the rejected duplicate nor the row of
  // the other tenant may be counted.
  EXPECT_EQ(all->size(), 3u);

  auto by_provider = q().GetAuthProviderByProviderID(ctx_, "ten", "google");
  ASSERT_TRUE(by_provider.ok());
  // The comparison ignores order, so the test does not tie the query to a particular sort. The ids
  // are compared as text to give readable failures.
  EXPECT_THAT(Project(*by_provider, [](const AuthProvider& p) { return p.ksuid.String(); }),
              ::testing::UnorderedElementsAre(google.String(), google2.String()));

  // Each case gives the ids to ask for and the names expected back. An empty list must succeed
  // with no rows, and an unknown id is skipped without an error: three ids in the last case give
  // two names.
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
    EXPECT_THAT(Project(*rows, [](const AuthProvider& p) { return p.name; }),
                ::testing::UnorderedElementsAreArray(c.want))
        << c.name;
  }
  // Another tenant's ids are not visible.
  auto foreign = q().GetAuthProvidersByIDs(ctx_, "other", std::vector<KSUID>{google});
  ASSERT_TRUE(foreign.ok());
  EXPECT_TRUE(foreign->empty());

  // As with the ids, an empty list of names is valid input and selects nothing, rather than
  // failing or selecting all providers of the tenant.
  std::vector<std::string> none;
  auto named = q().GetNamedAuthProviders(ctx_, "ten", none);
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_TRUE(named->empty());
  // "missing" has no row and is left out of the result, so a caller must compare the names
  // returned with those asked for to notice a gap.
  std::vector<std::string> names = {"slack", "google-alt", "missing"};
  named = q().GetNamedAuthProviders(ctx_, "ten", names);
  ASSERT_TRUE(named.ok());
  EXPECT_THAT(Project(*named, [](const AuthProvider& p) { return p.name; }),
              ::testing::UnorderedElementsAre("slack", "google-alt"));
}

TEST_P(AuthQueriesTest, AuthProviderUpdateAndDeleteStayWithinTheTenant) {
  auto id = CreateProvider("ten", "github", "github");
  // The update replaces the row's values instead of merging them. Secrets are not set here, so the
  // ones written by CreateProvider are expected to be gone afterwards; a caller that wants to keep
  // them has to pass them again.
  UpdateAuthProviderParams u;
  u.ksuid = id;
  u.tenant_id = "ten";
  u.name = "github-renamed";
  u.description = "code";
  u.provider_id = "github";
  u.status = "disabled";
  u.type = "oauth2";
  u.config = R"({"client_id":"d"})";
  auto updated = q().UpdateAuthProvider(ctx_, u);
  ASSERT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_EQ(updated->ksuid, id);
  EXPECT_EQ(updated->name, "github-renamed");
  EXPECT_EQ(updated->description, "code");
  EXPECT_EQ(updated->status, "disabled");
  EXPECT_FALSE(updated->secrets.has_value());

  // The ksuid is still that of an existing row and only the tenant differs, so a not-found error
  // shows that the tenant is part of the match.
  auto foreign = u;
  foreign.tenant_id = "other";
  auto res = q().UpdateAuthProvider(ctx_, foreign);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(core::Is(res.error(), storage::kErrKeyNotFound));

  // A delete that matches nothing is not an error, unlike the update above: it succeeds with a
  // count of 0. The tenant's own delete then gives 1, which also shows that the failed attempt
  // left the row in place.
  auto n = q().DeleteAuthProvider(ctx_, "other", "github-renamed");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  // The row is addressed by its new name, since the earlier update renamed it from "github".
  n = q().DeleteAuthProvider(ctx_, "ten", "github-renamed");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  EXPECT_TRUE(core::Is(q().GetAuthProvider(ctx_, "ten", "github-renamed").error(),
                       storage::kErrKeyNotFound));
}

TEST_P(AuthQueriesTest, UsersAndConnections) {
  auto user = CreateUser("alice");
  // The key is tenant, project, account and user id, in that order. The customer is not part of it
  // and is read back from the row.
  auto got = q().GetUserByUserID(ctx_, {"ten", "prj", "acc", "alice"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->ksuid, user);
  EXPECT_EQ(got->customer_id, "cus");
  EXPECT_EQ(got->project_id, "prj");
  EXPECT_TRUE(core::Is(q().GetUserByUserID(ctx_, {"ten", "prj", "acc", "bob"}).error(),
                       storage::kErrKeyNotFound));
  // All values except the ksuid repeat those of the first user, so the error comes from the user's
  // own key and not from the row id.
  auto dup = q().CreateUser(ctx_, {NewID(), "cus", "ten", "prj", "acc", "alice"});
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(core::Is(dup.error(), storage::kErrKeyAlreadyExists)) << dup.error().Message();

  auto provider = CreateProvider("ten", "custom", "custom");
  // One connection of each kind is made for the same user, so each filter below has a row to find
  // and a row to leave out. The static one starts as "pending" to make the later status change
  // visible.
  auto static_conn = CreateConnection(user, "google", std::nullopt, "pending");
  auto dynamic_conn = CreateConnection(user, std::nullopt, provider);

  auto c = q().GetUserAuthProviderConnectionByID(ctx_, static_conn);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->user_ksuid, user);
  EXPECT_EQ(c->static_provider_id, "google");
  EXPECT_FALSE(c->dynamic_provider_ksuid.has_value());
  EXPECT_EQ(c->connection_status, "pending");
  // The user and account ids are not among the values a connection is created with; the query
  // brings them in from the user row.
  EXPECT_EQ(c->user_id, "alice");
  EXPECT_EQ(c->account_id, "acc");

  // The new status comes first and the connection's ksuid second.
  ASSERT_TRUE(q().UpdateUserAuthProviderConnection(ctx_, "active", static_conn).ok());
  c = q().GetUserAuthProviderConnectionByID(ctx_, static_conn);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->connection_status, "active");

  // The last two values are the static provider and the stored provider. Setting one and leaving
  // the other empty picks a single connection out of the user's two.
  GetUserAuthProviderConnectionsParams by_static{"ten",   "prj",    "acc",
                                                 "alice", "google", std::nullopt};
  auto conns = q().GetUserAuthProviderConnections(ctx_, by_static);
  ASSERT_TRUE(conns.ok()) << conns.error().Message();
  ASSERT_EQ(conns->size(), 1u);
  EXPECT_EQ(conns->front().ksuid, static_conn);
  GetUserAuthProviderConnectionsParams by_dynamic{"ten",   "prj",        "acc",
                                                  "alice", std::nullopt, provider};
  conns = q().GetUserAuthProviderConnections(ctx_, by_dynamic);
  ASSERT_TRUE(conns.ok());
  ASSERT_EQ(conns->size(), 1u);
  EXPECT_EQ(conns->front().ksuid, dynamic_conn);
  EXPECT_EQ(conns->front().dynamic_provider_ksuid, provider);
  // The provider still exists and has a connection, but not for this user. A list query answers
  // with an empty list where a single-row lookup would report not found.
  by_dynamic.user_id = "bob";
  conns = q().GetUserAuthProviderConnections(ctx_, by_dynamic);
  ASSERT_TRUE(conns.ok());
  EXPECT_TRUE(conns->empty());

  // Deleting the stored provider removes the connections that point to it.
  ASSERT_TRUE(q().DeleteAuthProvider(ctx_, "ten", "custom").ok());
  EXPECT_TRUE(core::Is(q().GetUserAuthProviderConnectionByID(ctx_, dynamic_conn).error(),
                       storage::kErrKeyNotFound));
  // This connection names its provider by text and has no stored provider behind it, so it needs a
  // delete of its own.
  ASSERT_TRUE(q().DeleteUserAuthProviderConnection(ctx_, static_conn).ok());
  EXPECT_TRUE(core::Is(q().GetUserAuthProviderConnectionByID(ctx_, static_conn).error(),
                       storage::kErrKeyNotFound));
}

TEST_P(AuthQueriesTest, AuthorizationRequests) {
  // The cutoff lies an hour before the requests are created, so they all count as newer than it.
  // The margin keeps small clock differences from changing the result.
  auto before = Now() - hours(1);
  auto user = CreateUser("alice");
  // Two connections are needed so that the per-connection query can be seen to leave out the
  // request of the other one.
  auto conn = CreateConnection(user, "google", std::nullopt);
  auto other_conn = CreateConnection(user, "slack", std::nullopt);

  CreateAuthorizationRequestParams p;
  p.ksuid = NewID();
  p.user_auth_provider_connection_ksuid = conn;
  p.state = "state-1";
  p.status = "pending";
  p.redirect_uri = "https://coordinator.example/cb";
  p.pkce_code_exchanger = "verifier";
  p.url = "https://accounts.example/auth?x=1";
  p.requested_scopes = R"(["email"])";
  auto created = q().CreateAuthorizationRequest(ctx_, p);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->ksuid, p.ksuid);
  EXPECT_EQ(created->status, "pending");
  // Neither the version nor the completion time is passed in. A new request starts at version 0
  // and has no completion time until it is updated.
  EXPECT_EQ(created->requested_scopes_version, 0);
  EXPECT_FALSE(created->completed_at.has_value());

  // The state is unique.
  auto dup = p;
  // Only the ksuid is changed, which rules out the row id as the cause of the conflict.
  dup.ksuid = NewID();
  auto again = q().CreateAuthorizationRequest(ctx_, dup);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(core::Is(again.error(), storage::kErrKeyAlreadyExists)) << again.error().Message();

  auto other = p;
  other.ksuid = NewID();
  other.user_auth_provider_connection_ksuid = other_conn;
  other.state = "state-2";
  ASSERT_TRUE(q().CreateAuthorizationRequest(ctx_, other).ok());

  auto by_id = q().GetAuthorizationRequestByID(ctx_, p.ksuid);
  ASSERT_TRUE(by_id.ok()) << by_id.error().Message();
  EXPECT_EQ(by_id->state, "state-1");
  // The provider, customer and user are not stored through the request's own parameters; the
  // lookup gathers them by way of the connection and its user.
  EXPECT_EQ(by_id->static_provider_id, "google");
  EXPECT_EQ(by_id->customer_id, "cus");
  EXPECT_EQ(by_id->user_id, "alice");
  EXPECT_EQ(by_id->pkce_code_exchanger, "verifier");
  auto by_state = q().GetAuthorizationRequestByState(ctx_, "state-2");
  ASSERT_TRUE(by_state.ok());
  EXPECT_EQ(by_state->ksuid, other.ksuid);
  EXPECT_TRUE(
      core::Is(q().GetAuthorizationRequestByState(ctx_, "nope").error(), storage::kErrKeyNotFound));

  auto pending = q().GetPendingAuthorizationRequests(ctx_, before);
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  // Both state-1 and state-2 are pending, and the rejected duplicate must have left no row behind.
  EXPECT_EQ(pending->size(), 2u);
  // A cutoff in the future is later than both requests, so none qualify even though they are still
  // pending.
  pending = q().GetPendingAuthorizationRequests(ctx_, Now() + hours(1));
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty());
  auto for_conn = q().GetPendingAuthorizationRequestsForConnection(ctx_, before, conn);
  ASSERT_TRUE(for_conn.ok()) << for_conn.error().Message();
  ASSERT_EQ(for_conn->size(), 1u);
  EXPECT_EQ(for_conn->front().ksuid, p.ksuid);

  // The time is kept in a variable because it is compared for exact equality after being read
  // back. That works only if storing it loses no precision.
  auto done_at = Now();
  ASSERT_TRUE(q().UpdateAuthorizationRequest(ctx_, {"completed", done_at, p.ksuid}).ok());
  by_id = q().GetAuthorizationRequestByID(ctx_, p.ksuid);
  ASSERT_TRUE(by_id.ok());
  EXPECT_EQ(by_id->status, "completed");
  EXPECT_EQ(by_id->completed_at, done_at);
  // The cutoff is the same as before, so the status alone explains why the list shrinks from two
  // requests to one.
  pending = q().GetPendingAuthorizationRequests(ctx_, before);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().ksuid, other.ksuid);
}

TEST_P(AuthQueriesTest, OAuth2Credentials) {
  auto alice = CreateUser("alice");
  auto bob = CreateUser("bob");
  auto provider = CreateProvider("ten", "custom", "custom");
  // Alice gets an active static, an active stored and a revoked connection, and Bob an active
  // static one. Each receives one token, so the filters by user, provider and status can be told
  // apart by which token ids they return.
  auto google = CreateConnection(alice, "google", std::nullopt);
  auto custom = CreateConnection(alice, std::nullopt, provider);
  auto revoked = CreateConnection(alice, "slack", std::nullopt, "revoked");
  auto bobs = CreateConnection(bob, "google", std::nullopt);

  auto expires = Now() + hours(1);
  // The id is a parameter and is also returned, so a test can keep it and upsert the same token
  // again. The expiry is shared by all tokens and is compared exactly later on.
  auto upsert = [&](KSUID id, KSUID conn, std::string access) {
    UpsertOAuth2TokenForUserParams p{
        id, conn, "Bearer", access, "ENC$refresh", expires, R"(["email"])", R"({"sub":"1"})"};
    auto st = q().UpsertOAuth2TokenForUser(ctx_, p);
    EXPECT_TRUE(st.ok()) << st.error().Message();
    return id;
  };
  auto t_google = upsert(NewID(), google, "ENC$a1");
  auto t_custom = upsert(NewID(), custom, "ENC$a2");
  // The id is not kept because this token should not appear in any of the active lists. Those
  // lists are compared in full, so an extra row would fail the test.
  upsert(NewID(), revoked, "ENC$a3");
  auto t_bob = upsert(NewID(), bobs, "ENC$a4");

  // A second upsert of the same ksuid replaces the token.
  upsert(t_google, google, "ENC$a1-new");
  auto tok = q().GetOAuth2TokenByID(ctx_, t_google);
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  EXPECT_EQ(tok->encrypted_access_token, "ENC$a1-new");
  EXPECT_EQ(tok->token_type, "Bearer");
  EXPECT_EQ(tok->expires_at, expires);
  // The provider, the connection status and the user id come from the connection and its user, not
  // from the values passed to the upsert.
  EXPECT_EQ(tok->static_provider_id, "google");
  EXPECT_EQ(tok->connection_status, "active");
  EXPECT_EQ(tok->user_id, "alice");
  EXPECT_EQ(tok->scopes_version, 0);

  auto for_conn = q().GetOAuth2TokensForUserConnection(ctx_, google);
  ASSERT_TRUE(for_conn.ok()) << for_conn.error().Message();
  // Two upserts were made for this connection under one ksuid, so a single row shows that the
  // second did not add another.
  ASSERT_EQ(for_conn->size(), 1u);
  EXPECT_EQ(for_conn->front().ksuid, t_google);

  // Reduces the rows to ksuid text, the form in which the expected values of the cases below are
  // written.
  auto ids = [](const std::vector<OAuth2TokenDetailsRow>& rows) {
    return Project(rows, [](const OAuth2TokenDetailsRow& r) { return r.ksuid.String(); });
  };
  // Alice has three tokens, but the one on the revoked connection is filtered out, which leaves
  // two.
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

  // After the account, the parameters hold a switch and a value for the user, a switch and a value
  // for the provider, and then the limit and the offset. A value counts only when its switch is
  // true, so the empty strings beside false filter nothing.
  struct Case {
    const char* name;
    GetActiveOAuth2TokensPageParams params;
    std::vector<std::string> want;
  };
  // The provider filter is a single text that matches either kind: "google" finds static
  // connections, while the ksuid written as text finds the stored provider.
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
  // Three tokens are active in this account. Skipping one leaves two, which just fit the limit of
  // 2; with the two numbers swapped only one row would come back.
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
  // The query object is bound to this transaction, so it must be used before the rollback that
  // ends it.
  auto in_tx = q().WithTx(**tx);
  CreateUserParams p{NewID(), "cus", "ten", "prj", "acc", "carol"};
  ASSERT_TRUE(in_tx.CreateUser(ctx_, p).ok());
  // The new user has to be visible inside the transaction before it is undone. Otherwise the
  // not-found result after the rollback would prove nothing.
  ASSERT_TRUE(in_tx.GetUserByUserID(ctx_, {"ten", "prj", "acc", "carol"}).ok());
  ASSERT_TRUE((*tx)->Rollback().ok());
  EXPECT_TRUE(core::Is(q().GetUserByUserID(ctx_, {"ten", "prj", "acc", "carol"}).error(),
                       storage::kErrKeyNotFound));

  // The second transaction gets its own WithTx, as in_tx was made for the first one.
  tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  // The same parameters, ksuid included, are inserted again. This succeeds only because the
  // rollback removed the first attempt; a leftover row would cause a key conflict.
  ASSERT_TRUE(q().WithTx(**tx).CreateUser(ctx_, p).ok());
  ASSERT_TRUE((*tx)->Commit(ctx_).ok());
  EXPECT_TRUE(q().GetUserByUserID(ctx_, {"ten", "prj", "acc", "carol"}).ok());
}

// Tests written with TEST_P need an instantiation to supply their parameters, and this must come
// after the fixture is defined.
KESTRO_INSTANTIATE_DATABASE_TESTS(AuthQueriesTest);

}  // namespace
}  // namespace kestro::auth
