/*
 * Runs the worker statements: each method finds its row by name in one constant table, binds
 * parameters by position and reads result columns by name. Each row holds one statement twice,
 * with ? placeholders for SQLite and $1, $2 and so on for PostgreSQL, so an edit belongs in both
 * texts. Saving a worker takes two calls in order: UpsertWorker, then the Create method for its
 * config_type, given the ksuid that UpsertWorker returned. Both reads join the configuration
 * tables back on, and config_type picks the one that supplies the settings.
 */
#include "workers/queries.h"

#include <utility>

namespace kestro::workers {

namespace {

using queries::StatementKind;

// The worker statements, one row each: name, kind, SQLite text, PostgreSQL text.
constexpr queries::Statement kStatements[] = {
    {"UpsertWorker", StatementKind::kOne,
     R"(-- name: UpsertWorker :one
INSERT INTO worker (ksuid, tenant_id, project_id, account_id, director_id, worker_id, enabled,
                    config_type)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (tenant_id, project_id, account_id, worker_id) DO UPDATE
SET enabled = EXCLUDED.enabled, config_type = EXCLUDED.config_type,
    updated_at = CURRENT_TIMESTAMP
RETURNING ksuid)",
     R"(-- name: UpsertWorker :one
INSERT INTO worker (ksuid, tenant_id, project_id, account_id, director_id, worker_id, enabled,
                    config_type)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8)
ON CONFLICT (tenant_id, project_id, account_id, worker_id) DO UPDATE
SET enabled = EXCLUDED.enabled, config_type = EXCLUDED.config_type,
    updated_at = CURRENT_TIMESTAMP
RETURNING ksuid)"},

    {"CreateHTTPWorkerConfig", StatementKind::kExec,
     R"(-- name: CreateHTTPWorkerConfig :exec
INSERT INTO http_worker_configs (ksuid, worker_ksuid, uri, timeout, retry, secret)
VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT (worker_ksuid) DO UPDATE
SET uri = EXCLUDED.uri, timeout = EXCLUDED.timeout, retry = EXCLUDED.retry,
    secret = EXCLUDED.secret)",
     R"(-- name: CreateHTTPWorkerConfig :exec
INSERT INTO http_worker_configs (ksuid, worker_ksuid, uri, timeout, retry, secret)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (worker_ksuid) DO UPDATE
SET uri = EXCLUDED.uri, timeout = EXCLUDED.timeout, retry = EXCLUDED.retry,
    secret = EXCLUDED.secret)"},

    {"CreateMCPWorkerConfig", StatementKind::kExec,
     R"(-- name: CreateMCPWorkerConfig :exec
INSERT INTO mcp_worker_configs (ksuid, worker_ksuid, uri, timeout, retry, secret)
VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT (worker_ksuid) DO UPDATE
SET uri = EXCLUDED.uri, timeout = EXCLUDED.timeout, retry = EXCLUDED.retry,
    secret = EXCLUDED.secret)",
     R"(-- name: CreateMCPWorkerConfig :exec
INSERT INTO mcp_worker_configs (ksuid, worker_ksuid, uri, timeout, retry, secret)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (worker_ksuid) DO UPDATE
SET uri = EXCLUDED.uri, timeout = EXCLUDED.timeout, retry = EXCLUDED.retry,
    secret = EXCLUDED.secret)"},

    {"CreateJTPWorkerConfig", StatementKind::kExec,
     R"(-- name: CreateJTPWorkerConfig :exec
INSERT INTO jtp_worker_configs (ksuid, worker_ksuid, uri, timeout, retry, secret)
VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT (worker_ksuid) DO UPDATE
SET uri = EXCLUDED.uri, timeout = EXCLUDED.timeout, retry = EXCLUDED.retry,
    secret = EXCLUDED.secret)",
     R"(-- name: CreateJTPWorkerConfig :exec
INSERT INTO jtp_worker_configs (ksuid, worker_ksuid, uri, timeout, retry, secret)
VALUES ($1, $2, $3, $4, $5, $6)
ON CONFLICT (worker_ksuid) DO UPDATE
SET uri = EXCLUDED.uri, timeout = EXCLUDED.timeout, retry = EXCLUDED.retry,
    secret = EXCLUDED.secret)"},

    {"DeleteWorker", StatementKind::kOne,
     R"(-- name: DeleteWorker :one
DELETE FROM worker
WHERE tenant_id = ? AND project_id = ? AND account_id = ? AND worker_id = ?
RETURNING ksuid, config_type)",
     R"(-- name: DeleteWorker :one
