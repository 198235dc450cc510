/*
 * Tests the token store and token manager against a real database of each dialect, with doubles
 * for the outside world: a loopback HTTP server answers token calls, a scripted coordinator
 * answers finish polls, and a recorder keeps usage events. The ManagerTest fixture wires these
 * together and seeds grants through the store; its tests then drive the manager and check its
 * results, the stored rows and the number of provider calls. A hook run by the server before it
 * answers a token call lets a test slip in another writer or hold a refresh in flight. Race tests
 * run coroutines on an io_context driven by two threads.
 */
#include "tokens/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/queries.h"
#include "cloud/testing.h"
#include "core/fault.h"
#include "core/log_capture.h"
#include "core/wait_until.h"
#include "httpclient/client.h"
#include "httpclient/test_server.h"
#include "queries/testing.h"
#include "secure/key_store.h"
#include "secure/symmetric.h"
#include "secure/test_cipher.h"
#include "storage/errors.h"
#include "storage/postgres_database.h"
#include "storage/testing.h"
#include "tokens/queries.h"
#include "tokens/store.h"

namespace kestro::tokens {
namespace {

using httpclient::testing::Connection;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::TestServer;
using std::chrono::seconds;
using SysClock = std::chrono::system_clock;

KESTRO_STATEMENT_TABLE_TESTS(TokenQueries, 6);

// For the test outside the fixture; ManagerTest tests use the ctx_ they inherit.
const core::Context kBackground = core::Context::Background();

// Builds a whole raw response for the loopback server to write as it stands. Content-Length is
// taken from the body so the client knows where it ends: Reply(404, "{}") gives the status line
// "HTTP/1.1 404 X" and a length of 2. The reason phrase is a filler.
std::string Reply(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

// ---- identifiers and validity

TEST(IDs, FormatAndParse) {
  // One KSUID goes through the formatters, so the round trips show that the prefix is the part
  // that tells a token, a connection and a request apart.
  const core::KSUID id = core::KSUID::New();
  EXPECT_EQ(FormatTokenID(id), "at_" + id.String());
  auto connection = ParseUserAuthProviderConnectionID(FormatConnectionID(id));
  ASSERT_TRUE(connection.ok()) << connection.error().Message();
  EXPECT_EQ(*connection, id);
  auto request = ParseUserAuthProviderRequestID(FormatRequestID(id));
  ASSERT_TRUE(request.ok()) << request.error().Message();
  EXPECT_EQ(*request, id);

  // connection picks the parser under test, and message is compared in full, so a change of
  // wording in either parser fails here.
  struct Case {
    std::string text;
    bool connection;
    std::string message;
  };
  // The prefix is judged before the KSUID. A request's "ar_" given to the connection parser fails
  // on the prefix and the message repeats the whole text, even when that text is empty. "ac_short"
  // has the right prefix and fails on length; 27 exclamation marks have the right length and fail
  // as characters.
  const std::vector<Case> bad = {
      {"ar_" + id.String(), true,
       "invalid user auth provider connection ID format: ar_" + id.String()},
      {"ac_" + id.String(), false,
       "invalid user auth provider request ID format: ac_" + id.String()},
      {"", true, "invalid user auth provider connection ID format: "},
      {"ac_short", true, "Valid encoded KSUIDs are 27 characters"},
      {"ar_" + std::string(27, '!'), false, "invalid KSUID"},
  };
  for (const Case& c : bad) {
    auto got = c.connection ? ParseUserAuthProviderConnectionID(c.text)
                            : ParseUserAuthProviderRequestID(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Message(), c.message) << c.text;
  }
}

TEST(TokenValidity, BlankTextsAndExpiriesWithinTenSecondsAreNotValid) {
  // The same instant builds the expiries and is passed to Valid(), so the time the test itself
  // takes cannot tip a case over the margin.
  const auto now = SysClock::now();
  struct Case {
    std::string name;
    std::string text;
    std::optional<SysClock::time_point> expiry;
    bool valid;
  };
  // A token with 5 s left has not expired yet still counts as not valid, which is what makes the
  // manager refresh early. The blank text is two spaces, so whitespace alone is no token even
  // without an expiry.
  const std::vector<Case> cases = {
      {"no expiry", "t", std::nullopt, true},     {"60 s left", "t", now + seconds(60), true},
      {"5 s left", "t", now + seconds(5), false}, {"expired", "t", now - seconds(1), false},
      {"blank", "  ", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Token t;
    t.token = c.text;
    t.expiry = c.expiry;
    EXPECT_EQ(t.Valid(now), c.valid) << c.name;
  }
}

// ---- doubles

// A coordinator whose finish answers are scripted per test: each poll takes the next answer;
// with none left a poll waits until its context ends.
class ScriptedCoordinator final : public cloud::testing::StubCoordinator {
 public:
  // Appends to what is still queued and does not replace it, so answers left over by one case
  // would be taken by the polls of the next.
  void Script(std::vector<std::string> bodies) {
    std::lock_guard lock(mu_);
    for (auto& b : bodies) bodies_.push_back(std::move(b));
  }
  // Counts polls as they begin, including one that found no answer and is still waiting for its
  // context to end.
  int Polls() const { return polls_.load(); }

  // Takes the next scripted body, or acts as a long poll nobody answers. The lock is confined to
  // the inner block because a coroutine may resume on another thread after co_await, and a
  // std::mutex must be unlocked by the thread that locked it.
  core::Task<core::Result<cloud::FinishAnswer>> PollFinish(const core::Context& ctx,
                                                           std::string_view) const override {
    ++polls_;
    std::optional<std::string> body;
    {
      std::lock_guard lock(mu_);
      if (!bodies_.empty()) {
        body = std::move(bodies_.front());
        bodies_.pop_front();
      }
    }
    // The body goes through the real parser, so a scripted text such as {"code":408,"data":""}
    // tests the decoding of answers as well as the waiting.
    if (body) co_return cloud::ParseFinishAnswer(*body);
    // Without an answer the poll returns the error its context ended with, whether by a time limit
    // or by a stop.
    auto ended = co_await core::WaitDone(ctx);
    co_return std::move(ended).error();
  }

 private:
  // The queue state is mutable because PollFinish is const in the interface yet has to consume an
  // answer.
  mutable std::mutex mu_;
  mutable std::deque<std::string> bodies_;  // guarded by mu_
  mutable std::atomic<int> polls_{0};
};

// Keeps usage events in the order they were captured and drops the caller's identity. It locks
// because the manager's background waiting can report an event while the test thread reads the
// list.
class RecordingUsage final : public directors::UsageReporter {
 public:
  struct Event {
    std::string name;
    boost::json::object properties;
  };
  void Capture(std::string_view event, const binding::CallerIdentity&,
               boost::json::object properties) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(properties)});
  }
  // Returns a copy made under the lock, so a test can index the events while later ones arrive.
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;  // guarded by mu_
};

// The providers of a test: static ones by name, stored ones by "ap_" id.
class FixedProviders final : public auth::ProviderStore {
 public:
  // The list has no lock: add providers while no lookup is running.
  void Add(ProviderPtr p) { providers_.push_back(std::move(p)); }

  // Operations these tests do not expect answer with an error, so a stray call shows up as a
  // failed result and not as an empty success. Deletion, lookup by names and update do the same.
  core::Task<core::Result<ProviderPtr>> CreateProvider(const core::Context&, const auth::Provider&,
                                                       Bindings) override {
    co_return core::Error("not used");
  }
  core::Task<core::Status> DeleteProvider(const core::Context&, std::string_view,
                                          Bindings) override {
    co_return core::Error("not used");
  }
  core::Task<core::Result<std::vector<ProviderPtr>>> FetchAllProviders(const core::Context&,
                                                                       Bindings) override {
    co_return providers_;
  }
  // Compares the name with ID() and takes the first match in the order of adding. The bindings are
  // ignored, so a test sees no tenant filtering from this double.
  core::Task<core::Result<ProviderPtr>> FetchProviderByName(const core::Context&,
                                                            std::string_view name,
                                                            Bindings) override {
    for (const auto& p : providers_) {
      if (p->ID() == name) co_return p;
    }
    co_return core::Error(storage::kErrKeyNotFound);
  }
  // Each requested id gets an entry, and one that matches nothing keeps a null pointer, so the
  // caller has to check the value and not just the key.
  core::Task<core::Result<std::map<std::string, ProviderPtr>>> FetchProvidersByIDs(
      const core::Context&, std::vector<std::string> ids, Bindings) override {
    std::map<std::string, ProviderPtr> out;
    for (const auto& id : ids) {
      out[id] = nullptr;
      for (const auto& p : providers_) {
        if (auth::ProviderAPIID(*p) == id) out[id] = p;
      }
    }
    co_return out;
  }
  core::Task<core::Result<std::vector<ProviderPtr>>> FetchProvidersByNames(const core::Context&,
                                                                           std::vector<std::string>,
                                                                           Bindings) override {
    co_return core::Error("not used");
  }
  // Returns the matches whatever their binding or status, which leaves the choice between a static
  // and a tenant provider, and the check for an active one, to the manager. An unknown id gives an
  // empty list, not an error.
  core::Task<core::Result<std::vector<ProviderPtr>>> FetchProvidersByProviderID(
      const core::Context&, std::string_view provider_id, Bindings) override {
    std::vector<ProviderPtr> out;
    for (const auto& p : providers_) {
      if (p->Metadata().provider_id == provider_id) out.push_back(p);
    }
    co_return out;
  }
  core::Task<core::Result<ProviderPtr>> UpdateProvider(const core::Context&, const auth::Provider&,
                                                       Bindings) override {
    co_return core::Error("not used");
  }

