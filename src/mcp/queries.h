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
  core::KSUID ID;
  queries::OptTime CreatedAt;
  queries::OptTime UpdatedAt;
  std::string BindingType;
  std::string CustomerID;
  std::string TenantID;
  queries::OptText AccountID;
  queries::OptText ProjectID;
  std::string DisplayName;
  std::string AuthType;
  queries::OptText OidcIssuerURL;
  queries::OptText OidcClientID;
  queries::OptText OidcClientSecret;
  queries::OptText DefaultScope;
  queries::OptText SupabaseURL;
  queries::OptText SupabaseAnonkey;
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
