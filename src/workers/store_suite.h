/*
 * Checks a store from two sides: through its public operations, and through raw SQL on the same
 * database, which shows what was really written. SetUp runs before each test, opens a new database
 * from the Backend parameter, hands it to the store and keeps a plain pointer to it for Scalar.
 * Operations are run with core::RunSync, so each one has finished before the next line looks at
 * its effect. The tests run only in a binary that instantiates WorkerStoreTest with a Backend.
 */
#pragma once

// The worker-store tests, written once and run by each dialect's test binary over a freshly
// migrated database (store_test.cpp for SQLite, store_pgtest.cpp for PostgreSQL).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "core/context.h"
#include "core/ids.h"
#include "secure/key_store.h"
#include "secure/symmetric.h"
#include "storage/db.h"
#include "workers/errors.h"
#include "workers/store.h"
#include "workers/store_test_util.h"

namespace kestro::workers::testing {

// One way of opening an empty, migrated database.
struct Backend {
  // Becomes the last part of the test name, so GoogleTest needs it to be unique within an
  // instantiation and made of letters, digits and underscores.
  std::string name;
  // Called once per test, so each call has to give a database without rows from an earlier test.
  std::function<core::Result<std::unique_ptr<storage::Database>>()> open;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing test would print the
// parameter as raw bytes.
inline void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }
// With the name "Server" and the prefix Postgres, a test is listed as
// Postgres/WorkerStoreTest.<test>/Server.
inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param.name;
}

class WorkerStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    auto db = GetParam().open();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // store_.
    ASSERT_TRUE(db.ok()) << "cannot open the test database: " << db.error().Message();
    // A second handle on the same database lets the tests look at the raw rows.
    raw_ = db->get();
    // The move empties db, so raw_ has to be taken before it. The database object itself stays
    // where it is, which keeps raw_ valid for as long as the store lives.
    store_ = NewDatabaseStore(std::move(db).value(), TestCipher(), core::DefaultLogger());
  }

  // The first column of the first row of `sql`, as text.
  std::string Scalar(const std::string& sql) {
    auto rs = raw_->Query(ctx_, sql);
    // A failed query marks the test as failed but lets it go on, with "" as the result; a query
    // without rows also gives "", though without a failure.
    EXPECT_TRUE(rs.ok()) << rs.error().Message();
    if (!rs.ok() || rs->empty()) return "";
    // Integers are tried first, so a count of 3 comes back as "3" whatever the dialect; a value
    // that is neither integer nor text ends as "".
    if (auto i = storage::AsInt(rs->rows[0][0])) return std::to_string(*i);
    return storage::AsText(rs->rows[0][0]).value_or("");
  }

  core::Context ctx_ = core::Context::Background();
  storage::Database* raw_ = nullptr;  // owned by the store
  std::unique_ptr<Store> store_;
};

