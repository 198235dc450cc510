/*
 * Runs the schedule statements against a database and checks the rows and row counts they give
 * back. Executions are inserted through CreateExecution, claimed with
 * FetchNextScheduledToolExecution, then moved on by the retry, finish or abandon statements, and
 * the effect shows in the next claim or in a read scoped to the tenant. A claim changes the stored
 * row, so the order of calls within a test decides what the later calls find. The case with two
 * open transactions has its own fixture, instantiated for PostgreSQL alone.
 */
#include "schedules/queries.h"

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

namespace kestro::schedules {
namespace {

using core::KSUID;
using std::chrono::hours;
using storage::TimePoint;

// 15 matches the statement methods ScheduleQueries declares: ten on executions, five on attempts
// and their outputs. A new statement changes this number too.
KESTRO_STATEMENT_TABLE_TESTS(ScheduleQueries, 15);

class ScheduleQueriesTest : public queries::testing::DatabaseTest {
 protected:
  // A new query set for each call is enough, since it holds nothing but the handle: claims and
  // turns live in the database.
  ScheduleQueries q() { return ScheduleQueries(*db_); }

  // Inserts an execution with status 0 and no start time, the state a claim starts from. Type 1
  // makes it a scheduled one, type 0 an immediate one. The ID is generated here and returned even
  // when the insert fails; the failure is recorded with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  KSUID CreateExecution(std::string tenant, int type, TimePoint run_at,
                        std::string tool = "Search") {
    CreateToolExecutionParams p;
    p.id = NewID();
    p.customer_id = "cus";
    p.tenant_id = std::move(tenant);
    p.project_id = "prj";
    // Built from the fresh ID, so executions of one test have distinct call ids.
    p.tool_call_id = "te_" + p.id.String();
    p.execution_type = type;
    p.tool_name = std::move(tool);
    p.toolkit_name = "Web";
    p.inputs = R"({"q":"x"})";
    p.run_at = run_at;
    auto row = q().CreateToolExecution(ctx_, p);
    EXPECT_TRUE(row.ok()) << row.error().Message();
    return p.id;
  }
};

// The later execution is inserted before the earlier one, so insertion order cannot pass for run
// order.
TEST_P(ScheduleQueriesTest, FetchClaimsOnlyDueExecutionsInRunOrder) {
  auto now = Now();
  auto later = CreateExecution("ten", 1, now - hours(1), "Later");
  auto first = CreateExecution("ten", 1, now - hours(2), "First");
  CreateExecution("ten", 1, now + hours(1), "Future");

  auto claimed = q().FetchNextScheduledToolExecution(ctx_);
  ASSERT_TRUE(claimed.ok()) << claimed.error().Message();
  EXPECT_EQ(claimed->id, first);
  // The row comes back as it is after the claim: it was inserted with status 0 and no start time,
  // and now has status 1 and a start time.
  EXPECT_EQ(claimed->execution_status, 1);
  EXPECT_TRUE(claimed->started_at.has_value());
  EXPECT_EQ(claimed->customer_id, "cus");
  EXPECT_EQ(claimed->project_id, "prj");
  EXPECT_FALSE(claimed->account_id.has_value());
  EXPECT_EQ(claimed->run_at, now - hours(2));
  // Matching a part of the text keeps the test independent of how the database spaces the JSON.
  EXPECT_THAT(claimed->inputs, ::testing::Optional(::testing::HasSubstr(R"("q")")));

  claimed = q().FetchNextScheduledToolExecution(ctx_);
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(claimed->id, later);

  // Nothing else is due: the future one stays, the claimed ones are in progress.
  claimed = q().FetchNextScheduledToolExecution(ctx_);
  ASSERT_FALSE(claimed.ok());
  EXPECT_TRUE(core::Is(claimed.error(), storage::kErrKeyNotFound));

  // A due retry is claimed again; a retry in the future is not.
  auto n = q().UpdateToolExecutionRetry(ctx_, {now - hours(1), first, "ten"});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  // This parks `later` an hour ahead, so it must stay out of the claims below although its
  // original run time has passed.
  n = q().UpdateToolExecutionRetry(ctx_, {now + hours(1), later, "ten"});
  ASSERT_TRUE(n.ok());
  // The tenant is part of the match, so nothing changes. Had this update landed, `later` would be
  // due an hour ago and the last fetch of this block would find it.
  n = q().UpdateToolExecutionRetry(ctx_, {now - hours(1), later, "other-tenant"});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  claimed = q().FetchNextScheduledToolExecution(ctx_);
  ASSERT_TRUE(claimed.ok());
  EXPECT_EQ(claimed->id, first);
  // The count was 0 at creation; one retry and the claim after it leave it at 1, and finishing the
  // execution below does not change it.
  EXPECT_EQ(claimed->retry_count, 1);
  EXPECT_EQ(claimed->retry_at, now - hours(1));
  EXPECT_FALSE(q().FetchNextScheduledToolExecution(ctx_).ok());

  // The fields are status, start, finish, ID and tenant. A start an hour back lets the read below
  // show that the stored start time is the one passed here.
  n = q().UpdateToolExecutionFinished(ctx_, {100, now - hours(1), now, first, "ten"});
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1);
  auto details = q().GetTenantScheduledToolExecutionDetailsByID(ctx_, "ten", first);
  ASSERT_TRUE(details.ok()) << details.error().Message();
  EXPECT_EQ(details->execution_status, 100);
  EXPECT_EQ(details->finished_at, now);
  EXPECT_EQ(details->started_at, now - hours(1));
  EXPECT_EQ(details->retry_count, 1);

