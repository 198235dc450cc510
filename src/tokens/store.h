#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/caller_identity.h"
#include "core/context.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/result.h"
#include "core/task.h"
#include "secure/symmetric.h"
#include "storage/config.h"
#include "storage/db.h"
#include "tokens/manager.h"

namespace kestro::tokens {

// The refresh of one credential, held by one refresher at a time across every engine instance
// that shares the database. On PostgreSQL it is a transaction holding an advisory lock keyed by
// the credential, on a connection set aside for refreshes; on SQLite (one process) the manager's
// own one-refresh-per-credential is enough and the hold only reads and writes. Belongs to one
// task; Release must be awaited on every way out (destroying an unreleased hold rolls back and
// may block).
class RefreshHold {
 public:
  virtual ~RefreshHold() = default;
  // The credential as stored now, decrypted and stamped; storage::kErrKeyNotFound once it, or
  // its connection, is gone.
  virtual core::Task<core::Result<ConnectedProviderToken>> Current(const core::Context& ctx) = 0;
  // Writes `token` over the credential only if it still holds what `read` was read from (same
  // stamp); false, with nothing written, when another writer changed it or it is gone. Never
  // creates a row.
  virtual core::Task<core::Result<bool>> Replace(const core::Context& ctx,
                                                 const ConnectedProviderToken& read,
                                                 Token token) = 0;
  // Makes what Replace wrote visible and lets the next refresher in.
  virtual core::Task<core::Status> Release(const core::Context& ctx) = 0;
};

// The authorization store: users, their connections to providers, authorization requests and
// OAuth2 credentials (tokens encrypted at rest). Every operation runs its database work on the
// blocking pool; each one that writes several rows does so in one transaction, rolled back on any
// error. Writers of one user's connections and credentials are serialised, so a user has at most
// one connection per provider and a connection at most one credential, even when first
// authorizations or completions race. Not found is storage::kErrKeyNotFound. Safe for concurrent
// use.
// The bounds of a tenant's pending requests at a start.
struct PendingBounds {
  // Requests created at or before this are no longer waited for: neither reused nor counted.
  std::chrono::system_clock::time_point alive_after;
  // Pending requests of one tenant created after alive_after.
  std::int64_t max_per_tenant = 0;
};

// What a start stored, or the pending request it found instead.
struct StartedRequest {
  StoredAuthorizationRequest request;
  bool reused = false;
};

class Store {
 public:
  virtual ~Store() = default;

