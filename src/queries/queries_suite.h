/*
 * Checks the typed queries against a real database, with expectations that hold for both dialects.
 * A test binary includes this header and instantiates QueriesTest with a Backend; for each test
 * the fixture opens a database through it, builds a Queries set on top and closes both afterwards.
 * Helper methods insert the parent rows a test needs and hand back their keys, and the tests then
 * read, change and delete through the same set. Since the tests reuse names such as "ten" and
 * "alice", they depend on starting from an empty database.
 */
#pragma once

// The query-layer tests, written once and run by each dialect's test binary over a freshly
// migrated database (see queries_test.cpp and queries_pgtest.cpp).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/ids.h"
#include "queries/queries.h"
#include "storage/db.h"

namespace kestro::queries::testing {

// One way of opening an empty, migrated database.
struct Backend {
  // Ends up in the test names through BackendName, and GoogleTest accepts only ASCII letters,
  // digits and underscores there. Names must also differ within one instantiation.
  std::string name;
  // Runs once per test, from SetUp. It has to give a new empty database each time, or rows of an
  // earlier test would collide with the fixed names used here.
  std::function<core::Result<std::unique_ptr<storage::Database>>()> open;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it the
// struct would be shown as raw bytes.
inline void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// Passed as the name generator to INSTANTIATE_TEST_SUITE_P, so a failing test shows the backend's
// name instead of an index.
inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param.name;
}

using std::chrono::hours;
using std::chrono::system_clock;

// Owns the database and the query set for one test. GoogleTest creates a new object per test, so
// nothing held here carries over to the next one.
class QueriesTest : public ::testing::TestWithParam<Backend> {
 protected:
  // A failed ASSERT leaves this method early with `db_` and `q_` still null. GoogleTest then skips
  // the test body but still calls TearDown.
  void SetUp() override {
    auto db = GetParam().open();
    ASSERT_TRUE(db.ok()) << "cannot open the test database: " << db.error().Message();
    db_ = std::move(*db);
    // The set keeps a pointer to `*db_`, so it can be built only after the database has been moved
    // into its final place.
    q_ = std::make_unique<Queries>(*db_);
  }
  // Drops the query set before closing, so that nothing refers to a closed database.
  void TearDown() override {
    q_.reset();
    // Null when SetUp could not open a database.
    if (db_) db_->Close();
  }

  // Valid only after a successful SetUp, which holds in any test body.
  Queries& q() { return *q_; }

  // Whole seconds, so that stored times compare equal in both dialects.
  static TimePoint Now() {
    return std::chrono::time_point_cast<std::chrono::seconds>(system_clock::now());
  }

  static KSUID NewID() { return KSUID::New(); }

  // ---- fixtures shared by several tests

  KSUID CreateExecution(std::string tenant, int type, TimePoint run_at,
                        std::string tool = "Search") {
    CreateToolExecutionParams p;
    p.ID = NewID();
    p.CustomerID = "cus";
    p.TenantID = std::move(tenant);
    p.ProjectID = "prj";
    // Derived from the new ID, so executions created in the same test do not share a tool call ID.
    p.ToolCallID = "te_" + p.ID.String();
    // The tests use 1 for scheduled executions and 0 for immediate ones; only the former show up
    // in the scheduled page and count.
    p.ExecutionType = type;
    p.ToolName = std::move(tool);
    p.ToolkitName = "Web";
    p.Inputs = R"({"q":"x"})";
    p.RunAt = run_at;
    auto row = q().CreateToolExecution(ctx_, p);
    // EXPECT and not ASSERT, here and in the helpers below: ASSERT returns without a value, which
    // does not compile in a function that returns a KSUID. After a failure the helper still
    // returns the key, and later checks fail as well.
    EXPECT_TRUE(row.ok()) << row.error().Message();
    return p.ID;
  }

  // Places the user in the fixed owner "ten", "prj", "acc", so a lookup needs those three plus
  // `user_id`. The returned KSUID is the row key that connections refer to, not the user id.
  KSUID CreateUser(std::string user_id) {
    CreateUserParams p{NewID(), "cus", "ten", "prj", "acc", std::move(user_id)};
    auto id = q().CreateUser(ctx_, p);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return p.Ksuid;
  }

  // Callers give one kind of provider and leave the other empty: a plain id such as "google" for a
  // static one, or the key from CreateProvider for a stored one. `user` must come from CreateUser.
  KSUID CreateConnection(const KSUID& user, std::optional<std::string> static_provider,
                         OptKSUID dynamic_provider, std::string status = "active") {
    CreateUserAuthProviderConnectionParams p{NewID(), user, std::move(static_provider),
                                             dynamic_provider, std::move(status)};
    auto id = q().CreateUserAuthProviderConnection(ctx_, p);
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return p.Ksuid;
  }

  // Leaves the description unset, which the lookup test relies on. `name` has to be new within the
  // tenant, while `provider_id` may repeat.
  KSUID CreateProvider(std::string tenant, std::string name, std::string provider_id) {
    CreateAuthProviderParams p;
    p.Ksuid = NewID();
    p.TenantID = std::move(tenant);
    p.Name = std::move(name);
    p.ProviderID = std::move(provider_id);
    p.Status = "active";
    p.Type = "oauth2";
    p.Config = R"({"client_id":"c"})";
    // The tests expect this text back unchanged: the query layer stores it as given and does no
    // encryption itself.
    p.Secrets = "ENC$v1$x";
    auto row = q().CreateAuthProvider(ctx_, p);
    EXPECT_TRUE(row.ok()) << row.error().Message();
    return p.Ksuid;
  }

  core::Context ctx_ = core::Context::Background();
  // Declared before `q_`, so that it is destroyed after it; members go in reverse order.
  std::unique_ptr<storage::Database> db_;
  std::unique_ptr<Queries> q_;
};

// Filters on the given owner columns only.
inline SecretFilters Filters(OptText tenant, OptText project = std::nullopt,
                             OptText user = std::nullopt) {
  SecretFilters f;
  // The flag tells the statement whether the column takes part at all. Filters("ten", "p1") sets
  // the tenant and project flags and leaves the user flag off, so rows of any user match.
  f.FilterTenant = tenant.has_value();
  f.TenantID = std::move(tenant);
  f.FilterProject = project.has_value();
  f.ProjectID = std::move(project);
  f.FilterUser = user.has_value();
  f.UserID = std::move(user);
  return f;
}

// Turns each row into one string, in row order. Matchers can then compare whole result sets by
// key, with readable output on a mismatch.
template <typename T, typename F>
std::vector<std::string> Project(const std::vector<T>& rows, F f) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(f(r));
  return out;
}

