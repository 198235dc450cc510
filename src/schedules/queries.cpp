/*
 * Runs the SQL that stores scheduled tool executions, their attempts and the outcome of each
 * attempt. Each query method looks up its statement by name, binds its values by position and
 * hands both to run_, with a reader function where rows come back. An execution is created, then
 * claimed, which moves its status from 0 or 2 to 1; after that it is finished, put back to 2 for a
 * retry, or set to 3 when its claim was abandoned. No method here opens a transaction, so calls
 * that belong together must be grouped by the caller. A changed statement needs its SQLite text,
 * its PostgreSQL text, the bound values and the reader kept in step.
 */
#include "schedules/queries.h"

#include <utility>

namespace kestro::schedules {

namespace {

using queries::StatementKind;

// The statements of scheduled executions and their attempts, one row each: name, kind, SQLite text,
// PostgreSQL text.
constexpr queries::Statement kStatements[] = {
    {"CreateToolExecution", StatementKind::kOne,
     R"(-- name: CreateToolExecution :one
INSERT INTO tool_execution (id, customer_id, tenant_id, project_id, account_id, tool_call_id,
                            execution_type, execution_status, tool_name, toolkit_name,
                            toolkit_version, user_id, inputs, run_at, started_at, created_at,
                            updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP,
        CURRENT_TIMESTAMP)
RETURNING id, tool_call_id)",
     R"(-- name: CreateToolExecution :one
INSERT INTO tool_execution (id, customer_id, tenant_id, project_id, account_id, tool_call_id,
                            execution_type, execution_status, tool_name, toolkit_name,
                            toolkit_version, user_id, inputs, run_at, started_at, created_at,
                            updated_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, CURRENT_TIMESTAMP,
        CURRENT_TIMESTAMP)
RETURNING id, tool_call_id)"},

    // The claim serves tenants in turn: of the tenants with something due, the one served least
    // recently (lowest served_turn) gives its oldest due execution. Both choices read indexes
    // only (the tenant's earliest pending run_at is the first entry of its index range), so a
    // large backlog costs nothing per claim. Runs in the claim's transaction, before
    // MarkScheduleTenantServed.
    {"FetchNextScheduledToolExecution", StatementKind::kOne,
     R"(-- name: FetchNextScheduledToolExecution :one
WITH next_tenant AS (
    SELECT t.tenant_id FROM schedule_tenant t
    WHERE julianday((SELECT MIN(p.run_at) FROM tool_execution p
                     WHERE p.tenant_id = t.tenant_id AND p.execution_status = 0))
              <= julianday('now')
       OR julianday((SELECT MIN(r.retry_at) FROM tool_execution r
                     WHERE r.tenant_id = t.tenant_id AND r.execution_status = 2))
              <= julianday('now')
    ORDER BY t.served_turn, t.tenant_id
    LIMIT 1),
candidate AS (
    SELECT id, run_at FROM (
        SELECT id, run_at FROM tool_execution
        WHERE tenant_id = (SELECT tenant_id FROM next_tenant) AND execution_status = 0
          AND julianday(run_at) <= julianday('now')
        ORDER BY run_at
        LIMIT 1)
    UNION ALL
    SELECT id, run_at FROM (
        SELECT id, run_at FROM tool_execution
        WHERE tenant_id = (SELECT tenant_id FROM next_tenant) AND execution_status = 2
          AND julianday(retry_at) <= julianday('now')
        ORDER BY run_at
        LIMIT 1))
UPDATE tool_execution
SET execution_status = 1, updated_at = CURRENT_TIMESTAMP, started_at = CURRENT_TIMESTAMP
WHERE id = (SELECT id FROM candidate ORDER BY run_at LIMIT 1)
  AND execution_status IN (0, 2)
RETURNING id, customer_id, tenant_id, project_id, account_id, created_at, updated_at,
          tool_call_id, execution_type, execution_status, tool_name, toolkit_name,
          toolkit_version, user_id, inputs, run_at, started_at, retry_at, retry_count,
          finished_at)",
     R"(-- name: FetchNextScheduledToolExecution :one
WITH next_tenant AS (
    SELECT t.tenant_id FROM schedule_tenant t
    WHERE (SELECT MIN(p.run_at) FROM tool_execution p
           WHERE p.tenant_id = t.tenant_id AND p.execution_status = 0) <= CURRENT_TIMESTAMP
       OR (SELECT MIN(r.retry_at) FROM tool_execution r
           WHERE r.tenant_id = t.tenant_id AND r.execution_status = 2) <= CURRENT_TIMESTAMP
    ORDER BY t.served_turn, t.tenant_id
    LIMIT 1),
candidate AS (
    SELECT id, run_at FROM (
        SELECT id, run_at FROM tool_execution
        WHERE tenant_id = (SELECT tenant_id FROM next_tenant) AND execution_status = 0
          AND run_at <= CURRENT_TIMESTAMP
        ORDER BY run_at
        LIMIT 1
        FOR UPDATE SKIP LOCKED) pending
    UNION ALL
    SELECT id, run_at FROM (
        SELECT id, run_at FROM tool_execution
        WHERE tenant_id = (SELECT tenant_id FROM next_tenant) AND execution_status = 2
          AND retry_at <= CURRENT_TIMESTAMP
        ORDER BY run_at
        LIMIT 1
        FOR UPDATE SKIP LOCKED) retrying)
UPDATE tool_execution
SET execution_status = 1, updated_at = CURRENT_TIMESTAMP, started_at = CURRENT_TIMESTAMP
WHERE id = (SELECT id FROM candidate ORDER BY run_at LIMIT 1)
  AND execution_status IN (0, 2)
RETURNING id, tenant_id, project_id, account_id, created_at, updated_at, tool_call_id,
          execution_type, execution_status, tool_name, toolkit_name, toolkit_version, user_id,
          inputs, run_at, started_at, retry_at, retry_count, finished_at, customer_id)"},

