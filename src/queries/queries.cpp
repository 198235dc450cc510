/*
 * Runs the program's named SQL statements and turns their rows into typed structs. Each public
 * method lists its parameters by position and hands them with a Statement id to Query or Exec,
 * which choose the SQL text for the database's dialect and translate driver errors. Rows then go
 * through One or Many, which give a decoder one RowReader per row and return the reader's first
 * failure in place of the data. Parameters are matched by position and columns by name, so a
 * change to a statement's SQL must be matched here in every dialect. No state is kept between
 * calls apart from the database handle.
 */
#include "queries/queries.h"

#include <utility>

#include "queries/columns.h"
#include "storage/errors.h"

namespace kestro::queries {

namespace {

using storage::ResultSet;
using storage::Value;
using Params = std::vector<Value>;

// ---- parameter values

Value V(std::string_view s) { return std::string(s); }
// An exact match for std::string, so owned strings don't depend on the implicit conversion to
// string_view.
Value V(const std::string& s) { return s; }
// Integers must already be 64-bit: a plain int converts equally well to std::int64_t and to bool,
// so V(5) is ambiguous and won't compile.
Value V(std::int64_t i) { return i; }
// A bare string literal lands here, because pointer to bool is a standard conversion and beats the
// user-defined one to string_view. V("x") would therefore bind true; pass a std::string or
// string_view instead.
Value V(bool b) { return b; }
// The time stays typed in the Value and isn't formatted here, so no dialect's text form leaks into
// the callers.
Value V(TimePoint t) { return t; }
// Identifiers are bound as their text form, the same form in which RowReader finds them in
// CHAR(27) columns.
Value V(const KSUID& id) { return id.String(); }
// Keep this template below the plain overloads. The inner call for types such as std::string or
// std::int64_t finds only the overloads declared before this point, since argument-dependent
// lookup doesn't search this namespace for them.
template <typename T>
Value V(const std::optional<T>& v) {
  // An empty optional still takes up its place in the parameter list, as the variant's valueless
  // alternative. Leaving it out would shift every later parameter by one.
  if (!v) return std::monostate{};
  return V(*v);
}

// ---- row decoders

ModelConfig ReadModelConfig(RowReader& r) {
  // Shared by the single and list reads of model configs, so those statements must all return
  // every column named here. UpdatedAt is optional in this struct, and callers must test it before
  // use.
  ModelConfig m;
  m.ID = r.Ksuid("id");
  m.CreatedAt = r.Time("created_at");
  m.UpdatedAt = r.OptTime("updated_at");
  m.TenantID = r.Text("tenant_id");
  m.ProjectID = r.OptText("project_id");
  m.AccountID = r.OptText("account_id");
  m.ModelID = r.Text("model_id");
  m.ModelType = r.Text("model_type");
  m.APIKey = r.OptText("api_key");
  m.BaseURL = r.OptText("base_url");
  m.ChatEndpoint = r.OptText("chat_endpoint");
  m.ModelName = r.OptText("model_name");
  m.ExtraSettings = r.OptText("extra_settings");
  m.DefaultParams = r.OptText("default_params");
  return m;
}

// Serves the scheduler's fetch as well as the tenant page and the details lookup. A column added
// here must be added to all three statements, or their reads start to fail.
ToolExecution ReadToolExecution(RowReader& r) {
  ToolExecution e;
  e.ID = r.Ksuid("id");
  e.CustomerID = r.Text("customer_id");
  e.TenantID = r.Text("tenant_id");
  e.ProjectID = r.OptText("project_id");
  e.AccountID = r.OptText("account_id");
  e.CreatedAt = r.Time("created_at");
  e.UpdatedAt = r.Time("updated_at");
  e.ToolCallID = r.Text("tool_call_id");
  e.ExecutionType = r.Int("execution_type");
  e.ExecutionStatus = r.Int("execution_status");
  e.ToolName = r.Text("tool_name");
  e.ToolkitName = r.Text("toolkit_name");
  e.ToolkitVersion = r.OptText("toolkit_version");
  e.UserID = r.OptText("user_id");
  e.Inputs = r.OptText("inputs");
  e.RunAt = r.Time("run_at");
  e.StartedAt = r.OptTime("started_at");
  e.RetryAt = r.OptTime("retry_at");
  e.RetryCount = r.Int("retry_count");
  e.FinishedAt = r.OptTime("finished_at");
  return e;
}

// Members are filled by position, so this order must follow the struct's. Braced lists evaluate
// left to right, so if both columns fail, the error kept is the one for id.
CreateToolExecutionRow ReadCreateToolExecutionRow(RowReader& r) {
  return {r.Ksuid("id"), r.Text("tool_call_id")};
}

// Only the columns the insert hands back are read. The other attempt fields are already known to
// the caller, who supplied them.
CreateToolExecutionAttemptRow ReadCreateToolExecutionAttemptRow(RowReader& r) {
  return {r.Ksuid("id"), r.Time("updated_at")};
}

// Only the execution's id is a plain read; every other column is optional. A row can thus describe
// an execution with no attempt, or an attempt with neither an error nor an authorization output.
// Nothing here checks that at most one kind of output is present, so callers must test the
// optionals themselves.
GetTenantScheduledToolExecutionAttemptsByIDRow ReadAttemptRow(RowReader& r) {
  GetTenantScheduledToolExecutionAttemptsByIDRow a;
  a.ToolExecutionID = r.Ksuid("tool_execution_id");
  a.ToolExecutionAttemptID = r.OptKsuid("tool_execution_attempt_id");
  a.StartedAt = r.OptTime("started_at");
  a.FinishedAt = r.OptTime("finished_at");
  a.Success = r.OptBool("success");
  a.OutputValue = r.OptText("output_value");
  a.OutputErrorID = r.OptKsuid("output_error_id");
  a.OutputErrorMessage = r.OptText("output_error_message");
  a.OutputErrorDeveloperMessage = r.OptText("output_error_developer_message");
  a.OutputErrorAdditionalPromptContent = r.OptText("output_error_additional_prompt_content");
  a.OutputErrorCanRetry = r.OptBool("output_error_can_retry");
  a.OutputErrorRetryAfterMs = r.OptInt("output_error_retry_after_ms");
  a.OutputRequiresAuthzID = r.OptKsuid("output_requires_authz_id");
  a.OutputRequiresAuthzStatus = r.OptText("output_requires_authz_status");
  a.OutputRequiresAuthzAuthorizationURL = r.OptText("output_requires_authz_authorization_url");
  a.OutputRequiresAuthzAuthorizationID = r.OptText("output_requires_authz_authorization_id");
  a.OutputRequiresAuthzUserID = r.OptText("output_requires_authz_user_id");
  a.OutputRequiresAuthzProviderID = r.OptText("output_requires_authz_provider_id");
  a.OutputRequiresAuthzScopes = r.OptText("output_requires_authz_scopes");
  return a;
}

// Config and Secrets are passed on as stored text, with no parsing or decryption. Their version
// numbers are separate plain columns, which lets a caller pick the right format before it
// interprets the text.
AuthProvider ReadAuthProvider(RowReader& r) {
  AuthProvider p;
  p.Ksuid = r.Ksuid("ksuid");
  p.CreatedAt = r.Time("created_at");
  p.UpdatedAt = r.Time("updated_at");
  p.TenantID = r.Text("tenant_id");
  p.ProjectID = r.OptText("project_id");
  p.AccountID = r.OptText("account_id");
  p.Name = r.Text("name");
  p.Description = r.OptText("description");
  p.ProviderID = r.OptText("provider_id");
  p.Status = r.Text("status");
  p.Type = r.Text("type");
  p.Config = r.OptText("config");
  p.ConfigVersion = r.Int("config_version");
  p.Secrets = r.OptText("secrets");
  p.SecretsVersion = r.Int("secrets_version");
  return p;
}

// UpdatedAt may be empty, unlike in most of the other structs, so it can't be used as a
// last-change time without a fallback to CreatedAt.
User ReadUser(RowReader& r) {
  User u;
  u.Ksuid = r.Ksuid("ksuid");
  u.CreatedAt = r.Time("created_at");
  u.UpdatedAt = r.OptTime("updated_at");
  u.CustomerID = r.Text("customer_id");
  u.TenantID = r.Text("tenant_id");
  u.ProjectID = r.OptText("project_id");
  u.AccountID = r.OptText("account_id");
  u.UserID = r.Text("user_id");
  return u;
}

// The provider is held in one of two forms: a static one is named by free text, a dynamic one by a
// KSUID. Both are optional and the decoder doesn't enforce that exactly one is set.
UserAuthProviderConnection ReadConnection(RowReader& r) {
  UserAuthProviderConnection c;
  c.Ksuid = r.Ksuid("ksuid");
  c.CreatedAt = r.Time("created_at");
  c.UpdatedAt = r.Time("updated_at");
  c.ConnectionStatus = r.Text("connection_status");
  c.UserKsuid = r.Ksuid("user_ksuid");
  c.StaticProviderID = r.OptText("static_provider_id");
  c.DynamicProviderKsuid = r.OptKsuid("dynamic_provider_ksuid");
  return c;
}

// Reads the same seven columns as ReadConnection and then the owner's tenant, project, account and
// user. The structs are separate, so a change to the shared columns has to be made in both
// decoders.
GetUserAuthProviderConnectionByIDRow ReadConnectionByIDRow(RowReader& r) {
  GetUserAuthProviderConnectionByIDRow c;
  c.Ksuid = r.Ksuid("ksuid");
  c.CreatedAt = r.Time("created_at");
  c.UpdatedAt = r.Time("updated_at");
  c.ConnectionStatus = r.Text("connection_status");
  c.UserKsuid = r.Ksuid("user_ksuid");
  c.StaticProviderID = r.OptText("static_provider_id");
  c.DynamicProviderKsuid = r.OptKsuid("dynamic_provider_ksuid");
  c.TenantID = r.Text("tenant_id");
  c.ProjectID = r.OptText("project_id");
  c.AccountID = r.OptText("account_id");
  c.UserID = r.Text("user_id");
  return c;
}

// RequestedScopesVersion and the timestamps are read back although CreateAuthorizationRequest
// binds none of them; their values come from the statement or the table. CompletedAt stays
// optional because a request can exist before it is completed.
UserAuthProviderAuthorizationRequest ReadAuthorizationRequest(RowReader& r) {
  UserAuthProviderAuthorizationRequest a;
  a.Ksuid = r.Ksuid("ksuid");
  a.CreatedAt = r.Time("created_at");
  a.UpdatedAt = r.Time("updated_at");
  a.UserAuthProviderConnectionKsuid = r.Ksuid("user_auth_provider_connection_ksuid");
  a.Status = r.Text("status");
  a.CompletedAt = r.OptTime("completed_at");
  a.State = r.Text("state");
  a.RedirectURI = r.Text("redirect_uri");
  a.PkceCodeExchanger = r.OptText("pkce_code_exchanger");
  a.URL = r.OptText("url");
  a.RequestedScopes = r.Text("requested_scopes");
  a.RequestedScopesVersion = r.Int("requested_scopes_version");
  return a;
}

// Repeats the twelve columns of ReadAuthorizationRequest, then adds the connection's provider pair
// and the owner. Four reads share it: by id, by state, and the two pending lists. All four
// statements must therefore return the same column names.
AuthorizationRequestDetailsRow ReadAuthorizationRequestDetails(RowReader& r) {
  AuthorizationRequestDetailsRow a;
  a.Ksuid = r.Ksuid("ksuid");
  a.CreatedAt = r.Time("created_at");
  a.UpdatedAt = r.Time("updated_at");
  a.UserAuthProviderConnectionKsuid = r.Ksuid("user_auth_provider_connection_ksuid");
  a.Status = r.Text("status");
  a.CompletedAt = r.OptTime("completed_at");
  a.State = r.Text("state");
  a.RedirectURI = r.Text("redirect_uri");
  a.PkceCodeExchanger = r.OptText("pkce_code_exchanger");
  a.URL = r.OptText("url");
  a.RequestedScopes = r.Text("requested_scopes");
  a.RequestedScopesVersion = r.Int("requested_scopes_version");
  a.StaticProviderID = r.OptText("static_provider_id");
  a.DynamicProviderKsuid = r.OptKsuid("dynamic_provider_ksuid");
  a.CustomerID = r.Text("customer_id");
  a.TenantID = r.Text("tenant_id");
  a.ProjectID = r.OptText("project_id");
  a.AccountID = r.OptText("account_id");
  a.UserID = r.Text("user_id");
  return a;
}

// Both token columns are copied as stored, so decryption is left to the caller. Each is optional,
// as is ExpiresAt; a caller must decide what a credential without an expiry means rather than read
// a default time as expired.
UserOAuth2Credential ReadCredential(RowReader& r) {
  UserOAuth2Credential t;
  t.Ksuid = r.Ksuid("ksuid");
  t.CreatedAt = r.Time("created_at");
  t.UpdatedAt = r.Time("updated_at");
  t.UserAuthProviderConnectionKsuid = r.Ksuid("user_auth_provider_connection_ksuid");
  t.EncryptedAccessToken = r.OptText("encrypted_access_token");
  t.EncryptedRefreshToken = r.OptText("encrypted_refresh_token");
  t.TokenType = r.OptText("token_type");
  t.ExpiresAt = r.OptTime("expires_at");
  t.Scopes = r.Text("scopes");
  t.ScopesVersion = r.Int("scopes_version");
  t.ProviderUserInfo = r.OptText("provider_user_info");
  t.ProviderUserInfoVersion = r.Int("provider_user_info_version");
  return t;
}

// The twelve columns of ReadCredential come first, then the provider pair, connection status and
// user id. GetOAuth2TokenByID and the three active-token reads depend on it, so keep it in step
// with ReadCredential and with those four statements.
OAuth2TokenDetailsRow ReadTokenDetails(RowReader& r) {
  OAuth2TokenDetailsRow t;
  t.Ksuid = r.Ksuid("ksuid");
  t.CreatedAt = r.Time("created_at");
  t.UpdatedAt = r.Time("updated_at");
  t.UserAuthProviderConnectionKsuid = r.Ksuid("user_auth_provider_connection_ksuid");
  t.EncryptedAccessToken = r.OptText("encrypted_access_token");
  t.EncryptedRefreshToken = r.OptText("encrypted_refresh_token");
  t.TokenType = r.OptText("token_type");
  t.ExpiresAt = r.OptTime("expires_at");
  t.Scopes = r.Text("scopes");
  t.ScopesVersion = r.Int("scopes_version");
  t.ProviderUserInfo = r.OptText("provider_user_info");
  t.ProviderUserInfoVersion = r.Int("provider_user_info_version");
  t.StaticProviderID = r.OptText("static_provider_id");
  t.DynamicProviderKsuid = r.OptKsuid("dynamic_provider_ksuid");
  t.ConnectionStatus = r.Text("connection_status");
  t.UserID = r.Text("user_id");
  return t;
}

// URI, Timeout, Retry and Secret aren't written by UpsertWorker but by the separate worker config
// inserts, which is why they are optional here. The statements must return them under these names
// whichever config type the worker has.
WorkerDetailsRow ReadWorkerDetails(RowReader& r) {
  WorkerDetailsRow w;
  w.Ksuid = r.Ksuid("ksuid");
  w.CreatedAt = r.Time("created_at");
  w.UpdatedAt = r.Time("updated_at");
  w.TenantID = r.Text("tenant_id");
  w.ProjectID = r.OptText("project_id");
  w.AccountID = r.OptText("account_id");
  w.DirectorID = r.Text("director_id");
  w.WorkerID = r.Text("worker_id");
  w.Enabled = r.Bool("enabled");
  w.ConfigType = r.Text("config_type");
  w.URI = r.OptText("uri");
  w.Timeout = r.OptInt("timeout");
  w.Retry = r.OptInt("retry");
  w.Secret = r.OptText("secret");
  return w;
}

// The config type is returned with the key because the row can't be looked up again once it has
// been deleted.
DeleteWorkerRow ReadDeleteWorkerRow(RowReader& r) {
  return {r.Ksuid("ksuid"), r.Text("config_type")};
}

// All four owner ids are optional, tenant included, unlike in most other rows; BindingType is
// always read and should be consulted before any of them is used. EncryptedValue is passed on as
// stored, next to the id of the key it was encrypted with.
Secret ReadSecret(RowReader& r) {
  Secret s;
  s.Ksuid = r.Ksuid("ksuid");
  s.CreatedAt = r.Time("created_at");
  s.UpdatedAt = r.Time("updated_at");
  s.LastAccessedAt = r.OptTime("last_accessed_at");
  s.IsSystem = r.Bool("is_system");
  s.BindingType = r.Text("binding_type");
  s.TenantID = r.OptText("tenant_id");
  s.ProjectID = r.OptText("project_id");
  s.AccountID = r.OptText("account_id");
  s.UserID = r.OptText("user_id");
  s.Key = r.Text("key");
  s.EncryptedValue = r.Text("encrypted_value");
  s.EncryptionKeyID = r.Text("encryption_key_id");
  s.Hint = r.OptText("hint");
  s.Description = r.OptText("description");
  return s;
}

// Here even CreatedAt is optional, so code that sorts or displays servers by age must handle an
// empty time.
McpServer ReadMcpServer(RowReader& r) {
  McpServer m;
  m.ID = r.Ksuid("id");
  m.CreatedAt = r.OptTime("created_at");
  m.UpdatedAt = r.OptTime("updated_at");
  m.BindingType = r.Text("binding_type");
  m.CustomerID = r.Text("customer_id");
  m.TenantID = r.Text("tenant_id");
  m.AccountID = r.OptText("account_id");
  m.ProjectID = r.OptText("project_id");
  m.DisplayName = r.Text("display_name");
  m.AuthType = r.Text("auth_type");
  m.OidcIssuerURL = r.OptText("oidc_issuer_url");
  m.OidcClientID = r.OptText("oidc_client_id");
  m.OidcClientSecret = r.OptText("oidc_client_secret");
  m.DefaultScope = r.OptText("default_scope");
  m.SupabaseURL = r.OptText("supabase_url");
  m.SupabaseAnonkey = r.OptText("supabase_anonkey");
  return m;
}

// The first row of a `:one` result, decoded; no row is the storage's not-found error.
template <typename Decode>
auto One(core::Result<ResultSet> rs, Decode decode)
    -> core::Result<std::decay_t<decltype(decode(std::declval<RowReader&>()))>> {
  // The error check has to come first, since rs holds no result set to look into after a failed
  // query. The storage error goes back unchanged.
  if (!rs.ok()) return std::move(rs).error();
  // The no-rows error, as the translation gives it.
  if (rs->empty()) return storage::kErrKeyNotFound;
  // Only row 0 is decoded and further rows are ignored, so a statement that can match several must
  // order or limit them itself. The reader keeps a reference to the result set, which stays alive
  // because rs is this function's own parameter.
  RowReader r(*rs, 0);
  auto out = decode(r);
  // Decoders don't stop at a bad column: later reads give defaults and the struct is still filled
  // to the end. Checking here keeps such a half-default row from reaching the caller as if it were
  // real data.
  KESTRO_RETURN_IF_ERROR(r.Err());
  return out;
}

// Every row of a `:many` result, decoded.
template <typename Decode>
auto Many(core::Result<ResultSet> rs, Decode decode)
    -> core::Result<std::vector<std::decay_t<decltype(decode(std::declval<RowReader&>()))>>> {
  // Only a failed query is an error here. A query that matches nothing gives an empty vector,
  // where One would give kErrKeyNotFound.
  if (!rs.ok()) return std::move(rs).error();
  std::vector<std::decay_t<decltype(decode(std::declval<RowReader&>()))>> out;
  out.reserve(rs->size());
  for (std::size_t i = 0; i < rs->size(); ++i) {
    // A fresh reader for each row, because a reader is tied to one row index and holds on to its
    // first error.
    RowReader r(*rs, i);
    // The row is added before its error is checked, which does no harm: the early return drops the
    // whole vector. With three rows and a bad second one, the caller gets the error, not the first
    // row, and the third is never decoded.
    out.push_back(decode(r));
    KESTRO_RETURN_IF_ERROR(r.Err());
  }
  return out;
}

// For statements that return a single key column. The lambda stores the view and not the
// characters, so the name must outlive the call; string literals do, a temporary std::string might
// not.
auto KsuidColumn(std::string_view column) {
  return [column](RowReader& r) { return r.Ksuid(column); };
}

// The statement must name its result column "count" in every dialect. With any other name the read
// fails and One returns that error rather than a zero.
auto CountColumn() {
  return [](RowReader& r) { return r.Int("count"); };
}

// Appends exactly eight values: a flag and an id for tenant, project, account and user, in that
// order. The id is added even when its flag is false, so positions never shift. After two leading
// parameters the filters fill places 3 to 10; after one, 2 to 9.
void AppendFilters(Params& params, const SecretFilters& f) {
  params.push_back(V(f.FilterTenant));
  params.push_back(V(f.TenantID));
  params.push_back(V(f.FilterProject));
  params.push_back(V(f.ProjectID));
  params.push_back(V(f.FilterAccount));
  params.push_back(V(f.AccountID));
  params.push_back(V(f.FilterUser));
  params.push_back(V(f.UserID));
}

// Keeps the failure and drops the number, so a result of 0 is Ok as well. Methods that end in Done
// can't tell the caller whether a row matched; those that must do so return Exec's number instead.
core::Status Done(core::Result<std::int64_t> r) {
  if (!r.ok()) return std::move(r).error();
  return core::Ok();
}

}  // namespace

// The same dialect is used to choose the SQL and to translate the error, so callers see storage
// errors and never need to know which database is in use. Parameters go by position and their
// count isn't checked here.
core::Result<ResultSet> Queries::Query(const core::Context& ctx, Statement s, Params params) {
  return storage::TranslateSQLError(db_->dialect(),
                                    db_->Query(ctx, StatementText(db_->dialect(), s), params));
}

// The counterpart of Query for statements whose rows aren't needed. It returns the database's
// number, which callers either pass on or discard through Done.
core::Result<std::int64_t> Queries::Exec(const core::Context& ctx, Statement s, Params params) {
  return storage::TranslateSQLError(db_->dialect(),
                                    db_->Exec(ctx, StatementText(db_->dialect(), s), params));
}

// ---- model_config

core::Result<KSUID> Queries::CreateTenantLMConfig(const core::Context& ctx,
                                                  const CreateTenantLMConfigParams& p) {
  // CreatedAt is supplied by the caller and is bound third, ahead of the model fields. The result
  // is the id that the statement returns, so the SQL must yield a row with an id column or the
  // call ends in the not-found error.
  return One(Query(ctx, Statement::kCreateTenantLMConfig,
                   {V(p.ID), V(p.TenantID), V(p.CreatedAt), V(p.ModelID), V(p.ModelType),
                    V(p.APIKey), V(p.BaseURL), V(p.ChatEndpoint), V(p.ModelName),
                    V(p.ExtraSettings), V(p.DefaultParams)}),
             KsuidColumn("id"));
}

core::Status Queries::UpdateTenantLMConfig(const core::Context& ctx,
                                           const UpdateTenantLMConfigParams& p) {
  // New values come first and the keys last: TenantID is the eighth parameter and ModelID the
  // ninth. ModelType isn't bound, so this call can't supply a new one.
  return Done(Exec(ctx, Statement::kUpdateTenantLMConfig,
                   {V(p.UpdatedAt), V(p.APIKey), V(p.BaseURL), V(p.ChatEndpoint), V(p.ModelName),
                    V(p.ExtraSettings), V(p.DefaultParams), V(p.TenantID), V(p.ModelID)}));
}

core::Status Queries::DeleteTenantLMConfig(const core::Context& ctx, std::string_view tenant_id,
                                           std::string_view model_id) {
  // Deleting a config that doesn't exist is reported as Ok, so the call can be repeated without
  // special handling.
  return Done(Exec(ctx, Statement::kDeleteTenantLMConfig, {V(tenant_id), V(model_id)}));
}

core::Result<ModelConfig> Queries::GetTenantLMConfigByModelID(const core::Context& ctx,
                                                              std::string_view tenant_id,
                                                              std::string_view model_id) {
  // A tenant without this model gets kErrKeyNotFound, which callers should tell apart from a real
  // database failure.
  return One(Query(ctx, Statement::kGetTenantLMConfigByModelID, {V(tenant_id), V(model_id)}),
             ReadModelConfig);
}

core::Result<std::vector<ModelConfig>> Queries::GetTenantLMConfigs(const core::Context& ctx,
                                                                   std::string_view tenant_id) {
  // A tenant with no configs gets an empty list and an Ok result.
  return Many(Query(ctx, Statement::kGetTenantLMConfigs, {V(tenant_id)}), ReadModelConfig);
}

core::Result<std::vector<ModelConfig>> Queries::GetTenantLMConfigsByType(
    const core::Context& ctx, std::string_view tenant_id, std::string_view model_type) {
  // model_type is compared as plain text by the database; it isn't checked against any known set
  // here, so a misspelt type simply matches nothing.
  return Many(Query(ctx, Statement::kGetTenantLMConfigsByType, {V(tenant_id), V(model_type)}),
              ReadModelConfig);
}

// ---- tool_execution

core::Result<CreateToolExecutionRow> Queries::CreateToolExecution(
    const core::Context& ctx, const CreateToolExecutionParams& p) {
  // Fifteen positional values, many of them text, so two swapped neighbours such as ToolName and
  // ToolkitName would compile and be stored wrongly. Retry and finish fields aren't set here; the
  // two update methods below supply them later.
  return One(Query(ctx, Statement::kCreateToolExecution,
                   {V(p.ID), V(p.CustomerID), V(p.TenantID), V(p.ProjectID), V(p.AccountID),
                    V(p.ToolCallID), V(p.ExecutionType), V(p.ExecutionStatus), V(p.ToolName),
                    V(p.ToolkitName), V(p.ToolkitVersion), V(p.UserID), V(p.Inputs), V(p.RunAt),
                    V(p.StartedAt)}),
             ReadCreateToolExecutionRow);
}

// When the statement yields no row the result is kErrKeyNotFound. A polling caller should take
// that as having nothing to do and not as a failure. No time is passed in, so what counts as due
// is settled inside the SQL.
core::Result<ToolExecution> Queries::FetchNextScheduledToolExecution(const core::Context& ctx) {
  return One(Query(ctx, Statement::kFetchNextScheduledToolExecution, {}), ReadToolExecution);
}

core::Result<std::int64_t> Queries::UpdateToolExecutionFinished(
    const core::Context& ctx, const UpdateToolExecutionFinishedParams& p) {
  // The number is returned so that the caller can see whether the execution was found. The keys
  // come last, ID before TenantID, the reverse of the order used by the details lookup.
  return Exec(ctx, Statement::kUpdateToolExecutionFinished,
              {V(p.ExecutionStatus), V(p.StartedAt), V(p.FinishedAt), V(p.ID), V(p.TenantID)});
}

core::Result<std::int64_t> Queries::UpdateToolExecutionRetry(
    const core::Context& ctx, const UpdateToolExecutionRetryParams& p) {
  // Only the next retry time is bound. The caller doesn't send a retry count, so any change to it
  // has to happen inside the statement.
  return Exec(ctx, Statement::kUpdateToolExecutionRetry, {V(p.RetryAt), V(p.ID), V(p.TenantID)});
}

core::Result<std::vector<ToolExecution>> Queries::GetTenantScheduledToolExecutionsPage(
    const core::Context& ctx, const GetTenantScheduledToolExecutionsPageParams& p) {
  // Limit and Offset count rows, not pages: the third page of 20 needs Limit 20 and Offset 40.
  // Neither is range-checked here. A page past the end is an empty list.
  return Many(Query(ctx, Statement::kGetTenantScheduledToolExecutionsPage,
                    {V(p.TenantID), V(p.Limit), V(p.Offset)}),
              ReadToolExecution);
}

core::Result<std::int64_t> Queries::GetTenantScheduledToolExecutionsCount(
    const core::Context& ctx, std::string_view tenant_id) {
  // Gives the total that goes with the page query above. The two are separate statements, so rows
  // added between the calls can make the total and the pages disagree.
  return One(Query(ctx, Statement::kGetTenantScheduledToolExecutionsCount, {V(tenant_id)}),
             CountColumn());
}

core::Result<ToolExecution> Queries::GetTenantScheduledToolExecutionDetailsByID(
    const core::Context& ctx, std::string_view tenant_id, const KSUID& id) {
  // Both the tenant and the id are bound, so the lookup doesn't rest on the id alone.
  return One(
      Query(ctx, Statement::kGetTenantScheduledToolExecutionDetailsByID, {V(tenant_id), V(id)}),
      ReadToolExecution);
}

// ---- tool_execution_attempt and its outputs

core::Result<CreateToolExecutionAttemptRow> Queries::CreateToolExecutionAttempt(
    const core::Context& ctx, const CreateToolExecutionAttemptParams& p) {
  // The attempt's ID is chosen by the caller and ToolExecutionID links it to its execution. There
  // is no place for a system error message here; that can only be sent with the later update.
  return One(Query(ctx, Statement::kCreateToolExecutionAttempt,
                   {V(p.ID), V(p.ToolExecutionID), V(p.StartedAt), V(p.FinishedAt), V(p.Success),
                    V(p.WorkerDurationMs), V(p.OutputValue)}),
             ReadCreateToolExecutionAttemptRow);
}

core::Result<std::int64_t> Queries::UpdateToolExecutionAttempt(
    const core::Context& ctx, const UpdateToolExecutionAttemptParams& p) {
  // Five new values and then the ID, which is the only key: no tenant is bound. Callers must
  // already know that the attempt belongs to the execution they are handling.
  return Exec(ctx, Statement::kUpdateToolExecutionAttempt,
              {V(p.FinishedAt), V(p.Success), V(p.WorkerDurationMs), V(p.OutputValue),
               V(p.SystemErrorMessage), V(p.ID)});
}

core::Result<KSUID> Queries::CreateToolExecutionAttemptOutputError(
    const core::Context& ctx, const CreateToolExecutionAttemptOutputErrorParams& p) {
  // Stores the error output as a record of its own, tied to the attempt by the second parameter.
  // AdditionalPromptContent is bound last although ReadAttemptRow reads it earlier; that is fine,
  // as results are matched by name and only parameters by position.
  return One(Query(ctx, Statement::kCreateToolExecutionAttemptOutputError,
                   {V(p.ID), V(p.ToolExecutionAttemptID), V(p.Message), V(p.DeveloperMessage),
                    V(p.CanRetry), V(p.RetryAfterMs), V(p.AdditionalPromptContent)}),
             KsuidColumn("id"));
}

core::Result<KSUID> Queries::CreateToolExecutionAttemptOutputRequiresAuthz(
    const core::Context& ctx, const CreateToolExecutionAttemptOutputRequiresAuthzParams& p) {
  // The authorization counterpart of the error output, linked to the attempt in the same way.
  // ReadAttemptRow later finds these values under the output_requires_authz_ prefix.
  return One(Query(ctx, Statement::kCreateToolExecutionAttemptOutputRequiresAuthz,
                   {V(p.ID), V(p.ToolExecutionAttemptID), V(p.Status), V(p.AuthorizationURL),
                    V(p.AuthorizationID), V(p.UserID), V(p.ProviderID), V(p.Scopes)}),
             KsuidColumn("id"));
}

core::Result<std::vector<GetTenantScheduledToolExecutionAttemptsByIDRow>>
Queries::GetTenantScheduledToolExecutionAttemptsByID(const core::Context& ctx,
                                                     std::string_view tenant_id, const KSUID& id) {
  // An id that matches nothing gives an empty list and no error. A caller that must tell an
  // unknown execution from one without attempts should ask for the execution's details first.
  return Many(
      Query(ctx, Statement::kGetTenantScheduledToolExecutionAttemptsByID, {V(tenant_id), V(id)}),
      ReadAttemptRow);
}

// ---- auth_provider

core::Result<AuthProvider> Queries::CreateAuthProvider(const core::Context& ctx,
                                                       const CreateAuthProviderParams& p) {
  // The whole row comes back, not just its key, so the caller sees the timestamps that it didn't
  // supply.
  return One(Query(ctx, Statement::kCreateAuthProvider,
                   {V(p.Ksuid), V(p.TenantID), V(p.ProjectID), V(p.AccountID), V(p.Name),
                    V(p.Description), V(p.ProviderID), V(p.Status), V(p.Type), V(p.Config),
                    V(p.ConfigVersion), V(p.Secrets), V(p.SecretsVersion)}),
             ReadAuthProvider);
}

core::Result<AuthProvider> Queries::UpdateAuthProvider(const core::Context& ctx,
                                                       const UpdateAuthProviderParams& p) {
  // TenantID is bound twice, as parameters 1 and 14, with Ksuid at 13. Both places come from one
  // field and so always agree; drop neither, or the rest no longer line up. If no row comes back,
  // the update reports kErrKeyNotFound instead of Ok.
  return One(Query(ctx, Statement::kUpdateAuthProvider,
                   {V(p.TenantID), V(p.ProjectID), V(p.AccountID), V(p.Name), V(p.Description),
                    V(p.ProviderID), V(p.Status), V(p.Type), V(p.Config), V(p.ConfigVersion),
                    V(p.Secrets), V(p.SecretsVersion), V(p.Ksuid), V(p.TenantID)}),
             ReadAuthProvider);
}

core::Result<std::int64_t> Queries::DeleteAuthProvider(const core::Context& ctx,
                                                       std::string_view tenant_id,
                                                       std::string_view name) {
  // Passes the number on, so the caller can turn 0 into its own not-found answer.
  return Exec(ctx, Statement::kDeleteAuthProvider, {V(tenant_id), V(name)});
}

core::Result<AuthProvider> Queries::GetAuthProvider(const core::Context& ctx,
                                                    std::string_view tenant_id,
                                                    std::string_view name) {
  // The key is the provider's name within the tenant, which differs from the provider_id used by
  // GetAuthProviderByProviderID.
  return One(Query(ctx, Statement::kGetAuthProvider, {V(tenant_id), V(name)}), ReadAuthProvider);
}

core::Result<std::vector<AuthProvider>> Queries::GetAuthProviders(const core::Context& ctx,
                                                                  std::string_view tenant_id) {
  return Many(Query(ctx, Statement::kGetAuthProviders, {V(tenant_id)}), ReadAuthProvider);
}

core::Result<std::vector<AuthProvider>> Queries::GetAuthProviderByProviderID(
    const core::Context& ctx, std::string_view tenant_id, std::string_view provider_id) {
  // Returns a list despite the singular name, so callers must be ready for no match or several.
  return Many(Query(ctx, Statement::kGetAuthProviderByProviderID, {V(tenant_id), V(provider_id)}),
              ReadAuthProvider);
}

core::Result<std::vector<AuthProvider>> Queries::GetAuthProvidersByIDs(
    const core::Context& ctx, std::string_view tenant_id, std::span<const KSUID> ksuids) {
  // The ids travel as one list value and not as one parameter each, so the statement has two
  // parameters whether there are 0 ids or 50. An empty span still runs the query, and duplicates
  // are passed on as they are.
  std::vector<std::string> ids;
  ids.reserve(ksuids.size());
  for (const auto& k : ksuids) ids.push_back(k.String());
  // V has no overload for lists, so the Value is built directly. Moving ids avoids copying every
  // string.
  return Many(Query(ctx, Statement::kGetAuthProvidersByIDs, {V(tenant_id), Value(std::move(ids))}),
              ReadAuthProvider);
}

core::Result<std::vector<AuthProvider>> Queries::GetNamedAuthProviders(
    const core::Context& ctx, std::string_view tenant_id, std::span<const std::string> names) {
  // The span only borrows the names while a Value owns its data, so they are copied first. As with
  // the ids above, the whole list is the second parameter.
  std::vector<std::string> list(names.begin(), names.end());
  return Many(Query(ctx, Statement::kGetNamedAuthProviders, {V(tenant_id), Value(std::move(list))}),
              ReadAuthProvider);
}

// ---- users

core::Result<KSUID> Queries::CreateUser(const core::Context& ctx, const CreateUserParams& p) {
  // The key column is called ksuid in this statement's result, not id as in the tool execution and
  // model tables.
  return One(Query(ctx, Statement::kCreateUser,
                   {V(p.Ksuid), V(p.CustomerID), V(p.TenantID), V(p.ProjectID), V(p.AccountID),
                    V(p.UserID)}),
             KsuidColumn("ksuid"));
}

core::Result<User> Queries::GetUserByUserID(const core::Context& ctx,
                                            const GetUserByUserIDParams& p) {
  // All four owner fields are bound together, because UserID is the caller's own name for a user
  // and is looked up within its tenant, project and account.
  return One(Query(ctx, Statement::kGetUserByUserID,
                   {V(p.TenantID), V(p.ProjectID), V(p.AccountID), V(p.UserID)}),
             ReadUser);
}

// ---- user_auth_provider_connection

core::Result<KSUID> Queries::CreateUserAuthProviderConnection(
    const core::Context& ctx, const CreateUserAuthProviderConnectionParams& p) {
  // UserKsuid is the key that CreateUser returns, not the textual UserID, so the user must be
  // created or looked up first.
  return One(Query(ctx, Statement::kCreateUserAuthProviderConnection,
                   {V(p.Ksuid), V(p.UserKsuid), V(p.StaticProviderID), V(p.DynamicProviderKsuid),
                    V(p.ConnectionStatus)}),
             KsuidColumn("ksuid"));
}

core::Status Queries::UpdateUserAuthProviderConnection(const core::Context& ctx,
                                                       std::string_view connection_status,
                                                       const KSUID& ksuid) {
  // The new status is bound first and the key second, in the order of the method's own arguments.
  // An unknown ksuid still gives Ok.
  return Done(
      Exec(ctx, Statement::kUpdateUserAuthProviderConnection, {V(connection_status), V(ksuid)}));
}

core::Status Queries::DeleteUserAuthProviderConnection(const core::Context& ctx,
                                                       const KSUID& ksuid) {
  // Gives Ok whether or not the connection was there.
  return Done(Exec(ctx, Statement::kDeleteUserAuthProviderConnection, {V(ksuid)}));
}

core::Result<GetUserAuthProviderConnectionByIDRow> Queries::GetUserAuthProviderConnectionByID(
    const core::Context& ctx, const KSUID& ksuid) {
  // Returns the wider row with the owner's ids, so the caller needn't make a second query for the
  // user.
  return One(Query(ctx, Statement::kGetUserAuthProviderConnectionByID, {V(ksuid)}),
             ReadConnectionByIDRow);
}

core::Result<std::vector<UserAuthProviderConnection>> Queries::GetUserAuthProviderConnections(
    const core::Context& ctx, const GetUserAuthProviderConnectionsParams& p) {
  // The provider pair is bound after the four owner fields, and both halves are always sent, so
  // the statement has six parameters for static and dynamic providers alike.
  return Many(Query(ctx, Statement::kGetUserAuthProviderConnections,
                    {V(p.TenantID), V(p.ProjectID), V(p.AccountID), V(p.UserID),
                     V(p.StaticProviderID), V(p.DynamicProviderKsuid)}),
              ReadConnection);
}

// ---- user_auth_provider_authorization_request

core::Result<UserAuthProviderAuthorizationRequest> Queries::CreateAuthorizationRequest(
    const core::Context& ctx, const CreateAuthorizationRequestParams& p) {
  // URL and PkceCodeExchanger may be empty. The stored row is returned, so the caller gets the
  // scope version and timestamps without reading it again.
  return One(Query(ctx, Statement::kCreateAuthorizationRequest,
                   {V(p.Ksuid), V(p.UserAuthProviderConnectionKsuid), V(p.State), V(p.Status),
                    V(p.RedirectURI), V(p.PkceCodeExchanger), V(p.URL), V(p.RequestedScopes)}),
             ReadAuthorizationRequest);
}

core::Status Queries::UpdateAuthorizationRequest(const core::Context& ctx,
                                                 const UpdateAuthorizationRequestParams& p) {
  // Status and CompletedAt are sent together; a status change that doesn't complete the request
  // passes an empty CompletedAt, which is still bound.
  return Done(Exec(ctx, Statement::kUpdateAuthorizationRequest,
                   {V(p.Status), V(p.CompletedAt), V(p.Ksuid)}));
}

core::Result<GetAuthorizationRequestByIDRow> Queries::GetAuthorizationRequestByID(
    const core::Context& ctx, const KSUID& ksuid) {
  return One(Query(ctx, Statement::kGetAuthorizationRequestByID, {V(ksuid)}),
             ReadAuthorizationRequestDetails);
}

core::Result<GetAuthorizationRequestByStateRow> Queries::GetAuthorizationRequestByState(
    const core::Context& ctx, std::string_view state) {
  // Looks the request up by its state text. If several rows share a state only the first is
  // decoded, so callers depend on state values being unique.
  return One(Query(ctx, Statement::kGetAuthorizationRequestByState, {V(state)}),
             ReadAuthorizationRequestDetails);
}

core::Result<std::vector<GetPendingAuthorizationRequestsRow>>
Queries::GetPendingAuthorizationRequests(const core::Context& ctx, TimePoint created_after) {
  // The cutoff is a point in time worked out by the caller, not a duration: to look ten minutes
  // back, pass the current time less ten minutes. It applies across tenants, as no owner is bound.
  return Many(Query(ctx, Statement::kGetPendingAuthorizationRequests, {V(created_after)}),
              ReadAuthorizationRequestDetails);
}

core::Result<std::vector<GetPendingAuthorizationRequestsForConnectionRow>>
Queries::GetPendingAuthorizationRequestsForConnection(const core::Context& ctx,
                                                      TimePoint created_after,
                                                      const KSUID& connection_ksuid) {
  // The cutoff stays first and the connection is added second, so the parameter order matches the
  // method's arguments.
  return Many(Query(ctx, Statement::kGetPendingAuthorizationRequestsForConnection,
                    {V(created_after), V(connection_ksuid)}),
              ReadAuthorizationRequestDetails);
}

// ---- user_oauth2_credential

core::Status Queries::UpsertOAuth2TokenForUser(const core::Context& ctx,
                                               const UpsertOAuth2TokenForUserParams& p) {
  // Tokens must be encrypted before the call, as they are bound just as given. The result is only
  // a status: it doesn't say whether a row was added or replaced, nor which ksuid the stored row
  // has.
  return Done(Exec(
      ctx, Statement::kUpsertOAuth2TokenForUser,
      {V(p.Ksuid), V(p.UserAuthProviderConnectionKsuid), V(p.TokenType), V(p.EncryptedAccessToken),
       V(p.EncryptedRefreshToken), V(p.ExpiresAt), V(p.Scopes), V(p.ProviderUserInfo)}));
}

core::Result<GetOAuth2TokenByIDRow> Queries::GetOAuth2TokenByID(const core::Context& ctx,
                                                                const KSUID& ksuid) {
  // The lookup uses the credential's own ksuid; to start from a connection, use
  // GetOAuth2TokensForUserConnection.
  return One(Query(ctx, Statement::kGetOAuth2TokenByID, {V(ksuid)}), ReadTokenDetails);
}

core::Result<std::vector<UserOAuth2Credential>> Queries::GetOAuth2TokensForUserConnection(
    const core::Context& ctx, const KSUID& connection_ksuid) {
  // Uses the narrower decoder, without provider, status or user id, since the caller already holds
  // the connection.
  return Many(Query(ctx, Statement::kGetOAuth2TokensForUserConnection, {V(connection_ksuid)}),
              ReadCredential);
}

core::Result<std::vector<GetActiveOAuth2TokensForUserRow>> Queries::GetActiveOAuth2TokensForUser(
    const core::Context& ctx, const GetActiveOAuth2TokensForUserParams& p) {
  // What counts as active is decided in the SQL. No current time is passed in, so callers that
  // need a margin before expiry must check ExpiresAt themselves.
  return Many(Query(ctx, Statement::kGetActiveOAuth2TokensForUser,
                    {V(p.TenantID), V(p.ProjectID), V(p.AccountID), V(p.UserID)}),
              ReadTokenDetails);
}

core::Result<std::vector<GetActiveOAuth2TokensForUserProviderRow>>
Queries::GetActiveOAuth2TokensForUserProvider(const core::Context& ctx,
                                              const GetActiveOAuth2TokensForUserProviderParams& p) {
  // The first four parameters are those of the query above, followed by the provider pair in its
  // two forms.
  return Many(Query(ctx, Statement::kGetActiveOAuth2TokensForUserProvider,
                    {V(p.TenantID), V(p.ProjectID), V(p.AccountID), V(p.UserID),
                     V(p.StaticProviderID), V(p.DynamicProviderKsuid)}),
              ReadTokenDetails);
}

core::Result<std::vector<GetActiveOAuth2TokensPageRow>> Queries::GetActiveOAuth2TokensPage(
    const core::Context& ctx, const GetActiveOAuth2TokensPageParams& p) {
  // Ten parameters: each optional filter is a flag followed by its value, and the value is bound
  // even when the flag is off. ProviderID fills places 7 and 8 because the statement takes it
  // twice, which puts Limit at 9 and Offset at 10. Removing the apparent duplicate would shift
  // both.
  return Many(
      Query(ctx, Statement::kGetActiveOAuth2TokensPage,
            {V(p.TenantID), V(p.ProjectID), V(p.AccountID), V(p.FilterUser), V(p.UserID),
             V(p.FilterProvider), V(p.ProviderID), V(p.ProviderID), V(p.Limit), V(p.Offset)}),
      ReadTokenDetails);
}

// ---- worker and its configurations

core::Result<KSUID> Queries::UpsertWorker(const core::Context& ctx, const UpsertWorkerParams& p) {
  // The returned ksuid identifies the stored worker. Do this before creating a config, since each
  // config refers to its worker through WorkerKsuid.
  return One(Query(ctx, Statement::kUpsertWorker,
                   {V(p.Ksuid), V(p.TenantID), V(p.ProjectID), V(p.AccountID), V(p.DirectorID),
                    V(p.WorkerID), V(p.Enabled), V(p.ConfigType)}),
             KsuidColumn("ksuid"));
}

namespace {
// One layout for all three config kinds, so their statements must take the same six values in the
// same order. A value added here reaches the HTTP, MCP and JTP inserts at once.
Params WorkerConfigValues(const WorkerConfigParams& p) {
  return {V(p.Ksuid), V(p.WorkerKsuid), V(p.URI), V(p.Timeout), V(p.Retry), V(p.Secret)};
}
}  // namespace

core::Status Queries::CreateHTTPWorkerConfig(const core::Context& ctx,
                                             const CreateHTTPWorkerConfigParams& p) {
  // Runs apart from UpsertWorker, so a failure here leaves the worker without this config unless
  // the caller wraps both in a transaction.
  return Done(Exec(ctx, Statement::kCreateHTTPWorkerConfig, WorkerConfigValues(p)));
}

core::Status Queries::CreateMCPWorkerConfig(const core::Context& ctx,
                                            const CreateMCPWorkerConfigParams& p) {
  return Done(Exec(ctx, Statement::kCreateMCPWorkerConfig, WorkerConfigValues(p)));
}

core::Status Queries::CreateJTPWorkerConfig(const core::Context& ctx,
                                            const CreateJTPWorkerConfigParams& p) {
  return Done(Exec(ctx, Statement::kCreateJTPWorkerConfig, WorkerConfigValues(p)));
}

core::Result<DeleteWorkerRow> Queries::DeleteWorker(const core::Context& ctx,
                                                    const DeleteWorkerParams& p) {
  // Uses One and not Done, so deleting an unknown worker gives kErrKeyNotFound, unlike the deletes
  // that report Ok either way.
  return One(Query(ctx, Statement::kDeleteWorker,
                   {V(p.TenantID), V(p.ProjectID), V(p.AccountID), V(p.WorkerID)}),
             ReadDeleteWorkerRow);
}

core::Result<std::int64_t> Queries::WorkerCount(const core::Context& ctx,
                                                const WorkerCountParams& p) {
  // Counts for one tenant, project and account together, a narrower scope than
  // GetWorkersByTenantID, so the two needn't agree.
  return One(Query(ctx, Statement::kWorkerCount, {V(p.TenantID), V(p.ProjectID), V(p.AccountID)}),
             CountColumn());
}

core::Result<GetWorkerByIDRow> Queries::GetWorkerByID(const core::Context& ctx,
                                                      const GetWorkerByIDParams& p) {
  // Looked up by WorkerID within its owner, not by the row's ksuid.
  return One(Query(ctx, Statement::kGetWorkerByID,
                   {V(p.TenantID), V(p.ProjectID), V(p.AccountID), V(p.WorkerID)}),
             ReadWorkerDetails);
}

core::Result<std::vector<GetWorkersByTenantIDRow>> Queries::GetWorkersByTenantID(
    const core::Context& ctx, std::string_view tenant_id) {
  // Only the tenant is bound; each row carries its ProjectID and AccountID for callers that need
  // to split the list.
  return Many(Query(ctx, Statement::kGetWorkersByTenantID, {V(tenant_id)}), ReadWorkerDetails);
}

// ---- secret

core::Result<Secret> Queries::UpsertSecret(const core::Context& ctx, const UpsertSecretParams& p) {
  // Owner ids are bound here without filter flags, since they are values to store and not
  // conditions. The value must already be encrypted, and EncryptionKeyID has to name the key that
  // was used, or it can't be decrypted later.
  return One(Query(ctx, Statement::kUpsertSecret,
                   {V(p.Ksuid), V(p.Key), V(p.EncryptedValue), V(p.EncryptionKeyID), V(p.Hint),
                    V(p.Description), V(p.IsSystem), V(p.BindingType), V(p.TenantID),
                    V(p.ProjectID), V(p.AccountID), V(p.UserID)}),
             ReadSecret);
}

core::Result<Secret> Queries::GetSecretByKey(const core::Context& ctx,
                                             const GetSecretByKeyParams& p) {
  // Key and BindingType take places 1 and 2 and the eight filter values follow, ten in all. The
  // leading values must be in the list before AppendFilters runs, because it only adds at the end.
  Params params{V(p.Key), V(p.BindingType)};
  AppendFilters(params, p.Filters);
  return One(Query(ctx, Statement::kGetSecretByKey, std::move(params)), ReadSecret);
}

core::Result<std::vector<Secret>> Queries::ListSecrets(const core::Context& ctx,
                                                       const ListSecretsParams& p) {
  // No key here, so the filters start at place 2 and the list has nine values.
  Params params{V(p.BindingType)};
  AppendFilters(params, p.Filters);
  return Many(Query(ctx, Statement::kListSecrets, std::move(params)), ReadSecret);
}

core::Result<std::int64_t> Queries::DeleteSecretByID(const core::Context& ctx,
                                                     const DeleteSecretByIDParams& p) {
  // The ksuid is combined with the binding type and the owner filters, in the same ten-place
  // layout as GetSecretByKey. The number is returned so that a caller can notice when nothing
  // matched.
  Params params{V(p.Ksuid), V(p.BindingType)};
  AppendFilters(params, p.Filters);
  return Exec(ctx, Statement::kDeleteSecretByID, std::move(params));
}

core::Result<std::int64_t> Queries::UpdateSecretLastAccessed(const core::Context& ctx,
                                                             OptTime last_accessed_at,
                                                             const KSUID& ksuid) {
  // Reading a secret passes no access time, so a caller that wants the access recorded must make
  // this call itself. An empty time is bound as a missing value, not as the current time.
  return Exec(ctx, Statement::kUpdateSecretLastAccessed, {V(last_accessed_at), V(ksuid)});
}

// ---- mcp_server

core::Result<McpServer> Queries::GetMCPServerByID(const core::Context& ctx, const KSUID& id) {
  // Found by id alone; BindingType and the owner ids are in the returned row for the caller to
  // compare. OidcClientSecret is handed over as stored.
  return One(Query(ctx, Statement::kGetMCPServerByID, {V(id)}), ReadMcpServer);
}

}  // namespace kestro::queries
