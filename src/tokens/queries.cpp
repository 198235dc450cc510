#include "tokens/queries.h"

#include <string>

namespace kestro::tokens {

namespace {

using queries::StatementKind;

constexpr queries::Statement kStatements[] = {
    // Serialises the writers of one user's connections and credentials: two first
    // authorizations could otherwise each create a connection, and two first completions each a
    // credential.
    {"LockUserAuthorization", StatementKind::kOne,
     R"(-- name: LockUserAuthorization :one
SELECT 1 AS locked WHERE ? IS NOT NULL)",
     R"(-- name: LockUserAuthorization :one
SELECT 1 AS locked FROM pg_advisory_xact_lock(hashtextextended($1, 0)))"},
};

}  // namespace

std::span<const queries::Statement> TokenQueries::Statements() { return kStatements; }

core::Status TokenQueries::LockUserAuthorization(const core::Context& ctx, std::string_view name) {
  auto locked = run_.One(ctx, queries::Find(kStatements, "LockUserAuthorization"),
                         queries::Args(std::string(name)),
                         [](queries::RowReader& r) { return r.Int("locked"); });
  if (!locked.ok()) return std::move(locked).error();
  return core::Ok();
}

}  // namespace kestro::tokens