// ---- model_config

TEST_P(QueriesTest, ModelConfigLifecycle) {
  // Walks one configuration through create, read, update and delete, with a second tenant using
  // the same model id as a control at each stage where a missing tenant condition would show.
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
  // The ID is chosen by the caller and returned, not generated by the database.
  EXPECT_EQ(*id, p.ID);

  // Same tenant and model id: refused; another tenant may use the model id.
  auto dup = p;
  // With a new ID the primary key cannot be the cause of the refusal; only the pair of tenant and
  // model id is left.
  dup.ID = NewID();
  auto again = q().CreateTenantLMConfig(ctx_, dup);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(core::Is(again.error(), storage::kErrKeyAlreadyExists)) << again.error().Message();
  // The exact text matters: both dialects must map their own constraint error to the same message,
  // without database details.
  EXPECT_EQ(again.error().Message(), "key already exists");
  auto other = p;
  other.ID = NewID();
  other.TenantID = "other";
  // A type that only the other tenant uses, needed for the lookups by type further down.
  other.ModelType = "anthropic";
  ASSERT_TRUE(q().CreateTenantLMConfig(ctx_, other).ok());

  auto got = q().GetTenantLMConfigByModelID(ctx_, "ten", "gpt");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->ID, p.ID);
  EXPECT_EQ(got->CreatedAt, created_at);
  // Empty until the first update, so it tells an untouched row from a changed one.
  EXPECT_FALSE(got->UpdatedAt.has_value());
  EXPECT_EQ(got->APIKey, "ENC$v1$key");
  EXPECT_FALSE(got->BaseURL.has_value());
  // Looks for the key only, because a database may return stored JSON with different spacing.
  EXPECT_THAT(got->ExtraSettings, ::testing::Optional(::testing::HasSubstr("\"a\"")));

  // APIKey is left out here, and the check after the update expects the stored one to be gone.
  UpdateTenantLMConfigParams u;
  u.UpdatedAt = created_at + hours(1);
  u.BaseURL = "https://llm.example";
  u.ModelName = "gpt-4o";
  u.TenantID = "ten";
  u.ModelID = "gpt";
  ASSERT_TRUE(q().UpdateTenantLMConfig(ctx_, u).ok());
  // The update returns only a Status, so the new values have to be read back.
  got = q().GetTenantLMConfigByModelID(ctx_, "ten", "gpt");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->UpdatedAt, created_at + hours(1));
  EXPECT_EQ(got->BaseURL, "https://llm.example");
  EXPECT_FALSE(got->APIKey.has_value());  // every listed column is written

  auto all = q().GetTenantLMConfigs(ctx_, "ten");
  ASSERT_TRUE(all.ok());
  // One row: the refused duplicate left nothing behind, and the other tenant's row is not listed.
  ASSERT_EQ(all->size(), 1u);
  auto by_type = q().GetTenantLMConfigsByType(ctx_, "other", "anthropic");
  ASSERT_TRUE(by_type.ok());
  ASSERT_EQ(by_type->size(), 1u);
  EXPECT_EQ(by_type->front().ID, other.ID);
  // The table does hold an "anthropic" row, but it belongs to the other tenant. A query that
  // filtered by type alone would return it.
  by_type = q().GetTenantLMConfigsByType(ctx_, "ten", "anthropic");
  ASSERT_TRUE(by_type.ok());
  EXPECT_TRUE(by_type->empty());

  ASSERT_TRUE(q().DeleteTenantLMConfig(ctx_, "ten", "gpt").ok());
  got = q().GetTenantLMConfigByModelID(ctx_, "ten", "gpt");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(core::Is(got.error(), storage::kErrKeyNotFound));
  // The other tenant's configuration with the same model id must survive the delete.
  EXPECT_TRUE(q().GetTenantLMConfigByModelID(ctx_, "other", "gpt").ok());
}

// ---- tool_execution