 private:
  std::vector<ProviderPtr> providers_;
};

std::shared_ptr<const secure::Symmetric> TestCipher() { return secure::testing::OneKeyCipher(); }

// Waits (bounded) until `done` holds.
bool Eventually(const std::function<bool()>& done) { return core::testing::WaitUntil(done); }

// Passing no storage settings must still give a working store. The request is read back through
// the same store object, and the warning in the log tells the operator that nothing outlives the
// process.
TEST(AuthStore, WithoutStorageSettingsTokensLiveInMemoryAndTheEngineIsWarned) {
  auto sink = std::make_shared<core::testing::CaptureSink>();
  auto store = NewAuthStore(kBackground, std::nullopt, TestCipher(), core::Logger(sink));
  ASSERT_TRUE(store.ok()) << store.error().Message();
  EXPECT_TRUE(sink->Contains("No auth store configured, user tokens will not be persisted"));
  NewAuthorizationRequest r;
  r.caller = {"cus", "ten", "prj", "acc", std::nullopt};
  r.provider.static_name = "acme";
  r.user_id = "user-1";
  r.state = "s-1";
  auto stored = core::RunSync((*store)->StoreAuthorizationRequest(kBackground, r));
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  auto read = core::RunSync((*store)->FetchAuthorizationRequestByID(kBackground, stored->id));
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->state, "s-1");
}

// ---- the manager over a real database of each dialect, a loopback provider and a scripted
// coordinator

class ManagerTest : public queries::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base SetUp does not stop this one, so it has to return by
    // itself before it touches a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    // The plain pointer is taken before the database moves into the store. It stays usable for
    // direct queries for as long as store_ holds the database.
    raw_ = db_.get();
    cipher_ = TestCipher();
    store_ = NewDatabaseAuthStore(std::move(db_), cipher_, core::Logger(sink_));
    // Answers by path, with 404 for a path no test has set. The reply is looked up after the hook
    // has run and written after mu_ is released, so a slow write does not hold up other requests.
    server_ = std::make_unique<TestServer>([this](const ReceivedRequest& r, Connection& c) {
      std::string answer;
      // Runs before mu_ is taken, because the hook may block for seconds while other calls need
      // the lock. The request is recorded after the hook returns, so TokenCalls() does not count a
      // call that is still being held.
      if (other_instance_ && r.target == "/token") other_instance_();
      {
        std::lock_guard lock(mu_);
        received_.push_back(r);
        // Cuts the query string off the target. Without a "?" find gives npos, and substr(0, npos)
        // is the whole target.
        auto it = answers_.find(r.target.substr(0, r.target.find('?')));
        answer = it == answers_.end() ? Reply(404, "{}") : it->second;
      }
      c.Write(answer);
    });
    // acme_ plays a provider from the configuration file: it has no database row and no tenant
    // binding, so connections refer to it by name.
    acme_ = Provider("acme", server_->URL("/token"));
    providers_->Add(acme_);
  }
  // The order matters: the manager stops first because its waiting tasks use the store, then the
  // store goes together with the database, then the base cleans up. manager_ is null when a test
  // did not ask for one or SetUp returned early. raw_ must not be used after store_ is reset.
  void TearDown() override {
    if (manager_) manager_->Stop();
    manager_.reset();
    store_.reset();
    DatabaseTest::TearDown();
  }

  // Builds an enabled OAuth2 provider whose code exchange and refresh both go to token_url.
  // Because they share one path, TokenCalls() counts exchanges and refreshes alike. With
  // well_known set, the provider is built from that id and just its two token endpoints are
  // changed.
  std::shared_ptr<auth::OAuth2Provider> Provider(std::string name, std::string token_url,
                                                 std::optional<std::string> well_known = {}) {
    auth::ProviderConfig c;
    c.id = std::move(name);
    c.type = "oauth2";
    c.enabled = true;
    c.client_id = "cid";
    c.client_secret = config::Secret("csecret");
    c.provider_id = well_known;
    auth::OAuth2Settings o;
    o.pkce = auth::PKCESettings{true, std::nullopt};
    o.authorize_request.emplace().endpoint = "https://provider.test/authorize";
    auto& token = o.token_request.emplace();
    token.endpoint = token_url;
    token.params = {{"grant_type", "authorization_code"}, {"redirect_uri", "{{redirect_uri}}"}};
    auto& refresh = o.refresh_request.emplace();
    refresh.endpoint = token_url;
    refresh.params = {{"grant_type", "refresh_token"}, {"refresh_token", "{{refresh_token}}"}};
    // A well-known provider is built without explicit settings, so the ones assembled above apply
    // to the other kind alone.
    if (!well_known) c.oauth2 = o;
    auto p = auth::NewOAuth2Provider(c);
    // EXPECT is used in the helpers that return a value, since gtest's ASSERT macros need a
    // function returning void.
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (well_known) {
      // Endpoints of the loopback server instead of the well-known ones.
      (*p)->MutableConfig().token_request.endpoint = token_url;
      (*p)->MutableConfig().refresh_request.endpoint = token_url;
    }
    return *p;
  }

  // A provider of the caller's tenant, with its row in the database (connections refer to it).
  std::shared_ptr<auth::OAuth2Provider> StoredProvider(std::string name) {
    auto p = Provider(name, server_->URL("/token"));
    auth::CreateAuthProviderParams row;
    row.ksuid = core::KSUID::New();
    row.tenant_id = caller_.tenant_id;
    row.name = name;
    row.status = "active";
    row.type = "oauth2";
    auto created = auth::AuthQueries(*raw_).CreateAuthProvider(ctx_, row);
    EXPECT_TRUE(created.ok()) << created.error().Message();
    // The in-memory provider takes the ksuid of the row just written. With another id, connections
    // stored for it would refer to a provider row that does not exist.
    p->MutableMetadata().ksuid = row.ksuid;
    p->MutableMetadata().binding = binding::TenantBinding(caller_.tenant_id);
    providers_->Add(p);
    return p;
  }

  // Builds the manager on the first call and returns that same one afterwards, so options passed
  // later have no effect. TryGet() also comes through here with default options: a test that needs
  // its own must call Manager(options) first, or reset manager_ as the egress test does.
  TokenManager& Manager(Options options = {}) {
    if (!manager_) {
      options.coordinator_url = "http://coordinator.test";
      manager_ =
          TokenManager::New(store_, providers_, coordinator_, usage_, options, core::Logger(sink_));
    }
    return *manager_;
  }
  // Limits small enough to test running out of time: a single poll may take 20 ms, the whole wait
  // 300 ms, with 1 ms between tries.
  static Options Fast() {
    Options o;
    o.retry_pause = std::chrono::milliseconds(1);
    o.poll_limit = std::chrono::milliseconds(20);
    o.wait_limit = std::chrono::milliseconds(300);
    return o;
  }

  // The reply stays in force for later calls on that path until it is replaced, so a loop over
  // cases has to set it afresh for each case. The path is given without a query string.
  void Answer(const std::string& path, std::string reply) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(reply);
  }
  // Counts the token calls since SetUp, which is why tests with several cases compare the number
  // before and after.
  int TokenCalls() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : received_) n += r.target == "/token" ? 1 : 0;
    return n;
  }

  // Builds a request for the fixture's caller. The state is what later finds the request again, so
  // requests within one test need different states.
  NewAuthorizationRequest Request(const auth::Provider& provider, std::string state,
                                  std::string user = "user-1",
                                  std::vector<std::string> scopes = {"read"}) {
    NewAuthorizationRequest r;
    r.caller = caller_;
    r.provider = ProviderRef::Of(provider);
    r.user_id = std::move(user);
    // The URL reads state before the next statement moves it away; swapped, the URL would be built
    // from a moved-from string.
    r.url = "https://provider.test/authorize?state=" + state;
    r.state = std::move(state);
    r.requested_scopes = std::move(scopes);
    r.pkce = auth::NewPKCECodes();
    r.redirect_uri = "http://coordinator.test/oauth/callback";
    return r;
  }

  // An active connection of `user` to `provider` holding `token`, as a completed authorization
  // leaves it.
  StoredAuthorizationRequest Seed(const auth::Provider& provider, Token token,
                                  std::string user = "user-1") {
    // A fresh state per call lets a test seed the same user and provider twice. The second call
    // then acts as a renewed consent, which the tests of competing writers rely on.
    const std::string state = core::NewUUIDv4();
    auto stored = core::RunSync(
        store_->StoreAuthorizationRequest(ctx_, Request(provider, state, user, token.scopes)));
    EXPECT_TRUE(stored.ok()) << stored.error().Message();
    auto completed = core::RunSync(store_->CompleteAuthorizationRequest(ctx_, state, token));
    EXPECT_TRUE(completed.ok()) << completed.error().Message();
    // This is the request as it was first stored, so its status is the one from before the
    // completion. Callers use it for its id and connection id.
    return *stored;
  }
  // left is counted from now: no value means no expiry, seconds(5) lies inside the validity
  // margin, and seconds(-5) has already expired. The user info is there so that tests can check
  // that a refresh keeps it.
  static Token MakeToken(std::string text, std::optional<SysClock::duration> left,
                         std::vector<std::string> scopes = {"read"},
                         std::string refresh = "rt-old") {
    Token t;
    t.token = std::move(text);
    if (left) t.expiry = SysClock::now() + *left;
    t.refresh_token = std::move(refresh);
    t.scopes = std::move(scopes);
    t.token_type = "Bearer";
    t.user_info = {{"sub", "u-1"}};
    return t;
  }

  core::Result<Token> TryGet(const auth::Provider& provider, std::vector<std::string> scopes,
                             std::string user = "user-1") {
    return core::RunSync(Manager().TryGetProviderToken(ctx_, caller_, provider, user, scopes));
  }
  // Reads the grant from the store and not through the manager, so it shows what was kept and not
  // what a caller would be handed.
  core::Result<ConnectedProviderToken> Stored(const auth::Provider& provider,
                                              std::string user = "user-1") {
    return core::RunSync(store_->FetchToken(ctx_, caller_, ProviderRef::Of(provider), user));
  }

  // Runs a statement written for both dialects with "?" markers.
  void Exec(std::string sql, std::vector<storage::Value> params) {
    // PostgreSQL wants numbered markers, so "created_at = ? WHERE ksuid = ?" becomes "created_at =
    // $1 WHERE ksuid = $2". The loop rewrites question marks inside quoted text too, so statements
    // given here must not contain any there.
    if (raw_->dialect() == storage::Dialect::kPostgres) {
      std::string out;
      int n = 0;
      for (char ch : sql) out += ch == '?' ? "$" + std::to_string(++n) : std::string(1, ch);
      sql = out;
    }
    auto done = raw_->Exec(ctx_, sql, params);
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }
  std::int64_t Count(std::string_view table) {
    auto rs = raw_->Query(ctx_, "SELECT COUNT(*) FROM " + std::string(table));
    EXPECT_TRUE(rs.ok()) << rs.error().Message();
    // A value that cannot be read as an integer becomes -1, which matches no real row count and so
    // fails the comparison.
    return storage::AsInt(rs->rows.at(0).at(0)).value_or(-1);
  }

  // Several tests spell out "ten", "prj" and "acc" again in bindings and direct queries, so these
  // values have to change together.
  binding::CallerIdentity caller_{"cus", "ten", "prj", "acc", std::nullopt};
  // Borrowed: the store owns the database, and this pointer ends with it in TearDown.
  storage::Database* raw_ = nullptr;
  // Shared by the stores and the tests, so a row encrypted by hand or by a second store can be
  // read by the first one.
  std::shared_ptr<const secure::Symmetric> cipher_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<FixedProviders> providers_ = std::make_shared<FixedProviders>();
  std::shared_ptr<ScriptedCoordinator> coordinator_ = std::make_shared<ScriptedCoordinator>();
  std::shared_ptr<RecordingUsage> usage_ = std::make_shared<RecordingUsage>();
  std::shared_ptr<core::testing::CaptureSink> sink_ =
      std::make_shared<core::testing::CaptureSink>();
  // Null until Manager() is first called.
  std::shared_ptr<TokenManager> manager_;
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<auth::OAuth2Provider> acme_;

  // Runs in the provider's handler before it answers a token call.
  std::function<void()> other_instance_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;  // guarded by mu_
  std::vector<ReceivedRequest> received_;       // guarded by mu_
};

