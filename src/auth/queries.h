/*
 * Gives typed access to the auth tables: a caller fills a parameter record, passes it with a
 * context to a method of AuthQueries, and gets back a row record, a key, a count or a bare status.
 * The records are plain aggregates that hold no logic and check nothing, so rules between fields
 * are the caller's to keep. Rows link by KSUID: a connection names its user, and authorization
 * requests and credentials name their connection. Data is therefore created in that order, with
 * the key of one step feeding the next. All methods of one AuthQueries share its handle, and
 * WithTx gives a second set bound to a transaction for steps that must succeed or fail together.
 */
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

// The statements of auth providers, users, their connections to providers, authorization requests
// and OAuth2 credentials: their parameter and row records and the typed methods that run them.
namespace kestro::auth {

// ---- auth_provider

// One `auth_provider` row; Config and Secrets are versioned JSON pairs.
struct AuthProvider {
  core::KSUID ksuid;
  storage::TimePoint created_at;
  // Not optional here, while User::updated_at is, so code shared by both has to treat the user's
  // value as possibly null.
  storage::TimePoint updated_at;
  std::string tenant_id;
  // Project and account can be null on a stored provider, so test them before use; the tenant is
  // the one scope column that is always present.
  queries::OptText project_id;
  queries::OptText account_id;
  std::string name;
  queries::OptText description;
  queries::OptText provider_id;
  std::string status;
  std::string type;
  queries::OptText config;
  // Says which layout the JSON in `config` follows. Keep the two together when copying, since the
  // text alone does not tell a reader how to parse it.
  std::int64_t config_version = 0;
  queries::OptText secrets;
  std::int64_t secrets_version = 0;
};

// Parameters of CreateAuthProvider.
struct CreateAuthProviderParams {
  core::KSUID ksuid;
  std::string tenant_id;
  queries::OptText project_id;
  queries::OptText account_id;
  std::string name;
  queries::OptText description;
  queries::OptText provider_id;
  std::string status;
  std::string type;
  queries::OptText config;
  // Starts at 0 rather than indeterminate, so a caller that sets `config` and forgets the version
  // passes 0.
  std::int64_t config_version = 0;
  queries::OptText secrets;
  std::int64_t secrets_version = 0;
};

// Parameters of UpdateAuthProvider: the row to change (by `ksuid`, within `tenant_id`) and its new
// columns.
struct UpdateAuthProviderParams {
  // Picks the row, so it must come from an earlier read or create. GetAuthProvider and
  // DeleteAuthProvider find a provider by tenant and name instead.
  core::KSUID ksuid;
  std::string tenant_id;
  // The record has no way to say "leave this column alone": an empty optional is a null, not a
  // skip. To change one field, read the row, copy its values here and then alter that field.
  queries::OptText project_id;
  queries::OptText account_id;
  std::string name;
  queries::OptText description;
  queries::OptText provider_id;
  std::string status;
  std::string type;
  queries::OptText config;
  // Copy this from the row along with `config`. A row read with version 2 and written back without
  // it would pass the default 0 beside version 2 text.
  std::int64_t config_version = 0;
  queries::OptText secrets;
  std::int64_t secrets_version = 0;
};

// ---- users

// One `users` row.
struct User {
  // The key that connections refer to through `user_ksuid`; `user_id` below is a separate text
  // identifier, and the two are not interchangeable.
  core::KSUID ksuid;
  storage::TimePoint created_at;
  queries::OptTime updated_at;
  std::string customer_id;
  std::string tenant_id;
  queries::OptText project_id;
  queries::OptText account_id;
  std::string user_id;
};

// Parameters of CreateUser.
struct CreateUserParams {
  core::KSUID ksuid;
  // Customer and tenant are adjacent strings, so swapping them in a positional initializer still
  // compiles; naming the fields avoids that.
  std::string customer_id;
  std::string tenant_id;
  queries::OptText project_id;
  queries::OptText account_id;
  std::string user_id;
};

// Parameters of GetUserByUserID.
struct GetUserByUserIDParams {
  std::string tenant_id;
  // Plain strings, though the matching columns in User are optional: a caller holding a User with
  // a null project or account has to convert it, because this record cannot carry a null.
  std::string project_id;
  std::string account_id;
  std::string user_id;
};

// ---- user_auth_provider_connection

// One `user_auth_provider_connection` row.
struct UserAuthProviderConnection {
  core::KSUID ksuid;
  storage::TimePoint created_at;
  storage::TimePoint updated_at;
  std::string connection_status;
  core::KSUID user_ksuid;
  // The provider is named either by a text id or by the KSUID of a stored provider. Both fields
  // are optional and the type does not stop both or neither being set, so readers should test each
  // one before using it.
  queries::OptText static_provider_id;
  queries::OptKSUID dynamic_provider_ksuid;
};

// Parameters of CreateUserAuthProviderConnection.
struct CreateUserAuthProviderConnectionParams {
  core::KSUID ksuid;
  core::KSUID user_ksuid;
  queries::OptText static_provider_id;
  queries::OptKSUID dynamic_provider_ksuid;
  // Comes last here but before `user_ksuid` in the row record, so a positional initializer copied
  // from one to the other does not fit.
  std::string connection_status;
};

// A connection with its user's identity (GetUserAuthProviderConnectionByID).
struct GetUserAuthProviderConnectionByIDRow {
  core::KSUID ksuid;
  storage::TimePoint created_at;
  storage::TimePoint updated_at;
  std::string connection_status;
  core::KSUID user_ksuid;
  queries::OptText static_provider_id;
  queries::OptKSUID dynamic_provider_ksuid;
  // The identity columns come from the user, not the connection. The lookup takes just a KSUID, so
  // a caller working for one tenant can compare this value with its own.
  std::string tenant_id;
  queries::OptText project_id;
  queries::OptText account_id;
  std::string user_id;
};

// Parameters of GetUserAuthProviderConnections.
struct GetUserAuthProviderConnectionsParams {
  std::string tenant_id;
  std::string project_id;
  std::string account_id;
  std::string user_id;
  queries::OptText static_provider_id;
  queries::OptKSUID dynamic_provider_ksuid;
};

// ---- user_auth_provider_authorization_request

// One `user_auth_provider_authorization_request` row.
struct UserAuthProviderAuthorizationRequest {
  core::KSUID ksuid;
  storage::TimePoint created_at;
  storage::TimePoint updated_at;
  core::KSUID user_auth_provider_connection_ksuid;
  std::string status;
  // Null until a completion time is recorded; UpdateAuthorizationRequest is the method here that
  // takes one, together with the new status.
  queries::OptTime completed_at;
  std::string state;
  std::string redirect_uri;
  queries::OptText pkce_code_exchanger;
  queries::OptText url;
  std::string requested_scopes;
  // Has no counterpart in CreateAuthorizationRequestParams, so the creating caller cannot choose
  // it and learns the stored value from the returned row.
  std::int64_t requested_scopes_version = 0;
};

// Parameters of CreateAuthorizationRequest.
struct CreateAuthorizationRequestParams {
  core::KSUID ksuid;
  core::KSUID user_auth_provider_connection_ksuid;
  // `state` precedes `status` here, the reverse of the row record. Both are strings, so a
  // positional initializer in the wrong order compiles and stores each value in the other's
  // column.
  std::string state;
  std::string status;
  std::string redirect_uri;
  queries::OptText pkce_code_exchanger;
  queries::OptText url;
  std::string requested_scopes;
};

// Parameters of UpdateAuthorizationRequest.
struct UpdateAuthorizationRequestParams {
  std::string status;
  // Passed on every update along with the status, so set it when moving a request to a finished
  // status and leave it empty otherwise.
  queries::OptTime completed_at;
  core::KSUID ksuid;
};

// An authorization request with its connection's provider and its user's identity.
struct AuthorizationRequestDetailsRow : UserAuthProviderAuthorizationRequest {
  // These columns are added to the inherited request columns, so a details row can be passed
  // wherever the plain request is expected; copying it into the base type drops them. The four
  // aliases below name this one type, so a change here reaches all four queries and overloads
  // cannot tell them apart.
  queries::OptText static_provider_id;
  queries::OptKSUID dynamic_provider_ksuid;
  std::string customer_id;
  std::string tenant_id;
  queries::OptText project_id;
  queries::OptText account_id;
  std::string user_id;
};
using GetAuthorizationRequestByIDRow = AuthorizationRequestDetailsRow;
using GetAuthorizationRequestByStateRow = AuthorizationRequestDetailsRow;
using GetPendingAuthorizationRequestsRow = AuthorizationRequestDetailsRow;
using GetPendingAuthorizationRequestsForConnectionRow = AuthorizationRequestDetailsRow;

// ---- user_oauth2_credential

// One `user_oauth2_credential` row; `scopes` and `provider_user_info` are versioned JSON pairs.
struct UserOAuth2Credential {
  core::KSUID ksuid;
  storage::TimePoint created_at;
  storage::TimePoint updated_at;
  core::KSUID user_auth_provider_connection_ksuid;
  queries::OptText encrypted_access_token;
  queries::OptText encrypted_refresh_token;
  queries::OptText token_type;
  // Optional, so check that it holds a value before comparing it with the current time.
  queries::OptTime expires_at;
  std::string scopes;
  std::int64_t scopes_version = 0;
  queries::OptText provider_user_info;
  std::int64_t provider_user_info_version = 0;
};

// Parameters of UpsertOAuth2TokenForUser.
struct UpsertOAuth2TokenForUserParams {
  core::KSUID ksuid;
  core::KSUID user_auth_provider_connection_ksuid;
  // `token_type` comes before the two tokens here but after them in UserOAuth2Credential. All
  // three share one type, so fields copied by position would land in the wrong columns without a
  // compile error.
  queries::OptText token_type;
  queries::OptText encrypted_access_token;
  queries::OptText encrypted_refresh_token;
  queries::OptTime expires_at;
  std::string scopes;
  queries::OptText provider_user_info;
};

// A credential with its connection's provider and status and its user's identifier.
struct OAuth2TokenDetailsRow {
  // The columns of UserOAuth2Credential are repeated here instead of inherited, so a column added
  // to that record must be added here too, and this row does not convert to it.
  core::KSUID ksuid;
  storage::TimePoint created_at;
  storage::TimePoint updated_at;
  core::KSUID user_auth_provider_connection_ksuid;
  queries::OptText encrypted_access_token;
  queries::OptText encrypted_refresh_token;
  queries::OptText token_type;
  queries::OptTime expires_at;
  std::string scopes;
  std::int64_t scopes_version = 0;
  queries::OptText provider_user_info;
  std::int64_t provider_user_info_version = 0;
  queries::OptText static_provider_id;
  queries::OptKSUID dynamic_provider_ksuid;
  std::string connection_status;
  // The user's text identifier, without tenant, project or account. When those are needed, pass
  // `user_auth_provider_connection_ksuid` to GetUserAuthProviderConnectionByID, whose row has
  // them.
  std::string user_id;
};
using GetOAuth2TokenByIDRow = OAuth2TokenDetailsRow;
using GetActiveOAuth2TokensForUserRow = OAuth2TokenDetailsRow;
using GetActiveOAuth2TokensForUserProviderRow = OAuth2TokenDetailsRow;
using GetActiveOAuth2TokensPageRow = OAuth2TokenDetailsRow;

// Parameters of GetActiveOAuth2TokensForUser.
struct GetActiveOAuth2TokensForUserParams {
  std::string tenant_id;
  std::string project_id;
  std::string account_id;
  std::string user_id;
};

// Parameters of GetActiveOAuth2TokensForUserProvider.
struct GetActiveOAuth2TokensForUserProviderParams {
  std::string tenant_id;
  std::string project_id;
  std::string account_id;
  std::string user_id;
  // Takes the provider in its two separate forms, unlike GetActiveOAuth2TokensPageParams, which
  // has one text field for both.
  queries::OptText static_provider_id;
  queries::OptKSUID dynamic_provider_ksuid;
};

// Parameters of GetActiveOAuth2TokensPage. The user and provider filters apply only when their
// flags are set; `provider_id` matches a static provider id or a stored provider's core::KSUID.
struct GetActiveOAuth2TokensPageParams {
  std::string tenant_id;
  std::string project_id;
  std::string account_id;
  // The flag, not the content of `user_id`, decides whether the filter applies: setting `user_id`
  // to "u1" and leaving this false still returns other users' tokens.
  bool filter_user = false;
  std::string user_id;
  bool filter_provider = false;
  std::string provider_id;
  std::int64_t limit = 25;
  // Counts rows, not pages: with the default limit of 25 the first page starts at 0, the second at
  // 25 and the third at 50. A caller that changes `limit` must step the offset by the same amount.
  std::int64_t offset = 0;
};

// The typed statements over one handle (a database or a transaction); the handle's dialect picks
// the text. A `:one` statement without a row gives storage::kErrKeyNotFound; other errors come
// from the handle unchanged. Holds no state besides the handle.
class AuthQueries {
 public:
  // Explicit, so a bare handle never turns into a query set by accident. The handle is taken by
  // non-const reference and is not owned, so it should outlive this object. WithTx builds a new
  // set through this same constructor and leaves the current one on its old handle, so calls meant
  // for the transaction must go through the returned object.
  explicit AuthQueries(storage::Handle& db) : run_(db) {}

