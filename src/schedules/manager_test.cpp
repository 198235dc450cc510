// The schedule manager against a real HTTP worker on loopback and a real database of each
// dialect (PostgreSQL cases run when scripts/run-tests has started the test server).

#include "schedules/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "directors/testing.h"
#include "httpclient/test_server.h"
#include "queries/testing.h"
#include "storage/errors.h"
#include "storage/postgres_database.h"
#include "storage/testing.h"
#include "tool/definition.h"
#include "tool/errors.h"

namespace kestro::schedules {
namespace {

namespace json = boost::json;
using std::chrono::hours;
using std::chrono::system_clock;

constexpr std::string_view kTools = R"([
  {"name":"Echo","toolkit":{"name":"Text","version":"1.2.0"},"input":{"parameters":[
     {"name":"text","required":true,"value_schema":{"val_type":"string"}}]}},
  {"name":"Explode","toolkit":{"name":"Text","version":"1.2.0"},"input":{"parameters":[]}},
  {"name":"Hold","toolkit":{"name":"Text","version":"1.2.0"},"input":{"parameters":[]}},
  {"name":"Send","toolkit":{"name":"Mail"},"input":{"parameters":[]},
   "requirements":{"authorization":{"provider_id":"google","provider_type":"oauth2",
                                    "oauth2":{"scopes":["mail.send","profile"]}}}}
])";

// A worker that echoes "Echo" inputs, fails "Explode" with its own error, and holds "Hold" until
// the test releases it. It counts the invocations of each execution.
class Worker {
 public:
  Worker()
      : server_([this](const httpclient::testing::ReceivedRequest& req,
                       httpclient::testing::Connection& conn) { Serve(req, conn); }) {}

  std::string URI() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  std::map<std::string, int> Invocations() const {
    std::lock_guard lock(mu_);
    return invocations_;
  }
  std::future<void> HoldStarted() { return hold_started_.get_future(); }
  void ReleaseHold() { release_.set_value(); }

 private:
  void Serve(const httpclient::testing::ReceivedRequest& req,
             httpclient::testing::Connection& conn) {
    if (req.target == "/worker/tools") {
      conn.Write(httpclient::testing::Reply(200, kTools));
      return;
    }
    json::object call = json::parse(req.body).as_object();
    const std::string id(call.at("execution_id").as_string());
    const std::string name(call.at("tool").at("name").as_string());
    {
      std::lock_guard lock(mu_);
      ++invocations_[id];
    }
    json::object answer{
        {"execution_id", id}, {"finished_at", "2026-01-01T00:00:00Z"}, {"duration", 12.7}};
    if (name == "Explode") {
      answer["success"] = false;
      answer["output"] = {{"error", {{"message", "boom"}, {"can_retry", true}}}};
    } else {
      if (name == "Hold") {
        hold_started_.set_value();
        release_future_.wait();
      }
      answer["success"] = true;
      const json::value* inputs = call.if_contains("inputs");
      answer["output"] = {{"value", inputs ? *inputs : json::value(json::object())}};
    }
    conn.Write(httpclient::testing::Reply(200, json::serialize(answer)));
  }

  mutable std::mutex mu_;
  std::map<std::string, int> invocations_;
  std::promise<void> hold_started_;
  std::promise<void> release_;
  std::shared_future<void> release_future_ = release_.get_future().share();
  httpclient::testing::TestServer server_;
};

std::shared_ptr<directors::DirectorManager> Directors(const Worker& worker) {
  directors::Services ds;
  ds.development = true;
  // One provider, "google", with which no user has authorized yet: every challenge starts a
  // consent.
  ds.token_manager = std::make_shared<directors::testing::StubTokens>();
  return directors::testing::OneDirector({directors::testing::HTTPWorker("http", worker.URI())},
                                         ds);
}

const binding::CallerIdentity kCaller{"cus", "ten", "prj", "acc", {}};

tool::Call Call(std::string toolkit, std::string name, json::object inputs = {},
                std::string version = "") {
  return tool::NewCall(tool::Name{std::move(name), std::move(toolkit), std::move(version)},
                       std::move(inputs));
}

