/*
 * Checks the server lookup against a database: a row inserted with plain SQL must come back
 * through the typed method, and an unknown ID must give the not-found error. The fixture supplies
 * the handle, the context and fresh IDs.
 */
#include "mcp/queries.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context.h"
#include "queries/testing.h"
#include "storage/db.h"
#include "storage/errors.h"

namespace kestro::mcp {
namespace {

KESTRO_STATEMENT_TABLE_TESTS(MCPServerQueries, 1);

class MCPServerQueriesTest : public queries::testing::DatabaseTest {
 protected:
  MCPServerQueries q() { return MCPServerQueries(*db_); }
};

TEST_P(MCPServerQueriesTest, MCPServerByID) {
  auto id = NewID();
  // The order follows the column list of the INSERT below; both placeholder lists must have seven
  // entries, one for each value.
  std::vector<storage::Value> params = {id.String(), "tenant", "cus",     "ten",
                                        "My server", "none",   "ENC$oidc"};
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
  EXPECT_EQ(got->display_name, "My server");
  EXPECT_EQ(got->customer_id, "cus");
  EXPECT_EQ(got->oidc_client_secret, "ENC$oidc");
  // The INSERT names neither account_id nor created_at: the first stays NULL, while the second
  // must be filled in by the database.
  EXPECT_FALSE(got->account_id.has_value());
  EXPECT_TRUE(got->created_at.has_value());
  auto missing = q().GetMCPServerByID(ctx_, NewID());
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(core::Is(missing.error(), storage::kErrKeyNotFound));
}

KESTRO_INSTANTIATE_DATABASE_TESTS(MCPServerQueriesTest);

}  // namespace
}  // namespace kestro::mcp
