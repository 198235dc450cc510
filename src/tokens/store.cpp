/*
 * Keeps users' provider connections, encrypted credentials and authorization requests in SQL, on
 * PostgreSQL or SQLite. Each public coroutine hands a synchronous body to the blocking pool.
 * Bodies that may create a user, connection or credential run in one transaction that first takes
 * a lock named after the user, so they find before they insert. Tokens are encrypted on the way in
 * and opened on the way out. A refresh is held separately: on PostgreSQL it needs a turn at a
 * gate, then a transaction with the credential's lock, and its result is written only over the
 * encrypted tokens it read.
 */
#include "tokens/store.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "auth/queries.h"
#include "auth/scopes.h"
#include "core/co_result.h"
#include "core/strings.h"
#include "storage/connection.h"
#include "storage/errors.h"
#include "storage/logged_tx.h"
#include "storage/migrator.h"
#include "storage/postgres_database.h"
#include "storage/sqlite_database.h"
#include "tokens/queries.h"

namespace kestro::tokens {

namespace {

using Clock = std::chrono::system_clock;

// The user info column: a JSON object, or none.
core::Result<boost::json::object> DecodeUserInfo(const queries::OptText& text) {
  // A null or empty column and the JSON text null all decode to an empty object, so callers get
  // one form of "no user info". CredentialRow stores an empty object as null, which closes the
  // circle.
  if (!text || text->empty()) return boost::json::object();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec) return core::Error("error decoding provider user info: " + ec.message());
  if (v.is_null()) return boost::json::object();
  if (!v.is_object()) return core::Error("error decoding provider user info: not an object");
  return std::move(v.as_object());
}

// Fails on text that is not a valid scope list. The callers differ in what they make of that: Open
// and DecodeRequests fail, the page listing and the search for a reusable request skip the row.
core::Result<std::vector<std::string>> DecodeScopes(std::string_view text) {
  KESTRO_ASSIGN_OR_RETURN(auth::Scopes scopes, auth::Scopes::FromJSON(text));
  return scopes.ToStringArray();
}

std::string EncodeScopes(const std::vector<std::string>& scopes) {
  return auth::Scopes(scopes).ToJSON();
}

// Sets at most one side of the reference: a static id wins and the stored id is then ignored. With
// both columns null the result stays a default reference.
ProviderRef RefOf(const queries::OptText& static_id, const queries::OptKSUID& stored) {
  ProviderRef ref;
  if (static_id) ref.static_name = *static_id;
  if (!static_id && stored) ref.stored = *stored;
  return ref;
}

// A credential row without its secrets: ids, times, provider, scopes and user info.
core::Result<ConnectedProviderToken> FromRowWithoutSecrets(const auth::OAuth2TokenDetailsRow& row) {
  // The encrypted columns are not touched here and the stamp stays unset, so a result straight
  // from this function cannot serve as the `read` argument of Hold::Replace. Open adds both.
  ConnectedProviderToken t;
  t.id = row.ksuid;
  t.connection_id = row.user_auth_provider_connection_ksuid;
  t.connection_status = row.connection_status;
  t.provider_id = RefOf(row.static_provider_id, row.dynamic_provider_ksuid).Text();
  t.user_id = row.user_id;
  t.created_at = row.created_at;
  t.updated_at = row.updated_at;
  t.token.expiry = row.expires_at;
  t.token.token_type = row.token_type.value_or("");
  KESTRO_ASSIGN_OR_RETURN(t.token.scopes, DecodeScopes(row.scopes));
  KESTRO_ASSIGN_OR_RETURN(t.token.user_info, DecodeUserInfo(row.provider_user_info));
  return t;
}

// Opens the encrypted tokens of `row` into `t`.
core::Status Decrypt(const secure::Symmetric& cipher, const queries::OptText& access,
                     const queries::OptText& refresh, Token& t) {
  // A null or empty column is not passed to the cipher and leaves the field of `t` as it was. If
  // the refresh token fails to open, `t` already holds the access token, so callers must drop `t`
  // on an error.
  if (access && !access->empty()) {
    KESTRO_ASSIGN_OR_RETURN(t.token, cipher.Decrypt(*access));
  }
  if (refresh && !refresh->empty()) {
    KESTRO_ASSIGN_OR_RETURN(t.refresh_token, cipher.Decrypt(*refresh));
  }
  return core::Ok();
}

// Takes the scopes already decoded, because decoding is the one step that can fail; this copy
// cannot report an error. Null project and account columns become empty strings.
StoredAuthorizationRequest FromRequestRow(const auth::AuthorizationRequestDetailsRow& row,
                                          std::vector<std::string> scopes) {
  StoredAuthorizationRequest r;
  r.id = row.ksuid;
  r.created_at = row.created_at;
  r.updated_at = row.updated_at;
  r.user_customer_id = row.customer_id;
  r.user_tenant_id = row.tenant_id;
  r.user_project_id = row.project_id.value_or("");
  r.user_account_id = row.account_id.value_or("");
  r.user_id = row.user_id;
  r.connection_id = row.user_auth_provider_connection_ksuid;
  r.provider = RefOf(row.static_provider_id, row.dynamic_provider_ksuid);
  r.provider_id = r.provider.Text();
  r.completed_at = row.completed_at;
  r.state = row.state;
  r.redirect_uri = row.redirect_uri;
  r.pkce_code_verifier = row.pkce_code_exchanger;
  r.status = row.status;
  r.url = row.url;
  r.requested_scopes = std::move(scopes);
  return r;
}

// Decodes the scopes first, so a row with unreadable scopes gives an error and no half-filled
// request.
core::Result<StoredAuthorizationRequest> DecodeRequest(
    const auth::AuthorizationRequestDetailsRow& row) {
  KESTRO_ASSIGN_OR_RETURN(std::vector<std::string> scopes, DecodeScopes(row.requested_scopes));
  return FromRequestRow(row, std::move(scopes));
}

// Rebuilds the caller from the stored request so that CompleteNow, which is given only a state,
// can name the user's lock. Null project and account become empty strings, the form in which
// LockName counts them as length 0.
binding::CallerIdentity CallerOf(const auth::AuthorizationRequestDetailsRow& row) {
  return binding::CallerIdentity{row.customer_id, row.tenant_id, row.project_id.value_or(""),
                                 row.account_id.value_or(""), std::nullopt};
}

// The name under which the writers of one user's authorizations wait for each other.
std::string LockName(const binding::CallerIdentity& caller, std::string_view user_id) {
  // Tenant "t1", no project, account "a" and user "u7" give "user-authorization/2:t1/0:/1:a/2:u7".
  // An empty part still adds its "/0:", so the positions stay fixed. Each writer must build the
  // name from the same four parts, or two writers of one user would not wait for each other.
  std::string name = "user-authorization";
  for (std::string_view part :
       {std::string_view(caller.tenant_id), std::string_view(caller.project_id),
        std::string_view(caller.account_id), user_id}) {
    // Lengths keep "a/b" + "c" apart from "a" + "b/c".
    name += "/" + std::to_string(part.size()) + ":" + std::string(part);
  }
  return name;
}

// The name under which the starts of one tenant's authorizations count its pending requests.
std::string TenantLockName(const binding::CallerIdentity& caller) {
  // The prefix differs from the one in LockName, so a tenant's name cannot equal a user's name
  // although both go through the same lock statement.
  return "pending-authorizations/" + caller.tenant_id;
}

// Lets at most `limit` holders in at once. The others wait on a channel bound to their own
// loop, so waiting for a turn costs no thread (a blocking-pool thread only once admitted).
class Gate {
 public:
  // `limit` is the number of free turns at the start. A turn is either counted in free_ or owned
  // by a holder, and each successful Enter needs exactly one Leave; DatabaseStore::Turn pairs
  // them.
  explicit Gate(int limit) : free_(limit) {}