  // The right ID under the wrong tenant gives the same error as a missing row.
  auto foreign = q().GetTenantScheduledToolExecutionDetailsByID(ctx_, "other", first);
  ASSERT_FALSE(foreign.ok());
  EXPECT_TRUE(core::Is(foreign.error(), storage::kErrKeyNotFound));
}

// Claims take turns between the tenants with something due: the least recently served tenant
// gives its oldest due execution. A tenant with nothing due (only future or claimed rows) is
// passed over whatever its turn; a claim not marked as served leaves the turns as they were.
TEST_P(ScheduleQueriesTest, ClaimsServeTheLeastRecentlyServedTenantFirst) {
  // Each due row of "a" is older than those of "b", so run time alone would give a1, a2, a3, b1,
  // b2. Taking turns, with one claim left unmarked, gives a1, b1, a2, a3, b2 instead.
  auto now = Now();
  auto a1 = CreateExecution("a", 1, now - hours(5));
  auto a2 = CreateExecution("a", 1, now - hours(4));
  auto a3 = CreateExecution("a", 1, now - hours(3));
  auto b1 = CreateExecution("b", 1, now - hours(1));
  auto b2 = CreateExecution("b", 1, now - hours(1) + std::chrono::seconds(1));
  CreateExecution("c", 1, now + hours(1));  // never served, but nothing due

  // Claims one execution and, if asked, records the turn of its tenant. A failed claim gives a
  // default KSUID, which the comparison at the call then reports as well.
  auto claim = [&](bool mark) -> KSUID {
    auto claimed = q().FetchNextScheduledToolExecution(ctx_);
    EXPECT_TRUE(claimed.ok()) << claimed.error().Message();
    if (!claimed.ok()) return KSUID();
    if (mark) {
      EXPECT_TRUE(q().MarkScheduleTenantServed(ctx_, claimed->tenant_id).ok());
    }
    return claimed->id;
  };
  // "a" and "b" were never served: the tie goes to the first tenant id.
  EXPECT_EQ(claim(true), a1);
  // "a" has just been marked, and a tenant that was never served goes before it.
  EXPECT_EQ(claim(true), b1);
  // Both tenants are marked by now, "a" longer ago. This claim takes a2 but does not record the
  // turn.
  EXPECT_EQ(claim(false), a2);
  EXPECT_EQ(claim(true), a3);  // still "a"'s turn
  EXPECT_EQ(claim(true), b2);
  // Only "c"'s future execution is left.
  auto none = q().FetchNextScheduledToolExecution(ctx_);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(core::Is(none.error(), storage::kErrKeyNotFound));

  // Marking a tenant that has no row is harmless.
  EXPECT_TRUE(q().MarkScheduleTenantServed(ctx_, "nobody").ok());
}