// Two requests with different states must land on one connection, while each remains findable by
// its own state. The PKCE verifier must come back from storage, as the later code exchange needs
// it.
TEST_P(ManagerTest, RequestsOfOneUserAndProviderShareOneConnection) {
  auto first = core::RunSync(store_->StoreAuthorizationRequest(ctx_, Request(*acme_, "s-1")));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = core::RunSync(store_->StoreAuthorizationRequest(ctx_, Request(*acme_, "s-2")));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(first->connection_id, second->connection_id);
  EXPECT_EQ(first->provider_id, "acme");
  EXPECT_EQ(first->status, "pending");
  EXPECT_EQ(first->requested_scopes, std::vector<std::string>{"read"});
  EXPECT_EQ(first->user_customer_id, "cus");

  auto by_state = core::RunSync(store_->FetchAuthorizationRequestByState(ctx_, "s-2"));
  ASSERT_TRUE(by_state.ok()) << by_state.error().Message();
  EXPECT_EQ(by_state->id, second->id);
  EXPECT_TRUE(by_state->pkce_code_verifier.has_value());

  // A stray second connection row for the same user and provider.
  auto user = auth::AuthQueries(*raw_).GetUserByUserID(ctx_, {"ten", "prj", "acc", "user-1"});
  ASSERT_TRUE(user.ok());
  // The second row is inserted with a direct query, since the store keeps to one connection per
  // user and provider. With two rows present it must refuse with the sentinel error and not pick
  // one of them.
  auto extra = auth::AuthQueries(*raw_).CreateUserAuthProviderConnection(
      ctx_, {core::KSUID::New(), user->ksuid, std::string("acme"), std::nullopt, "pending"});
  ASSERT_TRUE(extra.ok());
  auto third = core::RunSync(store_->StoreAuthorizationRequest(ctx_, Request(*acme_, "s-3")));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().Message(), "multiple user connections found for user and provider");
  EXPECT_TRUE(third.error().Is(kErrMultipleConnections));
}

// Eight coroutines store and complete authorizations for a user who does not exist yet, so the
// creation of the user, the connection and the credential all race. Each racer has its own state,
// so eight requests remain while the other three tables end with one row.
TEST_P(ManagerTest, ConcurrentFirstAuthorizationsKeepOneConnectionAndOneCredential) {
  constexpr int kRacers = 8;
  boost::asio::io_context loop;
  std::mutex mu;
  std::vector<std::string> failures;
  // (gtest's failure macros do not compile inside a coroutine lambda: failures are collected.)
  // The coroutine lambda outlives its coroutines: they keep their captures in it.
  auto race = [&](int i) -> core::Task<void> {
    const std::string state = "race-" + std::to_string(i);
    NewAuthorizationRequest request = Request(*acme_, state);
    auto stored = co_await store_->StoreAuthorizationRequest(ctx_, std::move(request));
    if (!stored) {
      std::lock_guard lock(mu);
      failures.push_back(stored.error().Message());
      co_return;
    }
    Token token = MakeToken("at-" + std::to_string(i), std::nullopt);
    auto done = co_await store_->CompleteAuthorizationRequest(ctx_, state, std::move(token));
    if (!done.ok()) {
      std::lock_guard lock(mu);
      failures.push_back(done.error().Message());
    }
  };
  for (int i = 0; i < kRacers; ++i) boost::asio::co_spawn(loop, race(i), boost::asio::detached);
  // A second thread runs the same loop, so coroutines really overlap and may resume on either
  // thread; that is why the failure list has a lock. run() returns once no work is left.
  std::thread helper([&] { loop.run(); });
  loop.run();
  helper.join();
  // Comparing with an empty list prints the collected messages when it fails, which a comparison
  // of sizes would not.
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(Count("users"), 1);
  EXPECT_EQ(Count("user_auth_provider_connection"), 1);
  EXPECT_EQ(Count("user_oauth2_credential"), 1);
  EXPECT_EQ(Count("user_auth_provider_authorization_request"), kRacers);
  auto token = Stored(*acme_);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  // Whichever racer completed last left its token, so just the common prefix can be checked.
  EXPECT_TRUE(token->token.token.starts_with("at-"));
}