DELETE FROM worker
WHERE tenant_id = $1 AND project_id = $2 AND account_id = $3 AND worker_id = $4
RETURNING ksuid, config_type)"},

    {"WorkerCount", StatementKind::kOne,
     R"(-- name: WorkerCount :one
SELECT COUNT(*) AS count FROM worker
WHERE tenant_id = ? AND project_id = ? AND account_id = ?)",
     R"(-- name: WorkerCount :one
SELECT COUNT(*) AS count FROM worker
WHERE tenant_id = $1 AND project_id = $2 AND account_id = $3)"},

    {"GetWorkerByID", StatementKind::kOne,
     R"(-- name: GetWorkerByID :one
SELECT w.ksuid, w.created_at, w.updated_at, w.tenant_id, w.project_id, w.account_id,
       w.director_id, w.worker_id, w.enabled, w.config_type,
       CASE w.config_type WHEN 'http' THEN h.uri WHEN 'mcp' THEN m.uri WHEN 'jtp' THEN j.uri END
           AS uri,
       CASE w.config_type WHEN 'http' THEN h.timeout WHEN 'mcp' THEN m.timeout
           WHEN 'jtp' THEN j.timeout END AS timeout,
       CASE w.config_type WHEN 'http' THEN h.retry WHEN 'mcp' THEN m.retry
           WHEN 'jtp' THEN j.retry END AS retry,
       CASE w.config_type WHEN 'http' THEN h.secret WHEN 'mcp' THEN m.secret
           WHEN 'jtp' THEN j.secret END AS secret
FROM worker w
LEFT JOIN http_worker_configs h ON h.worker_ksuid = w.ksuid AND w.config_type = 'http'
LEFT JOIN mcp_worker_configs m ON m.worker_ksuid = w.ksuid AND w.config_type = 'mcp'
LEFT JOIN jtp_worker_configs j ON j.worker_ksuid = w.ksuid AND w.config_type = 'jtp'
WHERE w.tenant_id = ? AND w.project_id = ? AND w.account_id = ? AND w.worker_id = ?)",
     R"(-- name: GetWorkerByID :one
SELECT w.ksuid, w.created_at, w.updated_at, w.tenant_id, w.project_id, w.account_id,
       w.director_id, w.worker_id, w.enabled, w.config_type,
       CASE w.config_type WHEN 'http' THEN h.uri WHEN 'mcp' THEN m.uri WHEN 'jtp' THEN j.uri END
           AS uri,
       CASE w.config_type WHEN 'http' THEN h.timeout WHEN 'mcp' THEN m.timeout
           WHEN 'jtp' THEN j.timeout END AS timeout,
       CASE w.config_type WHEN 'http' THEN h.retry WHEN 'mcp' THEN m.retry
           WHEN 'jtp' THEN j.retry END AS retry,
       CASE w.config_type WHEN 'http' THEN h.secret WHEN 'mcp' THEN m.secret
           WHEN 'jtp' THEN j.secret END AS secret
FROM worker w
LEFT JOIN http_worker_configs h ON h.worker_ksuid = w.ksuid AND w.config_type = 'http'
LEFT JOIN mcp_worker_configs m ON m.worker_ksuid = w.ksuid AND w.config_type = 'mcp'
LEFT JOIN jtp_worker_configs j ON j.worker_ksuid = w.ksuid AND w.config_type = 'jtp'
WHERE w.tenant_id = $1 AND w.project_id = $2 AND w.account_id = $3 AND w.worker_id = $4)"},

    {"GetWorkersByTenantID", StatementKind::kMany,
     R"(-- name: GetWorkersByTenantID :many
SELECT w.ksuid, w.created_at, w.updated_at, w.tenant_id, w.project_id, w.account_id,
       w.director_id, w.worker_id, w.enabled, w.config_type,
       CASE w.config_type WHEN 'http' THEN h.uri WHEN 'mcp' THEN m.uri WHEN 'jtp' THEN j.uri END
           AS uri,
       CASE w.config_type WHEN 'http' THEN h.timeout WHEN 'mcp' THEN m.timeout
           WHEN 'jtp' THEN j.timeout END AS timeout,
       CASE w.config_type WHEN 'http' THEN h.retry WHEN 'mcp' THEN m.retry
           WHEN 'jtp' THEN j.retry END AS retry,
       CASE w.config_type WHEN 'http' THEN h.secret WHEN 'mcp' THEN m.secret
           WHEN 'jtp' THEN j.secret END AS secret
FROM worker w
LEFT JOIN http_worker_configs h ON h.worker_ksuid = w.ksuid AND w.config_type = 'http'
LEFT JOIN mcp_worker_configs m ON m.worker_ksuid = w.ksuid AND w.config_type = 'mcp'
LEFT JOIN jtp_worker_configs j ON j.worker_ksuid = w.ksuid AND w.config_type = 'jtp'
WHERE w.tenant_id = ?
ORDER BY w.created_at, w.ksuid)",
     R"(-- name: GetWorkersByTenantID :many