    // Sends a tenant to the back of the line once one of its executions is claimed. Two claims
    // at once may give two tenants the same turn; the tenant id breaks the tie.
    {"MarkScheduleTenantServed", StatementKind::kExec,
     R"(-- name: MarkScheduleTenantServed :exec
UPDATE schedule_tenant
SET served_turn = (SELECT COALESCE(MAX(served_turn), 0) + 1 FROM schedule_tenant)
WHERE tenant_id = ?)",
     R"(-- name: MarkScheduleTenantServed :exec
UPDATE schedule_tenant
SET served_turn = (SELECT COALESCE(MAX(served_turn), 0) + 1 FROM schedule_tenant)
WHERE tenant_id = $1)"},

    {"UpdateToolExecutionFinished", StatementKind::kExecRows,
     R"(-- name: UpdateToolExecutionFinished :execrows
UPDATE tool_execution
SET updated_at = CURRENT_TIMESTAMP, execution_status = ?, started_at = ?, finished_at = ?
WHERE id = ? AND tenant_id = ?)",
     R"(-- name: UpdateToolExecutionFinished :execrows
UPDATE tool_execution
SET updated_at = CURRENT_TIMESTAMP, execution_status = $1, started_at = $2, finished_at = $3
WHERE id = $4 AND tenant_id = $5)"},

    {"UpdateToolExecutionRetry", StatementKind::kExecRows,
     R"(-- name: UpdateToolExecutionRetry :execrows
UPDATE tool_execution
SET updated_at = CURRENT_TIMESTAMP, execution_status = 2, retry_at = ?,
    retry_count = retry_count + 1
WHERE id = ? AND tenant_id = ?)",
     R"(-- name: UpdateToolExecutionRetry :execrows
UPDATE tool_execution
SET updated_at = CURRENT_TIMESTAMP, execution_status = 2, retry_at = $1,
    retry_count = retry_count + 1
WHERE id = $2 AND tenant_id = $3)"},

    {"GetTenantScheduledToolExecutionsPage", StatementKind::kMany,
     R"(-- name: GetTenantScheduledToolExecutionsPage :many
SELECT id, customer_id, tenant_id, project_id, account_id, created_at, updated_at,
       tool_call_id, execution_type, execution_status, tool_name, toolkit_name, toolkit_version,
       user_id, inputs, run_at, started_at, retry_at, retry_count, finished_at
FROM tool_execution
WHERE tenant_id = ? AND execution_type = 1
ORDER BY run_at DESC, id DESC
LIMIT ? OFFSET ?)",
     R"(-- name: GetTenantScheduledToolExecutionsPage :many
