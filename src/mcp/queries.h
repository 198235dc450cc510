#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/ids.h"
#include "core/result.h"
#include "queries/runner.h"
#include "queries/statement.h"
#include "storage/db.h"

// The statements of registered MCP servers (mcp_server): their parameter and row records and the
// typed methods that run them.
namespace kestro::mcp {

// ---- mcp_server

// One `mcp_server` row.
struct McpServer {
  core::KSUID id;
  queries::OptTime created_at;
  queries::OptTime updated_at;
  std::string binding_type;
  std::string customer_id;
  std::string tenant_id;
  queries::OptText account_id;
  queries::OptText project_id;
  std::string display_name;
  std::string auth_type;
  queries::OptText oidc_issuer_url;
  queries::OptText oidc_client_id;
  queries::OptText oidc_client_secret;
  queries::OptText default_scope;
  queries::OptText supabase_url;
  queries::OptText supabase_anonkey;
};

// The typed statements over one handle (a database or a transaction); the handle's dialect picks
// the text. A `:one` statement without a row gives storage::kErrKeyNotFound; other errors come
// from the handle unchanged. Holds no state besides the handle.
class MCPServerQueries {
 public:
  explicit MCPServerQueries(storage::Handle& db) : run_(db) {}

  // A query set on `tx`, for the task that owns the transaction.
  MCPServerQueries WithTx(storage::Tx& tx) const { return MCPServerQueries(tx); }

  storage::Dialect dialect() const { return run_.dialect(); }

  // The statements run here, one row each.
  static std::span<const queries::Statement> Statements();

  // ---- mcp_server
  core::Result<McpServer> GetMCPServerByID(const core::Context& ctx, const core::KSUID& id);

 private:
  queries::Runner run_;
};

}  // namespace kestro::mcp