SELECT w.ksuid, w.created_at, w.updated_at, w.tenant_id, w.project_id, w.account_id,
       w.director_id, w.worker_id, w.enabled, w.config_type,
       CASE w.config_type WHEN 'http' THEN h.uri WHEN 'mcp' THEN m.uri WHEN 'jtp' THEN j.uri END
           AS uri,
       CASE w.config_type WHEN 'http' THEN h.timeout WHEN 'mcp' THEN m.timeout
           WHEN 'jtp' THEN j.timeout END AS timeout,
       CASE w.config_type WHEN 'http' THEN h.retry WHEN 'mcp' THEN m.retry
           WHEN 'jtp' THEN j.retry END AS retry,
       CASE w.config_type WHEN 'http' THEN h.secret WHEN 'mcp' THEN m.secret
           WHEN 'jtp' THEN j.secret END AS secret
FROM worker w
LEFT JOIN http_worker_configs h ON h.worker_ksuid = w.ksuid AND w.config_type = 'http'
LEFT JOIN mcp_worker_configs m ON m.worker_ksuid = w.ksuid AND w.config_type = 'mcp'
LEFT JOIN jtp_worker_configs j ON j.worker_ksuid = w.ksuid AND w.config_type = 'jtp'
WHERE w.tenant_id = $1
ORDER BY w.created_at, w.ksuid)"},
};

// Reads one row of GetWorkerByID or GetWorkersByTenantID. Both statements select the same fourteen
// columns under the same names, which lets them share this reader; a column added or renamed here
// has to change in both statements and in both dialects of each. The aliases after the CASE
// expressions matter for this, since uri, timeout, retry and secret are looked up by those names.
WorkerDetailsRow ReadWorkerDetails(queries::RowReader& r) {
  WorkerDetailsRow w;
  w.ksuid = r.Ksuid("ksuid");
  w.created_at = r.Time("created_at");
  w.updated_at = r.Time("updated_at");
  w.tenant_id = r.Text("tenant_id");
  w.project_id = r.OptText("project_id");
  w.account_id = r.OptText("account_id");
  w.director_id = r.Text("director_id");
  w.worker_id = r.Text("worker_id");
  w.enabled = r.Bool("enabled");
  w.config_type = r.Text("config_type");
  // These four are optional because the joins are LEFT JOINs and the CASE expressions have no
  // ELSE. They are all NULL when the worker has no row in the table its config_type names, or when
  // config_type is none of http, mcp and jtp. An "http" worker read between UpsertWorker and
  // CreateHTTPWorkerConfig, for example, is still found, but without a uri. A NULL secret beside a
  // present uri means that the configuration was stored without one.
  w.uri = r.OptText("uri");
  w.timeout = r.OptInt("timeout");
  w.retry = r.OptInt("retry");
  w.secret = r.OptText("secret");
  return w;
}

// The braces fill DeleteWorkerRow in the order of its fields, so the two reads must keep that
// order; the names match the RETURNING list of the statement.
DeleteWorkerRow ReadDeleteWorkerRow(queries::RowReader& r) {
  return {r.Ksuid("ksuid"), r.Text("config_type")};
}

// Binds the six values of a configuration insert. The order must follow the column list shared by
// the three Create statements, because placeholders know only positions: p.uri is third and so
// becomes $3, p.timeout becomes $4. Swapping timeout and retry would still compile, as both are
// 64-bit integers, and would store each in the other's column.
queries::Params WorkerConfigValues(const WorkerConfigParams& p) {
  return queries::Args(p.ksuid, p.worker_ksuid, p.uri, p.timeout, p.retry, p.secret);
}

}  // namespace

// The span refers to a constant array with static storage, so it stays valid for the whole run of
// the program.
std::span<const queries::Statement> WorkerQueries::Statements() { return kStatements; }

