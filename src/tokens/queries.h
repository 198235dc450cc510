#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/ids.h"
#include "core/result.h"
#include "queries/runner.h"
#include "queries/statement.h"
#include "storage/db.h"

// The token store's own statements; the rows of its tables are read and written through
// auth::AuthQueries.
namespace kestro::tokens {

// Parameters of ReplaceOAuth2Token: the new credential columns, the credential, and the
// encrypted tokens it held when it was read.
struct ReplaceOAuth2TokenParams {
  queries::OptText token_type;
  queries::OptText encrypted_access_token;
  queries::OptText encrypted_refresh_token;
  queries::OptTime expires_at;
  std::string scopes;
  queries::OptText provider_user_info;
  core::KSUID ksuid;
  queries::OptText read_access_token;
  queries::OptText read_refresh_token;
};

class TokenQueries {
 public:
  explicit TokenQueries(storage::Handle& db) : run_(db) {}

  static std::span<const queries::Statement> Statements();

  // Waits, inside the current transaction, until no other transaction holds the lock `name` and
  // then holds it until commit or rollback (PostgreSQL). SQLite transactions already exclude
  // every other writer, so there it only runs a trivial statement.
  core::Status LockUserAuthorization(const core::Context& ctx, std::string_view name);
  // The same for the refresh of the credential `id`, under a lock of its own.
  core::Status LockCredentialRefresh(const core::Context& ctx, const core::KSUID& id);
  // Rewrites the credential only if it still holds the encrypted tokens it was read with; gives
  // the number of rows written (0: changed or gone). Never inserts.
  core::Result<std::int64_t> ReplaceOAuth2Token(const core::Context& ctx,
                                                const ReplaceOAuth2TokenParams& p);
  // The tenant's pending requests created after `created_after`.
  core::Result<std::int64_t> CountAlivePendingRequests(const core::Context& ctx,
                                                       std::string_view tenant_id,
                                                       storage::TimePoint created_after);
  // Marks the request of `state` failed if it is pending; gives the number of rows written.
  core::Result<std::int64_t> FailPendingRequest(const core::Context& ctx, std::string_view state);
  // Marks every pending request created at or before `created_until` failed; gives their number.
  core::Result<std::int64_t> FailExpiredRequests(const core::Context& ctx,
                                                 storage::TimePoint created_until);

 private:
  queries::Runner run_;
};

}  // namespace kestro::tokens
