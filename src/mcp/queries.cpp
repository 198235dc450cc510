/*
 * Looks up one mcp_server row by its ID on SQLite or PostgreSQL. The method finds its statement by
 * name in a constant table, the runner binds the ID and executes it, and a row reader turns the
 * result into a record. Both SQL texts of a statement must select the same columns, since one
 * reader serves both.
 */
#include "mcp/queries.h"

#include <utility>

namespace kestro::mcp {

namespace {

using queries::StatementKind;

// The mcp_server statements, one row each: name, kind, SQLite text, PostgreSQL text.
constexpr queries::Statement kStatements[] = {
    {"GetMCPServerByID", StatementKind::kOne,
     R"(-- name: GetMCPServerByID :one
SELECT id, created_at, updated_at, binding_type, customer_id, tenant_id, account_id, project_id,
       display_name, auth_type, oidc_issuer_url, oidc_client_id, oidc_client_secret,
       default_scope, supabase_url, supabase_anonkey
FROM mcp_server
WHERE id = ?)",
     R"(-- name: GetMCPServerByID :one
SELECT id, created_at, updated_at, binding_type, customer_id, tenant_id, account_id, project_id,
       display_name, auth_type, oidc_issuer_url, oidc_client_id, oidc_client_secret,
       default_scope, supabase_url, supabase_anonkey
FROM mcp_server
WHERE id = $1)"},
};

// Columns are read by name, so each name here must appear in both select lists. Columns read with
// the Opt calls may be NULL. The client secret is handed on as stored.
McpServer ReadMcpServer(queries::RowReader& r) {
  McpServer m;
  m.id = r.Ksuid("id");
  m.created_at = r.OptTime("created_at");
  m.updated_at = r.OptTime("updated_at");
  m.binding_type = r.Text("binding_type");
  m.customer_id = r.Text("customer_id");
  m.tenant_id = r.Text("tenant_id");
  m.account_id = r.OptText("account_id");
  m.project_id = r.OptText("project_id");
  m.display_name = r.Text("display_name");
  m.auth_type = r.Text("auth_type");
  m.oidc_issuer_url = r.OptText("oidc_issuer_url");
  m.oidc_client_id = r.OptText("oidc_client_id");
  m.oidc_client_secret = r.OptText("oidc_client_secret");
  m.default_scope = r.OptText("default_scope");
  m.supabase_url = r.OptText("supabase_url");
  m.supabase_anonkey = r.OptText("supabase_anonkey");
  return m;
}

}  // namespace

std::span<const queries::Statement> MCPServerQueries::Statements() { return kStatements; }

core::Result<McpServer> MCPServerQueries::GetMCPServerByID(const core::Context& ctx,
                                                           const core::KSUID& id) {
  // The name must equal the first field of a table row. The ID fills the single parameter, ? or
  // $1.
  return run_.One(ctx, queries::Find(kStatements, "GetMCPServerByID"), queries::Args(id),
                  ReadMcpServer);
}

}  // namespace kestro::mcp
