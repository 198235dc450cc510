#pragma once

#include <span>
#include <string_view>

#include "core/context.h"
#include "core/result.h"
#include "queries/runner.h"
#include "queries/statement.h"
#include "storage/db.h"

// The token store's own statements; the rows of its tables are read and written through
// auth::AuthQueries.
namespace kestro::tokens {

class TokenQueries {
 public:
  explicit TokenQueries(storage::Handle& db) : run_(db) {}

  static std::span<const queries::Statement> Statements();

  // Waits, inside the current transaction, until no other transaction holds the lock `name` and
  // then holds it until commit or rollback (PostgreSQL). SQLite transactions already exclude
  // every other writer, so there it only runs a trivial statement.
  core::Status LockUserAuthorization(const core::Context& ctx, std::string_view name);

 private:
  queries::Runner run_;
};

}  // namespace kestro::tokens
