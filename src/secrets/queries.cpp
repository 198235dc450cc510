/*
 * Binds typed parameters to the SQL of the secret table and turns returned rows into Secret
 * values. Each method that runs SQL looks its statement up by name in kStatements, builds the
 * arguments in placeholder order and hands both to the runner, with ReadSecret as the mapper where
 * whole rows come back. Placeholders are positional, so the argument order and both SQL texts of a
 * statement have to change together. Get, list and delete end in the same owner filters, which
 * AppendFilters supplies. Nothing is kept between calls, so grouping calls into a transaction is
 * up to the caller.
 */
#include "secrets/queries.h"

#include <iterator>
#include <utility>

namespace kestro::secrets {

namespace {

using queries::StatementKind;

// The secret statements, one row each: name, kind, SQLite text, PostgreSQL text.
constexpr queries::Statement kStatements[] = {
    {"UpsertSecret", StatementKind::kOne,
     R"(-- name: UpsertSecret :one
INSERT INTO secret (ksuid, key, encrypted_value, encryption_key_id, hint, description, is_system,
                    binding_type, tenant_id, project_id, account_id, user_id)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (ksuid) DO UPDATE
SET encrypted_value = EXCLUDED.encrypted_value, hint = EXCLUDED.hint,
    description = EXCLUDED.description, updated_at = CURRENT_TIMESTAMP
RETURNING ksuid, created_at, updated_at, last_accessed_at, is_system, binding_type, tenant_id,
          project_id, account_id, user_id, "key", encrypted_value, encryption_key_id, hint,
          description)",
     R"(-- name: UpsertSecret :one
INSERT INTO secret (ksuid, key, encrypted_value, encryption_key_id, hint, description, is_system,
                    binding_type, tenant_id, project_id, account_id, user_id)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12)
ON CONFLICT (ksuid) DO UPDATE
SET encrypted_value = EXCLUDED.encrypted_value, hint = EXCLUDED.hint,
    description = EXCLUDED.description, updated_at = CURRENT_TIMESTAMP
RETURNING ksuid, created_at, updated_at, last_accessed_at, is_system, binding_type, tenant_id,
          project_id, account_id, user_id, key, encrypted_value, encryption_key_id, hint,
          description)"},

    {"GetSecretByKey", StatementKind::kOne,
     R"(-- name: GetSecretByKey :one
SELECT ksuid, created_at, updated_at, last_accessed_at, is_system, binding_type, tenant_id,
       project_id, account_id, user_id, "key", encrypted_value, encryption_key_id, hint,
       description
FROM secret
WHERE key = ? AND binding_type = ?
  AND (COALESCE(?, 0) = 0 OR tenant_id = ?)
  AND (COALESCE(?, 0) = 0 OR project_id = ?)
  AND (COALESCE(?, 0) = 0 OR account_id = ?)
  AND (COALESCE(?, 0) = 0 OR user_id = ?)
LIMIT 1)",
     R"(-- name: GetSecretByKey :one
SELECT ksuid, created_at, updated_at, last_accessed_at, is_system, binding_type, tenant_id,
       project_id, account_id, user_id, key, encrypted_value, encryption_key_id, hint,
       description
FROM secret
WHERE key = $1 AND binding_type = $2
  AND (COALESCE($3, false) = false OR tenant_id = $4)
  AND (COALESCE($5, false) = false OR project_id = $6)
  AND (COALESCE($7, false) = false OR account_id = $8)
  AND (COALESCE($9, false) = false OR user_id = $10)
LIMIT 1)"},

    {"ListSecrets", StatementKind::kMany,
     R"(-- name: ListSecrets :many
SELECT ksuid, created_at, updated_at, last_accessed_at, is_system, binding_type, tenant_id,
       project_id, account_id, user_id, "key", encrypted_value, encryption_key_id, hint,
       description
FROM secret
WHERE binding_type = ?
  AND (COALESCE(?, 0) = 0 OR tenant_id = ?)
  AND (COALESCE(?, 0) = 0 OR project_id = ?)
  AND (COALESCE(?, 0) = 0 OR account_id = ?)
  AND (COALESCE(?, 0) = 0 OR user_id = ?)
ORDER BY created_at ASC, rowid ASC)",
     R"(-- name: ListSecrets :many