// Each case seeds a grant, asks for a token with certain scopes, and then checks three things: the
// answer, the number of provider calls and what storage still holds. A refused refresh is no error
// and gives no token, so the user is asked to authorize again, whereas an unreachable provider is
// an error.
TEST_P(ManagerTest, TokensAreUsedRefreshedOrDroppedByScopeExpiryAndTheProviderAnswer) {
  // Nothing is expected to listen on port 1 of the loopback address, so the refresh fails to
  // connect instead of being answered.
  auto unreachable = Provider("gone", "http://127.0.0.1:1/token");
  providers_->Add(unreachable);
  struct Case {
    std::string name;
    std::shared_ptr<auth::OAuth2Provider> provider;
    Token stored;
    std::vector<std::string> required;
    std::string refresh_reply;  // empty: no refresh call expected
    // What TryGetToken gives: an error, no token (empty), or this text.
    bool error;
    std::string token;
    // The refresh token kept in storage afterwards.
    std::string stored_refresh;
  };
  const std::vector<Case> cases = {
      {"valid, 60 s left",
       acme_,
       MakeToken("at-1", seconds(60)),
       {"read"},
       "",
       false,
       "at-1",
       "rt-old"},
      {"valid, no expiry",
       acme_,
       MakeToken("at-1", std::nullopt),
       {"read"},
       "",
       false,
       "at-1",
       "rt-old"},
      {"missing scope",
       acme_,
       MakeToken("at-1", std::nullopt),
       {"read", "write"},
       "",
       false,
       "",
       "rt-old"},
      {"5 s left: refreshed, refresh token rotated",
       acme_,
       MakeToken("at-1", seconds(5)),
       {"read"},
       Reply(200, R"({"access_token":"at-2","refresh_token":"rt-new","expires_in":3600})"),
       false,
       "at-2",
       "rt-new"},
      {"refreshed without a refresh token keeps the old one",
       acme_,
       MakeToken("at-1", seconds(-5)),
       {"read"},
       Reply(200, R"({"access_token":"at-3","expires_in":3600})"),
       false,
       "at-3",
       "rt-old"},
      {"refresh refused: no token, no error",
       acme_,
       MakeToken("at-1", seconds(-5)),
       {"read"},
       Reply(400, R"({"error":"invalid_grant"})"),
       false,
       "",
       "rt-old"},
      {"expired without refresh token",
       acme_,
       MakeToken("at-1", seconds(-5), {"read"}, ""),
       {"read"},
       "",
       false,
       "",
       ""},
      {"provider unreachable: an error, grant kept",
       unreachable,
       MakeToken("at-1", seconds(-5)),
       {"read"},
       "",
       true,
       "",
       "rt-old"},
  };
  int user = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A user of its own per case, because a second grant for the same user and provider would
    // share the earlier connection.
    const std::string user_id = "user-" + std::to_string(++user);
    Seed(*c.provider, c.stored, user_id);
    // Replaces the previous case's reply, which would otherwise still be served. A case that
    // expects no call gets a 500, so an unwanted refresh cannot succeed unnoticed.
    Answer("/token", c.refresh_reply.empty() ? Reply(500, "{}") : c.refresh_reply);
    const int calls = TokenCalls();
    auto got = TryGet(*c.provider, c.required, user_id);
    ASSERT_EQ(got.ok(), !c.error) << (got.ok() ? got->token : got.error().Message());
    if (got.ok()) {
      EXPECT_EQ(got->token, c.token);
    }
    // The unreachable provider also expects 0 here: a refresh is tried, but it does not reach this
    // server and so is not counted.
    EXPECT_EQ(TokenCalls() - calls, c.refresh_reply.empty() ? 0 : 1);
    auto kept = Stored(*c.provider, user_id);
    ASSERT_TRUE(kept.ok()) << kept.error().Message();
    EXPECT_EQ(kept->token.refresh_token, c.stored_refresh);
    // When no token was handed out, the old one must still be stored. With the "write" scope
    // missing, for instance, the caller gets an empty text while "at-1" stays in place.
    EXPECT_EQ(kept->token.token, c.token.empty() ? "at-1" : c.token);
    // The refresh replies carry no user info, so finding it here shows that a refresh keeps what
    // was stored before.
    EXPECT_EQ(kept->token.user_info.at("sub"), "u-1");
  }
}

// Sixteen callers find the same expired grant at once. One of them refreshes, and the others must
// get its result without a provider call of their own.
TEST_P(ManagerTest, ConcurrentCallersShareOneRefresh) {
  Seed(*acme_, MakeToken("at-1", seconds(-5)));
  Answer("/token", Reply(200, R"({"access_token":"at-2","expires_in":3600})"));
  constexpr int kCallers = 16;
  TokenManager& manager = Manager();
  boost::asio::io_context loop;
  std::mutex mu;
  std::vector<std::string> got;
  const std::vector<std::string> scopes{"read"};
  auto call = [&]() -> core::Task<void> {
    auto token = co_await manager.TryGetProviderToken(ctx_, caller_, *acme_, "user-1", scopes);
    std::lock_guard lock(mu);
    // Errors go into the same list as tokens, so a single comparison with sixteen copies of "at-2"
    // covers success, value and number, and prints the message of a caller that failed.
    got.push_back(token.ok() ? token->token : token.error().Message());
  };
  for (int i = 0; i < kCallers; ++i) boost::asio::co_spawn(loop, call(), boost::asio::detached);
  std::thread helper([&] { loop.run(); });
  loop.run();
  helper.join();
  EXPECT_EQ(got, std::vector<std::string>(kCallers, "at-2"));
  EXPECT_EQ(TokenCalls(), 1);
}

// Another engine instance refreshed the same credential first and the provider rotated the
// refresh token: this instance's refresh is refused, and it uses what the other one stored.
TEST_P(ManagerTest, ARefusedRefreshUsesTheTokenAnotherInstanceStoredMeanwhile) {
  Seed(*acme_, MakeToken("at-1", seconds(-5)));
  // The credential id is read before the refresh begins, since the simulated other instance
  // updates that very credential.
  auto stale = Stored(*acme_);
  ASSERT_TRUE(stale.ok()) << stale.error().Message();
  std::atomic<bool> wrote{false};
  // Runs while the provider holds the refresh call, so the new token is stored after this manager
  // has read the old grant and before it sees the refusal.
  other_instance_ = [&] {
    Token fresh = MakeToken("at-other", seconds(3600), {"read"}, "rt-rotated");
    auto written = core::RunSync(
        store_->UpdateToken(ctx_, caller_, ProviderRef::Of(*acme_), "user-1", stale->id, fresh));
    // Recorded and checked later, so a write that failed in the hook is not mistaken for a fault
    // in the fallback.
    wrote = written.ok();
  };
  Answer("/token", Reply(400, R"({"error":"invalid_grant"})"));
  auto got = TryGet(*acme_, {"read"});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(wrote.load());
  EXPECT_EQ(got->token, "at-other");
  // The fallback reads storage again and does not try the provider a second time.
  EXPECT_EQ(TokenCalls(), 1);
}

// What another writer does to the grant while a refresh waits for the provider, and what the
// refresh must leave behind: it never overwrites a newer grant nor brings a deleted one back.
TEST_P(ManagerTest, ARefreshNeverOverwritesOrResurrectsWhatAnotherWriterLeft) {
  struct Case {
    std::string name;
    // Runs while the provider holds the refresh call.
    std::function<void(const StoredAuthorizationRequest& seeded, const std::string& user)>
        meanwhile;
    std::string token;  // what TryGetToken gives ("" = no token, so a new authorization)
    // The grant stored afterwards (token "" = none).
    std::string stored_token;
    std::string stored_refresh;
    std::vector<std::string> stored_scopes;
  };
  // Seeding again is a full new authorization. Its wider scopes and own refresh token make it easy
  // to tell from the refreshed grant.
  auto reconsent = [this](const StoredAuthorizationRequest&, const std::string& user) {
    Seed(*acme_, MakeToken("at-consent", seconds(3600), {"read", "write"}, "rt-consent"), user);
  };
  auto remove = [this](const StoredAuthorizationRequest& seeded, const std::string&) {
    ASSERT_TRUE(core::RunSync(store_->DeleteConnectionByID(ctx_, seeded.connection_id)).ok());
  };
  const std::vector<Case> cases = {
      {"nothing meanwhile: the refresh is stored",
       [](const StoredAuthorizationRequest&, const std::string&) {},
       "at-refreshed",
       "at-refreshed",
       "rt-refreshed",
       {"read"}},
      {"the user consents again: the new grant stays", reconsent, "at-consent", "at-consent",
       "rt-consent", std::vector<std::string>{"read", "write"}},
      {"the connection is deleted: nothing comes back", remove, "", "", "", {}},
      {"deleted, then authorized anew: the new grant is used",
       [&](const StoredAuthorizationRequest& seeded, const std::string& user) {
         // The old connection is gone before the new authorization is stored, so a result meant
         // for the old grant must not be written over the new one.
         remove(seeded, user);
         reconsent(seeded, user);
       },
       "at-consent", "at-consent", "rt-consent", std::vector<std::string>{"read", "write"}},
  };
  Answer("/token", Reply(200, R"({"access_token":"at-refreshed","refresh_token":"rt-refreshed",)"
                              R"("expires_in":3600})"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "racer-" + std::to_string(++n);
    // With 5 s left the token is inside the validity margin, so the manager refreshes it and the
    // hook gets its chance to run.
    const StoredAuthorizationRequest seeded = Seed(*acme_, MakeToken("at-1", seconds(5)), user);
    other_instance_ = [&] { c.meanwhile(seeded, user); };
    const int calls = TokenCalls();
    auto got = TryGet(*acme_, {"read"}, user);
    // The hook refers to the case, the user and the seeded request of this round, so it is cleared
    // before they go out of scope.
    other_instance_ = nullptr;
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->token, c.token);
    // The provider is asked once in each case, including those where its answer has to be thrown
    // away.
    EXPECT_EQ(TokenCalls() - calls, 1);

    auto kept = Stored(*acme_, user);
    if (c.stored_token.empty()) {
      ASSERT_FALSE(kept.ok());
      EXPECT_TRUE(kept.error().Is(storage::kErrKeyNotFound)) << kept.error().Message();
      // Not even a pending connection or a credential of another status was written back.
      auto connections = auth::AuthQueries(*raw_).GetUserAuthProviderConnections(
          ctx_, {"ten", "prj", "acc", user, std::string("acme"), std::nullopt});
      ASSERT_TRUE(connections.ok()) << connections.error().Message();
      EXPECT_TRUE(connections->empty());
      continue;
    }
    ASSERT_TRUE(kept.ok()) << kept.error().Message();
    EXPECT_EQ(kept->token.token, c.stored_token);
    EXPECT_EQ(kept->token.refresh_token, c.stored_refresh);
    EXPECT_EQ(kept->token.scopes, c.stored_scopes);
  }
}