SELECT id, tenant_id, project_id, account_id, created_at, updated_at, tool_call_id,
       execution_type, execution_status, tool_name, toolkit_name, toolkit_version, user_id,
       inputs, run_at, started_at, retry_at, retry_count, finished_at, customer_id
FROM tool_execution
WHERE tenant_id = $1 AND execution_type = 1
ORDER BY run_at DESC, id DESC
LIMIT $2 OFFSET $3)"},

    // Executions claimed at least the given number of seconds ago and never finished: the
    // instance that claimed them stopped (or gave up) before it recorded the attempt.
    {"GetStaleToolExecutions", StatementKind::kMany,
     R"(-- name: GetStaleToolExecutions :many
SELECT id, customer_id, tenant_id, project_id, account_id, created_at, updated_at,
       tool_call_id, execution_type, execution_status, tool_name, toolkit_name, toolkit_version,
       user_id, inputs, run_at, started_at, retry_at, retry_count, finished_at
FROM tool_execution
WHERE execution_status = 1
  AND (julianday('now') - julianday(started_at)) * 86400.0 >= ?
ORDER BY started_at
LIMIT ?)",
     R"(-- name: GetStaleToolExecutions :many
SELECT id, tenant_id, project_id, account_id, created_at, updated_at, tool_call_id,
       execution_type, execution_status, tool_name, toolkit_name, toolkit_version, user_id,
       inputs, run_at, started_at, retry_at, retry_count, finished_at, customer_id
FROM tool_execution
WHERE execution_status = 1
  AND started_at <= CURRENT_TIMESTAMP - make_interval(secs => $1)
ORDER BY started_at
LIMIT $2)"},

    // Fails one abandoned execution, unless someone finished it first.
    {"FailAbandonedToolExecution", StatementKind::kExecRows,
     R"(-- name: FailAbandonedToolExecution :execrows
UPDATE tool_execution
SET execution_status = 3, finished_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP
WHERE id = ? AND execution_status = 1)",
     R"(-- name: FailAbandonedToolExecution :execrows
UPDATE tool_execution
SET execution_status = 3, finished_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP
WHERE id = $1 AND execution_status = 1)"},

    {"GetTenantScheduledToolExecutionsCount", StatementKind::kOne,
     R"(-- name: GetTenantScheduledToolExecutionsCount :one
SELECT COUNT(*) AS count FROM tool_execution WHERE tenant_id = ? AND execution_type = 1)",
     R"(-- name: GetTenantScheduledToolExecutionsCount :one
SELECT COUNT(*) AS count FROM tool_execution WHERE tenant_id = $1 AND execution_type = 1)"},

    {"GetTenantScheduledToolExecutionDetailsByID", StatementKind::kOne,
     R"(-- name: GetTenantScheduledToolExecutionDetailsByID :one
SELECT id, customer_id, tenant_id, project_id, account_id, created_at, updated_at,
       tool_call_id, execution_type, execution_status, tool_name, toolkit_name, toolkit_version,
       user_id, inputs, run_at, started_at, retry_at, retry_count, finished_at
FROM tool_execution
WHERE tenant_id = ? AND id = ?)",
     R"(-- name: GetTenantScheduledToolExecutionDetailsByID :one
SELECT id, tenant_id, project_id, account_id, created_at, updated_at, tool_call_id,
       execution_type, execution_status, tool_name, toolkit_name, toolkit_version, user_id,
       inputs, run_at, started_at, retry_at, retry_count, finished_at, customer_id
FROM tool_execution
WHERE tenant_id = $1 AND id = $2)"},

    {"CreateToolExecutionAttempt", StatementKind::kOne,
     R"(-- name: CreateToolExecutionAttempt :one
INSERT INTO tool_execution_attempt (id, tool_execution_id, started_at, finished_at, success,
                                    worker_duration_ms, output_value, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
RETURNING id, updated_at)",
     R"(-- name: CreateToolExecutionAttempt :one
INSERT INTO tool_execution_attempt (id, tool_execution_id, started_at, finished_at, success,
                                    worker_duration_ms, output_value, created_at, updated_at)
VALUES ($1, $2, $3, $4, $5, $6, $7, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)
RETURNING id, updated_at)"},

    {"UpdateToolExecutionAttempt", StatementKind::kExecRows,
     R"(-- name: UpdateToolExecutionAttempt :execrows
UPDATE tool_execution_attempt
SET updated_at = CURRENT_TIMESTAMP, finished_at = ?, success = ?, worker_duration_ms = ?,
    output_value = ?, system_error_message = ?
WHERE id = ?)",
     R"(-- name: UpdateToolExecutionAttempt :execrows