  // Marks the pending request of `state` completed, its connection active, and writes `token`
  // as the connection's credential (reusing the credential id it already has).
  virtual core::Task<core::Status> CompleteAuthorizationRequest(const core::Context& ctx,
                                                                std::string state, Token token) = 0;
  // Deletes the connection with its requests and credentials; deleting none is not an error.
  virtual core::Task<core::Status> DeleteConnectionByID(const core::Context& ctx,
                                                        core::KSUID id) = 0;
  virtual core::Task<core::Result<StoredAuthorizationRequest>> FetchAuthorizationRequestByID(
      const core::Context& ctx, core::KSUID id) = 0;
  virtual core::Task<core::Result<StoredAuthorizationRequest>> FetchAuthorizationRequestByState(
      const core::Context& ctx, std::string state) = 0;
  // The connection with every credential, decrypted; a credential that does not decrypt or
  // decode is kept as an entry without token.
  virtual core::Task<core::Result<ConnectedProvider>> FetchConnectionByID(const core::Context& ctx,
                                                                          core::KSUID id) = 0;
  // Credentials of the caller's active connections, newest first; never decrypted. Rows whose
  // scopes or user info do not decode are left out.
  virtual core::Task<core::Result<std::vector<ConnectedProviderToken>>> FetchConnectionPage(
      const core::Context& ctx, binding::CallerIdentity caller, ConnectionPageQuery query) = 0;
  // Pending requests created after `created_after`, oldest first.
  virtual core::Task<core::Result<std::vector<StoredAuthorizationRequest>>>
  FetchPendingAuthorizationRequests(const core::Context& ctx,
                                    std::chrono::system_clock::time_point created_after) = 0;
  virtual core::Task<core::Result<std::vector<StoredAuthorizationRequest>>>
  FetchPendingAuthorizationRequestsForConnection(
      const core::Context& ctx, std::chrono::system_clock::time_point created_after,
      core::KSUID connection_id) = 0;
  // The user's credential of an active connection to the provider, decrypted;
  // kErrMultipleTokens when there are several.
  virtual core::Task<core::Result<ConnectedProviderToken>> FetchToken(
      const core::Context& ctx, binding::CallerIdentity caller, ProviderRef provider,
      std::string user_id) = 0;
  // Stores a pending request, creating the user and the connection when new;
  // kErrMultipleConnections when the user has several connections to the provider.
  virtual core::Task<core::Result<StoredAuthorizationRequest>> StoreAuthorizationRequest(
      const core::Context& ctx, NewAuthorizationRequest request) = 0;
  // Under the user's lock: the user's pending request of the same provider and scope set (any
  // order) created after bounds.alive_after when there is one (reused); otherwise, when the
  // tenant has fewer than bounds.max_per_tenant such requests, `request` stored as by
  // StoreAuthorizationRequest; otherwise kErrTooManyPendingAuthorizations and nothing stored.
  virtual core::Task<core::Result<StartedRequest>> StartAuthorizationRequest(
      const core::Context& ctx, NewAuthorizationRequest request, PendingBounds bounds) = 0;
  // Marks the request of `state` failed if it is still pending.
  virtual core::Task<core::Status> FailAuthorizationRequest(const core::Context& ctx,
                                                            std::string state) = 0;
  // Marks every pending request created at or before `created_until` failed; gives their number.
  virtual core::Task<core::Result<std::int64_t>> FailExpiredAuthorizationRequests(
      const core::Context& ctx, std::chrono::system_clock::time_point created_until) = 0;
  // Writes a new credential for the user and provider and reads it back.
  virtual core::Task<core::Result<ConnectedProviderToken>> StoreToken(
      const core::Context& ctx, binding::CallerIdentity caller, ProviderRef provider,
      std::string user_id, Token token) = 0;
  // Waits until no other refresher holds the credential `token_id`, then holds it.
  virtual core::Task<core::Result<std::unique_ptr<RefreshHold>>> HoldRefresh(
      const core::Context& ctx, core::KSUID token_id) = 0;
  // Rewrites the credential `token_id` and reads it back.
  virtual core::Task<core::Result<ConnectedProviderToken>> UpdateToken(
      const core::Context& ctx, binding::CallerIdentity caller, ProviderRef provider,
      std::string user_id, core::KSUID token_id, Token token) = 0;
};

// Refreshes of distinct credentials held at once by one store; more wait (without a thread)
// for a turn. On PostgreSQL each held refresh keeps one connection for as long as its provider
// call lasts (bounded by the provider client's time-out), so they get a pool of this size of
// their own and never starve the store's other statements.
inline constexpr int kRefreshHolds = 4;

// The store over an open, migrated database of either dialect (the store owns it).
// `refresh_db`, on PostgreSQL, is the same database through a pool of kRefreshHolds connections
// for the refresh locks; without it those locks take connections of `db`.
std::shared_ptr<Store> NewDatabaseAuthStore(
    std::unique_ptr<storage::Database> db, std::shared_ptr<const secure::Symmetric> cipher,
    core::Logger logger, std::unique_ptr<storage::Database> refresh_db = nullptr);

// The store of the configured database on a connection of its own (PostgreSQL: and a pool of
// kRefreshHolds connections for refresh locks); without a configuration, a
// private in-memory database (migrated here) and the warning "No auth store configured, user
// tokens will not be persisted".
core::Result<std::shared_ptr<Store>> NewAuthStore(
    const core::Context& ctx, const std::optional<storage::Configurer>& settings,
    std::shared_ptr<const secure::Symmetric> cipher, core::Logger logger);

}  // namespace kestro::tokens
