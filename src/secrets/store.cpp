/*
 * Stores secrets encrypted and hands them back to callers according to their binding, static or
 * tenant. The public coroutines move each operation to the blocking pool, where a matching Now
 * method does the work through SecretQueries. Bindings become a binding type plus filters on the
 * way to SQL and are rebuilt from the row on the way back. Writing takes a lock, looks for an
 * existing row and upserts within one transaction, while reading, listing and deleting run
 * directly on the database. Decryption happens just when a single secret is fetched.
 */
#include "secrets/store.h"

#include <chrono>
#include <utility>

#include "core/strings.h"
#include "storage/logged_tx.h"

namespace kestro::secrets {

namespace {

// The reverse of ApplyBinding. Rows of another type, such as the project or user ones the table
// can also hold, give kErrInvalidBinding with the type as detail.
core::Result<binding::Binding> BindingOfRow(const Secret& row) {
  if (row.binding_type == binding::BindingTypeName(binding::BindingType::kStatic)) {
    return binding::StaticBinding();
  }
  if (row.binding_type == binding::BindingTypeName(binding::BindingType::kTenant)) {
    return binding::TenantBinding(row.tenant_id.value_or(""));
  }
  return core::Error::WithDetail(binding::kErrInvalidBinding, row.binding_type);
}

// Leaves out the encrypted value and its key id, so a StoredSecret can be listed with no more than
// the hint of its value.
core::Result<StoredSecret> FromRow(const Secret& row) {
  StoredSecret s;
  KESTRO_ASSIGN_OR_RETURN(s.binding, BindingOfRow(row));
  s.id = row.ksuid;
  s.created_at = row.created_at;
  s.updated_at = row.updated_at;
  s.last_accessed_at = row.last_accessed_at;
  s.is_system = row.is_system;
  s.key = row.key;
  s.hint = row.hint;
  s.description = row.description;
  return s;
}

// Sets the row's binding columns: the tenant id for a tenant secret, nothing for a static one.
core::Status ApplyBinding(UpsertSecretParams& row, const binding::Binding& b) {
  switch (b.Type()) {
    // tenant_id stays null here. The unique index does not cover such rows, which is why UpsertNow
    // depends on its lock to avoid duplicates.
    case binding::BindingType::kStatic:
      row.binding_type = binding::BindingTypeName(b.Type());
      return core::Ok();
    case binding::BindingType::kTenant:
      row.binding_type = binding::BindingTypeName(b.Type());
      row.tenant_id = b.String();
      return core::Ok();
    default:
      return core::Error::WithDetail(binding::kErrInvalidBinding,
                                     std::string(binding::BindingTypeName(b.Type())));
  }
}

// The row to write for `secret`: its value sealed, its hint, its binding columns.
core::Result<UpsertSecretParams> NewUpsertSecretData(const secure::Symmetric& cipher,
                                                     const UpsertStoredSecret& secret,
                                                     const core::KSUID& id) {
  UpsertSecretParams row;
  row.ksuid = id;
  row.key = secret.key;
  // Encryption comes first, so a failure ends here with nothing written.
  KESTRO_ASSIGN_OR_RETURN(secure::EncryptedValue sealed, cipher.Encrypt(secret.value));
  row.encrypted_value = std::move(sealed.text);
  row.encryption_key_id = std::move(sealed.key_id);
  // The hint is taken from the plain value and stored unencrypted beside it.
  row.hint = Hint(secret.value);
  row.description = secret.description;
  // Applies to new rows; the upsert does not change is_system on an existing one.
  row.is_system = false;
  KESTRO_RETURN_IF_ERROR(ApplyBinding(row, secret.binding));
  return row;
}

// The name under which writers of one key and binding wait for each other.
std::string LockName(const SecretBindingParams& params, std::string_view key) {
  // The key is lowered because stored keys compare without regard to case; otherwise writers of
  // API_KEY and api_key would take different locks. A static secret leaves the tenant part empty,
  // so type static and key API_KEY give secret/static//api_key.
  return "secret/" + params.binding_type + "/" + params.filters.tenant_id.value_or("") + "/" +
         core::Lower(key);
}

}  // namespace

// Translates a binding into the lookup used by get, list and delete. Types other than static and
// tenant are refused, so no query runs for them.
core::Result<SecretBindingParams> SecretBindingParamsFromBinding(const binding::Binding& b) {
  SecretBindingParams p;
  switch (b.Type()) {
    case binding::BindingType::kStatic:
      p.binding_type = binding::BindingTypeName(b.Type());
      return p;
    case binding::BindingType::kTenant:
      p.binding_type = binding::BindingTypeName(b.Type());
      // Without the flag the tenant id would be ignored and rows of all tenants would match.
      p.filters.filter_tenant = true;
      p.filters.tenant_id = b.String();
      return p;
    default:
      return core::Error::WithDetail(binding::kErrInvalidBinding,
                                     std::string(binding::BindingTypeName(b.Type())));
  }
}

std::optional<std::string> Hint(std::string_view value) {
  // Lengths are in bytes. Three or fewer give no hint; a longer value gives its last four, so
  // abcdefgh becomes efgh.
  if (value.size() <= 3) return std::nullopt;
  return std::string(value.substr(value.size() - 4));
}

Store::Store(std::unique_ptr<storage::Database> db, std::shared_ptr<const secure::Symmetric> cipher,
             core::Logger logger)
    : db_(std::move(db)), cipher_(std::move(cipher)), logger_(std::move(logger)) {}

// The store owns the database and closes it here without a null check, so it has to be built with
// a real one.
Store::~Store() { db_->Close(); }

// Each operation runs its body on the blocking pool. The body uses the coroutine's own copies of
// the arguments, which live until it returns. (Bodies are named before they are awaited: GCC 12
// destroys a lambda temporary of an await expression twice.)
core::Task<core::Status> Store::DeleteSecret(const core::Context& ctx,
                                             std::vector<binding::Binding> bindings,
                                             core::KSUID id) {
  // The lambda captures by reference, which works because the coroutine frame stays alive while it
  // awaits. ctx is itself a reference, so the caller must keep it alive until the task ends; the
  // same holds for the other operations.
  auto body = [&] { return DeleteNow(ctx, bindings, id); };
  co_return co_await core::Blocking(body);
}

core::Task<core::Result<SecretForCaller>> Store::GetSecretForCaller(const core::Context& ctx,
                                                                    binding::CallerIdentity caller,
                                                                    std::string key) {
  auto body = [&] { return GetNow(ctx, caller, key); };
  co_return co_await core::Blocking(body);
}

core::Task<core::Result<std::vector<StoredSecret>>> Store::ListSecretHintsForCaller(
    const core::Context& ctx, binding::CallerIdentity caller) {
  auto body = [&] { return ListNow(ctx, caller); };
  co_return co_await core::Blocking(body);
}

core::Task<core::Result<StoredSecret>> Store::UpsertSecret(const core::Context& ctx,
                                                           UpsertStoredSecret secret) {
  auto body = [&] { return UpsertNow(ctx, secret); };
  co_return co_await core::Blocking(body);
}

// Tries the bindings in order and stops at the first under which the id is deleted. An empty list,
// or an id found under none of them, gives kErrKeyNotFound. An unsupported binding ends the loop
// with an error before later ones are tried.
core::Status Store::DeleteNow(const core::Context& ctx,
                              const std::vector<binding::Binding>& bindings,
                              const core::KSUID& id) {
  SecretQueries q(*db_);
  for (const auto& b : bindings) {
    KESTRO_ASSIGN_OR_RETURN(SecretBindingParams params, SecretBindingParamsFromBinding(b));
    KESTRO_ASSIGN_OR_RETURN(std::int64_t deleted,
                            q.DeleteSecretByID(ctx, {id, params.binding_type, params.filters}));
    if (deleted > 0) return core::Ok();
  }
  return core::Error(storage::kErrKeyNotFound);
}

core::Result<SecretForCaller> Store::GetNow(const core::Context& ctx,
                                            const binding::CallerIdentity& caller,
                                            const std::string& key) {
  SecretQueries q(*db_);
  // Starts as not found because a Result needs some content; the loop replaces it.
  core::Result<Secret> row = core::Error(storage::kErrKeyNotFound);
  // The tenant comes before static, so a tenant's own secret hides a static one with the same key.
  for (const binding::Binding& b :
       {binding::TenantBinding(caller.tenant_id), binding::StaticBinding()}) {
    KESTRO_ASSIGN_OR_RETURN(SecretBindingParams params, SecretBindingParamsFromBinding(b));
    row = q.GetSecretByKey(ctx, {key, params.binding_type, params.filters});
    if (row.ok()) break;
    // Just a missing row leads on to the next binding. Falling through on a database error could
    // return the static secret in place of the tenant's.
    if (!row.error().Is(storage::kErrKeyNotFound)) return std::move(row).error();
  }
  if (!row.ok()) return std::move(row).error();
  KESTRO_ASSIGN_OR_RETURN(StoredSecret secret, FromRow(*row));
  // Decryption precedes the stamp, so a value that cannot be decrypted does not count as accessed.
  KESTRO_ASSIGN_OR_RETURN(std::string value, cipher_->Decrypt(row->encrypted_value));
  const auto now = std::chrono::system_clock::now();
  // An error here fails the whole read, but the row count is not looked at, so a row deleted in
  // the meantime still yields its value.
  KESTRO_RETURN_IF_ERROR(q.UpdateSecretLastAccessed(ctx, now, row->ksuid));
  // The row was read before the update, so the new time is copied in by hand.
  secret.last_accessed_at = now;
  return SecretForCaller{std::move(value), std::move(secret)};
}

core::Result<std::vector<StoredSecret>> Store::ListNow(const core::Context& ctx,
                                                       const binding::CallerIdentity& caller) {
  SecretQueries q(*db_);
  std::vector<StoredSecret> out;
  // Static secrets come first, then the tenant's, each group oldest first. A key present in both
  // appears twice, unlike in GetNow, where the tenant's wins.
  for (const binding::Binding& b :
       {binding::StaticBinding(), binding::TenantBinding(caller.tenant_id)}) {
    KESTRO_ASSIGN_OR_RETURN(SecretBindingParams params, SecretBindingParamsFromBinding(b));
    KESTRO_ASSIGN_OR_RETURN(std::vector<Secret> rows,
                            q.ListSecrets(ctx, {params.binding_type, params.filters}));
    for (const auto& row : rows) {
      // One row that cannot be converted fails the whole listing.
      KESTRO_ASSIGN_OR_RETURN(StoredSecret s, FromRow(row));
      out.push_back(std::move(s));
    }
  }
  return out;
}

core::Result<StoredSecret> Store::UpsertNow(const core::Context& ctx,
                                            const UpsertStoredSecret& secret) {
  // Trimming serves this check alone; the key is stored as given.
  if (core::Trim(secret.key).empty()) return core::Error(storage::kErrKeyNotFound);
  // The limit is exclusive: a value of exactly kMaxSecretValueBytes is refused.
  if (secret.value.size() >= kMaxSecretValueBytes) return core::Error(kErrSecretValueTooBig);
  KESTRO_ASSIGN_OR_RETURN(SecretBindingParams params,
                          SecretBindingParamsFromBinding(secret.binding));

  KESTRO_ASSIGN_OR_RETURN(std::unique_ptr<storage::LoggedTx> tx,
                          storage::BeginLogged(ctx, *db_, logger_));
  SecretQueries q(*tx);
  // The lock must come before the lookup. Two writers could otherwise both find no row, create
  // separate ids and insert the same static key twice.
  KESTRO_RETURN_IF_ERROR(q.LockSecretKey(ctx, LockName(params, secret.key)));
  auto existing = q.GetSecretByKey(ctx, {secret.key, params.binding_type, params.filters});
  if (!existing.ok() && !existing.error().Is(storage::kErrKeyNotFound)) {
    return std::move(existing).error();
  }
  // Reusing the id makes the upsert hit ON CONFLICT and update the row; a new id makes it insert.
  const core::KSUID id = existing.ok() ? existing->ksuid : core::KSUID::New();
  KESTRO_ASSIGN_OR_RETURN(UpsertSecretParams row, NewUpsertSecretData(*cipher_, secret, id));
  if (existing.ok()) row.encryption_key_id = existing->encryption_key_id;
  KESTRO_ASSIGN_OR_RETURN(Secret written, q.UpsertSecret(ctx, row));
  // Ends the transaction and with it the lock, so the next writer of this key finds the committed
  // row.
  KESTRO_RETURN_IF_ERROR(tx->Commit(ctx));
  // Built from the returned row, so an update reports the original id, key spelling and creation
  // time.
  return FromRow(written);
}

std::unique_ptr<Store> NewDatabaseStore(std::unique_ptr<storage::Database> db,
                                        std::shared_ptr<const secure::Symmetric> cipher,
                                        core::Logger logger) {
  return std::make_unique<Store>(std::move(db), std::move(cipher), std::move(logger));
}

}  // namespace kestro::secrets