UPDATE tool_execution_attempt
SET updated_at = CURRENT_TIMESTAMP, finished_at = $1, success = $2, worker_duration_ms = $3,
    output_value = $4, system_error_message = $5
WHERE id = $6)"},

    {"CreateToolExecutionAttemptOutputError", StatementKind::kOne,
     R"(-- name: CreateToolExecutionAttemptOutputError :one
INSERT INTO tool_execution_attempt_output_error (id, tool_execution_attempt_id, message,
                                                 developer_message, can_retry, retry_after_ms,
                                                 additional_prompt_content)
VALUES (?, ?, ?, ?, ?, ?, ?)
RETURNING id)",
     R"(-- name: CreateToolExecutionAttemptOutputError :one
INSERT INTO tool_execution_attempt_output_error (id, tool_execution_attempt_id, message,
                                                 developer_message, can_retry, retry_after_ms,
                                                 additional_prompt_content)
VALUES ($1, $2, $3, $4, $5, $6, $7)
RETURNING id)"},

    {"CreateToolExecutionAttemptOutputRequiresAuthz", StatementKind::kOne,
     R"(-- name: CreateToolExecutionAttemptOutputRequiresAuthz :one
INSERT INTO tool_execution_attempt_output_requires_authz (id, tool_execution_attempt_id, status,
                                                          authorization_url, authorization_id,
                                                          user_id, provider_id, scopes)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
RETURNING id)",
     R"(-- name: CreateToolExecutionAttemptOutputRequiresAuthz :one
INSERT INTO tool_execution_attempt_output_requires_authz (id, tool_execution_attempt_id, status,
                                                          authorization_url, authorization_id,
                                                          user_id, provider_id, scopes)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
RETURNING id)"},

    {"GetTenantScheduledToolExecutionAttemptsByID", StatementKind::kMany,
     R"(-- name: GetTenantScheduledToolExecutionAttemptsByID :many
SELECT te.id AS tool_execution_id,
       tea.id AS tool_execution_attempt_id,
       tea.started_at,
       tea.finished_at,
       tea.success,
       tea.output_value,
       teoe.id AS output_error_id,
       teoe.message AS output_error_message,
       teoe.developer_message AS output_error_developer_message,
       teoe.additional_prompt_content AS output_error_additional_prompt_content,
       teoe.can_retry AS output_error_can_retry,
       teoe.retry_after_ms AS output_error_retry_after_ms,
       tear.id AS output_requires_authz_id,
       tear.status AS output_requires_authz_status,
       tear.authorization_url AS output_requires_authz_authorization_url,
       tear.authorization_id AS output_requires_authz_authorization_id,
       tear.user_id AS output_requires_authz_user_id,
       tear.provider_id AS output_requires_authz_provider_id,
       tear.scopes AS output_requires_authz_scopes,
       tea.system_error_message
FROM tool_execution te
LEFT JOIN tool_execution_attempt tea ON tea.tool_execution_id = te.id
LEFT JOIN tool_execution_attempt_output_error teoe ON teoe.tool_execution_attempt_id = tea.id
LEFT JOIN tool_execution_attempt_output_requires_authz tear
       ON tear.tool_execution_attempt_id = tea.id
WHERE te.tenant_id = ? AND te.id = ?
ORDER BY tea.created_at ASC, tea.rowid ASC)",
     R"(-- name: GetTenantScheduledToolExecutionAttemptsByID :many
SELECT te.id AS tool_execution_id,
       tea.id AS tool_execution_attempt_id,
       tea.started_at,
       tea.finished_at,
       tea.success,
       tea.output_value,
       teoe.id AS output_error_id,
       teoe.message AS output_error_message,
       teoe.developer_message AS output_error_developer_message,
       teoe.additional_prompt_content AS output_error_additional_prompt_content,
       teoe.can_retry AS output_error_can_retry,
       teoe.retry_after_ms AS output_error_retry_after_ms,
       tear.id AS output_requires_authz_id,
       tear.status AS output_requires_authz_status,
       tear.authorization_url AS output_requires_authz_authorization_url,
       tear.authorization_id AS output_requires_authz_authorization_id,
       tear.user_id AS output_requires_authz_user_id,
       tear.provider_id AS output_requires_authz_provider_id,
       tear.scopes AS output_requires_authz_scopes,
       tea.system_error_message