SELECT ksuid, created_at, updated_at, last_accessed_at, is_system, binding_type, tenant_id,
       project_id, account_id, user_id, key, encrypted_value, encryption_key_id, hint,
       description
FROM secret
WHERE binding_type = $1
  AND (COALESCE($2, false) = false OR tenant_id = $3)
  AND (COALESCE($4, false) = false OR project_id = $5)
  AND (COALESCE($6, false) = false OR account_id = $7)
  AND (COALESCE($8, false) = false OR user_id = $9)
ORDER BY created_at ASC, ksuid ASC)"},

    {"DeleteSecretByID", StatementKind::kExecRows,
     R"(-- name: DeleteSecretByID :execrows
DELETE FROM secret
WHERE ksuid = ? AND binding_type = ?
  AND (COALESCE(?, 0) = 0 OR tenant_id = ?)
  AND (COALESCE(?, 0) = 0 OR project_id = ?)
  AND (COALESCE(?, 0) = 0 OR account_id = ?)
  AND (COALESCE(?, 0) = 0 OR user_id = ?))",
     R"(-- name: DeleteSecretByID :execrows
DELETE FROM secret
WHERE ksuid = $1 AND binding_type = $2
  AND (COALESCE($3, false) = false OR tenant_id = $4)
  AND (COALESCE($5, false) = false OR project_id = $6)
  AND (COALESCE($7, false) = false OR account_id = $8)
  AND (COALESCE($9, false) = false OR user_id = $10))"},

    // Serialises writers of one key under one binding until their transaction ends. PostgreSQL
    // takes a transaction-scoped advisory lock on the key's hash: the unique index does not cover
    // static rows (their tenant is null), so two first upserts could otherwise both insert.
    // SQLite transactions begin IMMEDIATE and already exclude every other writer.
    {"LockSecretKey", StatementKind::kOne,
     R"(-- name: LockSecretKey :one
SELECT 1 AS locked WHERE ? IS NOT NULL)",
     R"(-- name: LockSecretKey :one
SELECT 1 AS locked FROM pg_advisory_xact_lock(hashtextextended($1, 0)))"},

    {"UpdateSecretLastAccessed", StatementKind::kExecRows,
     R"(-- name: UpdateSecretLastAccessed :execrows
UPDATE secret SET last_accessed_at = ? WHERE ksuid = ?)",
     R"(-- name: UpdateSecretLastAccessed :execrows
UPDATE secret SET last_accessed_at = $1 WHERE ksuid = $2)"},
};

// Columns are fetched by name, so their order in a statement is free, but a SELECT or RETURNING
// list used with this mapper has to name all fifteen. A new field needs a change here and in both
// dialects of the upsert, get and list statements.
Secret ReadSecret(queries::RowReader& r) {
  Secret s;
  s.ksuid = r.Ksuid("ksuid");
  s.created_at = r.Time("created_at");
  s.updated_at = r.Time("updated_at");
  s.last_accessed_at = r.OptTime("last_accessed_at");
  s.is_system = r.Bool("is_system");
  s.binding_type = r.Text("binding_type");
  // Owner columns go through the optional reader because a binding fills in just the ones it
  // needs; a static secret, for example, has a null tenant_id.
  s.tenant_id = r.OptText("tenant_id");
  s.project_id = r.OptText("project_id");
  s.account_id = r.OptText("account_id");
  s.user_id = r.OptText("user_id");
  s.key = r.Text("key");
  // The value is still encrypted at this point; decryption is left to the store.
  s.encrypted_value = r.Text("encrypted_value");
  s.encryption_key_id = r.Text("encryption_key_id");
  s.hint = r.OptText("hint");
  s.description = r.OptText("description");
  return s;
}