// More grants than a store holds refreshes for at once all get refreshed: the rest wait for a
// turn, and on PostgreSQL no more than kRefreshHolds hold a connection during a provider call.
TEST_P(ManagerTest, RefreshesBeyondTheHeldLimitWaitForATurn) {
  // More than two full rounds: if the limit were 4, there would be 9 grants, taking turns of 4, 4
  // and 1.
  constexpr int kGrants = 2 * kRefreshHolds + 1;
  for (int i = 0; i < kGrants; ++i) {
    Seed(*acme_, MakeToken("at-1", seconds(5)), "user-" + std::to_string(i));
  }
  Answer("/token", Reply(200, R"({"access_token":"at-2","expires_in":3600})"));
  std::mutex mu;
  std::condition_variable cv;
  // entered just grows and opens the gate for good; in_flight falls again when a call leaves, and
  // most_in_flight keeps its peak.
  int entered = 0, in_flight = 0, most_in_flight = 0;
  // The first calls answer only once kRefreshHolds of them are in flight together.
  other_instance_ = [&] {
    std::unique_lock lock(mu);
    ++entered;
    most_in_flight = std::max(most_in_flight, ++in_flight);
    cv.notify_all();
    // Waiting releases mu, so further handlers can come in and raise the count. Once enough have
    // entered, later calls pass straight through. The 20 s bound turns too few simultaneous
    // refreshes into a failed check below instead of a hang.
    cv.wait_for(lock, seconds(20), [&] { return entered >= kRefreshHolds; });
    --in_flight;
  };
  TokenManager& manager = Manager();
  boost::asio::io_context loop;
  std::vector<std::string> got;
  const std::vector<std::string> scopes{"read"};
  auto call = [&](int i) -> core::Task<void> {
    auto token = co_await manager.TryGetProviderToken(ctx_, caller_, *acme_,
                                                      "user-" + std::to_string(i), scopes);
    std::lock_guard lock(mu);
    got.push_back(token.ok() ? token->token : token.error().Message());
  };
  for (int i = 0; i < kGrants; ++i) boost::asio::co_spawn(loop, call(i), boost::asio::detached);
  std::thread helper([&] { loop.run(); });
  loop.run();
  helper.join();
  // The hook uses the counters and the condition variable of this test, so it must be gone before
  // they are.
  other_instance_ = nullptr;
  EXPECT_EQ(got, std::vector<std::string>(kGrants, "at-2"));
  EXPECT_EQ(TokenCalls(), kGrants);
  EXPECT_GE(most_in_flight, kRefreshHolds);
  // The exact upper bound is checked on PostgreSQL alone, where a refresh holds a database
  // connection during the provider call. On the other dialect more may be in flight together.
  if (raw_->dialect() == storage::Dialect::kPostgres) {
    EXPECT_EQ(most_in_flight, kRefreshHolds);
  }
}

// Two engine instances share one PostgreSQL database and both find the same grant about to
// expire: the provider, which rotates refresh tokens, is asked once; the second instance waits
// for the first and uses what it stored.
TEST_P(ManagerTest, TwoInstancesOnOneDatabaseRefreshAGrantOnce) {
  if (raw_->dialect() != storage::Dialect::kPostgres) {
    GTEST_SKIP() << "an SQLite database belongs to one engine process";
  }
  auto name = raw_->Query(ctx_, "SELECT current_database() AS name");
  ASSERT_TRUE(name.ok()) << name.error().Message();
  auto settings = storage::TestPostgresSettings();
  ASSERT_TRUE(settings.ok()) << settings.error().Message();
  // Takes the test server's settings but names the database the fixture is connected to, so that
  // the second store opens the same data.
  settings->db = storage::AsText(name->rows.at(0).at(0)).value_or("");
  // The other instance's store as the engine builds it, with its own pool for refresh locks.
  auto other_store =
      NewAuthStore(ctx_, storage::Configurer(*settings), cipher_, core::Logger(sink_));
  ASSERT_TRUE(other_store.ok()) << other_store.error().Message();
  // The second manager has the same providers, coordinator and usage recorder, but its own store.
  // It can therefore learn of the first one's refresh through the database alone.
  auto other = TokenManager::New(*other_store, providers_, coordinator_, usage_, Options{},
                                 core::Logger(sink_));

  Seed(*acme_, MakeToken("at-1", seconds(5)));
  Answer("/token", Reply(200, R"({"access_token":"at-2","refresh_token":"rt-2",)"
                              R"("expires_in":3600})"));
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  other_instance_ = [&] {
    // Just the first call is held. If the second instance wrongly called the provider as well, it
    // would be answered at once and show up as a second token call, not as a deadlock.
    if (calls++ == 0) {
      entered.set_value();
      released.wait();
    }
  };
  // A promise can be fulfilled once, and a second set_value throws. The flag lets both the normal
  // path and the guard below call the release.
  bool let_go = false;
  auto let_provider_answer = [&] {
    if (!std::exchange(let_go, true)) release.set_value();
  };
  // Releases the provider on every way out of the test. After a fatal failure the server's handler
  // would otherwise stay blocked on the future. It is declared after the promise, so it runs while
  // the promise still exists.
  struct Finally {
    std::function<void()> f;
    ~Finally() { f(); }
  } finally{let_provider_answer};

  TokenManager& first = Manager();
  const std::vector<std::string> scopes{"read"};
  std::string first_got, second_got;
  // RunSync blocks its caller, so each instance gets a thread while the test thread watches the
  // lock queue.
  std::thread a([&] {
    auto t = core::RunSync(first.TryGetProviderToken(ctx_, caller_, *acme_, "user-1", scopes));
    first_got = t.ok() ? t->token : t.error().Message();
  });
  // (Bounded only so that a refresh that never reaches the provider fails instead of hanging.)
  if (entered.get_future().wait_for(seconds(20)) != std::future_status::ready) {
    // Joined before the failure returns, because destroying a joinable std::thread ends the
    // process. It also makes first_got ready to be read.
    a.join();
    FAIL() << "the first instance did not call the provider: " << first_got;
  }
  std::thread b([&] {
    auto t = core::RunSync(other->TryGetProviderToken(ctx_, caller_, *acme_, "user-1", scopes));
    second_got = t.ok() ? t->token : t.error().Message();
  });
  // The second instance queues behind the first one's refresh lock.
  const bool queued = Eventually([&] {
    // An advisory lock that is not granted yet is the visible sign that the second instance is
    // waiting. A failed query counts as not queued yet and is tried again.
    auto rs = raw_->Query(
        ctx_, "SELECT COUNT(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted");
    return rs.ok() && storage::AsInt(rs->rows.at(0).at(0)).value_or(0) == 1;
  });
  // Released after the queue was seen or the wait ran out. Released earlier, the second instance
  // could arrive after the refresh was finished, and the test would pass without any waiting.
  let_provider_answer();
  a.join();
  b.join();
  // The second instance is taken down before the fixture's own teardown, the manager ahead of the
  // store it uses.
  other->Stop();
  other.reset();
  other_store->reset();
  // Checked after both threads are joined, so a failure here leaves nothing running.
  EXPECT_TRUE(queued);
  EXPECT_EQ(first_got, "at-2");
  EXPECT_EQ(second_got, "at-2");
  EXPECT_EQ(TokenCalls(), 1);
  auto kept = Stored(*acme_);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  // The rotated refresh token must be the one kept, since the provider would refuse the old one at
  // the next refresh.
  EXPECT_EQ(kept->token.refresh_token, "rt-2");
}