TEST_P(QueriesTest, FetchClaimsOnlyDueExecutionsInRunOrder) {
  // Inserts the rows out of run order: "Later" first, then "First", which is due an hour earlier.
  // A fetch in insertion order would fail the first check.
  auto now = Now();
  auto later = CreateExecution("ten", 1, now - hours(1), "Later");
  auto first = CreateExecution("ten", 1, now - hours(2), "First");
  CreateExecution("ten", 1, now + hours(1), "Future");

  auto claimed = q().FetchNextScheduledToolExecution(ctx_);
  ASSERT_TRUE(claimed.ok()) << claimed.error().Message();
  EXPECT_EQ(claimed->ID, first);
  EXPECT_EQ(claimed->ExecutionStatus, 1);
  // A claim writes as well as reads, and the returned row already shows the new start time.
  EXPECT_TRUE(claimed->StartedAt.has_value());
  EXPECT_EQ(claimed->CustomerID, "cus");
  EXPECT_EQ(claimed->ProjectID, "prj");
  EXPECT_FALSE(claimed->AccountID.has_value());
  // Claiming leaves the planned run time alone, so the delay can still be worked out from RunAt
  // and StartedAt.
  EXPECT_EQ(claimed->RunAt, now - hours(2));
  EXPECT_THAT(claimed->Inputs, ::testing::Optional(::testing::HasSubstr(R"("q")")));

  claimed = q().FetchNextScheduledToolExecution(ctx_);
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(claimed->ID, later);

  // Nothing else is due: the future one stays, the claimed ones are in progress.
  claimed = q().FetchNextScheduledToolExecution(ctx_);
  ASSERT_FALSE(claimed.ok());
  EXPECT_TRUE(core::Is(claimed.error(), storage::kErrKeyNotFound));

  // A due retry is claimed again; a retry in the future is not.
  auto n = q().UpdateToolExecutionRetry(ctx_, {now - hours(1), first, "ten"});
  // The parameters are retry time, execution ID and tenant; the count of 1 confirms that the
  // execution was found.
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  n = q().UpdateToolExecutionRetry(ctx_, {now + hours(1), later, "ten"});
  ASSERT_TRUE(n.ok());
  // The retry time given here is due, so if the tenant were ignored, `later` would become
  // claimable and the last fetch of this block would succeed. A count of 0 and an ok result is how
  // a mismatch is reported.
  n = q().UpdateToolExecutionRetry(ctx_, {now - hours(1), later, "other-tenant"});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  claimed = q().FetchNextScheduledToolExecution(ctx_);
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(claimed->ID, first);
  // One retry update so far, so the count reads 1. Claiming the execution again does not raise it.
  EXPECT_EQ(claimed->RetryCount, 1);
  EXPECT_EQ(claimed->RetryAt, now - hours(1));
  // `first` is claimed and `later` waits until an hour from now, so nothing is left.
  EXPECT_FALSE(q().FetchNextScheduledToolExecution(ctx_).ok());

  // The fields are status, start, finish, ID and tenant. The start lies an hour before the claim,
  // so the check on StartedAt below shows that this call replaces the claimed value.
  n = q().UpdateToolExecutionFinished(ctx_, {100, now - hours(1), now, first, "ten"});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  auto details = q().GetTenantScheduledToolExecutionDetailsByID(ctx_, "ten", first);
  ASSERT_TRUE(details.ok()) << details.error().Message();
  EXPECT_EQ(details->ExecutionStatus, 100);
  EXPECT_EQ(details->FinishedAt, now);
  EXPECT_EQ(details->StartedAt, now - hours(1));
  EXPECT_EQ(details->RetryCount, 1);

  // The execution exists, but under "ten"; asking as another tenant must look the same as asking
  // for an unknown ID.
  auto foreign = q().GetTenantScheduledToolExecutionDetailsByID(ctx_, "other", first);
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(core::Is(foreign.error(), storage::kErrKeyNotFound));
}

// Puts four matching rows next to two that must be left out, one by type and one by tenant, and
// checks that the count and the page agree on which rows belong.
TEST_P(QueriesTest, ScheduledPageAndCountCoverOnlyTheTenantsScheduledRows) {
  auto now = Now();
  std::vector<KSUID> scheduled;
  // Run times are now, +1 h, +2 h and +3 h, so scheduled[3] is the latest.
  for (int i = 0; i < 4; ++i) scheduled.push_back(CreateExecution("ten", 1, now + hours(i)));
  CreateExecution("ten", 0, now);    // immediate
  CreateExecution("other", 1, now);  // another tenant

  auto count = q().GetTenantScheduledToolExecutionsCount(ctx_, "ten");
  ASSERT_TRUE(count.ok()) << count.error().Message();
  // Six rows are stored; the immediate one and the other tenant's are not counted.
  EXPECT_EQ(*count, 4);

  // The numbers are limit 2 and offset 1. In descending run time the order is 3, 2, 1, 0; skipping
  // one and taking two leaves scheduled[2] and scheduled[1].
  auto page = q().GetTenantScheduledToolExecutionsPage(ctx_, {"ten", 2, 1});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->size(), 2u);
  // Latest run time first; the offset skips the latest.
  EXPECT_EQ((*page)[0].ID, scheduled[2]);
  EXPECT_EQ((*page)[1].ID, scheduled[1]);

  // Counting returns a row even when nothing matches, so an unknown tenant gives 0 and not
  // kErrKeyNotFound.
  count = q().GetTenantScheduledToolExecutionsCount(ctx_, "nobody");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
}

// ---- attempts

