/*
 * Holds the SQL for the `model_config` table and the methods that run it. Each statement is kept
 * once per database dialect in one table; a method finds its row by name, binds its arguments by
 * position and lets `run_` execute it, with `ReadModelConfig` turning result rows into records. A
 * name used in a method must therefore match a table row, and the order of arguments must match
 * the placeholders in both dialects. Each statement carries the tenant id, which keeps tenants'
 * rows apart.
 */
#include "models/queries.h"

#include <utility>

namespace kestro::models {

namespace {

using queries::StatementKind;

// The model_config statements, one row each: name, kind, SQLite text, PostgreSQL text.
constexpr queries::Statement kStatements[] = {
    {"CreateTenantLMConfig", StatementKind::kOne,
     R"(-- name: CreateTenantLMConfig :one
INSERT INTO model_config (id, tenant_id, created_at, model_id, model_type, api_key, base_url,
                          chat_endpoint, model_name, extra_settings, default_params)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
RETURNING id)",
     R"(-- name: CreateTenantLMConfig :one
INSERT INTO model_config (id, tenant_id, created_at, model_id, model_type, api_key, base_url,
                          chat_endpoint, model_name, extra_settings, default_params)
VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)
RETURNING id)"},

    {"UpdateTenantLMConfig", StatementKind::kExec,
     R"(-- name: UpdateTenantLMConfig :exec
UPDATE model_config
SET updated_at = ?, api_key = ?, base_url = ?, chat_endpoint = ?, model_name = ?,
    extra_settings = ?, default_params = ?
WHERE tenant_id = ? AND model_id = ?)",
     R"(-- name: UpdateTenantLMConfig :exec
UPDATE model_config
SET updated_at = $1, api_key = $2, base_url = $3, chat_endpoint = $4, model_name = $5,
    extra_settings = $6, default_params = $7
WHERE tenant_id = $8 AND model_id = $9)"},

    {"DeleteTenantLMConfig", StatementKind::kExec,
     R"(-- name: DeleteTenantLMConfig :exec
DELETE FROM model_config WHERE tenant_id = ? AND model_id = ?)",
     R"(-- name: DeleteTenantLMConfig :exec
DELETE FROM model_config WHERE tenant_id = $1 AND model_id = $2)"},

    {"GetTenantLMConfigByModelID", StatementKind::kOne,
     R"(-- name: GetTenantLMConfigByModelID :one
SELECT id, created_at, updated_at, tenant_id, project_id, account_id, model_id, model_type,
       api_key, base_url, chat_endpoint, model_name, extra_settings, default_params
FROM model_config
WHERE tenant_id = ? AND model_id = ?)",
     R"(-- name: GetTenantLMConfigByModelID :one
SELECT id, created_at, updated_at, tenant_id, project_id, account_id, model_id, model_type,
       api_key, base_url, chat_endpoint, model_name, extra_settings, default_params
FROM model_config
WHERE tenant_id = $1 AND model_id = $2)"},

    {"GetTenantLMConfigs", StatementKind::kMany,
     R"(-- name: GetTenantLMConfigs :many
SELECT id, created_at, updated_at, tenant_id, project_id, account_id, model_id, model_type,
       api_key, base_url, chat_endpoint, model_name, extra_settings, default_params
FROM model_config
WHERE tenant_id = ?
ORDER BY created_at, id)",
     R"(-- name: GetTenantLMConfigs :many
SELECT id, created_at, updated_at, tenant_id, project_id, account_id, model_id, model_type,
       api_key, base_url, chat_endpoint, model_name, extra_settings, default_params
FROM model_config
WHERE tenant_id = $1
ORDER BY created_at, id)"},

    {"GetTenantLMConfigsByType", StatementKind::kMany,
     R"(-- name: GetTenantLMConfigsByType :many
SELECT id, created_at, updated_at, tenant_id, project_id, account_id, model_id, model_type,
       api_key, base_url, chat_endpoint, model_name, extra_settings, default_params
FROM model_config
WHERE tenant_id = ? AND model_type = ?
ORDER BY created_at, id)",
     R"(-- name: GetTenantLMConfigsByType :many
SELECT id, created_at, updated_at, tenant_id, project_id, account_id, model_id, model_type,
       api_key, base_url, chat_endpoint, model_name, extra_settings, default_params
FROM model_config
WHERE tenant_id = $1 AND model_type = $2
ORDER BY created_at, id)"},
};