// A due scheduled Text.Echo of `tenant`, as the manager stores it.
CreateToolExecutionParams EchoRow(const std::string& tenant, system_clock::time_point run_at) {
  CreateToolExecutionParams p;
  p.id = core::KSUID::New();
  p.customer_id = "cus";
  p.tenant_id = tenant;
  p.tool_call_id = "tc_" + p.id.String();
  p.execution_type = kTypeScheduled;
  p.execution_status = kStatusPending;
  p.tool_name = "Echo";
  p.toolkit_name = "Text";
  p.toolkit_version = "1.2.0";
  p.inputs = R"({"text":"backlog"})";
  p.run_at = run_at;
  return p;
}

class ScheduleManagerTest : public queries::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db_handle_ = db_.get();
    manager_ = std::make_unique<Manager>(std::move(db_), Directors(worker_), nullptr,
                                         core::DefaultLogger(), options_);
  }

  // `count` due executions of `tenant`'s Text.Echo, written in one transaction on the manager's
  // own database, the first due at `first` and each next a second later. Their ids, oldest first.
  std::vector<core::KSUID> Backlog(const std::string& tenant, int count,
                                   system_clock::time_point first) {
    std::vector<core::KSUID> ids;
    auto tx = db_handle_->Begin(ctx_);
    EXPECT_TRUE(tx.ok()) << tx.error().Message();
    if (!tx.ok()) return ids;
    ScheduleQueries q(**tx);
    for (int i = 0; i < count; ++i) {
      CreateToolExecutionParams p = EchoRow(tenant, first + std::chrono::seconds(i));
      EXPECT_TRUE(q.CreateToolExecution(ctx_, p).ok());
      ids.push_back(p.id);
    }
    EXPECT_TRUE((*tx)->Commit(ctx_).ok());
    return ids;
  }

  core::KSUID Schedule(tool::Call call, system_clock::time_point run_at,
                       std::optional<std::string> user = std::nullopt) {
    auto s = core::RunSync(
        manager_->ScheduleToolExecution(ctx_, kCaller, std::move(call), std::move(user), run_at));
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? s->id : core::KSUID();
  }
  bool RunNext() { return core::RunSync(manager_->RunNextScheduledToolExecution(ctx_)); }
  ExecutionDetails Details(const core::KSUID& id) {
    auto d = core::RunSync(manager_->GetScheduledToolExecutionDetailsByID(ctx_, "ten", id));
    EXPECT_TRUE(d.ok()) << d.error().Message();
    return d.ok() ? std::move(*d) : ExecutionDetails{};
  }

  Worker worker_;
  ManagerOptions options_;
  storage::Database* db_handle_ = nullptr;  // owned by manager_
  std::unique_ptr<Manager> manager_;
};