TEST_P(ManagerTest, AuthorizationCompletesAfterTheCoordinatorsLongPollTimeouts) {
  Answer("/token", Reply(200, R"({"access_token":"at-1","refresh_token":"rt-1",)"
                              R"("expires_in":3600,"scope":"read"})"));
  // Any pause after a 408 would outlast the test.
  Options options;
  options.retry_pause = std::chrono::hours(1);
  TokenManager& manager = Manager(options);
  // Queued before the start, because starting the authorization also starts the polling. Three 408
  // answers and one 200 make the four polls counted below; with an hour's pause set, even one
  // pause after a 408 would make the test fail.
  coordinator_->Script({R"({"code":408,"data":""})", R"({"code":408,"data":""})",
                        R"({"code":408,"data":""})", R"({"code":200,"data":"the-code"})"});

  std::vector<binding::Binding> bindings{binding::TenantBinding("ten")};
  auto provider = core::RunSync(manager.FetchActiveProvider(ctx_, "acme", bindings));
  ASSERT_TRUE(provider.ok()) << provider.error().Message();
  tool::AuthorizationRequirement requirement;
  requirement.id = "acme";
  requirement.provider_type = "oauth2";
  requirement.oauth2 = tool::OAuth2Requirement{{"read"}};
  ASSERT_TRUE((*provider)->ValidateChallenge(requirement).ok());
  // A refusal carries the director's sentinel, which the endpoints answer 400.
  tool::AuthorizationRequirement without_details = requirement;
  without_details.oauth2.reset();
  auto refused = (*provider)->ValidateChallenge(without_details);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(directors::kErrInvalidAuthorizationChallenge))
      << refused.error().Message();
  auto started = core::RunSync((*provider)->StartAuthorizationChallenge(
      ctx_, caller_, manager, requirement, "http://coordinator.test/oauth/callback", "user-1",
      "state-1"));
  ASSERT_TRUE(started.ok()) << started.error().Message();
  EXPECT_NE(started->url.find("state=state-1"), std::string::npos) << started->url;

  auto id = core::KSUID::Parse(started->request_id);
  ASSERT_TRUE(id.ok());
  // Polling already runs in the background, so the request may be complete by now. Just the id is
  // checked here, not the status.
  auto pending = core::RunSync(manager.GetRequestByID(ctx_, *id));
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  // The start returns the bare KSUID, while the status answer adds the request prefix.
  EXPECT_EQ(pending->auth_id, "ar_" + started->request_id);

  // A waiting task stops counting when it ends, so zero means that the code exchange and the
  // storing are over.
  ASSERT_TRUE(Eventually([&] { return manager.WaitingCount() == 0; }));
  EXPECT_EQ(coordinator_->Polls(), 4);
  auto completed = core::RunSync(manager.GetRequestByID(ctx_, *id));
  ASSERT_TRUE(completed.ok()) << completed.error().Message();
  EXPECT_EQ(completed->status, "completed");
  EXPECT_EQ(completed->token, "at-1");
  EXPECT_EQ(completed->provider_id, "acme");
  EXPECT_EQ(completed->scopes, std::vector<std::string>{"read"});

  auto events = usage_->Events();
  // One event for the start and one for the end: the 408 answers in between report nothing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "User auth started");
  EXPECT_EQ(events[1].name, "User auth succeeded");
  EXPECT_TRUE(events[1].properties.at("waited_duration_s").is_double());
  EXPECT_FALSE(sink_->Contains("the-code")) << "the authorization code was logged";

  auto status =
      core::RunSync(manager.GetAuthorizationStatus(ctx_, caller_, **provider, "user-1", {"read"}));
  ASSERT_TRUE(status.ok()) << status.error().Message();
  EXPECT_EQ(status->status, "completed");
  EXPECT_EQ(status->token, "at-1");
  // Asking for a scope the grant lacks gives "pending" and no error. The id is the connection
  // prefix with the all-zero KSUID, as no connection stands behind this answer.
  auto missing = core::RunSync(
      manager.GetAuthorizationStatus(ctx_, caller_, **provider, "user-1", {"read", "admin"}));
  ASSERT_TRUE(missing.ok()) << missing.error().Message();
  EXPECT_EQ(missing->status, "pending");
  EXPECT_EQ(missing->id, "ac_" + core::KSUID{}.String());
}

TEST_P(ManagerTest, WaitingEndsByTheCoordinatorsAnswerOrTheTimeLimit) {
  Answer("/token", Reply(200, R"({"access_token":"at-1"})"));
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::string event;
    std::string reason;  // of a failure
    std::string log;
    bool completed;
  };
  // A missing code field is retried, while any of the other three endings fails the request. An
  // empty script makes the coordinator stay silent until the time limit.
  const std::vector<Case> cases = {
      {"missing code, then success",
       {R"({"data":"x"})", R"({"code":200,"data":"c"})"},
       "User auth succeeded",
       "",
       "Response doesn't contain 'code' field, retrying in 5 seconds",
       true},
      {"unexpected code",
       {R"({"code":500,"data":""})"},
       "User auth failed",
       "unexpected status code 500",
       "Long polling got unexpected status code",
       false},
      {"exchange refused",
       {R"({"code":200,"data":"c"})"},
       "User auth failed",
       "authz code exchange failed",
       "Exchanging code for token returned error",
       false},
      {"no answer in time",
       {},
       "User auth failed",
       "long polling timeout",
       "Long polling timeout, waited for more than 10 minutes",
       false},
  };
  TokenManager& manager = Manager(Fast());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string state = "state-" + std::to_string(++n);
    // The coordinator delivers a code in the refused case too; there it is the provider that turns
    // the exchange down.
    Answer("/token", c.reason == "authz code exchange failed"
                         ? Reply(400, "{}")
                         : Reply(200, R"({"access_token":"at-1"})"));
    // The request is stored and not started, so no "started" event is reported and the ending
    // accounts for the single new event.
    auto stored = core::RunSync(manager.StoreAuthorizationRequest(
        ctx_, Request(*acme_, state, "user-" + std::to_string(n))));
    ASSERT_TRUE(stored.ok()) << stored.error().Message();
    const std::size_t before = usage_->Events().size();
    // Each case uses up its own script. An answer left over would be taken by the next case's
    // first poll.
    coordinator_->Script(c.script);
    manager.WaitForAuthorization(caller_, "user-" + std::to_string(n), acme_, state);
    ASSERT_TRUE(Eventually([&] { return manager.WaitingCount() == 0; }));
    auto events = usage_->Events();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().name, c.event);
    if (!c.reason.empty()) {
      EXPECT_EQ(events.back().properties.at("failure_reason").as_string(), c.reason);
    }
    EXPECT_TRUE(sink_->Contains(c.log));
    // A request nobody waits for any more is failed: its state is no longer accepted.
    auto request = core::RunSync(manager.GetRequestByID(ctx_, stored->id));
    ASSERT_TRUE(request.ok()) << request.error().Message();
    EXPECT_EQ(request->status, c.completed ? "completed" : "failed");
    auto is_pending = core::RunSync(manager.IsPendingState(ctx_, state));
    ASSERT_TRUE(is_pending.ok());
    EXPECT_FALSE(*is_pending);
  }
  // A state nobody stored is reported as not pending, without an error, just like one whose
  // request has ended.
  auto unknown = core::RunSync(manager.IsPendingState(ctx_, "no-such-state"));
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(*unknown);
}

TEST_P(ManagerTest, ConnectionStatusUnitesTheScopesOfItsCredentials) {
  auto request = Seed(*acme_, MakeToken("at-1", std::nullopt, {"read", "write"}));
  // A second credential of the same connection, as an older engine could leave behind.
  auth::UpsertOAuth2TokenForUserParams extra;
  extra.ksuid = core::KSUID::New();
  extra.user_auth_provider_connection_ksuid = request.connection_id;
  // The row is written past the store, so the test encrypts with the store's own cipher to keep it
  // readable.
  extra.encrypted_access_token = cipher_->Encrypt("at-x")->text;
  // Scopes are kept as JSON text. The overlap on "write" is deliberate: {read, write} joined with
  // {write, admin} must give three scopes, not four.
  extra.scopes = R"(["write","admin"])";
  ASSERT_TRUE(auth::AuthQueries(*raw_).UpsertOAuth2TokenForUser(ctx_, extra).ok());

  TokenManager& manager = Manager();
  auto connection = core::RunSync(manager.GetConnectionByID(ctx_, request.connection_id));
  ASSERT_TRUE(connection.ok()) << connection.error().Message();
  EXPECT_EQ(connection->status, "completed");
  EXPECT_EQ(connection->auth_id, FormatConnectionID(request.connection_id));
  EXPECT_EQ(connection->user_id, "user-1");
  EXPECT_EQ(connection->provider_id, "acme");
  std::vector<std::string> scopes = connection->scopes;
  // The order of the united scopes is not part of the contract, so they are sorted before
  // comparing.
  std::sort(scopes.begin(), scopes.end());
  EXPECT_EQ(scopes, (std::vector<std::string>{"admin", "read", "write"}));

  // A user without a token gives an empty optional and not an error.
  auto metadata = core::RunSync(manager.GetTokenMetadata(ctx_, caller_, *acme_, "nobody"));
  ASSERT_TRUE(metadata.ok()) << metadata.error().Message();
  EXPECT_FALSE(metadata->has_value());

  // Deleting the connection must take its dependants along: both credentials and the authorization
  // request are gone afterwards.
  ASSERT_TRUE(core::RunSync(manager.DeleteConnection(ctx_, request.connection_id)).ok());
  auto gone = core::RunSync(manager.GetConnectionByID(ctx_, request.connection_id));
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(storage::kErrKeyNotFound));
  EXPECT_EQ(Count("user_oauth2_credential"), 0);
  auto request_gone = core::RunSync(manager.GetRequestByID(ctx_, request.id));
  EXPECT_TRUE(!request_gone.ok() && request_gone.error().Is(storage::kErrKeyNotFound));
}