  // A query set on `tx`, for the task that owns the transaction.
  AuthQueries WithTx(storage::Tx& tx) const { return AuthQueries(tx); }

  storage::Dialect dialect() const { return run_.dialect(); }

  // The statements run here, one row each.
  static std::span<const queries::Statement> Statements();

  // ---- auth_provider
  core::Result<AuthProvider> CreateAuthProvider(const core::Context& ctx,
                                                const CreateAuthProviderParams& p);
  // Returns the row after the change. A `ksuid` that does not exist under the given tenant yields
  // no row, which the caller sees as an error and not as an empty provider.
  core::Result<AuthProvider> UpdateAuthProvider(const core::Context& ctx,
                                                const UpdateAuthProviderParams& p);
  // Tenant and name are both string views, so swapped arguments compile. The result is a number,
  // so check it as well as the error state.
  core::Result<std::int64_t> DeleteAuthProvider(const core::Context& ctx,
                                                std::string_view tenant_id, std::string_view name);
  core::Result<AuthProvider> GetAuthProvider(const core::Context& ctx, std::string_view tenant_id,
                                             std::string_view name);
  core::Result<std::vector<AuthProvider>> GetAuthProviders(const core::Context& ctx,
                                                           std::string_view tenant_id);
  // Returns a list because the provider id, unlike the tenant and name pair of GetAuthProvider, is
  // not treated as picking a single row.
  core::Result<std::vector<AuthProvider>> GetAuthProviderByProviderID(const core::Context& ctx,
                                                                      std::string_view tenant_id,
                                                                      std::string_view provider_id);
  // The list has no placeholder for a KSUID that was not found, so match results to the request by
  // their `ksuid`, not by position. The span does not own its elements, which must stay alive
  // during the call.
  core::Result<std::vector<AuthProvider>> GetAuthProvidersByIDs(
      const core::Context& ctx, std::string_view tenant_id, std::span<const core::KSUID> ksuids);
  core::Result<std::vector<AuthProvider>> GetNamedAuthProviders(const core::Context& ctx,
                                                                std::string_view tenant_id,
                                                                std::span<const std::string> names);