TEST_P(ScheduleManagerTest, DueExecutionsRunOldestFirstAndEachOutcomeIsRecorded) {
  const auto now = Now();
  auto echo = Schedule(Call("Text", "Echo", {{"text", "hi"}}, "1.2.0"), now - hours(1));
  auto explode = Schedule(Call("Text", "Explode"), now - hours(2));
  auto send = Schedule(Call("Mail", "Send"), now - hours(3), "alice");
  auto future = Schedule(Call("Text", "Echo", {{"text", "later"}}), now + hours(1));

  // Oldest run time first; the future one is never claimed.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(RunNext());
  EXPECT_FALSE(RunNext());

  ExecutionDetails d = Details(echo);
  EXPECT_EQ(d.execution.execution_type, kTypeScheduled);
  EXPECT_EQ(d.execution.execution_status, kStatusSuccess);
  EXPECT_EQ(d.execution.toolkit_version, "1.2.0");
  EXPECT_TRUE(d.execution.started_at.has_value());
  EXPECT_TRUE(d.execution.finished_at.has_value());
  ASSERT_EQ(d.attempts.size(), 1u);
  EXPECT_EQ(d.attempts[0].success, true);
  ASSERT_TRUE(d.attempts[0].output_value.has_value());
  EXPECT_EQ(json::parse(*d.attempts[0].output_value), json::parse(R"({"text":"hi"})"));
  EXPECT_FALSE(d.attempts[0].system_error_message.has_value());

  d = Details(explode);
  EXPECT_EQ(d.execution.execution_status, kStatusFailed);
  EXPECT_EQ(d.execution.toolkit_version, "0");  // no version asked for
  ASSERT_EQ(d.attempts.size(), 1u);
  EXPECT_EQ(d.attempts[0].success, false);
  EXPECT_EQ(d.attempts[0].output_error_message, "boom");
  EXPECT_EQ(d.attempts[0].output_error_can_retry, true);

  // The tool needs alice's authorization: the execution fails with the consent to visit, and the
  // tool never runs.
  d = Details(send);
  EXPECT_EQ(d.execution.execution_status, kStatusFailed);
  EXPECT_EQ(d.execution.user_id, "alice");
  ASSERT_EQ(d.attempts.size(), 1u);
  EXPECT_EQ(d.attempts[0].success, false);
  EXPECT_EQ(d.attempts[0].output_requires_authz_authorization_url,
            "https://consent.example/authorize");
  EXPECT_EQ(d.attempts[0].output_requires_authz_provider_id, "google");
  EXPECT_EQ(d.attempts[0].output_requires_authz_scopes, "mail.send;;;profile");

  d = Details(future);
  EXPECT_EQ(d.execution.execution_status, kStatusPending);
  EXPECT_FALSE(d.attempts.front().tool_execution_attempt_id.has_value());

  // Each executed tool ran once, under the execution's own id.
  auto calls = worker_.Invocations();
  EXPECT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[echo.String()], 1);
  EXPECT_EQ(calls[explode.String()], 1);

  auto page = core::RunSync(manager_->GetScheduledToolExecutionsPage(ctx_, "ten", 2, 0));
  ASSERT_TRUE(page.ok()) << page.error().Message();
  EXPECT_EQ(page->total_count, 4);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].id, future);  // latest run time first
  EXPECT_EQ(page->items[1].id, echo);
}

// One tenant's backlog of due executions, all older than anything of another tenant, does not
// hold the other tenant up: the tenants take turns, so the other's execution runs within two
// runs, and again after the backlog has had the line to itself for a while.
TEST_P(ScheduleManagerTest, AnotherTenantRunsWhileOneTenantsBacklogWaits) {
  const auto now = Now();
  const std::vector<core::KSUID> backlog = Backlog("busy", 1000, now - hours(3));
  ASSERT_EQ(backlog.size(), 1000u);
  auto first = Schedule(Call("Text", "Echo", {{"text", "first"}}), now - hours(1));

  EXPECT_TRUE(RunNext());
  EXPECT_TRUE(RunNext());
  EXPECT_EQ(Details(first).execution.execution_status, kStatusSuccess);
  // Nothing else of ours is due: the backlog has the next runs, oldest first.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(RunNext());

  auto second = Schedule(Call("Text", "Echo", {{"text", "second"}}), now - hours(1));
  EXPECT_TRUE(RunNext());
  EXPECT_TRUE(RunNext());
  EXPECT_EQ(Details(second).execution.execution_status, kStatusSuccess);

  // Seven runs: our two, and the backlog's five oldest; the rest of the backlog still waits.
  auto calls = worker_.Invocations();
  EXPECT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[first.String()], 1);
  EXPECT_EQ(calls[second.String()], 1);
  for (std::size_t i = 0; i < backlog.size(); ++i) {
    EXPECT_EQ(calls.count(backlog[i].String()), i < 5 ? 1u : 0u) << i;
  }
}

TEST_P(ScheduleManagerTest, UnknownToolsAreRefusedWhenScheduled) {
  auto s = core::RunSync(manager_->ScheduleToolExecution(ctx_, kCaller, Call("Text", "Nope"),
                                                         std::nullopt, system_clock::now()));
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(tool::kErrToolDefinitionNotFound)) << s.error().Message();
  EXPECT_FALSE(RunNext());
}