TEST_P(WorkerStoreTest, StoresEveryNetworkedTypeAndReadsItBack) {
  const auto caller = Caller("ten");
  MCPStreamableHTTPConfig mcp;
  mcp.uri = ParseWorkerURI("http://mcp.example/mcp").value();
  mcp.timeout = 5;
  JTPConfig jtp;
  jtp.uri = ParseWorkerURI("http://jtp.example/").value();
  jtp.secret = "jtp-secret";
  jtp.retry = 1;

  auto stored = core::RunSync(
      store_->Upsert(ctx_, "default", HTTPWorker("w-http", "http://w1/", "s3cret"), caller));
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  // Caller also fills in a project and an account, yet the binding that comes back is the tenant's
  // alone.
  EXPECT_EQ(stored->binding, binding::TenantBinding("ten"));
  // Stored as disabled, so that the list check below proves the flag is kept and not just
  // defaulted to true.
  ASSERT_TRUE(core::RunSync(store_->Upsert(ctx_, "default", {"w-mcp", false, mcp}, caller)).ok());
  ASSERT_TRUE(core::RunSync(store_->Upsert(ctx_, "default", {"w-jtp", true, jtp}, caller)).ok());

  auto http = core::RunSync(store_->GetWorkerByID(ctx_, "w-http", caller));
  ASSERT_TRUE(http.ok()) << http.error().Message();
  EXPECT_EQ(http->binding, binding::TenantBinding("ten"));
  const auto& h = std::get<HTTPConfig>(http->config.config);
  EXPECT_EQ(h.uri.buffer(), "http://w1/");
  EXPECT_EQ(h.secret, "s3cret");
  // The 30 here and the 2 below are the timeout and retry that HTTPWorker sets.
  EXPECT_EQ(h.timeout, 30);
  EXPECT_EQ(h.retry, 2);

  auto list = core::RunSync(store_->GetWorkersByTenantID(ctx_, caller));
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  for (const auto& c : *list) {
    EXPECT_EQ(c.binding, binding::TenantBinding("ten"));
    // Entries are matched by id because the test assumes no order of the list.
    if (c.ID() == "w-mcp") {
      EXPECT_FALSE(c.config.enabled);
      const auto& m = std::get<MCPStreamableHTTPConfig>(c.config.config);
      EXPECT_FALSE(m.secret.has_value());
      EXPECT_EQ(m.timeout, 5);
    } else if (c.ID() == "w-jtp") {
      EXPECT_EQ(std::get<JTPConfig>(c.config.config).secret, "jtp-secret");
    }
  }
  EXPECT_EQ(core::RunSync(store_->ListWorkers(ctx_, caller))->size(), 3u);
  EXPECT_EQ(*core::RunSync(store_->WorkerCount(ctx_, caller)), 3);

  // Secrets are sealed at rest; an MCP worker without a secret stores none.
  EXPECT_TRUE(Scalar("SELECT secret FROM http_worker_configs").starts_with("ENC$v1$"));
  // Looks for the plain secret anywhere in the column, which a prefix check alone would not rule
  // out.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM http_worker_configs WHERE secret LIKE '%s3cret%'"), "0");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM mcp_worker_configs WHERE secret IS NULL"), "1");
  EXPECT_EQ(Scalar("SELECT director_id FROM worker WHERE worker_id = 'w-http'"), "default");
}

// The second upsert differs in uri, secret and enabled flag but keeps the tenant and worker id,
// which is what makes it a rewrite.
TEST_P(WorkerStoreTest, UpsertRewritesTheSameWorker) {
  const auto caller = Caller("ten");
  ASSERT_TRUE(
      core::RunSync(store_->Upsert(ctx_, "default", HTTPWorker("w", "http://old", "a"), caller))
          .ok());
  auto changed = HTTPWorker("w", "http://new", "b");
  changed.enabled = false;
  ASSERT_TRUE(core::RunSync(store_->Upsert(ctx_, "default", changed, caller)).ok());

  auto got = core::RunSync(store_->GetWorkerByID(ctx_, "w", caller));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_FALSE(got->config.enabled);
  EXPECT_EQ(std::get<HTTPConfig>(got->config.config).uri.buffer(), "http://new");
  EXPECT_EQ(std::get<HTTPConfig>(got->config.config).secret, "b");
  EXPECT_EQ(*core::RunSync(store_->WorkerCount(ctx_, caller)), 1);
  // One settings row after two upserts: the new settings took the place of the old ones instead of
  // being added beside them.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM http_worker_configs"), "1");
}