  // Waits for a turn; the context's error when it ended first.
  core::Task<core::Status> Enter(const core::Context& ctx) {
    using namespace boost::asio::experimental::awaitable_operators;
    // The channel is built on the executor of the waiting coroutine, so the wake-up resumes it
    // there and not on the thread that called Leave.
    const auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mu_);
      // A newcomer cannot overtake a waiter here: waiters queue only while free_ is 0, and Leave
      // raises free_ only when the queue is empty. So free_ > 0 means that nobody waits.
      if (free_ > 0) {
        --free_;
        co_return core::Ok();
      }
      // Queued under the same lock that saw no free turn. If the lock were released in between, a
      // Leave could find an empty queue, raise free_ and leave this waiter asleep beside a free
      // turn.
      waiter = std::make_shared<Waiter>(executor);
      waiting_.push_back(waiter);
    }
    // Nothing is ever sent on the channel; Leave closes it, which ends the receive with an error
    // code. as_tuple hands that code back as a value where a plain awaitable would throw. A close
    // that comes before the receive starts is not lost, since receiving from a closed channel ends
    // at once. Whichever side finishes first cancels the other.
    co_await (waiter->wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
              core::WaitDone(ctx));
    {
      std::lock_guard lock(mu_);
      // Admitted, even if the context ended at the same moment: the turn is the caller's.
      if (waiter->admitted) co_return core::Ok();
      // Not admitted means still queued, because Leave removes and admits in one locked step.
      // Without the erase a later Leave would give its turn to a caller that has gone, and the
      // turn would be lost for good.
      std::erase(waiting_, waiter);
    }
    // The wait normally ends unadmitted because the context ended, and its error is returned. The
    // fixed error covers a wait that ended while the context still reports no error, so that Enter
    // does not return Ok without a turn.
    auto ended = ctx.Err();
    if (ended.ok()) co_return core::Error("refresh turn ended without admission");
    co_return std::move(ended).error();
  }

  // Gives a turn back: to the longest waiter, if any.
  void Leave() {
    // Holds the waiter beyond the locked block: once `admitted` is set, Enter may return and drop
    // its own reference before the channel is closed below.
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu_);
      // With a waiter present the turn passes straight on and free_ stays as it is. With a limit
      // of 2 and three callers, the third queues at free_ 0; the first Leave admits it with free_
      // still 0, and the next two Leaves bring free_ back to 2.
      if (waiting_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
      next->admitted = true;
    }
    // Closed after the mutex is released, since the woken coroutine takes the same mutex to read
    // `admitted`.
    next->wake.close();
  }

 private:
  // One queued call of Enter, owned jointly by that call and the queue. `admitted` decides whether
  // the turn was given; the channel only wakes the coroutine, so the outcome does not depend on
  // which of the two waits ended first.
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& executor) : wake(executor, 0) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    bool admitted = false;  // guarded by Gate::mu_
  };

  std::mutex mu_;
  int free_;                                     // guarded by mu_
  std::deque<std::shared_ptr<Waiter>> waiting_;  // guarded by mu_
};

// The Store over one database, plus an optional second one for refresh locks. The public
// coroutines only move work to the blocking pool; the methods ending in "Now" hold the logic and
// block their thread, so they must not be called from an event loop.
class DatabaseStore final : public Store {
 public:
  DatabaseStore(std::unique_ptr<storage::Database> db,
                std::shared_ptr<const secure::Symmetric> cipher, core::Logger logger,
                std::unique_ptr<storage::Database> refresh_db)
      : db_(std::move(db)),
        refresh_db_(std::move(refresh_db)),
        cipher_(std::move(cipher)),
        logger_(std::move(logger)) {}
  // Closes the databases while the other members still exist. A Hold refers back to this store and
  // to its gate, so every hold must be gone before the store is destroyed.
  ~DatabaseStore() override {
    if (refresh_db_) refresh_db_->Close();
    db_->Close();
  }