// The owner filters, after a statement's own parameters.
void AppendFilters(queries::Params& params, const SecretFilters& f) {
  // Each owner takes two placeholders, a flag and then its value. After the two arguments of
  // GetSecretByKey the tenant pair lands on $3 and $4 and the user pair on $9 and $10; after the
  // single argument of ListSecrets they land on $2, $3 and $8, $9. An unset flag makes its
  // condition true whatever the value, while a set flag with a null value matches no row, because
  // SQL equality with null is not true.
  queries::Params filters =
      queries::Args(f.filter_tenant, f.tenant_id, f.filter_project, f.project_id, f.filter_account,
                    f.account_id, f.filter_user, f.user_id);
  // All eight values are appended even when no flag is set, since the SQL text has their
  // placeholders in either case.
  params.insert(params.end(), std::make_move_iterator(filters.begin()),
                std::make_move_iterator(filters.end()));
}

}  // namespace

// The span views a table with static storage, so it stays valid for the whole run of the program.
std::span<const queries::Statement> SecretQueries::Statements() { return kStatements; }

// Inserts a row, or updates the one that already has this ksuid. On update just the encrypted
// value, hint, description and updated_at change, and a null hint or description overwrites the
// stored one. The returned Secret comes from RETURNING, so it shows what the row holds now and not
// what was passed in.
core::Result<Secret> SecretQueries::UpsertSecret(const core::Context& ctx,
                                                 const UpsertSecretParams& p) {
  // The twelve arguments follow the column list of the INSERT, with key second and user_id last.
  return run_.One(ctx, queries::Find(kStatements, "UpsertSecret"),
                  queries::Args(p.ksuid, p.key, p.encrypted_value, p.encryption_key_id, p.hint,
                                p.description, p.is_system, p.binding_type, p.tenant_id,
                                p.project_id, p.account_id, p.user_id),
                  ReadSecret);
}

// Without filters several owners may have the same key under one binding type, and LIMIT 1 then
// picks one of them with no defined order. Callers that need a particular owner's row have to set
// the matching flag.
core::Result<Secret> SecretQueries::GetSecretByKey(const core::Context& ctx,
                                                   const GetSecretByKeyParams& p) {
  queries::Params params = queries::Args(p.key, p.binding_type);
  AppendFilters(params, p.filters);
  return run_.One(ctx, queries::Find(kStatements, "GetSecretByKey"), std::move(params), ReadSecret);
}

// Rows come oldest first. Equal creation times are ordered by rowid in SQLite and by ksuid in
// PostgreSQL.
core::Result<std::vector<Secret>> SecretQueries::ListSecrets(const core::Context& ctx,
                                                             const ListSecretsParams& p) {
  queries::Params params = queries::Args(p.binding_type);
  AppendFilters(params, p.filters);
  return run_.Many(ctx, queries::Find(kStatements, "ListSecrets"), std::move(params), ReadSecret);
}

// Returns the number of rows deleted, 0 or 1 because ksuid is unique. An id that exists under
// another binding or owner gives 0 and not an error, which lets a caller go on to try its next
// binding.
core::Result<std::int64_t> SecretQueries::DeleteSecretByID(const core::Context& ctx,
                                                           const DeleteSecretByIDParams& p) {
  queries::Params params = queries::Args(p.ksuid, p.binding_type);
  AppendFilters(params, p.filters);
  return run_.ExecRows(ctx, queries::Find(kStatements, "DeleteSecretByID"), std::move(params));
}

// On PostgreSQL this waits while another transaction holds the lock. The lock ends with the
// transaction, so outside of one it would be gone as soon as the statement finished.
core::Status SecretQueries::LockSecretKey(const core::Context& ctx, std::string_view lock_name) {
  auto locked = run_.One(ctx, queries::Find(kStatements, "LockSecretKey"),
                         queries::Args(std::string(lock_name)),
                         [](queries::RowReader& r) { return r.Int("locked"); });
  // The selected 1 carries no information; success alone means the lock is held, so the value is
  // dropped.
  if (!locked.ok()) return std::move(locked).error();
  return core::Ok();
}

// Stamps by ksuid alone, with no binding or owner check, so the id should come from a row already
// looked up under the right binding. Leaves updated_at as it was; an unknown id gives 0.
core::Result<std::int64_t> SecretQueries::UpdateSecretLastAccessed(
    const core::Context& ctx, queries::OptTime last_accessed_at, const core::KSUID& ksuid) {
  return run_.ExecRows(ctx, queries::Find(kStatements, "UpdateSecretLastAccessed"),
                       queries::Args(last_accessed_at, ksuid));
}

}  // namespace kestro::secrets