TEST_P(QueriesTest, AttemptsOfAnExecutionWithoutAttemptsGiveOneEmptyRow) {
  auto exec = CreateExecution("ten", 1, Now());
  auto rows = q().GetTenantScheduledToolExecutionAttemptsByID(ctx_, "ten", exec);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = rows->front();
  // Only the execution's side of the row is filled.
  EXPECT_EQ(r.ToolExecutionID, exec);
  // Tests whether the optionals hold a value, not what the value is: a stored Success of false
  // would count as present and fail this check.
  EXPECT_FALSE(r.ToolExecutionAttemptID || r.StartedAt || r.FinishedAt || r.Success ||
               r.OutputValue || r.OutputErrorID || r.OutputErrorMessage || r.OutputErrorCanRetry ||
               r.OutputRequiresAuthzID || r.OutputRequiresAuthzStatus);

  // With the wrong tenant the execution itself does not match, so there is no row at all. This is
  // how a caller tells an execution without attempts from one it may not see.
  rows = q().GetTenantScheduledToolExecutionAttemptsByID(ctx_, "other", exec);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

// Gives one execution a failed attempt with an error output and a successful one with an
// authorization output, then checks that each row carries its own output and leaves the other kind
// empty.
TEST_P(QueriesTest, AttemptsCarryTheirOutputsInCreationOrder) {
  auto now = Now();
  auto exec = CreateExecution("ten", 1, now);

  auto a1 = NewID();
  // Created unfinished: no finish time and no success. UpdateToolExecutionAttempt fills these in
  // afterwards.
  auto created = q().CreateToolExecutionAttempt(
      ctx_, {a1, exec, now, std::nullopt, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->ID, a1);
  // The attempt's ID is the last field here, after the values to write, while in the create call
  // it comes first.
  auto n = q().UpdateToolExecutionAttempt(
      ctx_, {now + hours(1), false, 1500, std::nullopt, "worker unreachable", a1});
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 1);
  auto err_id = NewID();
  // The output row has its own ID and refers to the attempt by `a1`, so the attempt must exist
  // first.
  auto e = q().CreateToolExecutionAttemptOutputError(
      ctx_, {err_id, a1, "boom", "dev detail", true, 2000, std::nullopt});
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(*e, err_id);

  auto a2 = NewID();
  // Created with its result already known, so no update follows. It has the same start time as the
  // first attempt, which means the order checked below cannot rest on that column.
  ASSERT_TRUE(q().CreateToolExecutionAttempt(
                     ctx_, {a2, exec, now, now, true, 12, std::string(R"({"value":1})")})
                  .ok());
  auto authz_id = NewID();
  auto z = q().CreateToolExecutionAttemptOutputRequiresAuthz(
      ctx_, {authz_id, a2, "pending", "https://auth.example/x", "ar_1", "alice", "google",
             "email profile"});
  ASSERT_TRUE(z.ok()) << z.error().Message();

  auto rows = q().GetTenantScheduledToolExecutionAttemptsByID(ctx_, "ten", exec);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // Two attempts with one output each make two rows; joining the output tables must not multiply
  // them.
  ASSERT_EQ(rows->size(), 2u);
  const auto& r1 = (*rows)[0];
  EXPECT_EQ(r1.ToolExecutionAttemptID, a1);
  // Comparing the optional with false also requires a value: an empty optional is not equal to
  // false.
  EXPECT_EQ(r1.Success, false);
  EXPECT_EQ(r1.FinishedAt, now + hours(1));
  EXPECT_EQ(r1.OutputErrorID, err_id);
  EXPECT_EQ(r1.OutputErrorMessage, "boom");
  EXPECT_EQ(r1.OutputErrorDeveloperMessage, "dev detail");
  EXPECT_EQ(r1.OutputErrorCanRetry, true);
  EXPECT_EQ(r1.OutputErrorRetryAfterMs, 2000);
  EXPECT_FALSE(r1.OutputErrorAdditionalPromptContent.has_value());
  EXPECT_FALSE(r1.OutputRequiresAuthzID.has_value());
  const auto& r2 = (*rows)[1];
  EXPECT_EQ(r2.ToolExecutionAttemptID, a2);
  EXPECT_EQ(r2.Success, true);
  EXPECT_TRUE(r2.OutputValue.has_value());
  // The error belongs to the first attempt and must not spill into this row.
  EXPECT_FALSE(r2.OutputErrorID.has_value());
  EXPECT_EQ(r2.OutputRequiresAuthzID, authz_id);
  EXPECT_EQ(r2.OutputRequiresAuthzStatus, "pending");
  EXPECT_EQ(r2.OutputRequiresAuthzAuthorizationURL, "https://auth.example/x");
  EXPECT_EQ(r2.OutputRequiresAuthzScopes, "email profile");

  // An attempt must belong to an existing execution.
  auto orphan = q().CreateToolExecutionAttempt(
      ctx_, {NewID(), NewID(), now, std::nullopt, false, std::nullopt, std::nullopt});
  // Checks only that the insert fails, and leaves open which error it gives.
  EXPECT_FALSE(orphan.ok());
}

// ---- auth_provider

TEST_P(QueriesTest, AuthProviderLookups) {
  // Two providers share the provider id "google" under different names, so lookups by name and by
  // provider id must give different results.
  auto google = CreateProvider("ten", "google-main", "google");
  auto google2 = CreateProvider("ten", "google-alt", "google");
  auto slack = CreateProvider("ten", "slack", "slack");
  CreateProvider("other", "google-main", "google");  // same name, other tenant

  // Filled by hand, because CreateProvider reports a failed insert as a test failure and here the
  // failure is wanted. Only tenant and name repeat an existing row.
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
  // "google-main" exists in both tenants; the key shows which of the two was returned.
  EXPECT_EQ(got->Ksuid, google);
  EXPECT_EQ(got->Status, "active");
  EXPECT_EQ(got->Type, "oauth2");
  // Not set by the helper, so a new provider starts at version 0.
  EXPECT_EQ(got->ConfigVersion, 0);
  EXPECT_EQ(got->Secrets, "ENC$v1$x");
  EXPECT_FALSE(got->Description.has_value());

  auto all = q().GetAuthProviders(ctx_, "ten");
  ASSERT_TRUE(all.ok());
  // Three of the four stored providers: the one under "other" is left out, and the refused
  // duplicate added none.
  EXPECT_EQ(all->size(), 3u);

  auto by_provider = q().GetAuthProviderByProviderID(ctx_, "ten", "google");
  ASSERT_TRUE(by_provider.ok());
  // Compared without order, since the lookup promises none here.
  EXPECT_THAT(Project(*by_provider, [](const AuthProvider& p) { return p.Ksuid.String(); }),
              ::testing::UnorderedElementsAre(google.String(), google2.String()));

  struct Case {
    const char* name;
    std::vector<KSUID> ids;
    std::vector<std::string> want;
  };
  // The empty list gets its own case because a list pasted into SQL would become `IN ()`, which
  // PostgreSQL rejects. The last case mixes in a new ID that matches nothing: three ids go in and
  // two rows come out.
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
  // The id is valid but belongs to "ten", so the tenant condition has to apply next to the list.
  EXPECT_TRUE(foreign->empty());

  // A named vector, because a bare `{}` would not state the element type of an empty list of
  // names.
  std::vector<std::string> none;
  auto named = q().GetNamedAuthProviders(ctx_, "ten", none);
  ASSERT_TRUE(named.ok()) << named.error().Message();
  EXPECT_TRUE(named->empty());
  std::vector<std::string> names = {"slack", "google-alt", "missing"};
  // Three names are asked for and two exist; the missing one is dropped without an error.
  named = q().GetNamedAuthProviders(ctx_, "ten", names);
  ASSERT_TRUE(named.ok());
  EXPECT_THAT(Project(*named, [](const AuthProvider& p) { return p.Name; }),
              ::testing::UnorderedElementsAre("slack", "google-alt"));
}

// Changes and deletes one provider, each time also as a foreign tenant. A missed update is an
// error, because the statement returns the row, while a missed delete is a count of 0.
TEST_P(QueriesTest, AuthProviderUpdateAndDeleteStayWithinTheTenant) {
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
  // CreateProvider stored a value and the update left Secrets unset, so the column is now empty.
  // An update replaces the row's values and does not merge them.
  EXPECT_FALSE(updated->Secrets.has_value());

  // Same Ksuid, other tenant: the key alone must not be enough to change the row.
  auto foreign = u;
  foreign.TenantID = "other";
  auto res = q().UpdateAuthProvider(ctx_, foreign);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(core::Is(res.error(), storage::kErrKeyNotFound));

  // Uses the new name, since the update above renamed the provider. Under the old name a count of
  // 0 would prove nothing about the tenant check.
  auto n = q().DeleteAuthProvider(ctx_, "other", "github-renamed");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  n = q().DeleteAuthProvider(ctx_, "ten", "github-renamed");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  // The count said one row went; this confirms it was the right one.
  EXPECT_TRUE(core::Is(q().GetAuthProvider(ctx_, "ten", "github-renamed").error(),
                       storage::kErrKeyNotFound));
}

// ---- users, connections, authorization requests, credentials

TEST_P(QueriesTest, UsersAndConnections) {
  auto user = CreateUser("alice");
  // The four fields are tenant, project, account and user id, the full identity of a user. The
  // customer is not needed for the lookup but comes back in the row.
  auto got = q().GetUserByUserID(ctx_, {"ten", "prj", "acc", "alice"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Ksuid, user);
  EXPECT_EQ(got->CustomerID, "cus");
  EXPECT_EQ(got->ProjectID, "prj");
  EXPECT_TRUE(core::Is(q().GetUserByUserID(ctx_, {"ten", "prj", "acc", "bob"}).error(),
                       storage::kErrKeyNotFound));
  // A new KSUID with the same identity, so the refusal comes from the user's identity and not from
  // the primary key.
  auto dup = q().CreateUser(ctx_, {NewID(), "cus", "ten", "prj", "acc", "alice"});
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(core::Is(dup.error(), storage::kErrKeyAlreadyExists)) << dup.error().Message();

  auto provider = CreateProvider("ten", "custom", "custom");
  // One user with two connections, one per kind of provider. The static one starts as "pending" so
  // that the update below has a visible effect.
  auto static_conn = CreateConnection(user, "google", std::nullopt, "pending");
  auto dynamic_conn = CreateConnection(user, std::nullopt, provider);

  auto c = q().GetUserAuthProviderConnectionByID(ctx_, static_conn);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->UserKsuid, user);
  EXPECT_EQ(c->StaticProviderID, "google");
  // The column of the other provider kind stays empty, which lets a reader tell the two kinds
  // apart.
  EXPECT_FALSE(c->DynamicProviderKsuid.has_value());
  EXPECT_EQ(c->ConnectionStatus, "pending");
  // User id and account are not stored through the connection's parameters; they come from the
  // user it refers to.
  EXPECT_EQ(c->UserID, "alice");
  EXPECT_EQ(c->AccountID, "acc");

  ASSERT_TRUE(q().UpdateUserAuthProviderConnection(ctx_, "active", static_conn).ok());
  c = q().GetUserAuthProviderConnectionByID(ctx_, static_conn);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ConnectionStatus, "active");

  // Asks for the static provider only. The user's other connection has no static provider and must
  // not match an empty value on the other side.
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
  // The provider still has a connection, but no user "bob" exists, so the user condition must
  // empty the result.
  by_dynamic.UserID = "bob";
  conns = q().GetUserAuthProviderConnections(ctx_, by_dynamic);
  ASSERT_TRUE(conns.ok());
  EXPECT_TRUE(conns->empty());

  // Deleting the stored provider removes the connections that point to it.
  ASSERT_TRUE(q().DeleteAuthProvider(ctx_, "ten", "custom").ok());
  // No call deleted this connection directly; it went with its provider. The static connection
  // names no stored provider and is deleted by its own call below.
  EXPECT_TRUE(core::Is(q().GetUserAuthProviderConnectionByID(ctx_, dynamic_conn).error(),
                       storage::kErrKeyNotFound));
  ASSERT_TRUE(q().DeleteUserAuthProviderConnection(ctx_, static_conn).ok());
  EXPECT_TRUE(core::Is(q().GetUserAuthProviderConnectionByID(ctx_, static_conn).error(),
                       storage::kErrKeyNotFound));
}