  // ---- users
  core::Result<core::KSUID> CreateUser(const core::Context& ctx, const CreateUserParams& p);
  // Gives storage::kErrKeyNotFound for an unknown user, which a caller can tell from other
  // failures and answer with CreateUser. The KSUID that CreateUser returns is what a new
  // connection needs as its `user_ksuid`.
  core::Result<User> GetUserByUserID(const core::Context& ctx, const GetUserByUserIDParams& p);

  // ---- user_auth_provider_connection
  core::Result<core::KSUID> CreateUserAuthProviderConnection(
      const core::Context& ctx, const CreateUserAuthProviderConnectionParams& p);
  // Changes the status alone; the provider and user of a connection have no update method here.
  // The status text comes before the key and is not checked against a fixed set by its type.
  core::Status UpdateUserAuthProviderConnection(const core::Context& ctx,
                                                std::string_view connection_status,
                                                const core::KSUID& ksuid);
  // Returns a bare status, without the number that DeleteAuthProvider gives, so the return type
  // has no place to report how many rows went.
  core::Status DeleteUserAuthProviderConnection(const core::Context& ctx, const core::KSUID& ksuid);
  core::Result<GetUserAuthProviderConnectionByIDRow> GetUserAuthProviderConnectionByID(
      const core::Context& ctx, const core::KSUID& ksuid);
  // Returns plain connection rows without the user's identity, which the caller already supplied
  // in the parameters.
  core::Result<std::vector<UserAuthProviderConnection>> GetUserAuthProviderConnections(
      const core::Context& ctx, const GetUserAuthProviderConnectionsParams& p);