INSTANTIATE_TEST_SUITE_P(SQLite, ScheduleManagerTest,
                         ::testing::ValuesIn(queries::testing::SQLiteBackends()),
                         queries::testing::BackendName);
INSTANTIATE_TEST_SUITE_P(Postgres, ScheduleManagerTest,
                         ::testing::ValuesIn(queries::testing::PostgresBackends()),
                         queries::testing::BackendName);

// A migrated SQLite file of its own.
std::string SQLiteFile() {
  auto path = queries::testing::ScratchDir() / (queries::testing::UniqueName("sched_") + ".db");
  EXPECT_TRUE(queries::testing::Migrated(storage::NewSQLiteConnection(path.string())).ok());
  return path.string();
}

std::unique_ptr<storage::Database> Open(const std::string& file) {
  auto db = storage::NewSQLiteConnection(file);
  EXPECT_TRUE(db.ok()) << db.error().Message();
  return std::move(*db);
}

// An execution claimed by an instance that stopped before recording it is failed once, with an
// attempt that says why, by the next instance that looks; a young claim is left to its instance.
TEST(ScheduleManager, AbandonedExecutionsAreFailedWithAnAttempt) {
  const core::Context ctx = core::Context::Background();
  Worker worker;
  const std::string file = SQLiteFile();
  auto other = Open(file);
  ScheduleQueries q(*other);
  Manager running(Open(file), Directors(worker), nullptr, core::DefaultLogger());
  auto scheduled = core::RunSync(running.ScheduleToolExecution(
      ctx, kCaller, Call("Text", "Echo", {{"text", "hi"}}), std::nullopt, system_clock::now()));
  ASSERT_TRUE(scheduled.ok()) << scheduled.error().Message();
  // The claim of an instance that then stopped.
  ASSERT_TRUE(q.FetchNextScheduledToolExecution(ctx).ok());

  // The claim is younger than five minutes: it stands.
  EXPECT_FALSE(core::RunSync(running.RunNextScheduledToolExecution(ctx)));
  EXPECT_EQ(
      q.GetTenantScheduledToolExecutionDetailsByID(ctx, "ten", scheduled->id)->execution_status,
      kStatusInProgress);

  // An instance for which it is old enough fails it, once.
  ManagerOptions eager;
  eager.abandoned_after = std::chrono::seconds(0);
  Manager restarted(Open(file), Directors(worker), nullptr, core::DefaultLogger(), eager);
  EXPECT_FALSE(core::RunSync(restarted.RunNextScheduledToolExecution(ctx)));
  auto again = core::RunSync(restarted.FailAbandonedExecutions(ctx));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, 0);

  auto row = q.GetTenantScheduledToolExecutionDetailsByID(ctx, "ten", scheduled->id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->execution_status, kStatusFailed);
  EXPECT_TRUE(row->finished_at.has_value());
  auto attempts = q.GetTenantScheduledToolExecutionAttemptsByID(ctx, "ten", scheduled->id);
  ASSERT_TRUE(attempts.ok());
  ASSERT_EQ(attempts->size(), 1u);
  EXPECT_EQ(attempts->front().success, false);
  EXPECT_EQ(attempts->front().system_error_message, std::string(kInterruptedMessage));
  EXPECT_TRUE(worker.Invocations().empty());
}