// Turns one result row into a record, reading columns by name. The three SELECT statements list
// the same 14 columns, so one reader serves them all; a column added here has to be added to each
// of them, in both dialects. The `Opt` readers are for columns that may be NULL, such as
// `updated_at`, which the INSERT does not set. The key is passed on as stored, with no decryption
// at this level.
ModelConfig ReadModelConfig(queries::RowReader& r) {
  ModelConfig m;
  m.id = r.Ksuid("id");
  m.created_at = r.Time("created_at");
  m.updated_at = r.OptTime("updated_at");
  m.tenant_id = r.Text("tenant_id");
  m.project_id = r.OptText("project_id");
  m.account_id = r.OptText("account_id");
  m.model_id = r.Text("model_id");
  m.model_type = r.Text("model_type");
  m.api_key = r.OptText("api_key");
  m.base_url = r.OptText("base_url");
  m.chat_endpoint = r.OptText("chat_endpoint");
  m.model_name = r.OptText("model_name");
  m.extra_settings = r.OptText("extra_settings");
  m.default_params = r.OptText("default_params");
  return m;
}

}  // namespace

// The span points at a constant table that lives as long as the program, so callers may keep it.
std::span<const queries::Statement> ModelQueries::Statements() { return kStatements; }

// Returns the id from the RETURNING clause, which is the `p.id` that was bound.
core::Result<core::KSUID> ModelQueries::CreateTenantLMConfig(const core::Context& ctx,
                                                             const CreateTenantLMConfigParams& p) {
  // The eleven arguments follow the column list of the INSERT. Several neighbours are texts, so
  // swapping two, say `base_url` and `chat_endpoint`, would still run and store them in the wrong
  // columns.
  return run_.One(
      ctx, queries::Find(kStatements, "CreateTenantLMConfig"),
      queries::Args(p.id, p.tenant_id, p.created_at, p.model_id, p.model_type, p.api_key,
                    p.base_url, p.chat_endpoint, p.model_name, p.extra_settings, p.default_params),
      queries::KsuidColumn("id"));
}

// Overwrites all the listed settings at once, so a caller that wants to change one field must pass
// the current values of the others. The model type, the id and the creation time are not touched,
// which means a row cannot change its provider this way.
core::Status ModelQueries::UpdateTenantLMConfig(const core::Context& ctx,
                                                const UpdateTenantLMConfigParams& p) {
  // The tenant and model ids come last, although they pick the row: the WHERE clause follows the
  // SET list, and they are $8 and $9 there.
  return run_.Exec(ctx, queries::Find(kStatements, "UpdateTenantLMConfig"),
                   queries::Args(p.updated_at, p.api_key, p.base_url, p.chat_endpoint, p.model_name,
                                 p.extra_settings, p.default_params, p.tenant_id, p.model_id));
}

// Matching no row is no error in SQL, and the status carries no row count, so a caller cannot tell
// from it whether anything was deleted.
core::Status ModelQueries::DeleteTenantLMConfig(const core::Context& ctx,
                                                std::string_view tenant_id,
                                                std::string_view model_id) {
  return run_.Exec(ctx, queries::Find(kStatements, "DeleteTenantLMConfig"),
                   queries::Args(tenant_id, model_id));
}

// Looks up by the tenant's own name for the model, `model_id`, and not by the row's `id`. Both
// arguments are string views, so swapping them would compile and look for the wrong row.
core::Result<ModelConfig> ModelQueries::GetTenantLMConfigByModelID(const core::Context& ctx,
                                                                   std::string_view tenant_id,
                                                                   std::string_view model_id) {
  return run_.One(ctx, queries::Find(kStatements, "GetTenantLMConfigByModelID"),
                  queries::Args(tenant_id, model_id), ReadModelConfig);
}

// Rows come oldest first, and rows created at the same time are ordered by id, so repeated calls
// list them in the same order. That matters to a caller that cuts the list into pages.
core::Result<std::vector<ModelConfig>> ModelQueries::GetTenantLMConfigs(
    const core::Context& ctx, std::string_view tenant_id) {
  return run_.Many(ctx, queries::Find(kStatements, "GetTenantLMConfigs"), queries::Args(tenant_id),
                   ReadModelConfig);
}

// Same order as the full list, narrowed by `model_type`. The type is compared as the stored text,
// so it has to be passed in the spelling used when the row was created.
core::Result<std::vector<ModelConfig>> ModelQueries::GetTenantLMConfigsByType(
    const core::Context& ctx, std::string_view tenant_id, std::string_view model_type) {
  return run_.Many(ctx, queries::Find(kStatements, "GetTenantLMConfigsByType"),
                   queries::Args(tenant_id, model_type), ReadModelConfig);
}

}  // namespace kestro::models