TEST_P(QueriesTest, AuthorizationRequests) {
  // An hour back, so requests created during the test lie clearly after the bound even if the
  // clocks of database and test differ a little.
  auto before = Now() - hours(1);
  auto user = CreateUser("alice");
  auto conn = CreateConnection(user, "google", std::nullopt);
  // A second connection of the same user, so the lookup per connection has something to leave out.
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
  // Set without the caller, like the other version columns: a new request starts at 0.
  EXPECT_EQ(created->RequestedScopesVersion, 0);
  EXPECT_FALSE(created->CompletedAt.has_value());

  // The state is unique.
  auto dup = p;
  // Only the Ksuid changes, so the repeated state is what causes the refusal.
  dup.Ksuid = NewID();
  auto again = q().CreateAuthorizationRequest(ctx_, dup);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(core::Is(again.error(), storage::kErrKeyAlreadyExists)) << again.error().Message();

  auto other = p;
  // Reuses the rest of `p`; key, connection and state are replaced so that this request is
  // accepted.
  other.Ksuid = NewID();
  other.UserAuthProviderConnectionKsuid = other_conn;
  other.State = "state-2";
  ASSERT_TRUE(q().CreateAuthorizationRequest(ctx_, other).ok());

  auto by_id = q().GetAuthorizationRequestByID(ctx_, p.Ksuid);
  ASSERT_TRUE(by_id.ok()) << by_id.error().Message();
  EXPECT_EQ(by_id->State, "state-1");
  // Provider, customer and user are read through the connection and its user, so one lookup gives
  // the whole picture of a request.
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
  // Both requests are pending and newer than `before`.
  EXPECT_EQ(pending->size(), 2u);
  // Moving the bound into the future empties the result, which shows that the time is really
  // compared.
  pending = q().GetPendingAuthorizationRequests(ctx_, Now() + hours(1));
  ASSERT_TRUE(pending.ok());
  EXPECT_TRUE(pending->empty());
  auto for_conn = q().GetPendingAuthorizationRequestsForConnection(ctx_, before, conn);
  ASSERT_TRUE(for_conn.ok()) << for_conn.error().Message();
  // The other pending request hangs on the other connection.
  ASSERT_EQ(for_conn->size(), 1u);
  EXPECT_EQ(for_conn->front().Ksuid, p.Ksuid);

  auto done_at = Now();
  // The fields are new status, completion time and key.
  ASSERT_TRUE(q().UpdateAuthorizationRequest(ctx_, {"completed", done_at, p.Ksuid}).ok());
  by_id = q().GetAuthorizationRequestByID(ctx_, p.Ksuid);
  ASSERT_TRUE(by_id.ok());
  EXPECT_EQ(by_id->Status, "completed");
  EXPECT_EQ(by_id->CompletedAt, done_at);
  pending = q().GetPendingAuthorizationRequests(ctx_, before);
  ASSERT_TRUE(pending.ok());
  // Completing the first request takes it out of the pending list; the second stays, so the update
  // touched one row only.
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().Ksuid, other.Ksuid);
}