// A tool that runs long holds no lock on the SQLite file: another connection writes meanwhile.
TEST(ScheduleManager, ASlowToolDoesNotHoldTheDatabase) {
  const core::Context ctx = core::Context::Background();
  Worker worker;
  const std::string file = SQLiteFile();
  auto other = Open(file);
  Manager manager(Open(file), Directors(worker), nullptr, core::DefaultLogger());
  auto scheduled = core::RunSync(manager.ScheduleToolExecution(ctx, kCaller, Call("Text", "Hold"),
                                                               std::nullopt, system_clock::now()));
  ASSERT_TRUE(scheduled.ok()) << scheduled.error().Message();

  auto started = worker.HoldStarted();
  auto run = std::async(std::launch::async,
                        [&] { return core::RunSync(manager.RunNextScheduledToolExecution(ctx)); });
  started.wait();
  // While the tool runs: a write of another connection succeeds (a held write lock would make it
  // fail with "database is locked" once the busy timeout has passed).
  CreateToolExecutionParams p;
  p.id = core::KSUID::New();
  p.customer_id = "cus";
  p.tenant_id = "other";
  p.tool_call_id = "tc_unrelated";
  p.execution_type = kTypeScheduled;
  p.tool_name = "Echo";
  p.toolkit_name = "Text";
  p.run_at = system_clock::now() + hours(1);
  auto written = ScheduleQueries(*other).CreateToolExecution(ctx, p);
  worker.ReleaseHold();
  EXPECT_TRUE(written.ok()) << written.error().Message();
  EXPECT_TRUE(run.get());
  auto row =
      ScheduleQueries(*other).GetTenantScheduledToolExecutionDetailsByID(ctx, "ten", scheduled->id);
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row->execution_status, kStatusSuccess);
}

// Two engines on one database, each with its own connection and two runs in flight at once, run
// 200 due executions of four tenants between them: each runs exactly once.
void TwoInstancesRunEachExecutionOnce(std::unique_ptr<storage::Database> a,
                                      std::unique_ptr<storage::Database> b) {
  const core::Context ctx = core::Context::Background();
  Worker worker;
  Manager one(std::move(a), Directors(worker), nullptr, core::DefaultLogger());
  Manager two(std::move(b), Directors(worker), nullptr, core::DefaultLogger());

  constexpr int kExecutions = 200;
  std::vector<std::string> ids;
  for (int i = 0; i < kExecutions; ++i) {
    binding::CallerIdentity caller = kCaller;
    caller.tenant_id = "ten" + std::to_string(i % 4);
    auto s = core::RunSync(
        one.ScheduleToolExecution(ctx, caller, Call("Text", "Echo", {{"text", std::to_string(i)}}),
                                  std::nullopt, system_clock::now() - hours(1)));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    ids.push_back(s->id.String());
  }
  // Each runner runs until it finds nothing due (a claim can come back empty while another
  // runner holds the row it chose, so it looks twice).
  auto drain = [&ctx](Manager& m) {
    int ran = 0;
    for (int empty = 0; empty < 2;) {
      if (core::RunSync(m.RunNextScheduledToolExecution(ctx))) {
        ++ran;
        empty = 0;
      } else {
        ++empty;
      }
    }
    return ran;
  };
  std::vector<std::future<int>> runners;
  for (Manager* m : {&one, &one, &two, &two}) {
    runners.push_back(std::async(std::launch::async, drain, std::ref(*m)));
  }
  int total = 0;
  for (auto& r : runners) total += r.get();
  EXPECT_EQ(total, kExecutions);

  auto calls = worker.Invocations();
  EXPECT_EQ(calls.size(), static_cast<std::size_t>(kExecutions));
  for (const auto& id : ids) EXPECT_EQ(calls[id], 1) << id;
}

TEST(ScheduleManager, TwoInstancesOnOneSQLiteFileRunEachExecutionOnce) {
  const std::string file = SQLiteFile();
  TwoInstancesRunEachExecutionOnce(Open(file), Open(file));
}

TEST(ScheduleManagerPg, TwoInstancesRunEachExecutionOnce) {
  if (std::getenv(storage::kTestPostgresURLVariable) == nullptr) {
    GTEST_SKIP() << storage::kTestPostgresURLVariable << " is not set";
  }
  auto scratch = storage::ScratchPostgresDatabase::Create();
  ASSERT_TRUE(scratch.ok()) << scratch.error().Message();
  auto a = storage::NewPostgresConnection(scratch->settings());
  auto b = storage::NewPostgresConnection(scratch->settings());
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(storage::MigrateToLatest(core::Context::Background(), **a).ok());
  TwoInstancesRunEachExecutionOnce(std::move(*a), std::move(*b));
}

}  // namespace
}  // namespace kestro::schedules