TEST_P(ScheduleQueriesTest, StaleExecutionsAreClaimedOnesOlderThanTheAgeAndNotFinished) {
  auto now = Now();
  auto a = CreateExecution("ten", 1, now - hours(2));
  auto b = CreateExecution("ten", 1, now - hours(1));
  CreateExecution("ten", 1, now - hours(1));  // due, never claimed
  ASSERT_TRUE(q().FetchNextScheduledToolExecution(ctx_).ok());
  ASSERT_TRUE(q().FetchNextScheduledToolExecution(ctx_).ok());
  ASSERT_TRUE(q().UpdateToolExecutionFinished(ctx_, {3, now, now, b, "ten"}).ok());

  // With an age of 0 any claim is old enough, so this call tells states apart, not ages: the
  // finished row and the unclaimed row must be missing.
  auto stale = q().GetStaleToolExecutions(ctx_, 0, 10);
  ASSERT_TRUE(stale.ok()) << stale.error().Message();
  ASSERT_EQ(stale->size(), 1u);
  EXPECT_EQ(stale->front().id, a);
  EXPECT_EQ(stale->front().execution_status, 1);
  // The result is the number of rows changed. The second call gives 0 because the first moved the
  // row out of "in_progress", so a late or repeated call cannot overwrite a final state.
  auto failed = q().FailAbandonedToolExecution(ctx_, a);
  ASSERT_TRUE(failed.ok()) << failed.error().Message();
  EXPECT_EQ(*failed, 1);
  failed = q().FailAbandonedToolExecution(ctx_, a);  // already failed
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(*failed, 0);

  stale = q().GetStaleToolExecutions(ctx_, 0, 10);
  ASSERT_TRUE(stale.ok());
  EXPECT_TRUE(stale->empty());
  // Claimed just now: not stale for an age of an hour.
  ASSERT_TRUE(q().FetchNextScheduledToolExecution(ctx_).ok());
  // The row claimed here has a run time one hour back, so it would be listed if its age were
  // counted from run_at. The age counts from the claim.
  stale = q().GetStaleToolExecutions(ctx_, 3600, 10);
  ASSERT_TRUE(stale.ok()) << stale.error().Message();
  EXPECT_TRUE(stale->empty());
}

TEST_P(ScheduleQueriesTest, ScheduledPageAndCountCoverOnlyTheTenantsScheduledRows) {
  auto now = Now();
  std::vector<KSUID> scheduled;
  // scheduled[i] runs i hours from now, so the highest index has the latest run time.
  for (int i = 0; i < 4; ++i) scheduled.push_back(CreateExecution("ten", 1, now + hours(i)));
  CreateExecution("ten", 0, now);    // immediate
  CreateExecution("other", 1, now);  // another tenant

  auto count = q().GetTenantScheduledToolExecutionsCount(ctx_, "ten");
  ASSERT_TRUE(count.ok()) << count.error().Message();
  EXPECT_EQ(*count, 4);

  // Limit 2, offset 1: the order is 3, 2, 1, 0, the offset drops 3, and the page holds 2 and 1.
  auto page = q().GetTenantScheduledToolExecutionsPage(ctx_, {"ten", 2, 1});
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->size(), 2u);
  // Latest run time first; the offset skips the latest.
  EXPECT_EQ((*page)[0].id, scheduled[2]);
  EXPECT_EQ((*page)[1].id, scheduled[1]);

  // A tenant without rows counts as 0 and is not reported as kErrKeyNotFound.
  count = q().GetTenantScheduledToolExecutionsCount(ctx_, "nobody");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
}

// An execution without attempts still gives a row, so a reader must look at
// tool_execution_attempt_id before treating a row as an attempt.
TEST_P(ScheduleQueriesTest, AttemptsOfAnExecutionWithoutAttemptsGiveOneEmptyRow) {
  auto exec = CreateExecution("ten", 1, Now());
  auto rows = q().GetTenantScheduledToolExecutionAttemptsByID(ctx_, "ten", exec);
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = rows->front();
  EXPECT_EQ(r.tool_execution_id, exec);
  EXPECT_FALSE(r.tool_execution_attempt_id || r.started_at || r.finished_at || r.success ||
               r.output_value || r.output_error_id || r.output_error_message ||
               r.output_error_can_retry || r.output_requires_authz_id ||
               r.output_requires_authz_status);

  // For a foreign tenant the list is empty and the call still succeeds. No row therefore means no
  // such execution for this tenant, while one empty row means no attempts yet.
  rows = q().GetTenantScheduledToolExecutionAttemptsByID(ctx_, "other", exec);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(rows->empty());
}