FROM tool_execution te
LEFT JOIN tool_execution_attempt tea ON tea.tool_execution_id = te.id
LEFT JOIN tool_execution_attempt_output_error teoe ON teoe.tool_execution_attempt_id = tea.id
LEFT JOIN tool_execution_attempt_output_requires_authz tear
       ON tear.tool_execution_attempt_id = tea.id
WHERE te.tenant_id = $1 AND te.id = $2
ORDER BY tea.created_at ASC, tea.id ASC)"},
};

// Shared by the claim, the tenant page, the stale list and the details lookup, so all four must
// return every column named here. Columns are asked for by name because the two SQL texts order
// them differently: customer_id comes second in SQLite and last in PostgreSQL. The Opt readers are
// for columns that may be null; making one of them a plain read would drop the difference between
// a missing value and an empty one.
ToolExecution ReadToolExecution(queries::RowReader& r) {
  ToolExecution e;
  e.id = r.Ksuid("id");
  e.customer_id = r.Text("customer_id");
  e.tenant_id = r.Text("tenant_id");
  e.project_id = r.OptText("project_id");
  e.account_id = r.OptText("account_id");
  e.created_at = r.Time("created_at");
  e.updated_at = r.Time("updated_at");
  e.tool_call_id = r.Text("tool_call_id");
  // The tenant page and its count keep only rows whose type is 1, while the claim takes due rows
  // of whichever type.
  e.execution_type = r.Int("execution_type");
  // The statements give four codes a meaning: 0 waits for run_at, 1 is claimed, 2 waits for
  // retry_at and 3 is set on abandoned executions. UpdateToolExecutionFinished stores whatever
  // code its caller passes.
  e.execution_status = r.Int("execution_status");
  e.tool_name = r.Text("tool_name");
  e.toolkit_name = r.Text("toolkit_name");
  e.toolkit_version = r.OptText("toolkit_version");
  e.user_id = r.OptText("user_id");
  e.inputs = r.OptText("inputs");
  e.run_at = r.Time("run_at");
  // The claim sets this to the current time on every round, so after a retry it holds the start of
  // the latest claim, not the first. GetStaleToolExecutions measures age from it.
  e.started_at = r.OptTime("started_at");
  // Written only by UpdateToolExecutionRetry. The claim does not clear it, so a row with status 1
  // can still show the time of its last planned retry; look at the status to know whether a retry
  // is pending.
  e.retry_at = r.OptTime("retry_at");
  // The insert does not list this column, so its starting value comes from the table definition.
  // UpdateToolExecutionRetry then raises it by one each time, and claiming or finishing leaves it
  // alone.
  e.retry_count = r.Int("retry_count");
  e.finished_at = r.OptTime("finished_at");
  return e;
}

// Fills the result by position, so the id and tool_call_id must stay in the order in which
// CreateToolExecutionRow declares them. The names must match the RETURNING clause of the insert.
CreateToolExecutionRow ReadCreateToolExecutionRow(queries::RowReader& r) {
  return {r.Ksuid("id"), r.Text("tool_call_id")};
}

// The time is returned because the database sets it with CURRENT_TIMESTAMP during the insert, so
// the caller could not know it otherwise. As above, the values are matched to the struct by
// position.
CreateToolExecutionAttemptRow ReadCreateToolExecutionAttemptRow(queries::RowReader& r) {
  return {r.Ksuid("id"), r.Time("updated_at")};
}