  // ---- user_auth_provider_authorization_request
  core::Result<UserAuthProviderAuthorizationRequest> CreateAuthorizationRequest(
      const core::Context& ctx, const CreateAuthorizationRequestParams& p);
  core::Status UpdateAuthorizationRequest(const core::Context& ctx,
                                          const UpdateAuthorizationRequestParams& p);
  core::Result<GetAuthorizationRequestByIDRow> GetAuthorizationRequestByID(
      const core::Context& ctx, const core::KSUID& ksuid);
  // Finds a request when just its state text is known, as when an OAuth2 redirect comes back. A
  // single row is returned, so each request needs its own distinct state value.
  core::Result<GetAuthorizationRequestByStateRow> GetAuthorizationRequestByState(
      const core::Context& ctx, std::string_view state);
  // The time is a lower bound on creation, not an age: to look back ten minutes at 12:00, pass
  // 11:50.
  core::Result<std::vector<GetPendingAuthorizationRequestsRow>> GetPendingAuthorizationRequests(
      const core::Context& ctx, storage::TimePoint created_after);
  core::Result<std::vector<GetPendingAuthorizationRequestsForConnectionRow>>
  GetPendingAuthorizationRequestsForConnection(const core::Context& ctx,
                                               storage::TimePoint created_after,
                                               const core::KSUID& connection_ksuid);