TEST_P(QueriesTest, OAuth2Credentials) {
  // Alice gets a static, a stored and a revoked connection, Bob one static connection. The queries
  // below differ in which of the four tokens they should return.
  auto alice = CreateUser("alice");
  auto bob = CreateUser("bob");
  auto provider = CreateProvider("ten", "custom", "custom");
  auto google = CreateConnection(alice, "google", std::nullopt);
  auto custom = CreateConnection(alice, std::nullopt, provider);
  // Its token is stored like the others but must be missing from the active lists.
  auto revoked = CreateConnection(alice, "slack", std::nullopt, "revoked");
  auto bobs = CreateConnection(bob, "google", std::nullopt);

  auto expires = Now() + hours(1);
  // Returns the id it was given, so the caller can keep the key and pass it in again to replace
  // the token.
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
  // The connection's provider, its status and the user id come with the token.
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
  // Still one row after two upserts for this connection: the second replaced the first and did not
  // add to it.
  ASSERT_EQ(for_conn->size(), 1u);
  EXPECT_EQ(for_conn->front().Ksuid, t_google);

  // Used below on the results of three different queries. That compiles only because their row
  // types are the same type as OAuth2TokenDetailsRow.
  auto ids = [](const std::vector<OAuth2TokenDetailsRow>& rows) {
    return Project(rows, [](const OAuth2TokenDetailsRow& r) { return r.Ksuid.String(); });
  };
  auto active = q().GetActiveOAuth2TokensForUser(ctx_, {"ten", "prj", "acc", "alice"});
  ASSERT_TRUE(active.ok()) << active.error().Message();
  // Two of Alice's three tokens: the revoked connection drops out, and Bob's token belongs to
  // another user.
  EXPECT_THAT(ids(*active), ::testing::UnorderedElementsAre(t_google.String(), t_custom.String()));

  // The last two fields are the static and the stored provider; this call sets the second and the
  // next one sets the first.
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
  // After tenant, project and account come a flag and value for the user, a flag and value for the
  // provider, then limit and offset. With both flags off Bob's token is listed too, so the page
  // covers the whole account. The "stored provider" case passes the KSUID as text in the field
  // that holds "google" in the case before.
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
    // Compared without order, and the case name is printed so that a failure can be traced to its
    // filter.
    EXPECT_THAT(ids(*page), ::testing::UnorderedElementsAreArray(c.want)) << c.name;
  }
  // Three tokens are active in the account; skipping one and taking two leaves two. Only the
  // number is checked, not which tokens they are.
  auto limited =
      q().GetActiveOAuth2TokensPage(ctx_, {"ten", "prj", "acc", false, "", false, "", 2, 1});
  ASSERT_TRUE(limited.ok());
  EXPECT_EQ(limited->size(), 2u);

  // Deleting the connection deletes its credentials.
  ASSERT_TRUE(q().DeleteUserAuthProviderConnection(ctx_, google).ok());
  // The token had no delete of its own; it went with its connection.
  EXPECT_TRUE(core::Is(q().GetOAuth2TokenByID(ctx_, t_google).error(), storage::kErrKeyNotFound));
}

// ---- worker

