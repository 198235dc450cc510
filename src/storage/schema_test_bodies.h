/*
 * Checks a migrated database through functions that take an open Database, so the same assertions
 * cover both engines. Statements go through local Exec and Query wrappers, which put the
 * placeholders into the form the dialect expects. The migration check drives the migrator itself,
 * from version 10 upward, while the other checks expect a database that already has the final
 * schema. Shared fixture rows feed the migration and delete checks, and these count whole tables,
 * so they need a database without rows from an earlier check. Expected columns and triggers are
 * computed per dialect, because column order, some NOT NULL marks and some trigger names differ
 * between the two.
 */
#pragma once

// Behaviour of the migrated schema, written once and run against both dialects by
// schema_test.cpp (SQLite) and schema_pgtest.cpp (PostgreSQL).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/ids.h"
#include "storage/db.h"
#include "storage/errors.h"
#include "storage/migrator.h"
#include "storage/testing.h"

namespace kestro::storage::schema_testing {

// Test statements are written with "?"; PostgreSQL numbers its placeholders.
inline std::string Sql(Dialect d, std::string_view sql) {
  // SQLite reads a bare "?" as the next parameter in order, so the text goes through unchanged.
  if (d == Dialect::kSQLite) return std::string(sql);
  std::string out;
  int n = 0;
  // Each question mark counts as a placeholder, even inside a quoted literal, so test statements
  // must not contain one as data. "a = ? AND b = ?" becomes "a = $1 AND b = $2", with the numbers
  // following the order of the arguments.
  for (char c : sql) {
    if (c == '?') {
      out += "$" + std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// Hands the result back unjudged, because several checks expect a statement to be refused and then
// look at the error. Statements that must succeed go through KESTRO_EXPECT_EXEC instead.
inline core::Result<std::int64_t> Exec(Database& db, std::string_view sql,
                                       std::vector<Value> params = {}) {
  return db.Exec(Ctx(), Sql(db.dialect(), sql), params);
}

// A failed query is recorded as a test failure, but the caller carries on with an empty result.
// Callers that index into rows therefore have to assert the row count first, or they would read
// past the end.
inline ResultSet Query(Database& db, std::string_view sql, std::vector<Value> params = {}) {
  auto rs = db.Query(Ctx(), Sql(db.dialect(), sql), params);
  EXPECT_TRUE(rs.ok()) << sql << ": " << rs.error().Message();
  return rs.ok() ? *rs : ResultSet{};
}

// Gives -1 when the query fails or the value is no integer, so a broken count cannot pass for an
// empty table where 0 is expected. The table name is joined into the text because a placeholder
// can stand for a value but not for an identifier.
inline std::int64_t Count(Database& db, std::string_view table) {
  ResultSet rs = Query(db, "SELECT COUNT(*) FROM " + std::string(table));
  return rs.empty() ? -1 : AsInt(rs.rows[0][0]).value_or(-1);
}

inline std::string Id() { return core::NewKSUIDString(); }

// The macro is variadic because the preprocessor splits a braced parameter list at its commas;
// __VA_ARGS__ puts the pieces back together. ASSERT_TRUE returns from the enclosing function on
// failure, so the macro fits only functions that return void, and it ends that function alone, not
// its caller. The do-while makes the expansion a single statement.
#define KESTRO_EXPECT_EXEC(db, ...)               \
  do {                                            \
    auto r_ = Exec(db, __VA_ARGS__);              \
    ASSERT_TRUE(r_.ok()) << r_.error().Message(); \
  } while (0)

// Midnight UTC on 1 January of the year, so At(2020) is 2020-01-01 00:00:00. Whole days carry no
// fraction of a second that a column type could round, which lets the checks compare stored times
// for equality.
inline TimePoint At(int year) { return std::chrono::sys_days(std::chrono::year(year) / 1 / 1); }

// Rows shared by the fixtures: a user with a connection, an authorization request and a
// credential, a stored provider, and a tool execution with an attempt and both outputs.
struct Fixture {
  // The ids are generated when a Fixture is constructed, so the caller knows each key before the
  // rows exist and can later address a row by it.
  std::string user = Id(), provider = Id(), connection = Id(), request = Id(), credential = Id(),
              execution = Id(), attempt = Id(), error_row = Id(), authz_row = Id();
};

// Inserts the fixture rows; before version 11 (`with_customer` false) without customer_id.
inline void InsertFixture(Database& db, const Fixture& f, bool with_customer) {
  // The optional column and its value both go to the front of their lists, which keeps names and
  // values aligned. The value is a literal rather than a placeholder, so the parameter list is the
  // same with and without it.
  std::string customer_column = with_customer ? "customer_id, " : "";
  std::string customer_value = with_customer ? "'c1', " : "";
  // Parents are inserted before the rows that refer to them: user and provider, then the
  // connection, then its request and credential. A different order would run into the foreign
  // keys.
  KESTRO_EXPECT_EXEC(db,
                     "INSERT INTO users (" + customer_column +
                         "ksuid, created_at, updated_at, tenant_id, project_id, account_id, "
                         "user_id) VALUES (" +
                         customer_value + "?, ?, ?, 'tenant', 'project', 'account', 'u1')",
                     {f.user, At(2020), At(2021)});
  KESTRO_EXPECT_EXEC(db,
                     "INSERT INTO auth_provider (ksuid, tenant_id, name, status, type, config) "
                     "VALUES (?, 'tenant', 'github', 'active', 'oauth2', '{\"a\": 1}')",
                     {f.provider});
  KESTRO_EXPECT_EXEC(db,
                     "INSERT INTO user_auth_provider_connection (ksuid, created_at, updated_at, "
                     "connection_status, user_ksuid, dynamic_provider_ksuid) VALUES (?, ?, ?, "
                     "'active', ?, ?)",
                     {f.connection, At(2020), At(2021), f.user, f.provider});
  // The state is built from the request's own id, so it differs from one fixture to the next.
  KESTRO_EXPECT_EXEC(db,
                     "INSERT INTO user_auth_provider_authorization_request (ksuid, created_at, "
                     "updated_at, user_auth_provider_connection_ksuid, status, state, "
                     "redirect_uri, requested_scopes) VALUES (?, ?, ?, ?, 'pending', ?, "
                     "'https://example.test/cb', '[\"repo\"]')",
                     {f.request, At(2020), At(2021), f.connection, "state-" + f.request});
  KESTRO_EXPECT_EXEC(db,
                     "INSERT INTO user_oauth2_credential (ksuid, created_at, updated_at, "
                     "user_auth_provider_connection_ksuid, encrypted_access_token, expires_at, "
                     "scopes) VALUES (?, ?, ?, ?, 'ENC$v1$x', ?, '[\"repo\"]')",
                     {f.credential, At(2020), At(2021), f.connection, At(2030)});
  // created_at, updated_at and run_at get three different years. A migration that mixed these
  // columns up while copying rows would therefore change the snapshot.
  KESTRO_EXPECT_EXEC(db,
                     "INSERT INTO tool_execution (" + customer_column +
                         "id, tenant_id, created_at, updated_at, tool_call_id, execution_type, "
                         "tool_name, toolkit_name, inputs, run_at) VALUES (" +
                         customer_value +
                         "?, 'tenant', ?, ?, 'tc', 1, 'Search', 'Web', '{\"q\": 1}', ?)",
                     {f.execution, At(2020), At(2021), At(2022)});
  // The boolean is passed as a parameter so that the driver writes it in its own form; SQLite, for
  // example, stores 0 or 1.
  KESTRO_EXPECT_EXEC(db,
                     "INSERT INTO tool_execution_attempt (id, tool_execution_id, created_at, "
                     "updated_at, success, output_value) VALUES (?, ?, ?, ?, ?, '{\"ok\": true}')",
                     {f.attempt, f.execution, At(2020), At(2021), false});
  // Both output rows hang off the same attempt, so a single fixture puts a row into each table
  // that refers to attempts.
  KESTRO_EXPECT_EXEC(db,
                     "INSERT INTO tool_execution_attempt_output_error (id, "
                     "tool_execution_attempt_id, message, can_retry, retry_after_ms) VALUES (?, "
                     "?, 'boom', ?, 250)",
                     {f.error_row, f.attempt, true});
  KESTRO_EXPECT_EXEC(db,
                     "INSERT INTO tool_execution_attempt_output_requires_authz (id, "
                     "tool_execution_attempt_id, status, authorization_url, scopes) VALUES (?, ?, "
                     "'pending', 'https://example.test/authz', 'a b')",
                     {f.authz_row, f.attempt});
}

// Every row of the tables that version 11 rebuilds or parks, in key order.
inline std::map<std::string, ResultSet> Snapshot(Database& db) {
  std::map<std::string, ResultSet> out;
  // The columns are named instead of using "*", and customer_id is left out, because version 11
  // adds it and the rows before and after could then never be equal. Naming them also fixes their
  // order, whatever position the new column takes in the table.
  out["users"] = Query(db,
                       "SELECT ksuid, created_at, updated_at, tenant_id, project_id, account_id, "
                       "user_id FROM users ORDER BY ksuid");
  out["tool_execution"] = Query(db,
                                "SELECT id, tenant_id, project_id, account_id, created_at, "
                                "updated_at, tool_call_id, execution_type, execution_status, "
                                "tool_name, toolkit_name, toolkit_version, user_id, inputs, "
                                "run_at, started_at, retry_at, retry_count, finished_at FROM "
                                "tool_execution ORDER BY id");
  // These tables have the same columns at version 10 and version 13, so "*" gives comparable rows.
  // ORDER BY 1 sorts by the first column, which is the id or ksuid.
  for (const char* table :
       {"user_auth_provider_connection", "user_auth_provider_authorization_request",
        "user_oauth2_credential", "tool_execution_attempt", "tool_execution_attempt_output_error",
        "tool_execution_attempt_output_requires_authz"}) {
    out[table] = Query(db, std::string("SELECT * FROM ") + table + " ORDER BY 1");
  }
  return out;
}

// Rows written at version 10 keep every value through version 11 and get customer_id "missing".
inline void RowsSurviveCustomerIdMigration(Database& db, std::span<const MigrationFile> files) {
  // The caller supplies the migration files, since each dialect has its own. The database must not
  // be past version 10 yet, as the old rows have to be written in the old layout.
  auto migrator = Migrator::New(Ctx(), db, files);
  ASSERT_TRUE(migrator.ok()) << migrator.error().Message();
  ASSERT_TRUE(migrator->UpTo(Ctx(), 10).ok());
  Fixture f;
  InsertFixture(db, f, false);
  auto before = Snapshot(db);
  // Each table has to hold its one row before the comparison means anything: a failed query gives
  // an empty result, and two empty results would compare as equal.
  for (const auto& [table, rs] : before) EXPECT_EQ(rs.size(), 1u) << table;

  // Up to the last version that leaves these tables' columns as version 11 made them.
  auto up = migrator->UpTo(Ctx(), 13);
  ASSERT_TRUE(up.ok()) << up.error().Message();
  EXPECT_EQ(migrator->Version(Ctx())->version, 13);
  EXPECT_FALSE(migrator->Version(Ctx())->dirty);

  auto after = Snapshot(db);
  // Compares the values row by row, not the column names. A table absent from the second snapshot
  // would come up as an empty entry and fail against its one stored row.
  for (const auto& [table, rs] : before) {
    EXPECT_EQ(after[table].rows, rs.rows) << table;
  }
  // The snapshot leaves customer_id out, so the value filled in for old rows is read separately
  // here.
  for (const char* table : {"users", "tool_execution"}) {
    ResultSet rs = Query(db, std::string("SELECT customer_id FROM ") + table);
    ASSERT_EQ(rs.size(), 1u) << table;
    EXPECT_EQ(AsText(rs.rows[0][0]), "missing") << table;
  }
  // Version 14 gives the stored request its user's tenant.
  auto latest = migrator->Up(Ctx());
  ASSERT_TRUE(latest.ok()) << latest.error().Message();
  // The fixture wrote no tenant into the request, so this value has to be derived from other rows:
  // the request names a connection, the connection names a user, and that user belongs to
  // 'tenant'.
  ResultSet tenant = Query(db, "SELECT tenant_id FROM user_auth_provider_authorization_request");
  ASSERT_EQ(tenant.size(), 1u);
  EXPECT_EQ(AsText(tenant.rows[0][0]), "tenant");
  // The rebuilt tables still enforce their keys and cascades.
  auto orphan = Exec(db,
                     "INSERT INTO user_auth_provider_connection (ksuid, connection_status, "
                     "user_ksuid) VALUES (?, 'active', ?)",
                     {Id(), Id()});
  // The second id was generated on the spot and matches no user, so the foreign key has to refuse
  // the row.
  EXPECT_FALSE(orphan.ok());
  KESTRO_EXPECT_EXEC(db, "DELETE FROM users WHERE ksuid = ?", {f.user});
  // The credential refers to the connection and not to the user. Zero rows here shows that the
  // delete went through both steps, from user to connection and from connection to credential.
  EXPECT_EQ(Count(db, "user_oauth2_credential"), 0);
}

// The expected columns of the final schema, in order; a trailing "!" marks NOT NULL.
inline std::map<std::string, std::vector<std::string>> ExpectedColumns(Dialect d) {
  // The position of customer_id depends on the dialect. In SQLite it follows updated_at in users,
  // while in PostgreSQL it comes last, since adding a column there appends it. The vectors are
  // compared in order, so the position matters as much as the name.
  bool pg = d == Dialect::kPostgres;
  std::vector<std::string> users = {"ksuid!", "created_at!", pg ? "updated_at!" : "updated_at"};
  if (!pg) users.push_back("customer_id!");
  for (const char* c : {"tenant_id!", "project_id", "account_id", "user_id!"}) users.push_back(c);
  if (pg) users.push_back("customer_id!");

  // Here customer_id is the second column in SQLite and again the last one in PostgreSQL.
  std::vector<std::string> exec = {"id!"};
  if (!pg) exec.push_back("customer_id!");
  for (const char* c :
       {"tenant_id!", "project_id", "account_id", "created_at!", "updated_at!", "tool_call_id!",
        "execution_type!", "execution_status!", "tool_name!", "toolkit_name!", "toolkit_version",
        "user_id", "inputs", "run_at!", "started_at", "retry_at", "retry_count!", "finished_at"}) {
    exec.push_back(c);
  }
  if (pg) exec.push_back("customer_id!");

  std::vector<std::string> worker_config = {"ksuid!",   "worker_ksuid!", "uri!",
                                            "timeout!", "retry!",        "secret!"};
  // The MCP table differs from the other two only in that its secret may be null. The copy
  // overwrites the last entry, so "secret" has to stay at the end of worker_config.
  std::vector<std::string> mcp_config = worker_config;
  mcp_config.back() = "secret";

  // The number of entries also serves as the expected number of tables in SchemaIsFinal. A
  // migration that adds a table needs an entry here, and one that adds a column needs it at the
  // position where each dialect puts it.
  return {
      {"model_config",
       {"id!", "created_at!", "updated_at", "tenant_id!", "project_id", "account_id", "model_id!",
        "model_type!", "api_key", "base_url", "chat_endpoint", "model_name", "extra_settings",
        "default_params"}},
      {"tool_execution", exec},
      {"tool_execution_attempt",
       {"id!", "tool_execution_id!", "created_at!", "updated_at!", "started_at", "finished_at",
        "worker_duration_ms", "success!", "output_value", "system_error_message"}},
      {"tool_execution_attempt_output_error",
       {"id!", "tool_execution_attempt_id!", "message!", "developer_message", "can_retry!",
        "retry_after_ms", "additional_prompt_content"}},
      {"tool_execution_attempt_output_requires_authz",
       {"id!", "tool_execution_attempt_id!", "status!", "authorization_url", "authorization_id",
        "user_id", "provider_id", "scopes"}},
      {"auth_provider",
       {"ksuid!", "created_at!", "updated_at!", "tenant_id!", "project_id", "account_id", "name!",
        "description", "provider_id", "status!", "type!", "config", "config_version!", "secrets",
        "secrets_version!"}},
      {"users", users},
      {"user_auth_provider_connection",
       {"ksuid!", "created_at!", "updated_at!", "connection_status!", "user_ksuid!",
        "static_provider_id", "dynamic_provider_ksuid"}},
      {"user_auth_provider_authorization_request",
       {"ksuid!", "created_at!", "updated_at!", "user_auth_provider_connection_ksuid!", "status!",
        "completed_at", "state!", "redirect_uri!", "pkce_code_exchanger", "url",
        "requested_scopes!", "requested_scopes_version!", "tenant_id"}},
      {"user_oauth2_credential",
       {"ksuid!", "created_at!", "updated_at!", "user_auth_provider_connection_ksuid!",
        "encrypted_access_token", "encrypted_refresh_token", "token_type", "expires_at", "scopes!",
        "scopes_version!", "provider_user_info", "provider_user_info_version!"}},
      {"worker",
       {"ksuid!", "created_at!", "updated_at!", "tenant_id!", "project_id", "account_id",
        "director_id!", "worker_id!", "enabled!", "config_type!"}},
      {"http_worker_configs", worker_config},
      {"mcp_worker_configs", mcp_config},
      {"jtp_worker_configs", worker_config},
      {"secret",
       {"ksuid!", "created_at!", "updated_at!", "last_accessed_at", "is_system!", "binding_type!",
        "tenant_id", "project_id", "account_id", "user_id", "key!", "encrypted_value!",
        "encryption_key_id!", "hint", "description"}},
      {"mcp_server",
       {"id!", pg ? "created_at!" : "created_at", pg ? "updated_at!" : "updated_at",
        "binding_type!", "customer_id!", "tenant_id!", "account_id", "project_id", "display_name!",
        "auth_type!", "oidc_issuer_url", "oidc_client_id", "oidc_client_secret", "default_scope",
        "supabase_url", "supabase_anonkey"}},
      {"schedule_tenant", {"tenant_id!", "served_turn!"}},
  };
}

// The indexes and triggers of the final schema (PostgreSQL cuts names at 63 characters).
inline std::vector<std::string> ExpectedIndexes() {
  // The names are written in full, as SQLite keeps them; SchemaIsFinal shortens them when it runs
  // against PostgreSQL.
  return {"idx_model_config_tenant_id_model_id",
          "idx_tool_execution_run_at",
          "idx_tool_execution_attempt_tool_execution_id",
          "idx_tool_execution_attempt_output_error_tool_execution_attempt_id",
          "idx_tool_execution_attempt_output_requires_authz_tool_execution_attempt_id",
          "idx_auth_provider_tenant_id_provider_id",
          "idx_user_tenant_project_account_id_user_id",
          "idx_uapc_user_ksuid",
          "idx_uapr_state",
          "idx_uoc_upc_ksuid_expires_in",
          "idx_secret_tenant_id_binding_type_key",
          "idx_secret_tenant_id_project_id_binding_type_key",
          "idx_secret_tenant_id_project_id_account_id_binding_type_key",
          "idx_secret_tenant_id_project_id_account_id_user_id_binding_type_key",
          "idx_tool_execution_tenant_id_execution_status_run_at",
          "idx_schedule_tenant_served_turn",
          "idx_uapr_tenant_id_status_created_at",
          "idx_uapr_connection_status_created_at"};
}

// The two dialects have the same six triggers in purpose and order here, but those on
// auth_provider and worker go by different names.
inline std::vector<std::string> ExpectedTriggers(Dialect d) {
  if (d == Dialect::kSQLite) {
    return {"trig_auth_provider_updated_at",
            "trig_worker_updated_at",
            "trig_secret_updated_at",
            "trig_mcp_server_updated_at",
            "trig_tool_execution_schedule_tenant",
            "trig_uapr_tenant_id"};
  }
  return {"update_auth_provider_updated_at",
          "update_worker_updated_at",
          "trig_secret_updated_at",
          "trig_mcp_server_updated_at",
          "trig_tool_execution_schedule_tenant",
          "trig_uapr_tenant_id"};
}

// Reads the columns in table order and writes them in the notation of ExpectedColumns, so the two
// vectors can be compared directly. A table that does not exist gives no rows in either dialect,
// and so shows up as a mismatch against its expected columns.
inline std::vector<std::string> ActualColumns(Database& db, const std::string& table) {
  std::vector<std::string> out;
  if (db.dialect() == Dialect::kSQLite) {
    for (const auto& row : Query(db, "PRAGMA table_info(" + table + ")").rows) {
      // cid, name, type, notnull, dflt_value, pk
      out.push_back(*AsText(row[1]) + (AsInt(row[3]).value_or(0) != 0 ? "!" : ""));
    }
  } else {
    // The filter on current_schema() keeps out columns of a table with the same name in another
    // schema, which would otherwise be mixed into the list.
    for (const auto& row : Query(db,
                                 "SELECT column_name, is_nullable FROM information_schema.columns "
                                 "WHERE table_schema = current_schema() AND table_name = ? ORDER "
                                 "BY ordinal_position",
                                 {table})
                               .rows) {
      out.push_back(*AsText(row[0]) + (*AsText(row[1]) == "NO" ? "!" : ""));
    }
  }
  return out;
}

// The migrated schema has exactly the tables, columns, indexes and triggers it should.
inline void SchemaIsFinal(Database& db) {
  auto expected = ExpectedColumns(db.dialect());
  for (const auto& [table, columns] : expected) {
    EXPECT_EQ(ActualColumns(db, table), columns) << table;
  }
  bool pg = db.dialect() == Dialect::kPostgres;
  // schema_migrations is the migrator's own record and no part of the schema under test. The loop
  // above has already found the expected tables, so an equal count leaves no room for another one.
  // An AUTOINCREMENT column in SQLite would add the internal sqlite_sequence table to this count.
  ResultSet tables = Query(db, pg ? "SELECT table_name FROM information_schema.tables WHERE "
                                    "table_schema = current_schema() AND table_name <> "
                                    "'schema_migrations'"
                                  : "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                    "name <> 'schema_migrations'");
  EXPECT_EQ(tables.size(), expected.size()) << "tables besides the expected ones";

  for (std::string name : ExpectedIndexes()) {
    // The index on tool_execution_attempt_output_error has a name of 65 characters; cut to 63 it
    // loses the final "id" and ends in "attempt_". Without the cut the lookup would find nothing
    // in PostgreSQL.
    if (pg && name.size() > 63) name.resize(63);
    ResultSet rs = Query(db,
                         pg ? "SELECT 1 FROM pg_indexes WHERE indexname = ?"
                            : "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?",
                         {name});
    EXPECT_EQ(rs.size(), 1u) << "index " << name;
  }
  for (const std::string& name : ExpectedTriggers(db.dialect())) {
    ResultSet rs = Query(db,
                         pg ? "SELECT 1 FROM pg_trigger WHERE tgname = ?"
                            : "SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND name = ?",
                         {name});
    EXPECT_EQ(rs.size(), 1u) << "trigger " << name;
  }
}

// Deleting a user or a provider removes what hangs off it; a worker takes its configurations
// along; an execution with attempts cannot be deleted.
inline void DeletesCascadeAsDeclared(Database& db) {
  Fixture f;
  InsertFixture(db, f, true);
  // A second connection of the same user, with a static provider and no dynamic one. It has to
  // outlive the deletion of the fixture's provider, which shows that this cascade follows
  // dynamic_provider_ksuid alone.
  std::string static_connection = Id();
  KESTRO_EXPECT_EXEC(db,
                     "INSERT INTO user_auth_provider_connection (ksuid, connection_status, "
                     "user_ksuid, static_provider_id) VALUES (?, 'active', ?, 'google')",
                     {static_connection, f.user});

  KESTRO_EXPECT_EXEC(db, "DELETE FROM auth_provider WHERE ksuid = ?", {f.provider});
  ResultSet left = Query(db, "SELECT ksuid FROM user_auth_provider_connection");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(AsText(left.rows[0][0]), static_connection);
  // Request and credential belong to the connection that went with the provider, so they disappear
  // one step further down the chain.
  EXPECT_EQ(Count(db, "user_auth_provider_authorization_request"), 0);
  EXPECT_EQ(Count(db, "user_oauth2_credential"), 0);

  // The static connection is the only one left, so the zero below comes from the cascade on the
  // user and not from the earlier one on the provider.
  KESTRO_EXPECT_EXEC(db, "DELETE FROM users WHERE ksuid = ?", {f.user});
  EXPECT_EQ(Count(db, "user_auth_provider_connection"), 0);

  std::string worker = Id();
  // One worker gets a row in each of the three configuration tables, whatever its config_type
  // says, so a single delete tests all three cascades.
  KESTRO_EXPECT_EXEC(db,
                     "INSERT INTO worker (ksuid, tenant_id, project_id, account_id, director_id, "
                     "worker_id, config_type) VALUES (?, 'tenant', '', '', 'default', 'w1', "
                     "'http')",
                     {worker});
  for (const char* table : {"http_worker_configs", "mcp_worker_configs", "jtp_worker_configs"}) {
    KESTRO_EXPECT_EXEC(db,
                       std::string("INSERT INTO ") + table +
                           " (ksuid, worker_ksuid, uri, timeout, retry, secret) VALUES (?, ?, "
                           "'http://127.0.0.1:1', 30, 3, 'ENC$v1$s')",
                       {Id(), worker});
  }
  KESTRO_EXPECT_EXEC(db, "DELETE FROM worker WHERE ksuid = ?", {worker});
  for (const char* table : {"http_worker_configs", "mcp_worker_configs", "jtp_worker_configs"}) {
    EXPECT_EQ(Count(db, table), 0) << table;
  }

  auto refused = Exec(db, "DELETE FROM tool_execution WHERE id = ?", {f.execution});
  ASSERT_FALSE(refused.ok());
  // A foreign key refusal must not be reported as a duplicate key. In SQLite both share the
  // primary code for constraint errors and differ only in the extended code, so the translation
  // has to look at the latter.
  EXPECT_FALSE(TranslateSQLError(db.dialect(), refused.error()).Is(kErrKeyAlreadyExists));
  EXPECT_EQ(Count(db, "tool_execution"), 1);
}

// Returns the raw result, since about half of the calls are meant to fail. Value{} stands for
// NULL, and the binding type is the same for each row, so the tests vary only tenant, project and
// key.
inline core::Result<std::int64_t> InsertSecret(Database& db, Value tenant, Value project,
                                               const std::string& key) {
  return Exec(db,
              "INSERT INTO secret (ksuid, is_system, binding_type, tenant_id, project_id, key, "
              "encrypted_value, encryption_key_id) VALUES (?, ?, 'tenant', ?, ?, ?, 'ENC$v1$x', "
              "'default')",
              {Id(), false, tenant, project, key});
}

// Secret keys: at most 64 characters, equal without regard to case, unique per tenant and
// binding type, and never colliding while the tenant is null.
inline void SecretKeysFollowTheirRules(Database& db) {
  EXPECT_TRUE(InsertSecret(db, "t1", Value{}, std::string(64, 'k')).ok());
  // One character over the limit. The error must not translate to a duplicate key, because the
  // length rule and not the unique index has to be what refuses it.
  auto too_long = InsertSecret(db, "t1", Value{}, std::string(65, 'k'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_FALSE(TranslateSQLError(db.dialect(), too_long.error()).Is(kErrKeyAlreadyExists));

  ASSERT_TRUE(InsertSecret(db, "t1", "p1", "API_KEY").ok());
  // Same tenant, project and binding type, with the key differing only in case, so it collides
  // with the row before.
  auto same_but_case = InsertSecret(db, "t1", "p1", "api_key");
  ASSERT_FALSE(same_but_case.ok());
  EXPECT_TRUE(TranslateSQLError(db.dialect(), same_but_case.error()).Is(kErrKeyAlreadyExists))
      << same_but_case.error().Message();
  auto other_project = InsertSecret(db, "t1", "p2", "Api_Key");
  ASSERT_FALSE(other_project.ok()) << "tenant, binding type and key alone are unique";
  EXPECT_TRUE(TranslateSQLError(db.dialect(), other_project.error()).Is(kErrKeyAlreadyExists));

  // Unique indexes treat NULLs as different from each other, so two rows without a tenant may
  // carry the same key, even when only the case differs.
  EXPECT_TRUE(InsertSecret(db, Value{}, Value{}, "SHARED").ok());
  EXPECT_TRUE(InsertSecret(db, Value{}, Value{}, "shared").ok());

  // A third spelling of the key has to find the row, and the result gives back the spelling that
  // was stored, not the one asked for.
  ResultSet found =
      Query(db, "SELECT key FROM secret WHERE tenant_id = ? AND key = ?", {"t1", "api_KEY"});
  ASSERT_EQ(found.size(), 1u) << "lookups ignore case";
  EXPECT_EQ(AsText(found.rows[0][0]), "API_KEY");
}

// Updating a row of the four tables with a trigger refreshes updated_at without the writer
// setting it.
inline void UpdatedAtIsMaintainedByTriggers(Database& db) {
  // The rows start out with a time far in the past, so a refresh is visible even when insert and
  // update run within the same second.
  TimePoint old = At(2001);
  // Each insert takes the key, created_at and updated_at in that order, and each update takes just
  // the key. A new case has to keep to this, because one loop binds the parameters for all of
  // them.
  struct Case {
    std::string table, key_column, insert, update;
  };
  // The updates set an ordinary column and do not mention updated_at, so a changed time can come
  // only from the trigger.
  std::vector<Case> cases = {
      {"auth_provider", "ksuid",
       "INSERT INTO auth_provider (ksuid, created_at, updated_at, tenant_id, name, status, type) "
       "VALUES (?, ?, ?, 't', 'n', 's', 'oauth2')",
       "UPDATE auth_provider SET description = 'd' WHERE ksuid = ?"},
      {"worker", "ksuid",
       "INSERT INTO worker (ksuid, created_at, updated_at, tenant_id, director_id, worker_id, "
       "config_type) VALUES (?, ?, ?, 't', 'd', 'w', 'http')",
       "UPDATE worker SET enabled = FALSE WHERE ksuid = ?"},
      {"secret", "ksuid",
       "INSERT INTO secret (ksuid, created_at, updated_at, is_system, binding_type, key, "
       "encrypted_value, encryption_key_id) VALUES (?, ?, ?, FALSE, 'static', 'k', 'v', 'r')",
       "UPDATE secret SET hint = 'h' WHERE ksuid = ?"},
      {"mcp_server", "id",
       "INSERT INTO mcp_server (id, created_at, updated_at, binding_type, customer_id, "
       "tenant_id, display_name, auth_type) VALUES (?, ?, ?, 'tenant', 'c', 't', 'n', 'none')",
       "UPDATE mcp_server SET display_name = 'm' WHERE id = ?"},
  };
  for (const Case& c : cases) {
    std::string id = Id();
    KESTRO_EXPECT_EXEC(db, c.insert, {id, old, old});
    KESTRO_EXPECT_EXEC(db, c.update, {id});
    ResultSet rs = Query(
        db, "SELECT created_at, updated_at FROM " + c.table + " WHERE " + c.key_column + " = ?",
        {id});
    ASSERT_EQ(rs.size(), 1u) << c.table;
    EXPECT_EQ(AsTime(rs.rows[0][0]), old) << c.table << ": created_at stays";
    auto updated = AsTime(rs.rows[0][1]);
    ASSERT_TRUE(updated.has_value()) << c.table;
    // The bound is a fixed year and not the current time, so a database server whose clock differs
    // a little from the test's does not matter. The stored 2001 fails it, and a refreshed time
    // passes.
    EXPECT_GT(*updated, At(2020)) << c.table << ": updated_at refreshed";
  }
}

#undef KESTRO_EXPECT_EXEC

}  // namespace kestro::storage::schema_testing