// Tenant "b" asks for an id that exists only under "a" and must get the same answers as for a
// worker that does not exist.
TEST_P(WorkerStoreTest, OperationsStayInsideTheCallersTenant) {
  ASSERT_TRUE(
      core::RunSync(store_->Upsert(ctx_, "default", HTTPWorker("w", "http://w", "s"), Caller("a")))
          .ok());
  const auto other = Caller("b");
  EXPECT_TRUE(core::Is(core::RunSync(store_->GetWorkerByID(ctx_, "w", other)).error(),
                       storage::kErrKeyNotFound));
  EXPECT_TRUE(core::RunSync(store_->GetWorkersByTenantID(ctx_, other))->empty());
  EXPECT_EQ(*core::RunSync(store_->WorkerCount(ctx_, other)), 0);
  EXPECT_TRUE(core::Is(core::RunSync(store_->DeleteWorker(ctx_, "w", other)).error(),
                       storage::kErrKeyNotFound));
  // The refused delete must also have left the other tenant's row in place.
  EXPECT_TRUE(core::RunSync(store_->GetWorkerByID(ctx_, "w", Caller("a"))).ok());
}

TEST_P(WorkerStoreTest, DeleteRemovesTheWorkerAndItsSettings) {
  const auto caller = Caller("ten");
  ASSERT_TRUE(
      core::RunSync(store_->Upsert(ctx_, "default", HTTPWorker("w", "http://w", "s"), caller))
          .ok());
  ASSERT_TRUE(core::RunSync(store_->DeleteWorker(ctx_, "w", caller)).ok());
  EXPECT_TRUE(core::Is(core::RunSync(store_->GetWorkerByID(ctx_, "w", caller)).error(),
                       storage::kErrKeyNotFound));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM http_worker_configs"), "0");
  // Deleting again reports the missing key rather than succeeding silently.
  EXPECT_TRUE(core::Is(core::RunSync(store_->DeleteWorker(ctx_, "w", caller)).error(),
                       storage::kErrKeyNotFound));
}

TEST_P(WorkerStoreTest, RefusesWorkersItCannotReadBackAndWritesNothing) {
  struct Case {
    const char* name;
    WorkerConfig config;
    const char* message;
  };
  const Case cases[] = {
      {"no client", {"w", true, std::monostate{}}, "worker config is nil: invalid config"},
      {"mock",
       {"w", true, MockConfig{}},
       "invalid config type: workers.MockConfig: invalid config"},
  };
  for (const auto& c : cases) {
    auto got = core::RunSync(store_->Upsert(ctx_, "default", c.config, Caller("ten")));
    ASSERT_FALSE(got.ok()) << c.name;
    // The sentinel must survive the wrapping, since callers test for it and not for the text.
    EXPECT_TRUE(core::Is(got.error(), kErrInvalidConfig)) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
  }
  // The database starts empty for this test, so a count over all tenants shows that neither case
  // wrote a worker row.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM worker"), "0");
}

// The rows are inserted by raw SQL because Upsert would refuse the mock type and has no
// configuration for "ftp".
TEST_P(WorkerStoreTest, RowsOfUnreadableTypesFailTheRead) {
  struct Case {
    const char* type;
    const char* message;
  };
  const Case cases[] = {
      {"mock", "mock worker config type found unexpectedly"},
      {"ftp", "unknown worker config type: ftp"},
  };
  for (const auto& c : cases) {
    const std::string id = std::string("w-") + c.type;
    // Project and account are empty texts, as in rows the store writes, so that the lookup by id
    // matches. No settings row is needed: the type is refused before any settings are read.
    ASSERT_TRUE(raw_->Exec(ctx_,
                           "INSERT INTO worker (ksuid, tenant_id, project_id, account_id, "
                           "director_id, worker_id, enabled, config_type) VALUES ('" +
                               core::KSUID::New().String() + "', 'ten', '', '', 'default', '" + id +
                               "', TRUE, '" + c.type + "')")
                    .ok());
    auto got = core::RunSync(store_->GetWorkerByID(ctx_, id, Caller("ten")));
    ASSERT_FALSE(got.ok()) << c.type;
    EXPECT_EQ(got.error().Message(), c.message);
    // One such row is enough to fail the list. In the second round both rows are present, so the
    // lookup by id above is what singles out "ftp".
    EXPECT_FALSE(core::RunSync(store_->GetWorkersByTenantID(ctx_, Caller("ten"))).ok()) << c.type;
  }
}

}  // namespace kestro::workers::testing