// Reads one row of the join from an execution to its attempts and their outcomes. The joins are
// LEFT JOINs, so everything except the execution id can be null. An execution with no attempts
// still gives one row, holding just tool_execution_id, and that row must not be counted as an
// attempt.
GetTenantScheduledToolExecutionAttemptsByIDRow ReadAttemptRow(queries::RowReader& r) {
  GetTenantScheduledToolExecutionAttemptsByIDRow a;
  a.tool_execution_id = r.Ksuid("tool_execution_id");
  // Null here means that the execution has no attempt yet; every later field in the row is then
  // null too.
  a.tool_execution_attempt_id = r.OptKsuid("tool_execution_attempt_id");
  a.started_at = r.OptTime("started_at");
  a.finished_at = r.OptTime("finished_at");
  a.success = r.OptBool("success");
  a.output_value = r.OptText("output_value");
  // Tells whether the attempt has an output error row. When it is null, the other output_error
  // fields are null because nothing joined, which is different from an error row with can_retry
  // set to false.
  a.output_error_id = r.OptKsuid("output_error_id");
  a.output_error_message = r.OptText("output_error_message");
  a.output_error_developer_message = r.OptText("output_error_developer_message");
  a.output_error_additional_prompt_content = r.OptText("output_error_additional_prompt_content");
  a.output_error_can_retry = r.OptBool("output_error_can_retry");
  a.output_error_retry_after_ms = r.OptInt("output_error_retry_after_ms");
  // Plays the same part for the authorization outcome: null means no such row joined to this
  // attempt, and the fields that follow are then null as well.
  a.output_requires_authz_id = r.OptKsuid("output_requires_authz_id");
  a.output_requires_authz_status = r.OptText("output_requires_authz_status");
  a.output_requires_authz_authorization_url = r.OptText("output_requires_authz_authorization_url");
  a.output_requires_authz_authorization_id = r.OptText("output_requires_authz_authorization_id");
  a.output_requires_authz_user_id = r.OptText("output_requires_authz_user_id");
  a.output_requires_authz_provider_id = r.OptText("output_requires_authz_provider_id");
  a.output_requires_authz_scopes = r.OptText("output_requires_authz_scopes");
  // This one lives on the attempt row itself, not in a joined outcome table.
  // CreateToolExecutionAttempt does not set it; UpdateToolExecutionAttempt does.
  a.system_error_message = r.OptText("system_error_message");
  return a;
}

}  // namespace

// The span points into the constant table above, which has static storage, so it stays valid for
// the whole run of the program and the caller owns nothing.
std::span<const queries::Statement> ScheduleQueries::Statements() { return kStatements; }

// Inserts one execution with the id, status and times chosen by the caller; created_at and
// updated_at come from the database. The statement writes to tool_execution alone, whereas the
// claim picks its tenant from schedule_tenant, so the execution can be claimed only if its tenant
// has a row there.
core::Result<CreateToolExecutionRow> ScheduleQueries::CreateToolExecution(
    const core::Context& ctx, const CreateToolExecutionParams& p) {
  // The 15 values follow the column list exactly: p.id goes to $1, p.run_at to $14 and
  // p.started_at to $15, and the last two of the 17 columns are filled by CURRENT_TIMESTAMP.
  // SQLite's plain ? marks carry no numbers, so swapping two values of the same type would store
  // them in the wrong columns without an SQL error.
  return run_.One(
      ctx, queries::Find(kStatements, "CreateToolExecution"),
      queries::Args(p.id, p.customer_id, p.tenant_id, p.project_id, p.account_id, p.tool_call_id,
                    p.execution_type, p.execution_status, p.tool_name, p.toolkit_name,
                    p.toolkit_version, p.user_id, p.inputs, p.run_at, p.started_at),
      ReadCreateToolExecutionRow);
}

// Claims one due execution and returns it as it stands after the update, with status 1 and a fresh
// started_at. The statement takes at most one pending row and one retry row from the chosen
// tenant, and the earlier run_at wins. Say one row is pending since 10:05 and another has run_at
// 10:00 and retry_at 10:10: at 10:07 only the first is due, but at 10:12 the second is taken,
// since 10:00 is earlier. When nothing is due, the update matches no row.
core::Result<ToolExecution> ScheduleQueries::FetchNextScheduledToolExecution(
    const core::Context& ctx) {
  // Nothing is bound because the statement compares due times with the database's own current
  // time. In PostgreSQL, FOR UPDATE SKIP LOCKED makes a claim pass over rows that another open
  // claim has locked instead of waiting for them. The outer test on status 0 or 2 stays as a last
  // check that the chosen row is still claimable.
  return run_.One(ctx, queries::Find(kStatements, "FetchNextScheduledToolExecution"), {},
                  ReadToolExecution);
}