// Inserts the worker, or updates the one that already has the same tenant, project, account and
// worker_id. An update changes only enabled, config_type and updated_at; the stored ksuid and
// director_id stay, and those in p are dropped. The result is therefore the stored ksuid: if a
// worker was saved with ksuid A and is saved again with B, the call returns A. Configuration rows
// must be written with the returned value, not with p.ksuid, or the joins on worker_ksuid will not
// find them.
core::Result<core::KSUID> WorkerQueries::UpsertWorker(const core::Context& ctx,
                                                      const UpsertWorkerParams& p) {
  return run_.One(ctx, queries::Find(kStatements, "UpsertWorker"),
                  queries::Args(p.ksuid, p.tenant_id, p.project_id, p.account_id, p.director_id,
                                p.worker_id, p.enabled, p.config_type),
                  queries::KsuidColumn("ksuid"));
}

// Stores the settings in http_worker_configs, at most one row per worker_ksuid. A second call for
// the same worker overwrites uri, timeout, retry and secret but keeps the first row's own ksuid.
// The secret is replaced even when p.secret is empty, so a caller who wants to keep the old one
// has to pass it again.
core::Status WorkerQueries::CreateHTTPWorkerConfig(const core::Context& ctx,
                                                   const CreateHTTPWorkerConfigParams& p) {
  return run_.Exec(ctx, queries::Find(kStatements, "CreateHTTPWorkerConfig"),
                   WorkerConfigValues(p));
}

// Same parameter type as the HTTP and JTP methods, so the compiler cannot tell a mix-up: the
// method called, not the argument, decides the table. Nothing here compares that table with the
// worker's config_type.
core::Status WorkerQueries::CreateMCPWorkerConfig(const core::Context& ctx,
                                                  const CreateMCPWorkerConfigParams& p) {
  return run_.Exec(ctx, queries::Find(kStatements, "CreateMCPWorkerConfig"), WorkerConfigValues(p));
}

// A worker whose config_type changes can keep rows in the tables of its former types. The reads
// skip them, since each join also requires the matching config_type.
core::Status WorkerQueries::CreateJTPWorkerConfig(const core::Context& ctx,
                                                  const CreateJTPWorkerConfigParams& p) {
  return run_.Exec(ctx, queries::Find(kStatements, "CreateJTPWorkerConfig"), WorkerConfigValues(p));
}

// Removes the worker and reports what was removed in a single statement, so no earlier read is
// needed to learn its ksuid and config_type. When the key matches no worker, RETURNING yields no
// row and the result is storage::kErrKeyNotFound.
core::Result<DeleteWorkerRow> WorkerQueries::DeleteWorker(const core::Context& ctx,
                                                          const DeleteWorkerParams& p) {
  return run_.One(ctx, queries::Find(kStatements, "DeleteWorker"),
                  queries::Args(p.tenant_id, p.project_id, p.account_id, p.worker_id),
                  ReadDeleteWorkerRow);
}

// COUNT(*) without grouping yields one row even when nothing matches, so an account without
// workers gives 0, not storage::kErrKeyNotFound. The column name read here is the alias set in the
// statement.
core::Result<std::int64_t> WorkerQueries::WorkerCount(const core::Context& ctx,
                                                      const WorkerCountParams& p) {
  return run_.One(ctx, queries::Find(kStatements, "WorkerCount"),
                  queries::Args(p.tenant_id, p.project_id, p.account_id),
                  queries::IntColumn("count"));
}

// Looks up a worker by its full key. SQL equality does not match NULL, so a worker stored with a
// NULL project_id or account_id is not found this way; GetWorkersByTenantID filters by tenant
// alone and does list it.
core::Result<GetWorkerByIDRow> WorkerQueries::GetWorkerByID(const core::Context& ctx,
                                                            const GetWorkerByIDParams& p) {
  return run_.One(ctx, queries::Find(kStatements, "GetWorkerByID"),
                  queries::Args(p.tenant_id, p.project_id, p.account_id, p.worker_id),
                  ReadWorkerDetails);
}

// Lists the workers of a tenant across its projects and accounts, enabled or not, oldest first.
// Workers with the same created_at are ordered by ksuid, which keeps the order the same from call
// to call.
core::Result<std::vector<GetWorkersByTenantIDRow>> WorkerQueries::GetWorkersByTenantID(
    const core::Context& ctx, std::string_view tenant_id) {
  return run_.Many(ctx, queries::Find(kStatements, "GetWorkersByTenantID"),
                   queries::Args(tenant_id), ReadWorkerDetails);
}

}  // namespace kestro::workers