TEST_P(QueriesTest, WorkersWithTheirConfigurations) {
  // Sets up one worker per config type and checks that each is read with the configuration of its
  // own type. It also covers repeated upserts, a configuration in the wrong table, counting and
  // deletion.
  UpsertWorkerParams w{NewID(), "ten", "prj", "acc", "default", "http-worker", true, "http"};
  auto http_id = q().UpsertWorker(ctx_, w);
  ASSERT_TRUE(http_id.ok()) << http_id.error().Message();
  EXPECT_EQ(*http_id, w.Ksuid);
  ASSERT_TRUE(
      q().CreateHTTPWorkerConfig(ctx_, {NewID(), w.Ksuid, "http://w1", 30, 2, "ENC$s"}).ok());

  // A second upsert of the same worker keeps its ksuid and updates the flags.
  auto again = w;
  // The new key is offered and ignored, because the worker is recognised by its owner and worker
  // ID. Callers must go on with the returned ksuid: a configuration attached to the offered one
  // would refer to no worker.
  again.Ksuid = NewID();
  again.Enabled = false;
  auto same = q().UpsertWorker(ctx_, again);
  ASSERT_TRUE(same.ok()) << same.error().Message();
  EXPECT_EQ(*same, w.Ksuid);
  // A second configuration for the worker replaces the first.
  ASSERT_TRUE(
      q().CreateHTTPWorkerConfig(ctx_, {NewID(), w.Ksuid, "http://w1b", 60, 3, "ENC$t"}).ok());

  // This worker's configuration has no secret, which the lookup must report as an empty optional.
  UpsertWorkerParams m{NewID(), "ten", "prj", "acc", "default", "mcp-worker", true, "mcp"};
  ASSERT_TRUE(q().UpsertWorker(ctx_, m).ok());
  ASSERT_TRUE(
      q().CreateMCPWorkerConfig(ctx_, {NewID(), m.Ksuid, "http://m", 10, 0, std::nullopt}).ok());
  // A row in a table that does not match config_type is ignored.
  ASSERT_TRUE(q().CreateJTPWorkerConfig(ctx_, {NewID(), m.Ksuid, "http://stray", 1, 1, "x"}).ok());
  // A worker whose own type is "jtp", next to the MCP worker that has a stray row in the same
  // table.
  UpsertWorkerParams j{NewID(), "ten", "prj", "acc", "default", "jtp-worker", true, "jtp"};
  ASSERT_TRUE(q().UpsertWorker(ctx_, j).ok());
  ASSERT_TRUE(q().CreateJTPWorkerConfig(ctx_, {NewID(), j.Ksuid, "http://j", 5, 1, "ENC$j"}).ok());

  auto http = q().GetWorkerByID(ctx_, {"ten", "prj", "acc", "http-worker"});
  ASSERT_TRUE(http.ok()) << http.error().Message();
  // Shows the second upsert. The URI, timeout, retry and secret checked after it are those of the
  // second configuration: 60 and 3, not 30 and 2.
  EXPECT_FALSE(http->Enabled);
  EXPECT_EQ(http->ConfigType, "http");
  EXPECT_EQ(http->URI, "http://w1b");
  EXPECT_EQ(http->Timeout, 60);
  EXPECT_EQ(http->Retry, 3);
  EXPECT_EQ(http->Secret, "ENC$t");

  auto mcp = q().GetWorkerByID(ctx_, {"ten", "prj", "acc", "mcp-worker"});
  ASSERT_TRUE(mcp.ok());
  // The stray JTP row has a URI as well, so this shows that the config type picks the table.
  EXPECT_EQ(mcp->URI, "http://m");
  EXPECT_FALSE(mcp->Secret.has_value());

  auto count = q().WorkerCount(ctx_, {"ten", "prj", "acc"});
  ASSERT_TRUE(count.ok()) << count.error().Message();
  // Three workers after four upserts, because the repeated one added no row.
  EXPECT_EQ(*count, 3);
  auto list = q().GetWorkersByTenantID(ctx_, "ten");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // The MCP worker has two configuration rows but appears once.
  ASSERT_EQ(list->size(), 3u);
  for (const auto& row : *list) {
    EXPECT_TRUE(row.URI.has_value()) << row.WorkerID;
    // Looks the worker up by ID, so the order of the list does not matter.
    if (row.WorkerID == "jtp-worker") {
      EXPECT_EQ(row.URI, "http://j");
    }
  }

  auto deleted = q().DeleteWorker(ctx_, {"ten", "prj", "acc", "mcp-worker"});
  ASSERT_TRUE(deleted.ok()) << deleted.error().Message();
  // The delete hands back the key and type of the removed worker, so a caller knows afterwards
  // what was there.
  EXPECT_EQ(deleted->Ksuid, m.Ksuid);
  EXPECT_EQ(deleted->ConfigType, "mcp");
  // Nothing is left to return, so repeating the delete is an error and not a silent success.
  auto missing = q().DeleteWorker(ctx_, {"ten", "prj", "acc", "mcp-worker"});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(core::Is(missing.error(), storage::kErrKeyNotFound));
  count = q().WorkerCount(ctx_, {"ten", "prj", "acc"});
  ASSERT_TRUE(count.ok());
  // Three workers minus the deleted one.
  EXPECT_EQ(*count, 2);
}

// ---- secret

TEST_P(QueriesTest, SecretsWithOptionalFilters) {
  // Stores a secret with fixed value and hint and returns its key; only key name, binding and
  // owner differ between the secrets of this test.
  auto put = [&](std::string key, std::string binding, OptText tenant, OptText project,
                 OptText user) {
    UpsertSecretParams p;
    p.Ksuid = NewID();
    p.Key = std::move(key);
    p.EncryptedValue = "ENC$v";
    p.EncryptionKeyID = "default";
    p.Hint = "ab...";
    p.BindingType = std::move(binding);
    p.TenantID = std::move(tenant);
    p.ProjectID = std::move(project);
    p.UserID = std::move(user);
    auto s = q().UpsertSecret(ctx_, p);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return p.Ksuid;
  };
  // Three project secrets and one user secret. "API_KEY" exists in two tenants, and the user
  // secret shares project "p1" with the first, so each filter below has a near miss to leave out.
  auto s1 = put("API_KEY", "project", "ten", "p1", std::nullopt);
  auto s2 = put("OTHER", "project", "ten", "p2", std::nullopt);
  auto s3 = put("API_KEY", "project", "ten2", "p1", std::nullopt);
  auto s4 = put("TOKEN", "user", "ten", "p1", "alice");

  auto keys = [](const std::vector<Secret>& rows) {
    return Project(rows, [](const Secret& s) { return s.Ksuid.String(); });
  };
  // The empty filters have no flag set, so only the binding type selects: secrets of both tenants
  // come back, and the user secret does not.
  auto all = q().ListSecrets(ctx_, {"project", {}});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // The order is checked too. It is not by key alone, as "OTHER" stands between the two "API_KEY"
  // entries.
  EXPECT_THAT(keys(*all), ::testing::ElementsAre(s1.String(), s2.String(), s3.String()));

  SecretFilters tenant_only = Filters("ten");
  auto filtered = q().ListSecrets(ctx_, {"project", tenant_only});
  ASSERT_TRUE(filtered.ok());
  EXPECT_THAT(keys(*filtered), ::testing::ElementsAre(s1.String(), s2.String()));
  // Narrows the two secrets of "ten" to one; "OTHER" is in project "p2".
  SecretFilters tenant_project = Filters("ten", "p1");
  filtered = q().ListSecrets(ctx_, {"project", tenant_project});
  ASSERT_TRUE(filtered.ok());
  EXPECT_THAT(keys(*filtered), ::testing::ElementsAre(s1.String()));
  // Leaves out the middle owner: the secret does have a project, but an unset filter does not ask
  // for an empty column.
  SecretFilters user_filter = Filters("ten", std::nullopt, "alice");
  filtered = q().ListSecrets(ctx_, {"user", user_filter});
  ASSERT_TRUE(filtered.ok());
  EXPECT_THAT(keys(*filtered), ::testing::ElementsAre(s4.String()));

  // Keys compare without regard to case.
  auto got = q().GetSecretByKey(ctx_, {"api_key", "project", tenant_project});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Ksuid, s1);
  // The lookup used lower case, and the stored spelling comes back.
  EXPECT_EQ(got->Key, "API_KEY");
  EXPECT_EQ(got->Hint, "ab...");
  EXPECT_FALSE(got->IsSystem);
  // Empty until UpdateSecretLastAccessed is called; the time is set by that separate call further
  // down.
  EXPECT_FALSE(got->LastAccessedAt.has_value());
  // The key and binding exist, but not for this tenant.
  auto missing = q().GetSecretByKey(ctx_, {"API_KEY", "project", Filters("nobody")});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(core::Is(missing.error(), storage::kErrKeyNotFound));

  // The same key differing only in case collides in the tenant's binding.
  UpsertSecretParams dup;
  // A new ksuid makes this an insert. The upsert replaces only on an equal ksuid; a clash of key
  // and owner is reported as an error, so a secret cannot be overwritten by name by accident.
  dup.Ksuid = NewID();
  dup.Key = "api_KEY";
  dup.EncryptedValue = "ENC$w";
  dup.EncryptionKeyID = "default";
  dup.BindingType = "project";
  dup.TenantID = "ten";
  dup.ProjectID = "p1";
  auto clash = q().UpsertSecret(ctx_, dup);
  ASSERT_FALSE(clash.ok());
  EXPECT_TRUE(core::Is(clash.error(), storage::kErrKeyAlreadyExists)) << clash.error().Message();

  // Upserting an existing ksuid changes the value, hint and description only.
  UpsertSecretParams change;
  change.Ksuid = s1;
  change.Key = "IGNORED";
  change.EncryptedValue = "ENC$new";
  change.EncryptionKeyID = "default";
  change.Description = "rotated";
  change.BindingType = "project";
  change.TenantID = "ten";
  auto changed = q().UpsertSecret(ctx_, change);
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  // The key sent in the change was "IGNORED"; the stored name stays.
  EXPECT_EQ(changed->Key, "API_KEY");
  EXPECT_EQ(changed->EncryptedValue, "ENC$new");
  EXPECT_EQ(changed->Description, "rotated");
  // The change carried no hint, so the old one is cleared and not kept.
  EXPECT_FALSE(changed->Hint.has_value());
  // The change carried no project either, but the owner columns are not rewritten, so the secret
  // stays where it was bound.
  EXPECT_EQ(changed->ProjectID, "p1");

  auto accessed = Now();
  auto n = q().UpdateSecretLastAccessed(ctx_, accessed, s1);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  got = q().GetSecretByKey(ctx_, {"API_KEY", "project", tenant_project});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->LastAccessedAt, accessed);

  // Three tries with the right ksuid: first the wrong tenant, then the wrong binding type, then
  // both right. The first two delete nothing and give 0 without an error; only the last removes
  // the secret.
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