// Gives the tenant a turn one above the highest in the table. With turns A=4, B=7 and C=5, serving
// A sets it to 8, so C is first in line next, provided it has something due. Skipping this call
// after a claim would leave A at 4 and let it be chosen again while it has due work. The returned
// status carries no row count, so a tenant without a schedule_tenant row cannot be told apart
// here.
core::Status ScheduleQueries::MarkScheduleTenantServed(const core::Context& ctx,
                                                       std::string_view tenant_id) {
  return run_.Exec(ctx, queries::Find(kStatements, "MarkScheduleTenantServed"),
                   queries::Args(tenant_id));
}

// Records the final status and times, and returns the number of rows changed: 1 when the id
// belongs to the tenant, 0 when it does not. The row is matched by id and tenant, not by its
// current status. The started_at passed in replaces the one set by the claim.
core::Result<std::int64_t> ScheduleQueries::UpdateToolExecutionFinished(
    const core::Context& ctx, const UpdateToolExecutionFinishedParams& p) {
  // Values go in the order of the placeholders, with the SET columns first and the id and tenant
  // of the WHERE clause last, not in the order of a usual key lookup.
  return run_.ExecRows(
      ctx, queries::Find(kStatements, "UpdateToolExecutionFinished"),
      queries::Args(p.execution_status, p.started_at, p.finished_at, p.id, p.tenant_id));
}

// Puts an execution back in line by setting status 2 and the time from which it may be claimed
// again. The count is raised inside the SQL, for example from 0 to 1, so the caller need not read
// it first and two updates cannot overwrite each other's increment. run_at is left unchanged, so
// once retry_at has passed the row competes by its original due time.
core::Result<std::int64_t> ScheduleQueries::UpdateToolExecutionRetry(
    const core::Context& ctx, const UpdateToolExecutionRetryParams& p) {
  return run_.ExecRows(ctx, queries::Find(kStatements, "UpdateToolExecutionRetry"),
                       queries::Args(p.retry_at, p.id, p.tenant_id));
}

// Returns a tenant's executions with the latest run_at first. The id breaks ties, so rows with
// equal run_at keep a fixed order and do not move between pages. A limit of 20 with an offset of
// 40 skips 40 rows and returns the 41st to the 60th. Rows added between two calls can still shift
// the later pages, because the offset is counted afresh each time.
core::Result<std::vector<ToolExecution>> ScheduleQueries::GetTenantScheduledToolExecutionsPage(
    const core::Context& ctx, const GetTenantScheduledToolExecutionsPageParams& p) {
  return run_.Many(ctx, queries::Find(kStatements, "GetTenantScheduledToolExecutionsPage"),
                   queries::Args(p.tenant_id, p.limit, p.offset), ReadToolExecution);
}

// Finds claimed executions across all tenants, oldest claim first, and returns at most limit of
// them. With 600 seconds, a claim made at 12:00:00 is listed from 12:10:00 on. SQLite gets the age
// by subtracting Julian days and multiplying by 86400, so half a day becomes 43200 seconds;
// PostgreSQL subtracts the interval from the current time instead. This only reads:
// FailAbandonedToolExecution changes the status.
core::Result<std::vector<ToolExecution>> ScheduleQueries::GetStaleToolExecutions(
    const core::Context& ctx, std::int64_t older_than_seconds, std::int64_t limit) {
  return run_.Many(ctx, queries::Find(kStatements, "GetStaleToolExecutions"),
                   queries::Args(older_than_seconds, limit), ReadToolExecution);
}

// Takes only an id, which fits the stale list that spans tenants. The update also requires status
// 1, so a row whose finish or retry was recorded after the list was read is left as it is. A
// result of 0 therefore means that nothing was changed, not that the query failed.
core::Result<std::int64_t> ScheduleQueries::FailAbandonedToolExecution(const core::Context& ctx,
                                                                       const core::KSUID& id) {
  return run_.ExecRows(ctx, queries::Find(kStatements, "FailAbandonedToolExecution"),
                       queries::Args(id));
}

// Uses the same tenant and type filter as GetTenantScheduledToolExecutionsPage, so the number is
// the total for those pages; change both filters together.
core::Result<std::int64_t> ScheduleQueries::GetTenantScheduledToolExecutionsCount(
    const core::Context& ctx, std::string_view tenant_id) {
  // COUNT(*) yields a row even when nothing matches, so a tenant without executions gets 0 instead
  // of a missing row. The column name must match the alias in the SQL.
  return run_.One(ctx, queries::Find(kStatements, "GetTenantScheduledToolExecutionsCount"),
                  queries::Args(tenant_id), queries::IntColumn("count"));
}