TEST_P(ManagerTest, ListingPagesNewestFirstWithoutTokens) {
  // Cut to whole seconds, so the stored times do not depend on how finely a dialect keeps
  // fractions, and set an hour back so that they lie in the past.
  const auto base = std::chrono::time_point_cast<seconds>(SysClock::now()) - std::chrono::hours(1);
  std::vector<core::KSUID> ids;  // oldest first
  for (int i = 0; i < 15; ++i) {
    Seed(*acme_, MakeToken("at", std::nullopt), "user-" + std::to_string(i));
    auto stored = Stored(*acme_, "user-" + std::to_string(i));
    ASSERT_TRUE(stored.ok());
    ids.push_back(stored->id);
    // Rows seeded in quick succession could share a creation time, so each gets its own second to
    // make the order certain.
    Exec("UPDATE user_oauth2_credential SET created_at = ? WHERE ksuid = ?",
         {storage::TimePoint(base + seconds(i)), stored->id.String()});
  }
  TokenManager& manager = Manager();
  // Ten per page, skipping ten. Of 15 connections, newest first, the first page would hold numbers
  // 14 to 5, so this one holds 4 to 0; entry i is therefore ids[4 - i].
  auto page = core::RunSync(
      manager.ListConnections(ctx_, caller_, 10, 10, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(page.ok()) << page.error().Message();
  ASSERT_EQ(page->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*page)[i].id, ids[4 - i]) << i;
    // The listing leaves out the access and the refresh token but keeps the scopes.
    EXPECT_TRUE((*page)[i].token.token.empty());
    EXPECT_TRUE((*page)[i].token.refresh_token.empty());
    EXPECT_EQ((*page)[i].token.scopes, std::vector<std::string>{"read"});
  }
  auto one_user = core::RunSync(manager.ListConnections(ctx_, caller_, 25, 0, std::string("user-3"),
                                                        std::string("acme"), std::nullopt));
  ASSERT_TRUE(one_user.ok()) << one_user.error().Message();
  ASSERT_EQ(one_user->size(), 1u);
  EXPECT_EQ(one_user->front().id, ids[3]);
  auto other_provider = core::RunSync(manager.ListConnections(ctx_, caller_, 25, 0, std::nullopt,
                                                              std::string("other"), std::nullopt));
  ASSERT_TRUE(other_provider.ok());
  EXPECT_TRUE(other_provider->empty());
  // Differs from the caller in the tenant alone, which must be enough to hide the connections.
  binding::CallerIdentity stranger = caller_;
  stranger.tenant_id = "other-tenant";
  auto foreign = core::RunSync(
      manager.ListConnections(ctx_, stranger, 25, 0, std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(foreign.ok());
  EXPECT_TRUE(foreign->empty());
}

TEST_P(ManagerTest, StartUpFailsExpiredRequestsAndResumesYoungOnesForTheirRemainingTime) {
  // This provider is found again by its stored id, the static ones by name, so both kinds of
  // lookup are used when waiting resumes.
  auto stored_provider = StoredProvider("tenant-acme");
  // Built but not added to the providers, so the request that refers to it cannot be resumed and
  // must be failed.
  auto gone = Provider("gone", server_->URL("/token"));
  struct Pending {
    std::shared_ptr<auth::OAuth2Provider> provider;
    std::string state;
    SysClock::duration age;
    std::string after;  // the request's status once its fate is settled
  };
  const std::vector<Pending> pending = {
      {acme_, "young", std::chrono::minutes(5), "pending"},
      {stored_provider, "young-stored", std::chrono::minutes(5), "pending"},
      // Resumed for the rest of its 10 minutes, not for 10 more: it runs out almost at once.
      {acme_, "nearly-out", std::chrono::minutes(10) - std::chrono::milliseconds(200), "failed"},
      {acme_, "expired", std::chrono::minutes(30), "failed"},
      {acme_, "long-expired", std::chrono::hours(2), "failed"},
      {gone, "orphan", std::chrono::minutes(1), "failed"},
  };
  std::vector<core::KSUID> ids;
  for (const auto& p : pending) {
    auto r = core::RunSync(
        store_->StoreAuthorizationRequest(ctx_, Request(*p.provider, p.state, "user-" + p.state)));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ids.push_back(r->id);
    // Ages the request by rewriting its creation time. For "nearly-out" this leaves about 200 ms
    // of the ten minutes, counted from this statement.
    Exec("UPDATE user_auth_provider_authorization_request SET created_at = ? WHERE ksuid = ?",
         {storage::TimePoint(SysClock::now() - p.age), r->id.String()});
  }

  TokenManager& manager = Manager();
  ASSERT_TRUE(core::RunSync(manager.ResumePendingAuthorizationRequests(ctx_)).ok());
  EXPECT_TRUE(sink_->Contains({"Provider not found", "gone"}));
  // Gives the error text in place of a status when the lookup fails, so the comparison shows what
  // went wrong.
  auto status = [&](std::size_t i) {
    auto r = core::RunSync(manager.GetRequestByID(ctx_, ids[i]));
    return r.ok() ? r->status : r.error().Message();
  };
  // The two young requests go on waiting; the count settles at 2 once "nearly-out" has run out of
  // time.
  ASSERT_TRUE(Eventually([&] { return manager.WaitingCount() == 2; }));
  for (std::size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ(status(i), pending[i].after) << pending[i].state;
  }
  EXPECT_EQ(usage_->Events().back().properties.at("failure_reason").as_string(),
            "long polling timeout");
  manager.Stop();
  EXPECT_EQ(manager.WaitingCount(), 0u);
  // Stopping is not a failure: the young requests are resumed by the next start-up.
  EXPECT_EQ(status(0), "pending");
  EXPECT_EQ(status(1), "pending");
  // Stopping twice must do no harm, and TearDown stops the manager once more.
  manager.Stop();
}

TEST_P(ManagerTest, StartsReuseAPendingRequestAndAreCappedPerTenant) {
  Options options;
  options.max_pending_per_tenant = 3;
  TokenManager& manager = Manager(options);
  const binding::CallerIdentity other_tenant{"cus", "ten-2", "prj", "acc", std::nullopt};
  // caller and user say who asks. A step that reuses a request names the earlier step, whose id
  // and URL must then come back unchanged.
  struct Step {
    std::string name;
    binding::CallerIdentity caller;
    std::string user;
    std::vector<std::string> scopes;
    // "new", "refused", or the name of the earlier step whose request is answered again.
    std::string want;
  };
  // With a cap of 3, "first", "more scopes" and "another user" fill the tenant's places, so user-3
  // is refused while user-2 still gets the pending request back. Expiring "first" leaves 2, and
  // user-3 takes the third place. user-1 asking for "read" then finds the old request expired and
  // the cap reached, and is refused. Scopes are compared as a set, so their order does not matter.
  const std::vector<Step> steps = {
      {"first", caller_, "user-1", {"read"}, "new"},
      {"same user, provider and scopes", caller_, "user-1", {"read"}, "first"},
      {"more scopes", caller_, "user-1", {"read", "write"}, "new"},
      {"the same scope set in another order", caller_, "user-1", {"write", "read"}, "more scopes"},
      {"another user", caller_, "user-2", {"read"}, "new"},
      {"past the tenant's cap", caller_, "user-3", {"read"}, "refused"},
      {"a pending request is reused at the cap", caller_, "user-2", {"read"}, "another user"},
      {"another tenant has a cap of its own", other_tenant, "user-3", {"read"}, "new"},
      {"expire first", caller_, "", {}, ""},
      {"an expired request no longer counts", caller_, "user-3", {"read"}, "new"},
      {"nor is it reused", caller_, "user-1", {"read"}, "refused"},
  };
  std::map<std::string, directors::AuthorizationStart> answered;
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.name == "expire first") {
      auto id = core::KSUID::Parse(answered.at("first").request_id);
      ASSERT_TRUE(id.ok());
      // Eleven minutes is past the ten a request may wait. Just the row is changed; the task that
      // waits for it goes on.
      Exec("UPDATE user_auth_provider_authorization_request SET created_at = ? WHERE ksuid = ?",
           {storage::TimePoint(SysClock::now() - std::chrono::minutes(11)), id->String()});
      continue;
    }
    auth::AuthorizationRequirement requirement;
    requirement.id = "acme";
    requirement.provider_type = "oauth2";
    requirement.oauth2 = auth::AuthorizationRequirement::OAuth2Part{step.scopes};
    const std::int64_t rows_before = Count("user_auth_provider_authorization_request");
    const std::int64_t users_before = Count("users");
    auto started = core::RunSync(manager.StartAuthorization(
        ctx_, step.caller, acme_, requirement, "http://coordinator.test/oauth/callback", step.user,
        "state-" + std::to_string(++n)));
    if (step.want == "refused") {
      ASSERT_FALSE(started.ok());
      EXPECT_TRUE(started.error().Is(kErrTooManyPendingAuthorizations));
      // Besides the sentinel the error carries a fault with a code and a text for the client, so
      // both ways of recognising it are checked.
      const auto* fault = started.error().As<core::Fault>();
      ASSERT_NE(fault, nullptr);
      EXPECT_EQ(fault->code(), core::Code::kResourceExhausted);
      EXPECT_EQ(fault->Message(),
                "too many pending authorizations for this tenant; try again later");
      // A refusal must leave nothing behind, not even a row for a user seen for the first time.
      EXPECT_EQ(Count("user_auth_provider_authorization_request"), rows_before);
      EXPECT_EQ(Count("users"), users_before);
      continue;
    }
    ASSERT_TRUE(started.ok()) << started.error().Message();
    if (step.want == "new") {
      EXPECT_EQ(Count("user_auth_provider_authorization_request"), rows_before + 1);
      EXPECT_NE(started->url.find("state=state-" + std::to_string(n)), std::string::npos);
    } else {
      const auto& earlier = answered.at(step.want);
      EXPECT_EQ(started->request_id, earlier.request_id);
      // A reused request keeps its first URL and so its first state; the new state passed to this
      // start is not used.
      EXPECT_EQ(started->url, earlier.url);
      EXPECT_EQ(Count("user_auth_provider_authorization_request"), rows_before);
    }
    answered[step.name] = *started;
  }
  // One waiting task per stored request, none for a reused one.
  EXPECT_EQ(manager.WaitingCount(), 5u);
  // Five steps are answered "new", each with one "started" event. Reused and refused starts report
  // nothing.
  EXPECT_EQ(usage_->Events().size(), 5u);
}