  // ---- user_oauth2_credential
  core::Status UpsertOAuth2TokenForUser(const core::Context& ctx,
                                        const UpsertOAuth2TokenForUserParams& p);
  // Looks up by the credential's own KSUID, not the connection's. Both have the same type, so
  // passing the wrong one compiles and the lookup finds nothing.
  core::Result<GetOAuth2TokenByIDRow> GetOAuth2TokenByID(const core::Context& ctx,
                                                         const core::KSUID& ksuid);
  // Returns plain credential rows with no connection status in them. Since
  // UpsertOAuth2TokenForUser reports just success or failure, this is also the way to read back
  // what it stored for a connection.
  core::Result<std::vector<UserOAuth2Credential>> GetOAuth2TokensForUserConnection(
      const core::Context& ctx, const core::KSUID& connection_ksuid);
  core::Result<std::vector<GetActiveOAuth2TokensForUserRow>> GetActiveOAuth2TokensForUser(
      const core::Context& ctx, const GetActiveOAuth2TokensForUserParams& p);
  core::Result<std::vector<GetActiveOAuth2TokensForUserProviderRow>>
  GetActiveOAuth2TokensForUserProvider(const core::Context& ctx,
                                       const GetActiveOAuth2TokensForUserProviderParams& p);
  // Returns one page without a total count. A page shorter than `limit` is the last one, while a
  // full page may have more rows after it.
  core::Result<std::vector<GetActiveOAuth2TokensPageRow>> GetActiveOAuth2TokensPage(
      const core::Context& ctx, const GetActiveOAuth2TokensPageParams& p);

 private:
  // Every method reaches the database through this runner, which is built once from the handle and
  // is never rebound in this header.
  queries::Runner run_;
};

}  // namespace kestro::auth