// The tenant is part of the condition, so an id that belongs to another tenant finds no row, just
// as an unknown id does.
core::Result<ToolExecution> ScheduleQueries::GetTenantScheduledToolExecutionDetailsByID(
    const core::Context& ctx, std::string_view tenant_id, const core::KSUID& id) {
  return run_.One(ctx, queries::Find(kStatements, "GetTenantScheduledToolExecutionDetailsByID"),
                  queries::Args(tenant_id, id), ReadToolExecution);
}

// Stores an attempt under an execution that the caller names by id; the statement itself does not
// check the tenant or change the execution's status. The returned id is what the two outcome
// inserts and the later update refer to.
core::Result<CreateToolExecutionAttemptRow> ScheduleQueries::CreateToolExecutionAttempt(
    const core::Context& ctx, const CreateToolExecutionAttemptParams& p) {
  return run_.One(ctx, queries::Find(kStatements, "CreateToolExecutionAttempt"),
                  queries::Args(p.id, p.tool_execution_id, p.started_at, p.finished_at, p.success,
                                p.worker_duration_ms, p.output_value),
                  ReadCreateToolExecutionAttemptRow);
}

// Overwrites all five result columns on every call, so the caller must pass the complete result,
// not just what changed: a null output_value would erase one stored earlier. The attempt is found
// by its id alone, and the returned count is 0 when there is none.
core::Result<std::int64_t> ScheduleQueries::UpdateToolExecutionAttempt(
    const core::Context& ctx, const UpdateToolExecutionAttemptParams& p) {
  // The attempt id is bound last, as $6, because the WHERE clause follows the five SET columns.
  return run_.ExecRows(ctx, queries::Find(kStatements, "UpdateToolExecutionAttempt"),
                       queries::Args(p.finished_at, p.success, p.worker_duration_ms, p.output_value,
                                     p.system_error_message, p.id));
}

// Adds an error outcome as a separate row tied to the attempt by tool_execution_attempt_id. The
// attempts query joins on that id, so two error rows for one attempt would make the attempt appear
// twice in its result.
core::Result<core::KSUID> ScheduleQueries::CreateToolExecutionAttemptOutputError(
    const core::Context& ctx, const CreateToolExecutionAttemptOutputErrorParams& p) {
  return run_.One(ctx, queries::Find(kStatements, "CreateToolExecutionAttemptOutputError"),
                  queries::Args(p.id, p.tool_execution_attempt_id, p.message, p.developer_message,
                                p.can_retry, p.retry_after_ms, p.additional_prompt_content),
                  queries::KsuidColumn("id"));
}

// Stores the outcome of an attempt that needs authorization, in its own table. It is joined back
// in the same way as the error outcome; with two error rows and one authorization row, an attempt
// would come back as two rows.
core::Result<core::KSUID> ScheduleQueries::CreateToolExecutionAttemptOutputRequiresAuthz(
    const core::Context& ctx, const CreateToolExecutionAttemptOutputRequiresAuthzParams& p) {
  return run_.One(ctx, queries::Find(kStatements, "CreateToolExecutionAttemptOutputRequiresAuthz"),
                  queries::Args(p.id, p.tool_execution_attempt_id, p.status, p.authorization_url,
                                p.authorization_id, p.user_id, p.provider_id, p.scopes),
                  queries::KsuidColumn("id"));
}

// Lists the attempts of one execution from oldest to newest. An unknown id or another tenant's id
// gives no rows, while a matching execution without attempts gives one row with a null attempt id.
// SQLite's CURRENT_TIMESTAMP counts whole seconds, so attempts can share a created_at; rowid
// settles the order there, and the attempt id does so in PostgreSQL.
core::Result<std::vector<GetTenantScheduledToolExecutionAttemptsByIDRow>>
ScheduleQueries::GetTenantScheduledToolExecutionAttemptsByID(const core::Context& ctx,
                                                             std::string_view tenant_id,
                                                             const core::KSUID& id) {
  return run_.Many(ctx, queries::Find(kStatements, "GetTenantScheduledToolExecutionAttemptsByID"),
                   queries::Args(tenant_id, id), ReadAttemptRow);
}

}  // namespace kestro::schedules
