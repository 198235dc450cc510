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

McpServer ReadMcpServer(queries::RowReader& r) {
  McpServer m;
  m.ID = r.Ksuid("id");
  m.CreatedAt = r.OptTime("created_at");
  m.UpdatedAt = r.OptTime("updated_at");
  m.BindingType = r.Text("binding_type");
  m.CustomerID = r.Text("customer_id");
  m.TenantID = r.Text("tenant_id");
  m.AccountID = r.OptText("account_id");
  m.ProjectID = r.OptText("project_id");
  m.DisplayName = r.Text("display_name");
  m.AuthType = r.Text("auth_type");
  m.OidcIssuerURL = r.OptText("oidc_issuer_url");
  m.OidcClientID = r.OptText("oidc_client_id");
  m.OidcClientSecret = r.OptText("oidc_client_secret");
  m.DefaultScope = r.OptText("default_scope");
  m.SupabaseURL = r.OptText("supabase_url");
  m.SupabaseAnonkey = r.OptText("supabase_anonkey");
  return m;
}

}  // namespace

std::span<const queries::Statement> MCPServerQueries::Statements() { return kStatements; }

core::Result<McpServer> MCPServerQueries::GetMCPServerByID(const core::Context& ctx,
                                                           const core::KSUID& id) {
  return run_.One(ctx, queries::Find(kStatements, "GetMCPServerByID"), queries::Args(id),
                  ReadMcpServer);
}

}  // namespace kestro::mcp