TEST_P(ScheduleQueriesTest, AttemptsCarryTheirOutputsInCreationOrder) {
  auto now = Now();
  auto exec = CreateExecution("ten", 1, now);

  auto a1 = NewID();
  // The attempt starts open, with no finish time, duration or output; the update below fills in
  // its outcome.
  auto created = q().CreateToolExecutionAttempt(
      ctx_, {a1, exec, now, std::nullopt, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_EQ(created->id, a1);
  // Here the attempt's ID comes last in the list, after the new values, unlike in the create call.
  auto n = q().UpdateToolExecutionAttempt(
      ctx_, {now + hours(1), false, 1500, std::nullopt, "worker unreachable", a1});
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, 1);
  auto err_id = NewID();
  auto e = q().CreateToolExecutionAttemptOutputError(
      ctx_, {err_id, a1, "boom", "dev detail", true, 2000, std::nullopt});
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(*e, err_id);

  // The second attempt is inserted already finished, which needs no update afterwards.
  auto a2 = NewID();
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
  ASSERT_EQ(rows->size(), 2u);
  // Both attempts have the same started_at, so that time alone cannot put them in this order.
  const auto& r1 = (*rows)[0];
  EXPECT_EQ(r1.tool_execution_attempt_id, a1);
  EXPECT_EQ(r1.success, false);
  EXPECT_EQ(r1.finished_at, now + hours(1));
  EXPECT_EQ(r1.output_error_id, err_id);
  EXPECT_EQ(r1.output_error_message, "boom");
  EXPECT_EQ(r1.output_error_developer_message, "dev detail");
  EXPECT_EQ(r1.output_error_can_retry, true);
  EXPECT_EQ(r1.output_error_retry_after_ms, 2000);
  EXPECT_FALSE(r1.output_error_additional_prompt_content.has_value());
  // A row has columns for both kinds of output; those of the kind the attempt lacks are absent.
  EXPECT_FALSE(r1.output_requires_authz_id.has_value());
  const auto& r2 = (*rows)[1];
  EXPECT_EQ(r2.tool_execution_attempt_id, a2);
  EXPECT_EQ(r2.success, true);
  EXPECT_TRUE(r2.output_value.has_value());
  EXPECT_FALSE(r2.output_error_id.has_value());
  EXPECT_EQ(r2.output_requires_authz_id, authz_id);
  EXPECT_EQ(r2.output_requires_authz_status, "pending");
  EXPECT_EQ(r2.output_requires_authz_authorization_url, "https://auth.example/x");
  EXPECT_EQ(r2.output_requires_authz_scopes, "email profile");

  // An attempt must belong to an existing execution.
  auto orphan = q().CreateToolExecutionAttempt(
      ctx_, {NewID(), NewID(), now, std::nullopt, false, std::nullopt, std::nullopt});
  // The second NewID() is an execution ID that was never inserted, so the insert must fail.
  EXPECT_FALSE(orphan.ok());
}

KESTRO_INSTANTIATE_DATABASE_TESTS(ScheduleQueriesTest);

// Runs only on PostgreSQL: SQLite has one writer at a time.
class ScheduleQueriesPgTest : public ScheduleQueriesTest {};

// Two engines sharing the database claim different executions: a row claimed by an open
// transaction is skipped, not waited for.
TEST_P(ScheduleQueriesPgTest, ConcurrentClaimsSkipRowsClaimedElsewhere) {
  // Both rows belong to one tenant, so tenant turns play no part in which of them is claimed.
  auto now = Now();
  auto first = CreateExecution("ten", 1, now - hours(2));
  auto second = CreateExecution("ten", 1, now - hours(1));

  // This transaction stays open during the second claim, which keeps the first claim uncommitted
  // and its row locked.
  auto tx1 = db_->Begin(ctx_);
  ASSERT_TRUE(tx1.ok()) << tx1.error().Message();
  auto claimed1 = q().WithTx(**tx1).FetchNextScheduledToolExecution(ctx_);
  ASSERT_TRUE(claimed1.ok()) << claimed1.error().Message();
  EXPECT_EQ(claimed1->id, first);

  auto tx2 = db_->Begin(ctx_);
  ASSERT_TRUE(tx2.ok()) << tx2.error().Message();
  // Waiting for the first claim's lock would be the fault; fail instead of hanging.
  ASSERT_TRUE((*tx2)->Exec(ctx_, "SET LOCAL lock_timeout = '5s'").ok());
  // PostgreSQL does not show tx2 the uncommitted claim, so to tx2 the first row still looks due.
  // The row lock is what makes this claim move on to the second.
  auto claimed2 = q().WithTx(**tx2).FetchNextScheduledToolExecution(ctx_);
  ASSERT_TRUE(claimed2.ok()) << claimed2.error().Message();
  EXPECT_EQ(claimed2->id, second);

  // After both commits the two claims are visible to everyone, and nothing due remains.
  ASSERT_TRUE((*tx1)->Commit(ctx_).ok());
  ASSERT_TRUE((*tx2)->Commit(ctx_).ok());
  EXPECT_TRUE(
      core::Is(q().FetchNextScheduledToolExecution(ctx_).error(), storage::kErrKeyNotFound));
}

// GoogleTest ties a TEST_P case to the suite it names, so deriving from ScheduleQueriesTest brings
// its helpers here but does not run its cases again.
INSTANTIATE_TEST_SUITE_P(Postgres, ScheduleQueriesPgTest,
                         ::testing::ValuesIn(queries::testing::PostgresBackends()),
                         queries::testing::BackendName);

}  // namespace
}  // namespace kestro::schedules