// ---- mcp_server

TEST_P(QueriesTest, MCPServerByID) {
  // The query set can only read this table, so the row is inserted with direct SQL on the
  // database.
  auto id = NewID();
  // The order must match the column list of the insert below, since the values are bound by
  // position.
  std::vector<storage::Value> params = {id.String(), "tenant", "cus",     "ten",
                                        "My server", "none",   "ENC$oidc"};
  // PostgreSQL numbers its placeholders and the other dialect uses question marks. Both need seven
  // of them, one per value; a new column means changing the list, both placeholder texts and
  // `params`.
  auto inserted = db_->Exec(
      ctx_,
      "INSERT INTO mcp_server (id, binding_type, customer_id, tenant_id, "
      "display_name, auth_type, oidc_client_secret) VALUES (" +
          std::string(db_->dialect() == storage::Dialect::kPostgres ? "$1, $2, $3, $4, $5, $6, $7"
                                                                    : "?, ?, ?, ?, ?, ?, ?") +
          ")",
      params);
  ASSERT_TRUE(inserted.ok()) << inserted.error().Message();

  auto got = q().GetMCPServerByID(ctx_, id);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->DisplayName, "My server");
  EXPECT_EQ(got->CustomerID, "cus");
  EXPECT_EQ(got->OidcClientSecret, "ENC$oidc");
  EXPECT_FALSE(got->AccountID.has_value());
  // The insert does not name this column, so the value comes from the table's default.
  EXPECT_TRUE(got->CreatedAt.has_value());
  auto missing = q().GetMCPServerByID(ctx_, NewID());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(core::Is(missing.error(), storage::kErrKeyNotFound));
}

// ---- transactions

TEST_P(QueriesTest, WithTxRunsOnTheTransaction) {
  // Runs the same insert twice, once rolled back and once committed, and looks from outside the
  // transaction after each.
  auto tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  // Holds a pointer to this transaction, so it must not be used once `tx` is replaced below.
  auto in_tx = q().WithTx(**tx);
  CreateUserParams p{NewID(), "cus", "ten", "prj", "acc", "carol"};
  ASSERT_TRUE(in_tx.CreateUser(ctx_, p).ok());
  // Inside the transaction its own uncommitted row is visible, so both calls ran on the same
  // handle.
  ASSERT_TRUE(in_tx.GetUserByUserID(ctx_, {"ten", "prj", "acc", "carol"}).ok());
  ASSERT_TRUE((*tx)->Rollback().ok());
  // Read through the database, not the transaction. Had CreateUser gone past the transaction, the
  // user would still be there.
  EXPECT_TRUE(core::Is(q().GetUserByUserID(ctx_, {"ten", "prj", "acc", "carol"}).error(),
                       storage::kErrKeyNotFound));

  // Assigning ends the life of the first transaction object, which has been rolled back by now.
  tx = db_->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  // Reuses `p` with the same key and user id. This succeeds only because the rollback left no
  // trace of the first insert.
  ASSERT_TRUE(q().WithTx(**tx).CreateUser(ctx_, p).ok());
  ASSERT_TRUE((*tx)->Commit(ctx_).ok());
  EXPECT_TRUE(q().GetUserByUserID(ctx_, {"ten", "prj", "acc", "carol"}).ok());
}

}  // namespace kestro::queries::testing