// Eight starts differ in their state alone. One is stored, and the other seven must be answered
// with its id and not with an error or a request of their own, so the set of ids ends with one
// entry and one task waits.
TEST_P(ManagerTest, ConcurrentIdenticalStartsStoreOneRequest) {
  constexpr int kRacers = 8;
  TokenManager& manager = Manager();
  auth::AuthorizationRequirement requirement;
  requirement.id = "acme";
  requirement.provider_type = "oauth2";
  requirement.oauth2 = auth::AuthorizationRequirement::OAuth2Part{std::vector<std::string>{"read"}};
  boost::asio::io_context loop;
  std::mutex mu;
  std::set<std::string> ids;
  std::vector<std::string> failures;
  auto race = [&](int i) -> core::Task<void> {
    auto started = co_await manager.StartAuthorization(ctx_, caller_, acme_, requirement,
                                                       "http://coordinator.test/oauth/callback",
                                                       "user-1", "race-" + std::to_string(i));
    std::lock_guard lock(mu);
    if (started) {
      ids.insert(started->request_id);
    } else {
      failures.push_back(started.error().Message());
    }
  };
  for (int i = 0; i < kRacers; ++i) boost::asio::co_spawn(loop, race(i), boost::asio::detached);
  std::thread helper([&] { loop.run(); });
  loop.run();
  helper.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(Count("user_auth_provider_authorization_request"), 1);
  EXPECT_EQ(manager.WaitingCount(), 1u);
}

TEST_P(ManagerTest, ProviderLookupsPreferTheTenantsProviderAndRefuseInactiveOnes) {
  // The provider's name differs from its well-known id, so lookups by name and by id cannot be
  // confused.
  auto static_google = Provider("google-static", server_->URL("/token"), "google");
  providers_->Add(static_google);
  TokenManager& manager = Manager();
  std::vector<binding::Binding> bindings{binding::TenantBinding("ten")};
  auto single =
      core::RunSync(manager.FetchSingleActiveProviderByProviderID(ctx_, "google", bindings));
  ASSERT_TRUE(single.ok()) << single.error().Message();
  EXPECT_EQ((*single)->ID(), "google-static");
  EXPECT_EQ((*single)->OAuth2ClientID(), "cid");

  // From here on a static and a tenant provider share the id "google". The metadata is set by
  // hand, without a database row, since these lookups go to the in-memory provider list.
  auto tenant_google = Provider("google-tenant", server_->URL("/token"), "google");
  tenant_google->MutableMetadata().ksuid = core::KSUID::New();
  tenant_google->MutableMetadata().binding = binding::TenantBinding("ten");
  tenant_google->MutableMetadata().status = "inactive";
  providers_->Add(tenant_google);
  auto inactive =
      core::RunSync(manager.FetchSingleActiveProviderByProviderID(ctx_, "google", bindings));
  // The inactive tenant provider must not be passed over for the active static one: the tenant's
  // own entry decides, and the lookup fails.
  ASSERT_FALSE(inactive.ok());
  EXPECT_TRUE(inactive.error().Is(directors::kErrProviderNotActive));
  EXPECT_NE(inactive.error().Message().find("Provider ID 'google'"), std::string::npos);

  // An id with no provider is a different error from one whose provider is inactive.
  auto none = core::RunSync(manager.FetchSingleActiveProviderByProviderID(ctx_, "slack", bindings));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "provider not found with provider ID: 'slack'");
  auto by_name = core::RunSync(manager.FetchActiveProvider(ctx_, "google-tenant", bindings));
  ASSERT_FALSE(by_name.ok());
  EXPECT_EQ(by_name.error().Message(),
            std::string(directors::kErrProviderNotActive.text) + ": ID 'google-tenant'");
}

TEST_P(ManagerTest, TenantProviderEndpointsAreFetchedUnderTheEgressPolicy) {
  Answer("/token", Reply(200, R"({"access_token":"at-1"})"));
  Answer("/me", Reply(200, R"({"sub":"u-1"})"));
  // The tenant's provider fetches its user info from a name that leads to the metadata service.
  auto tenant = StoredProvider("tenant-acme");
  auto& info = tenant->MutableConfig().user_info_request;
  info.request.enabled = true;
  info.request.endpoint = "http://metadata.test/me";
  info.request.method = "GET";
  info.request.auth_method = std::string(auth::kAuthMethodBearerAccessToken);
  info.on_token_grant = true;
  // The configuration file's provider fetches its user info from the loopback server.
  auto& static_info = acme_->MutableConfig().user_info_request;
  // Copies the tenant's settings and then changes the endpoint of the copy, so the tenant's
  // provider keeps pointing at metadata.test.
  static_info = info;
  static_info.request.endpoint = server_->URL("/me");

  struct Case {
    std::string name;
    bool allow_private;
    std::shared_ptr<auth::OAuth2Provider> provider;
    bool completed;
    std::string refusal;  // logged, when an endpoint was refused
    bool user_info;       // stored with the token
  };
  // Allowing private networks opens loopback but not link-local addresses. Refused user info costs
  // just that data and the authorization still completes, whereas a refused token endpoint fails
  // it. The provider from the configuration file reaches loopback even with private networks off.
  const std::vector<Case> cases = {
      {"tenant user info at a link-local address", true, tenant, true, "link-local address", false},
      {"tenant token endpoint on loopback, private networks off", false, tenant, false,
       "loopback address", false},
      {"the file's provider on loopback, private networks off", false, acme_, true, "", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = std::make_shared<httpclient::EgressPolicy>();
    policy->allow_private_networks = c.allow_private;
    // Gives the name a fixed link-local address inside the policy, so the test does not depend on
    // a name server.
    policy->hosts["metadata.test"] = {boost::asio::ip::make_address("169.254.169.254")};
    Options options = Fast();
    options.egress = policy;
    // Options take effect only when the manager is built, so the old one is stopped and dropped to
    // apply this case's policy.
    if (manager_) manager_->Stop();
    manager_.reset();
    TokenManager& manager = Manager(options);
    const int token_calls = TokenCalls();

    const std::string state = "egress-" + std::to_string(++n);
    const std::string user = "egress-user-" + std::to_string(n);
    auto stored =
        core::RunSync(manager.StoreAuthorizationRequest(ctx_, Request(*c.provider, state, user)));
    ASSERT_TRUE(stored.ok()) << stored.error().Message();
    coordinator_->Script({R"({"code":200,"data":"c"})"});
    manager.WaitForAuthorization(caller_, user, c.provider, state);
    ASSERT_TRUE(Eventually([&] { return manager.WaitingCount() == 0; }));

    auto request = core::RunSync(manager.GetRequestByID(ctx_, stored->id));
    ASSERT_TRUE(request.ok()) << request.error().Message();
    EXPECT_EQ(request->status, c.completed ? "completed" : "failed");
    // A refused endpoint is never contacted.
    EXPECT_EQ(TokenCalls() - token_calls, c.refusal == "loopback address" ? 0 : 1);
    if (!c.refusal.empty()) {
      EXPECT_TRUE(sink_->Contains({"address refused by the egress policy", c.refusal}));
    }
    if (c.completed) {
      auto token = Stored(*c.provider, user);
      ASSERT_TRUE(token.ok()) << token.error().Message();
      // Shows whether the user info was fetched: in the first case the token is stored without
      // "sub", in the last with it.
      EXPECT_EQ(token->token.user_info.contains("sub"), c.user_info);
    }
  }
}

// Parameterised tests run only once their suite is instantiated; without this the TEST_P cases
// above would not be run.
KESTRO_INSTANTIATE_DATABASE_TESTS(ManagerTest);

}  // namespace
}  // namespace kestro::tokens