  // Each operation runs its body on the blocking pool over the coroutine's own copies of the
  // arguments. (Bodies are named before they are awaited: GCC 12 destroys a lambda temporary of
  // an await expression twice.)
  core::Task<core::Status> CompleteAuthorizationRequest(const core::Context& ctx, std::string state,
                                                        Token token) override {
    // The body captures by reference: `state` and `token` live in the coroutine frame, which
    // outlasts the await. `ctx` is the caller's own object and must stay alive until the task
    // ends.
    auto body = [&] { return CompleteNow(ctx, state, token); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Status> DeleteConnectionByID(const core::Context& ctx, core::KSUID id) override {
    auto body = [&] { return auth::AuthQueries(*db_).DeleteUserAuthProviderConnection(ctx, id); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<StoredAuthorizationRequest>> FetchAuthorizationRequestByID(
      const core::Context& ctx, core::KSUID id) override {
    auto body = [&]() -> core::Result<StoredAuthorizationRequest> {
      KESTRO_ASSIGN_OR_RETURN(auto row,
                              auth::AuthQueries(*db_).GetAuthorizationRequestByID(ctx, id));
      return DecodeRequest(row);
    };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<StoredAuthorizationRequest>> FetchAuthorizationRequestByState(
      const core::Context& ctx, std::string state) override {
    auto body = [&]() -> core::Result<StoredAuthorizationRequest> {
      KESTRO_ASSIGN_OR_RETURN(auto row,
                              auth::AuthQueries(*db_).GetAuthorizationRequestByState(ctx, state));
      return DecodeRequest(row);
    };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<ConnectedProvider>> FetchConnectionByID(const core::Context& ctx,
                                                                  core::KSUID id) override {
    auto body = [&] { return FetchConnectionNow(ctx, id); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<std::vector<ConnectedProviderToken>>> FetchConnectionPage(
      const core::Context& ctx, binding::CallerIdentity caller,
      ConnectionPageQuery query) override {
    auto body = [&] { return FetchPageNow(ctx, caller, query); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<std::vector<StoredAuthorizationRequest>>>
  FetchPendingAuthorizationRequests(const core::Context& ctx,
                                    Clock::time_point created_after) override {
    auto body = [&]() -> core::Result<std::vector<StoredAuthorizationRequest>> {
      KESTRO_ASSIGN_OR_RETURN(
          auto rows, auth::AuthQueries(*db_).GetPendingAuthorizationRequests(ctx, created_after));
      return DecodeRequests(rows);
    };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<std::vector<StoredAuthorizationRequest>>>
  FetchPendingAuthorizationRequestsForConnection(const core::Context& ctx,
                                                 Clock::time_point created_after,
                                                 core::KSUID connection_id) override {
    auto body = [&]() -> core::Result<std::vector<StoredAuthorizationRequest>> {
      KESTRO_ASSIGN_OR_RETURN(auto rows,
                              auth::AuthQueries(*db_).GetPendingAuthorizationRequestsForConnection(
                                  ctx, created_after, connection_id));
      return DecodeRequests(rows);
    };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<ConnectedProviderToken>> FetchToken(const core::Context& ctx,
                                                              binding::CallerIdentity caller,
                                                              ProviderRef provider,
                                                              std::string user_id) override {
    auto body = [&] { return FetchTokenNow(ctx, caller, provider, user_id); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<StoredAuthorizationRequest>> StoreAuthorizationRequest(
      const core::Context& ctx, NewAuthorizationRequest request) override {
    auto body = [&] { return StoreRequestNow(ctx, request); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<StartedRequest>> StartAuthorizationRequest(
      const core::Context& ctx, NewAuthorizationRequest request, PendingBounds bounds) override {
    auto body = [&] { return StartRequestNow(ctx, request, bounds); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Status> FailAuthorizationRequest(const core::Context& ctx,
                                                    std::string state) override {
    // The number of rows is dropped on purpose of the contract: an unknown state, or a request
    // that is no longer pending, matches no row and still gives Ok. Only a failed statement is an
    // error.
    auto body = [&]() -> core::Status {
      auto failed = TokenQueries(*db_).FailPendingRequest(ctx, state);
      if (!failed.ok()) return std::move(failed).error();
      return core::Ok();
    };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<std::int64_t>> FailExpiredAuthorizationRequests(
      const core::Context& ctx, Clock::time_point created_until) override {
    auto body = [&] { return TokenQueries(*db_).FailExpiredRequests(ctx, created_until); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<ConnectedProviderToken>> StoreToken(const core::Context& ctx,
                                                              binding::CallerIdentity caller,
                                                              ProviderRef provider,
                                                              std::string user_id,
                                                              Token token) override {
    // Without a token id WriteTokenNow writes under a new one; UpdateToken below shares the same
    // path and passes the id it was given.
    auto body = [&] { return WriteTokenNow(ctx, caller, provider, user_id, std::nullopt, token); };
    co_return co_await core::Blocking(body);
  }
  core::Task<core::Result<std::unique_ptr<RefreshHold>>> HoldRefresh(
      const core::Context& ctx, core::KSUID token_id) override {
    // On SQLite the hold has no transaction, no lock and no turn at the gate. What protects the
    // row there is the comparison in Replace, which refuses to write over tokens that changed
    // since they were read.
    if (db_->dialect() != storage::Dialect::kPostgres) {
      co_return std::unique_ptr<RefreshHold>(std::make_unique<Hold>(*this, token_id, nullptr));
    }
    // The turn comes before the blocking pool. A refresh waiting for its turn is a suspended
    // coroutine, whereas one waiting for the database lock occupies a pool thread and a
    // connection.
    KESTRO_CO_RETURN_IF_ERROR(co_await gate_.Enter(ctx));
    // From here on the turn has an owner, so each early return below gives it back. `tx` is
    // declared later and is therefore destroyed first, which frees the connection before the turn.
    Turn turn{&gate_};
    auto body = [&]() -> core::Result<std::unique_ptr<storage::LoggedTx>> {
      // A held refresh keeps its transaction open until it is released. Taking it from a separate
      // pool leaves the connections of db_ to the other operations.
      storage::Database& locks = refresh_db_ ? *refresh_db_ : *db_;
      KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<storage::LoggedTx> tx,
                              storage::BeginLogged(ctx, locks, logger_));
      // May block until another holder of this credential's lock commits or rolls back. On an
      // error `tx` goes away with the body and no hold is created.
      KESTRO_RETURN_IF_ERROR(TokenQueries(*tx).LockCredentialRefresh(ctx, token_id));
      return tx;
    };
    KESTRO_CO_ASSIGN_OR_RETURN(auto tx, co_await core::Blocking(body));
    auto hold = std::make_unique<Hold>(*this, token_id, std::move(tx));
    // The hold now owns the turn and the local `turn` is empty, so the end of this coroutine does
    // not give it back.
    hold->turn = std::move(turn);
    co_return std::unique_ptr<RefreshHold>(std::move(hold));
  }
  core::Task<core::Result<ConnectedProviderToken>> UpdateToken(
      const core::Context& ctx, binding::CallerIdentity caller, ProviderRef provider,
      std::string user_id, core::KSUID token_id, Token token) override {
    auto body = [&] { return WriteTokenNow(ctx, caller, provider, user_id, token_id, token); };
    co_return co_await core::Blocking(body);
  }

 private:
  // A turn at the gate, given back when it goes away.
  struct Turn {
    Gate* gate = nullptr;
    Turn() = default;
    explicit Turn(Gate* g) : gate(g) {}
    // Clearing the source ensures that one turn is given back once, however often it is moved.
    Turn(Turn&& other) noexcept : gate(std::exchange(other.gate, nullptr)) {}
    Turn& operator=(Turn&& other) noexcept {
      if (this != &other) {
        // Gives back the turn already held before taking over the other. Release uses this by
        // assigning an empty Turn.
        if (gate) gate->Leave();
        gate = std::exchange(other.gate, nullptr);
      }
      return *this;
    }
    ~Turn() {
      if (gate) gate->Leave();
    }
  };

  // A held refresh. With a transaction (PostgreSQL) every statement runs in it, so the write
  // becomes visible as the lock is released; without one (SQLite) statements run on the store's
  // handle.
  class Hold final : public RefreshHold {
   public:
    // `tx` already holds the credential's lock, or is null when the dialect needs none; the other
    // methods choose their behaviour by that.
    Hold(DatabaseStore& store, core::KSUID id, std::unique_ptr<storage::LoggedTx> tx)
        : store_(store), id_(id), tx_(std::move(tx)) {}

    // Reads the credential anew under the hold. Another holder may have refreshed it while this
    // one waited for the lock, and the caller sees that result here and can use it in place of a
    // second refresh.
    core::Task<core::Result<ConnectedProviderToken>> Current(const core::Context& ctx) override {
      auto body = [&]() -> core::Result<ConnectedProviderToken> {
        KESTRO_ASSIGN_OR_RETURN(auto row, auth::AuthQueries(Handle()).GetOAuth2TokenByID(ctx, id_));
        // Only active connections' credentials are ever used.
        if (row.connection_status != kConnectionActive)
          return core::Error(storage::kErrKeyNotFound);
        // Open also sets the stamp, which makes this result fit to be passed to Replace as `read`.
        return store_.Open(row);
      };
      co_return co_await core::Blocking(body);
    }

    // Writes the refreshed token if the row still holds the encrypted texts in `read.stamp`. False
    // means that the credential was rewritten or deleted meanwhile; it is not an error and nothing
    // was written. On PostgreSQL the write is final only once Release commits.
    core::Task<core::Result<bool>> Replace(const core::Context& ctx,
                                           const ConnectedProviderToken& read,
                                           Token token) override {
      auto body = [&]() -> core::Result<bool> {
        // CredentialRow is reused for its encryption and its rules for null. The update statement
        // has no connection column, so the connection given here does not reach the table.
        KESTRO_ASSIGN_OR_RETURN(auto row, store_.CredentialRow(id_, read.connection_id, token));
        ReplaceOAuth2TokenParams p;
        p.token_type = std::move(row.token_type);
        p.encrypted_access_token = std::move(row.encrypted_access_token);
        p.encrypted_refresh_token = std::move(row.encrypted_refresh_token);
        p.expires_at = row.expires_at;
        p.scopes = std::move(row.scopes);
        p.provider_user_info = std::move(row.provider_user_info);
        p.ksuid = id_;
        // The stamp is the stored encrypted text, compared as it stands. A credential without
        // refresh token has a null stamp.refresh, and the statement's null-aware comparison
        // matches null with null, where a plain "=" would match no row.
        p.read_access_token = read.stamp.access;
        p.read_refresh_token = read.stamp.refresh;
        KESTRO_ASSIGN_OR_RETURN(std::int64_t written,
                                TokenQueries(Handle()).ReplaceOAuth2Token(ctx, p));
        // 0 rows gives false and 1 row gives true, since the statement selects by credential id.
        return written > 0;
      };
      co_return co_await core::Blocking(body);
    }

    core::Task<core::Status> Release(const core::Context& ctx) override {
      // Without a transaction each statement has already taken effect on its own. This also makes
      // a second Release harmless, as the first one leaves tx_ null.
      if (!tx_) co_return core::Ok();
      auto body = [&]() -> core::Status {
        // Commit publishes the result of Replace and frees the lock in one step, so the next
        // holder of this credential reads the new tokens. A hold dropped without Release does not
        // get here, and its write is not committed.
        core::Status committed = tx_->Commit(ctx);
        tx_.reset();  // rolls back what a failed commit left
        return committed;
      };
      core::Status released = co_await core::Blocking(body);
      // The turn goes back only after the transaction is gone, even when the commit failed. Given
      // back earlier, it could admit a refresh before this one's connection is free.
      turn = Turn();
      co_return released;
    }

    // Declared before tx_, so it is destroyed after it. A hold that is dropped without Release
    // thereby keeps the order of Release: transaction first, then turn.
    Turn turn;

   private:
    // Current and Replace both go through this handle, so on PostgreSQL they run inside the
    // transaction that holds the lock.
    storage::Handle& Handle() { return tx_ ? static_cast<storage::Handle&>(*tx_) : *store_.db_; }

    // A plain reference that keeps nothing alive: the store must outlive the hold.
    DatabaseStore& store_;
    const core::KSUID id_;
    std::unique_ptr<storage::LoggedTx> tx_;
  };

  // A credential row with its tokens decrypted and its stamp.
  core::Result<ConnectedProviderToken> Open(const auth::OAuth2TokenDetailsRow& row) const {
    // Unreadable scopes or user info fail the whole credential before the cipher is used, unlike
    // in FetchConnectionNow, which keeps such an entry without its token.
    KESTRO_ASSIGN_OR_RETURN(ConnectedProviderToken out, FromRowWithoutSecrets(row));
    KESTRO_RETURN_IF_ERROR(
        Decrypt(*cipher_, row.encrypted_access_token, row.encrypted_refresh_token, out.token));
    // Keeps the encrypted texts exactly as stored. Replace sends them back to find out whether the
    // row is still the one that was read.
    out.stamp = {row.encrypted_access_token, row.encrypted_refresh_token};
    return out;
  }

  // All or nothing: the first row that cannot be decoded fails the whole list. Order and number of
  // the rows are kept.
  static core::Result<std::vector<StoredAuthorizationRequest>> DecodeRequests(
      const std::vector<auth::AuthorizationRequestDetailsRow>& rows) {
    std::vector<StoredAuthorizationRequest> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      KESTRO_ASSIGN_OR_RETURN(auto r, DecodeRequest(row));
      out.push_back(std::move(r));
    }
    return out;
  }

  // The user's row, created when new (inside the caller's transaction, under the user's lock).
  static core::Result<core::KSUID> EnsureUser(const core::Context& ctx, auth::AuthQueries& q,
                                              const binding::CallerIdentity& caller,
                                              const std::string& user_id) {
    auto user =
        q.GetUserByUserID(ctx, {caller.tenant_id, caller.project_id, caller.account_id, user_id});
    // The user is looked up by tenant, project, account and user id. The customer id is not part
    // of that key; it is only stored when the row is created.
    if (user.ok()) return user->ksuid;
    // Only "not found" leads to an insert. Any other error is passed on, so a failed read is not
    // taken for a missing user.
    if (!user.error().Is(storage::kErrKeyNotFound)) return std::move(user).error();
    return q.CreateUser(ctx, {core::KSUID::New(), caller.customer_id, caller.tenant_id,
                              caller.project_id, caller.account_id, user_id});
  }

  // The user's one connection to the provider, if there is one.
  static core::Result<std::optional<core::KSUID>> FindConnection(
      const core::Context& ctx, auth::AuthQueries& q, const binding::CallerIdentity& caller,
      const std::string& user_id, const ProviderRef& provider) {
    auth::GetUserAuthProviderConnectionsParams p{caller.tenant_id,  caller.project_id,
                                                 caller.account_id, user_id,
                                                 std::nullopt,      std::nullopt};
    // Exactly one of the two provider filters is set, and a stored provider wins over a static
    // name. EnsureConnection and FetchTokenNow choose in the same way; they must agree, or a
    // connection created under one column would be searched for under the other.
    if (provider.stored) {
      p.dynamic_provider_ksuid = provider.stored;
    } else {
      p.static_provider_id = provider.static_name;
    }
    KESTRO_ASSIGN_OR_RETURN(auto connections, q.GetUserAuthProviderConnections(ctx, p));
    // More than one connection is reported and none is picked, because the choice would decide
    // which credential gets used. An empty optional means that there is none.
    if (connections.size() > 1) return core::Error(kErrMultipleConnections);
    if (connections.size() == 1) return std::optional<core::KSUID>(connections.front().ksuid);
    return std::optional<core::KSUID>();
  }

  // The user's one connection to the provider, created "pending" when there is none.
  static core::Result<core::KSUID> EnsureConnection(const core::Context& ctx, auth::AuthQueries& q,
                                                    const binding::CallerIdentity& caller,
                                                    const std::string& user_id,
                                                    const ProviderRef& provider,
                                                    const core::KSUID& user_ksuid) {
    // Find and create are two statements. Only the user's lock in the caller's transaction keeps a
    // second writer from creating a connection between them.
    KESTRO_ASSIGN_OR_RETURN(std::optional<core::KSUID> found,
                            FindConnection(ctx, q, caller, user_id, provider));
    if (found) return *found;
    // Both provider columns start out null and one is filled below. The status stays pending until
    // CompleteNow makes the connection active.
    auth::CreateUserAuthProviderConnectionParams c{core::KSUID::New(), user_ksuid, std::nullopt,
                                                   std::nullopt, std::string(kConnectionPending)};
    if (provider.stored) {
      c.dynamic_provider_ksuid = provider.stored;
    } else {
      c.static_provider_id = provider.static_name;
    }
    return q.CreateUserAuthProviderConnection(ctx, c);
  }

  // A transaction that holds the lock of the user's authorizations.
  core::Result<std::unique_ptr<storage::LoggedTx>> BeginForUser(
      const core::Context& ctx, const binding::CallerIdentity& caller, std::string_view user_id) {
    KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<storage::LoggedTx> tx,
                            storage::BeginLogged(ctx, *db_, logger_));
    // The lock is taken before any read of the transaction, so what the caller then finds or
    // misses stays true against the other writers of this user. It lasts until the returned
    // transaction ends; if locking fails, the transaction is dropped here.
    KESTRO_RETURN_IF_ERROR(TokenQueries(*tx).LockUserAuthorization(ctx, LockName(caller, user_id)));
    return tx;
  }

  // Always inserts a new request. It neither looks for an equal pending one nor applies the
  // tenant's limit, as StartRequestNow does.
  core::Result<StoredAuthorizationRequest> StoreRequestNow(const core::Context& ctx,
                                                           const NewAuthorizationRequest& r) {
    KESTRO_ASSIGN_OR_RETURN(auto tx, BeginForUser(ctx, r.caller, r.user_id));
    auth::AuthQueries q(*tx);
    KESTRO_ASSIGN_OR_RETURN(StoredAuthorizationRequest out, InsertRequest(ctx, q, r));
    KESTRO_RETURN_IF_ERROR(tx->Commit(ctx));
    return out;
  }

  core::Result<StartedRequest> StartRequestNow(const core::Context& ctx,
                                               const NewAuthorizationRequest& r,
                                               const PendingBounds& bounds) {
    // Under the user's lock, so that concurrent identical starts find each other's request.
    KESTRO_ASSIGN_OR_RETURN(auto tx, BeginForUser(ctx, r.caller, r.user_id));
    auth::AuthQueries q(*tx);
    KESTRO_ASSIGN_OR_RETURN(std::optional<core::KSUID> connection,
                            FindConnection(ctx, q, r.caller, r.user_id, r.provider));
    // Without a connection there can be no earlier request to share, so the search is skipped. A
    // new connection is created later, by InsertRequest.
    if (connection) {
      KESTRO_ASSIGN_OR_RETURN(auto rows, q.GetPendingAuthorizationRequestsForConnection(
                                             ctx, bounds.alive_after, *connection));
      // Sets make order and repetition irrelevant: "read, write, read" equals "write, read". The
      // match must be exact, so a pending request for more scopes than wanted is not shared
      // either.
      const std::set<std::string> wanted(r.requested_scopes.begin(), r.requested_scopes.end());
      // The newest one: it has the most time left.
      for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        auto found = DecodeRequest(*row);
        // A request with unreadable scopes cannot be compared; it is passed over and does not fail
        // the start.
        if (!found.ok()) continue;
        if (std::set<std::string>(found->requested_scopes.begin(), found->requested_scopes.end()) !=
            wanted) {
          continue;
        }
        // Nothing was written on this path; the commit ends the transaction and frees the user's
        // lock. As the count comes later, an equal pending request is shared even when the tenant
        // is at its limit.
        KESTRO_RETURN_IF_ERROR(tx->Commit(ctx));
        return StartedRequest{std::move(*found), true};
      }
    }
    // The tenant's count and insert are one step for every start of the tenant (on PostgreSQL
    // other users' starts would otherwise count at the same time and each take the last place).
    TokenQueries tq(*tx);
    // A second lock in the same transaction, always after the user's. A new path that needs both
    // must keep this order: if one transaction took the tenant's lock first, two could each wait
    // for the lock the other holds.
    KESTRO_RETURN_IF_ERROR(tq.LockUserAuthorization(ctx, TenantLockName(r.caller)));
    KESTRO_ASSIGN_OR_RETURN(std::int64_t pending, tq.CountAlivePendingRequests(
                                                      ctx, r.caller.tenant_id, bounds.alive_after));
    // With a maximum of 3, two pending requests let this one in as the third, and three refuse it.
    // Requests created at or before `alive_after` are not counted, even if nobody has marked them
    // failed yet. The refusal returns without a commit.
    if (pending >= bounds.max_per_tenant) return core::Error(kErrTooManyPendingAuthorizations);
    KESTRO_ASSIGN_OR_RETURN(StoredAuthorizationRequest out, InsertRequest(ctx, q, r));
    KESTRO_RETURN_IF_ERROR(tx->Commit(ctx));
    // False tells the caller that the request is new; the shared one above is returned with true.
    return StartedRequest{std::move(out), false};
  }

  // Writes `r` as a new pending request (with its user and connection when new) inside the
  // caller's transaction, which holds the user's lock.
  static core::Result<StoredAuthorizationRequest> InsertRequest(const core::Context& ctx,
                                                                auth::AuthQueries& q,
                                                                const NewAuthorizationRequest& r) {
    // The order follows the references: the connection needs the user's id and the request needs
    // the connection's. All three inserts belong to the caller's transaction, so none stays behind
    // if a later one fails.
    KESTRO_ASSIGN_OR_RETURN(core::KSUID user, EnsureUser(ctx, q, r.caller, r.user_id));
    KESTRO_ASSIGN_OR_RETURN(core::KSUID connection,
                            EnsureConnection(ctx, q, r.caller, r.user_id, r.provider, user));
    auth::CreateAuthorizationRequestParams p;
    p.ksuid = core::KSUID::New();
    p.user_auth_provider_connection_ksuid = connection;
    p.state = r.state;
    p.status = std::string(kRequestPending);
    p.redirect_uri = r.redirect_uri;
    // Without PKCE the column keeps its default value and no verifier is stored.
    if (r.pkce) p.pkce_code_exchanger = r.pkce->code_verifier;
    p.url = r.url;
    p.requested_scopes = EncodeScopes(r.requested_scopes);
    KESTRO_ASSIGN_OR_RETURN(auto row, q.CreateAuthorizationRequest(ctx, p));

    // Request columns come from the inserted row, the user and provider from `r`. The result must
    // match what FromRequestRow builds when the same request is fetched later, so a new field
    // belongs in both.
    StoredAuthorizationRequest out;
    out.id = row.ksuid;
    out.created_at = row.created_at;
    out.updated_at = row.updated_at;
    out.user_customer_id = r.caller.customer_id;
    out.user_tenant_id = r.caller.tenant_id;
    out.user_project_id = r.caller.project_id;
    out.user_account_id = r.caller.account_id;
    out.user_id = r.user_id;
    out.connection_id = connection;
    out.provider = r.provider;
    out.provider_id = r.provider.Text();
    out.completed_at = row.completed_at;
    out.state = row.state;
    out.redirect_uri = row.redirect_uri;
    out.pkce_code_verifier = row.pkce_code_exchanger;
    out.status = row.status;
    out.url = row.url;
    // The scopes are returned as they were given, without a decode of the text just written.
    out.requested_scopes = r.requested_scopes;
    return out;
  }

  // The credential columns of `token` for credential `id` of `connection`.
  core::Result<auth::UpsertOAuth2TokenForUserParams> CredentialRow(const core::KSUID& id,
                                                                   const core::KSUID& connection,
                                                                   const Token& token) const {
    auth::UpsertOAuth2TokenForUserParams p;
    p.ksuid = id;
    p.user_auth_provider_connection_ksuid = connection;
    // An empty type is stored as null and read back as an empty string.
    if (!token.token_type.empty()) p.token_type = token.token_type;
    KESTRO_ASSIGN_OR_RETURN(secure::EncryptedValue access, cipher_->Encrypt(token.token));
    p.encrypted_access_token = std::move(access.text);
    // No refresh token means a null column, and since the replacing statement sets every token
    // column, that also erases a stored one. A caller whose provider sent no new refresh token
    // must put the old one into `token` to keep it.
    if (!token.refresh_token.empty()) {
      KESTRO_ASSIGN_OR_RETURN(secure::EncryptedValue refresh,
                              cipher_->Encrypt(token.refresh_token));
      p.encrypted_refresh_token = std::move(refresh.text);
    }
    p.expires_at = token.expiry;
    p.scopes = EncodeScopes(token.scopes);
    // An empty object is stored as null; DecodeUserInfo turns null back into an empty object.
    if (!token.user_info.empty()) p.provider_user_info = boost::json::serialize(token.user_info);
    return p;
  }

  core::Status CompleteNow(const core::Context& ctx, const std::string& state, const Token& token) {
    // The request names the user whose lock the transaction takes; it is read again under the
    // lock.
    KESTRO_ASSIGN_OR_RETURN(auto first,
                            auth::AuthQueries(*db_).GetAuthorizationRequestByState(ctx, state));
    const binding::CallerIdentity caller = CallerOf(first);
    // This first read runs outside the transaction and serves only to name the lock. Everything
    // that is written below uses the row read again under it.
    KESTRO_ASSIGN_OR_RETURN(auto tx, BeginForUser(ctx, caller, first.user_id));
    auth::AuthQueries q(*tx);
    KESTRO_ASSIGN_OR_RETURN(auto request, q.GetAuthorizationRequestByState(ctx, state));
    // Request, connection and credential change in one transaction, so others do not see a
    // completed request whose credential is still missing.
    KESTRO_RETURN_IF_ERROR(q.UpdateAuthorizationRequest(
        ctx, {std::string(kRequestCompleted), Clock::now(), request.ksuid}));
    const core::KSUID connection = request.user_auth_provider_connection_ksuid;
    KESTRO_RETURN_IF_ERROR(q.UpdateUserAuthProviderConnection(ctx, kConnectionActive, connection));
    KESTRO_ASSIGN_OR_RETURN(auto existing, q.GetOAuth2TokensForUserConnection(ctx, connection));
    // A repeated consent keeps the id of the credential the connection already has. A fresh id
    // each time would add credentials, and FetchTokenNow refuses a user with more than one for a
    // provider.
    const core::KSUID id = existing.empty() ? core::KSUID::New() : existing.front().ksuid;
    KESTRO_ASSIGN_OR_RETURN(auto row, CredentialRow(id, connection, token));
    KESTRO_RETURN_IF_ERROR(q.UpsertOAuth2TokenForUser(ctx, row));
    return tx->Commit(ctx);
  }

  // Shared by StoreToken and UpdateToken. Creates the user and the connection if they are missing,
  // so it needs the user's lock like the other writers.
  core::Result<ConnectedProviderToken> WriteTokenNow(
      const core::Context& ctx, const binding::CallerIdentity& caller, const ProviderRef& provider,
      const std::string& user_id, std::optional<core::KSUID> token_id, const Token& token) {
    KESTRO_ASSIGN_OR_RETURN(auto tx, BeginForUser(ctx, caller, user_id));
    auth::AuthQueries q(*tx);
    KESTRO_ASSIGN_OR_RETURN(core::KSUID user, EnsureUser(ctx, q, caller, user_id));
    KESTRO_ASSIGN_OR_RETURN(core::KSUID connection,
                            EnsureConnection(ctx, q, caller, user_id, provider, user));
    KESTRO_ASSIGN_OR_RETURN(
        auto row, CredentialRow(token_id.value_or(core::KSUID::New()), connection, token));
    KESTRO_RETURN_IF_ERROR(q.UpsertOAuth2TokenForUser(ctx, row));
    // Read back inside the transaction, because the result needs columns that `row` does not
    // carry, such as the times and the connection's status.
    KESTRO_ASSIGN_OR_RETURN(auto written, q.GetOAuth2TokenByID(ctx, row.ksuid));
    KESTRO_RETURN_IF_ERROR(tx->Commit(ctx));
    // Decrypting happens after the commit, when the user's lock is already free.
    return Open(written);
  }

  // Finds the one credential on an active connection of this user and provider. None gives "not
  // found"; several give an error of their own, as nothing here says which one would be right.
  core::Result<ConnectedProviderToken> FetchTokenNow(const core::Context& ctx,
                                                     const binding::CallerIdentity& caller,
                                                     const ProviderRef& provider,
                                                     const std::string& user_id) {
    auth::GetActiveOAuth2TokensForUserProviderParams p{caller.tenant_id,  caller.project_id,
                                                       caller.account_id, user_id,
                                                       std::nullopt,      std::nullopt};
    if (provider.stored) {
      p.dynamic_provider_ksuid = provider.stored;
    } else {
      p.static_provider_id = provider.static_name;
    }
    KESTRO_ASSIGN_OR_RETURN(auto rows,
                            auth::AuthQueries(*db_).GetActiveOAuth2TokensForUserProvider(ctx, p));
    if (rows.empty()) return core::Error(storage::kErrKeyNotFound);
    if (rows.size() > 1) return core::Error(kErrMultipleTokens);
    return Open(rows.front());
  }

  // Returns the connection whatever its status, with all its credentials. A connection without
  // credentials gives an empty token list, not an error.
  core::Result<ConnectedProvider> FetchConnectionNow(const core::Context& ctx,
                                                     const core::KSUID& id) {
    auth::AuthQueries q(*db_);
    KESTRO_ASSIGN_OR_RETURN(auto connection, q.GetUserAuthProviderConnectionByID(ctx, id));
    KESTRO_ASSIGN_OR_RETURN(auto credentials, q.GetOAuth2TokensForUserConnection(ctx, id));
    ConnectedProvider out;
    out.id = connection.ksuid;
    out.status = connection.connection_status;
    out.provider_id =
        RefOf(connection.static_provider_id, connection.dynamic_provider_ksuid).Text();
    out.user_id = connection.user_id;
    out.tenant_id = connection.tenant_id;
    out.project_id = connection.project_id.value_or("");
    out.account_id = connection.account_id.value_or("");
    for (const auto& row : credentials) {
      ConnectedProviderToken t;
      t.id = row.ksuid;
      t.connection_id = connection.ksuid;
      t.connection_status = connection.connection_status;
      t.provider_id = out.provider_id;
      t.user_id = connection.user_id;
      t.created_at = row.created_at;
      t.updated_at = row.updated_at;
      // A credential that cannot be opened stays in the list as an entry without token.
      auto scopes = DecodeScopes(row.scopes);
      auto info = DecodeUserInfo(row.provider_user_info);
      // Decrypts into a local token and not into `t`: a failure at the refresh token would
      // otherwise leave the access token in an entry that is reported as having none.
      Token token;
      if (scopes.ok() && info.ok() &&
          Decrypt(*cipher_, row.encrypted_access_token, row.encrypted_refresh_token, token).ok()) {
        token.scopes = std::move(*scopes);
        token.user_info = std::move(*info);
        token.expiry = row.expires_at;
        token.token_type = row.token_type.value_or("");
        // Reached only if scopes, user info and both tokens could be read. Otherwise t.token stays
        // empty, while the id, the times and the status set above still describe the credential.
        t.token = std::move(token);
      } else {
        logger_.Warn("A credential cannot be read; it is reported without token",
                     {{"tokenID", FormatTokenID(row.ksuid)}});
      }
      out.tokens.push_back(std::move(t));
    }
    return out;
  }

  // Lists credentials without their tokens: the cipher is not used, and a caller who needs a token
  // has to fetch it on its own.
  core::Result<std::vector<ConnectedProviderToken>> FetchPageNow(
      const core::Context& ctx, const binding::CallerIdentity& caller,
      const ConnectionPageQuery& query) {
    auth::GetActiveOAuth2TokensPageParams p;
    p.tenant_id = caller.tenant_id;
    p.project_id = caller.project_id;
    p.account_id = caller.account_id;
    // A missing or blank user id means no filter. Trimming serves only this test; the value is
    // passed on as given, with any spaces around it.
    if (query.user_id && !core::Trim(*query.user_id).empty()) {
      p.filter_user = true;
      p.user_id = *query.user_id;
    }
    // A static provider wins if both are given. A blank name falls through to the stored id, and a
    // nil id means no filter. Both kinds end up as text in the same parameter.
    if (query.static_provider && !core::Trim(*query.static_provider).empty()) {
      p.filter_provider = true;
      p.provider_id = *query.static_provider;
    } else if (query.stored_provider && !query.stored_provider->IsNil()) {
      p.filter_provider = true;
      p.provider_id = query.stored_provider->String();
    }
    p.limit = query.limit;
    p.offset = query.offset;
    KESTRO_ASSIGN_OR_RETURN(auto rows, auth::AuthQueries(*db_).GetActiveOAuth2TokensPage(ctx, p));
    std::vector<ConnectedProviderToken> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      auto t = FromRowWithoutSecrets(row);
      // Rows are dropped after the limit was applied, so a page may be shorter than `limit`
      // although more rows follow.
      if (!t.ok()) continue;  // undecodable scopes or user info: left out of the listing
      out.push_back(std::move(*t));
    }
    return out;
  }

  // Serves every operation except the refresh holds on PostgreSQL, which use refresh_db_ when
  // there is one.
  std::unique_ptr<storage::Database> db_;
  std::unique_ptr<storage::Database> refresh_db_;  // may be null: refresh locks then use db_
  std::shared_ptr<const secure::Symmetric> cipher_;
  core::Logger logger_;
  // Has the same size as the pool that NewAuthStore opens for refresh_db_. The two must change
  // together: with more turns than connections, an admitted refresh would block a thread while it
  // waits for a connection.
  Gate gate_{kRefreshHolds};
};

}  // namespace

// Takes ownership of both databases, which the store closes when it is destroyed. `db` must not be
// null and its schema must already be in place; `refresh_db` may be null.
std::shared_ptr<Store> NewDatabaseAuthStore(std::unique_ptr<storage::Database> db,
                                            std::shared_ptr<const secure::Symmetric> cipher,
                                            core::Logger logger,
                                            std::unique_ptr<storage::Database> refresh_db) {
  // Read before `db` is moved into the store below.
  const char* component =
      db->dialect() == storage::Dialect::kPostgres ? "auth.postgresStore" : "auth.sqliteStore";
  return std::make_shared<DatabaseStore>(std::move(db), std::move(cipher),
                                         logger.With({{"component", component}}),
                                         std::move(refresh_db));
}

core::Result<std::shared_ptr<Store>> NewAuthStore(
    const core::Context& ctx, const std::optional<storage::Configurer>& settings,
    std::shared_ptr<const secure::Symmetric> cipher, core::Logger logger) {
  std::unique_ptr<storage::Database> db;
  std::unique_ptr<storage::Database> refresh_db;
  if (!settings) {
    logger.Warn("No auth store configured, user tokens will not be persisted");
    // This database exists only in memory and belongs to this one store, so its contents end with
    // it. It is empty at first and has to be migrated here.
    KESTRO_ASSIGN_OR_RETURN(db, storage::NewPrivateSQLiteMemoryDatabase());
    KESTRO_RETURN_IF_ERROR(storage::MigrateToLatest(ctx, *db));
  } else {
    // Of the configured databases only one in memory is migrated here. A SQLite file or a
    // PostgreSQL database is used with the schema it has.
    KESTRO_ASSIGN_OR_RETURN(db, storage::NewConnection(*settings));
    const auto* sqlite = std::get_if<storage::SQLiteSettings>(&*settings);
    // A database in memory lives only as long as a handle on it: migrate it on this one.
    if (sqlite && storage::IsSQLiteMemoryConnectionString(sqlite->connection_string)) {
      KESTRO_RETURN_IF_ERROR(storage::MigrateToLatest(ctx, *db));
    }
    if (const auto* postgres = std::get_if<storage::PostgresSettings>(&*settings)) {
      storage::PostgresPoolOptions options;
      // One connection for each turn at the gate, so an admitted refresh finds one free in this
      // pool.
      options.max_connections = kRefreshHolds;
      KESTRO_ASSIGN_OR_RETURN(refresh_db, storage::NewPostgresConnection(*postgres, options));
    }
  }
  // For SQLite and for the unconfigured case refresh_db is still null here, and HoldRefresh does
  // not ask for it there.
  return NewDatabaseAuthStore(std::move(db), std::move(cipher), std::move(logger),
                              std::move(refresh_db));
}

}  // namespace kestro::tokens
