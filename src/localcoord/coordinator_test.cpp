// The local coordinator over real HTTP on loopback, asked by the engine's own coordinator client:
// what it answers must be what the engine reads.

#include "localcoord/coordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "cloud/coordinator.h"
#include "config/test_util.h"
#include "core/wait_until.h"
#include "http/server.h"
#include "http/test_client.h"
#include "localcoord/testing.h"

namespace kestro::localcoord {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr auto kWait = 20s;  // upper bound for waits that normally end at once

// A local coordinator mounted under "/coordinator" on a server at 127.0.0.1:0, and the engine's
// client pointed at it.
class LocalCoordinatorTest : public ::testing::Test {
 protected:
  // ASSERT in a void helper leaves only the helper, so a failed step here ends Start while the
  // test body goes on. TearDown therefore checks how far the setup came.
  void Start(core::Duration finish_timeout, int io_threads = 2, std::size_t max_pending = 10000) {
    Options o;
    // The scratch directory holds no keys file yet, so Open creates the administrator key and
    // prints it to `out`.
    o.keys_file = dir_.path() + "/keys.json";
    o.finish_timeout = finish_timeout;
    // Differs from the default of 10, so a limit of 7 in an answer proves that the option was
    // read.
    o.max_workers = 7;
    o.max_pending_codes = max_pending;
    std::ostringstream out;
    auto opened = Open(o, core::DefaultLogger(), out);
    ASSERT_TRUE(opened.ok()) << opened.error().Message();
    coordinator_ = *opened;
    const std::string kLead = "(shown once): ";
    std::string printed = out.str();
    // The key's text is available nowhere but in the printed message: it starts right after the
    // lead and ends with its line.
    admin_key_ = printed.substr(printed.find(kLead) + kLead.size());
    admin_key_ = admin_key_.substr(0, admin_key_.find('\n'));

    http::ServerOptions so;
    so.host = "127.0.0.1";
    // Port 0 lets the system pick a free port; Port() is asked for it after Listen.
    so.port = 0;
    so.io_threads = io_threads;
    server_ = std::make_unique<http::Server>(so);
    // Both sides take their paths from one `cloud` section, here with a path of its own.
    Paths paths;
    paths.validate = "/keys/validate";
    // Routes are registered before Run starts, as Mount requires.
    coordinator_->Mount(server_->GetRouter(), "/coordinator", paths);
    ASSERT_TRUE(server_->Listen().ok());
    // Run blocks until Shutdown, so it gets a thread of its own; its status is collected in
    // TearDown.
    run_ = std::async(std::launch::async, [this] { return server_->Run(); });

    cloud::CloudOptions co;
    co.coordinator_url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/coordinator";
    // The same string that was mounted above. The other paths stay at the defaults of both sides,
    // which therefore have to match.
    co.validate_path = paths.validate;
    co.cloud_hosted = true;
    // The finish route hands codes only to key holders, so the client polls with the administrator
    // key.
    co.finish_credential = admin_key_;
    client_ = std::make_unique<cloud::Coordinator>(co);
  }

  // Stop comes before Shutdown: a poll may be held open for up to 60s in some tests, and the
  // shutdown would wait for it.
  void TearDown() override {
    // Null when Start gave up before it created the server.
    if (!server_) return;
    if (coordinator_) coordinator_->Stop();
    (void)server_->Shutdown(core::Context::Background().WithTimeout(5s));
    // Not valid when Listen failed, because Run was then never launched.
    if (run_.valid()) {
      EXPECT_TRUE(run_.get().ok());
    }
  }

  // Each call starts a fresh 20s deadline, so one slow step does not use up the time of the next.
  static core::Context Ctx() { return core::Context::Background().WithTimeout(kWait); }

  // What a browser sends when the provider redirects it to the callback.
  http::testing::RawResponse Redirect(const std::string& query) {
    // A new connection per redirect, separate from the engine client's. The query is sent as
    // given, so callers percent-encode it themselves.
    http::testing::Client browser(server_->Port());
    auto res = browser.Request("GET", "/coordinator/oauth/callback?" + query);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. Without
    // a response the caller gets an empty one and its own checks fail.
    EXPECT_TRUE(res.has_value()) << query;
    return res.value_or(http::testing::RawResponse{});
  }

  // The finish answer of `state` as seen by a poller holding the admin key.
  cloud::FinishAnswer Poll(const std::string& state) {
    auto answer = core::RunSync(client_->PollFinish(Ctx(), state));
    if (!answer.ok()) {
      // Records the failure and returns a default answer, since ASSERT is not possible here. Tests
      // that want to inspect an error call the client directly.
      ADD_FAILURE() << state << ": " << answer.error().Message();
      return {};
    }
    return *answer;
  }

  // Lets the callback keep only the states in `issued`; "broken" makes the check fail.
  void CheckStates(std::set<std::string> issued) {
    // Kept in the fixture because the check runs later, on behalf of callbacks. It is filled
    // before the check is installed, so no callback sees a half-written set.
    issued_ = std::move(issued);
    coordinator_->SetStateCheck(
        [this](const core::Context&, std::string_view state) -> core::Task<core::Result<bool>> {
          if (state == "broken") co_return core::Error("database is locked");
          // The set compares std::string keys only, so the view has to be copied for the lookup.
          co_return issued_.contains(std::string(state));
        });
  }

  config::testing::ScratchDir dir_;
  std::set<std::string> issued_;
  std::shared_ptr<LocalCoordinator> coordinator_;
  std::string admin_key_;
  std::unique_ptr<http::Server> server_;
  // Declared after server_, hence destroyed before it: the future of std::async waits in its
  // destructor for Run, which still uses the server.
  std::future<core::Status> run_;
  std::unique_ptr<cloud::Coordinator> client_;
};

// Covers both sides of validation: what an identity looks like after the trip over HTTP, and how a
// refusal reaches the caller.
TEST_F(LocalCoordinatorTest, ValidatesKeysAsTheEngineReadsThem) {
  Start(1s);
  auto admin = core::RunSync(client_->ValidateAPIKey(Ctx(), admin_key_));
  ASSERT_TRUE(admin.ok()) << admin.error().Message();
  // The first-start key carries "local" in the four required fields and no user id.
  EXPECT_EQ(*admin, (binding::CallerIdentity{"local", "local", "local", "local", {}}));

  // The key is added while the server is running and has to work at once, without a restart or a
  // reload of the file.
  auto user_key = coordinator_->AddKey({"cus_9", "ten_9", "prj_9", "acc_9", "ada@example.com"},
                                       {"read", "update"});
  ASSERT_TRUE(user_key.ok());
  auto user = core::RunSync(client_->ValidateAPIKey(Ctx(), *user_key));
  ASSERT_TRUE(user.ok()) << user.error().Message();
  EXPECT_EQ(*user,
            (binding::CallerIdentity{"cus_9", "ten_9", "prj_9", "acc_9", "ada@example.com"}));

  // A well-formed key that was never issued, a real key with one character appended, and no key.
  // The second shows that a match needs the whole text, not a prefix.
  for (std::string unknown :
       {std::string("kes_") + std::string(64, '0'), admin_key_ + "0", std::string("")}) {
    auto refused = core::RunSync(client_->ValidateAPIKey(Ctx(), unknown));
    ASSERT_FALSE(refused.ok()) << unknown;
    EXPECT_EQ(refused.error().Message(), "invalid API key");
    // The typed detail lets a caller tell a refused key from a coordinator that could not be
    // reached, without comparing message texts.
    const auto* why = core::As<cloud::ValidationRefused>(refused.error());
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(why->code, 401);
  }

  // The envelope never echoes the key, whatever it holds.
  http::testing::Client raw(server_->Port());
  auto res = raw.Request("GET", "/coordinator/keys/validate", "",
                         "Authorization: Bearer kes_not_a_real_key\r\n");
  ASSERT_TRUE(res.has_value());
  // The refusal is in the envelope's code; the HTTP status itself stays 200.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"code":401,"msg":"invalid API key","data":null})");
}

// Permissions are matched one by one against the key's own list, so a key with "update" gains
// nothing for "admin".
TEST_F(LocalCoordinatorTest, ChecksPermissionsAndAnswersTheWorkerLimit) {
  Start(1s);
  auto reader = coordinator_->AddKey({"c", "t", "p", "a", {}}, {"read"});
  ASSERT_TRUE(reader.ok());
  auto updater = coordinator_->AddKey({"c", "t", "p", "a", {}}, {"read", "update"});
  ASSERT_TRUE(updater.ok());
  const std::string unknown = "kes_" + std::string(64, 'f');
  struct Case {
    const char* name;
    std::string key;
    const char* op;
    bool permitted;
  } cases[] = {
      {"admin reads", admin_key_, "read", true},
      {"admin updates", admin_key_, "update", true},
      {"admin administers the installation", admin_key_, "admin", true},
      {"reader reads", *reader, "read", true},
      {"reader may not update", *reader, "update", false},
      {"a tenant's updater may not administer", *updater, "admin", false},
      {"unknown key", unknown, "read", false},
      {"unknown key may not administer", unknown, "admin", false},
  };
  for (const auto& c : cases) {
    auto permitted = core::RunSync(client_->CheckPermission(Ctx(), c.key, c.op));
    // A missing permission and an unknown key both arrive as a successful answer of false, not as
    // an error.
    ASSERT_TRUE(permitted.ok()) << c.name << ": " << permitted.error().Message();
    EXPECT_EQ(*permitted, c.permitted) << c.name;
  }
  // An operation outside the three known ones is an error even for the administrator, so a
  // misspelt name cannot pass for a plain denial.
  auto bad_op = core::RunSync(client_->CheckPermission(Ctx(), admin_key_, "delete"));
  ASSERT_FALSE(bad_op.ok());
  EXPECT_EQ(bad_op.error().Message(),
            "permissions check failed with unexpected status: 400 Bad Request");

  auto limit = core::RunSync(client_->GetWorkerLimit(Ctx(), *reader));
  ASSERT_TRUE(limit.ok()) << limit.error().Message();
  // The 7 is the max_workers set in Start; the reader key gets it too, as the limit does not
  // depend on permissions.
  EXPECT_EQ(*limit, (cloud::WorkerLimit{7, true}));
  // The refusal of an unknown key carries no "max": the client reads the limit of one worker,
  // the same limit that applies when the in-process answer is an error.
  auto refused = core::RunSync(client_->GetWorkerLimit(Ctx(), unknown));
  ASSERT_TRUE(refused.ok()) << refused.error().Message();
  EXPECT_EQ(*refused, (cloud::WorkerLimit{1, true}));
}

TEST_F(LocalCoordinatorTest, CallbackCodeIsHandedOutOnce) {
  Start(200ms);
  // The code is percent-encoded in the query and must come out decoded: "abc%2F123" is handed over
  // as "abc/123".
  auto page = Redirect("code=abc%2F123&state=st-1");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Authorization complete, you can close this window"));
  // The code must not show up in the page, where it would stay visible in the browser window.
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("abc")));
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");

  // The redirect came before this poll, so the code is already kept and the answer needs no
  // waiting.
  auto first = core::RunSync(client_->PollFinish(Ctx(), "st-1"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->status, cloud::FinishStatus::kCompleted);
  EXPECT_EQ(first->authorization_code, "abc/123");

  // Taken once: the next poll waits its 200ms and is told "not yet".
  auto second = core::RunSync(client_->PollFinish(Ctx(), "st-1"));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->status, cloud::FinishStatus::kPending);
  EXPECT_EQ(second->code, 408);
}

TEST_F(LocalCoordinatorTest, ProviderErrorFailsTheAuthorizationAndBadRedirectsAreRefused) {
  Start(200ms);
  // The page is a 200 because the redirect was well-formed and accepted; the provider's refusal is
  // kept under the state and reaches the engine through the poll.
  auto refused = Redirect("error=access_denied&error_description=no&state=st-2");
  EXPECT_EQ(refused.status, 200);
  EXPECT_THAT(refused.body, HasSubstr("not granted"));
  auto failed = core::RunSync(client_->PollFinish(Ctx(), "st-2"));
  ASSERT_TRUE(failed.ok()) << failed.error().Message();
  EXPECT_EQ(failed->status, cloud::FinishStatus::kFailed);
  EXPECT_EQ(failed->code, 400);

  // In turn: no code and no error, no state, an empty code, and nothing at all.
  for (const char* query : {"state=st-3", "code=abc", "code=&state=st-3", ""}) {
    EXPECT_EQ(Redirect(query).status, 400) << query;
  }
  // None of them left a code behind.
  auto nothing = core::RunSync(client_->PollFinish(Ctx(), "st-3"));
  ASSERT_TRUE(nothing.ok());
  EXPECT_EQ(nothing->status, cloud::FinishStatus::kPending);
}

TEST_F(LocalCoordinatorTest, CallbackKeepsOnlyTheFirstRedirectOfAnIssuedState) {
  Start(200ms);
  CheckStates({"issued-1"});
  // The order of the rows matters: the last two are refused with 409 only because the third has
  // already used up the state.
  struct Case {
    const char* name;
    const char* query;
    int status;
  } cases[] = {
      {"unknown state", "state=forged&code=c1", 400},
      {"state check fails", "state=broken&code=c2", 503},
      {"issued state", "state=issued-1&code=first", 200},
      {"second code for it", "state=issued-1&code=second", 409},
      {"provider error after the code", "state=issued-1&error=access_denied", 409},
  };
  for (const auto& c : cases) {
    auto page = Redirect(c.query);
    EXPECT_EQ(page.status, c.status) << c.name;
    // Refusals are pages for a browser too, so they carry the same content type as the success
    // page.
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8") << c.name;
  }
  EXPECT_EQ(Redirect("state=forged&code=c1").body, "Unknown or expired authorization.\n");

  // The first code is the one handed over; a redirect after that is still refused.
  auto first = Poll("issued-1");
  EXPECT_EQ(first.status, cloud::FinishStatus::kCompleted);
  EXPECT_EQ(first.authorization_code, "first");
  // Handing the code over does not free the state. It stays used for the code lifetime, 10 minutes
  // by default, far longer than this test runs.
  EXPECT_EQ(Redirect("state=issued-1&code=third").status, 409);
  EXPECT_EQ(Poll("issued-1").status, cloud::FinishStatus::kPending);
  // Refused redirects left nothing behind.
  EXPECT_EQ(Poll("forged").status, cloud::FinishStatus::kPending);
  // A check that failed must keep nothing either, although it could not say that the state was
  // unknown.
  EXPECT_EQ(Poll("broken").status, cloud::FinishStatus::kPending);

  // Without a check every well-formed state is kept again.
  coordinator_->SetStateCheck({});
  // The earlier refusals did not mark the state as used; otherwise this redirect would get 409.
  EXPECT_EQ(Redirect("state=forged&code=c1").status, 200);
  EXPECT_EQ(Poll("forged").authorization_code, "c1");
}

TEST_F(LocalCoordinatorTest, FinishHandsCodesOnlyToKeyHolders) {
  Start(200ms);
  auto reader = coordinator_->AddKey({"c", "t", "p", "a", {}}, {"read"});
  ASSERT_TRUE(reader.ok());
  // The code is in place before the refused requests, so a 401 below cannot be mistaken for a code
  // that has not arrived.
  ASSERT_EQ(Redirect("state=st-f&code=the-code").status, 200);

  // On this route the state travels as "request_id".
  const std::string target = "/coordinator/oauth/finish?request_id=st-f";
  struct Case {
    const char* name;
    std::string headers;
  } refused[] = {
      {"no credential", ""},
      {"unknown key", "Authorization: Bearer kes_" + std::string(64, '0') + "\r\n"},
      {"a key's prefix", "Authorization: Bearer " + reader->substr(0, 10) + "\r\n"},
      {"not a bearer", "Authorization: Basic " + *reader + "\r\n"},
      {"bearer without key", "Authorization: Bearer \r\n"},
  };
  http::testing::Client raw(server_->Port());
  for (const auto& c : refused) {
    auto res = raw.Request("GET", target, "", c.headers);
    ASSERT_TRUE(res.has_value()) << c.name;
    EXPECT_EQ(res->status, 401) << c.name;
    // The body is the same for each kind of bad credential, so it does not tell the caller which
    // part was wrong.
    EXPECT_EQ(res->body, R"({"code":401,"data":"missing or invalid credential"})") << c.name;
    EXPECT_EQ(res->Header("WWW-Authenticate"), "Bearer") << c.name;
  }
  // An engine without the credential reads the refusal as a failed authorization.
  cloud::CloudOptions anonymous = client_->options();
  // Works on a copy of the options; client_ itself keeps its credential.
  anonymous.finish_credential.clear();
  auto failed = core::RunSync(cloud::Coordinator(anonymous).PollFinish(Ctx(), "st-f"));
  // The refusal is a successful call with a failed answer, which ends the authorization instead of
  // looking like a network error.
  ASSERT_TRUE(failed.ok()) << failed.error().Message();
  EXPECT_EQ(failed->status, cloud::FinishStatus::kFailed);
  EXPECT_EQ(failed->code, 401);

  // The code stayed kept for a holder of any of the coordinator's keys.
  auto res = raw.Request("GET", target, "", "Authorization: Bearer " + *reader + "\r\n");
  ASSERT_TRUE(res.has_value());
  // A code is handed out once, so getting it here also proves that none of the refused requests
  // above took it.
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"code":200,"data":"the-code"})");
}

TEST_F(LocalCoordinatorTest, ForgedCallbacksCannotKeepGenuineOnesOut) {
  // A box of 16 and 10,000 forged redirects on one keep-alive connection: without the state
  // check the 17th would already fill it.
  Start(200ms, /*io_threads=*/2, /*max_pending=*/16);
  // Only "genuine" is known. Each forged state below is different, so none of them could be
  // refused as a repeat instead.
  CheckStates({"genuine"});
  http::testing::Client browser(server_->Port());
  int refused = 0;
  for (int i = 0; i < 10000; ++i) {
    auto res = browser.Request(
        "GET", "/coordinator/oauth/callback?code=x&state=forged-" + std::to_string(i));
    ASSERT_TRUE(res.has_value()) << i;
    // Adds 1 for a 400 and 0 for anything else, so the total reaches 10000 only if every forged
    // redirect got exactly that status.
    refused += res->status == 400;
  }
  EXPECT_EQ(refused, 10000);

  // With a box of 16, there is room for this one only if the forged redirects took none.
  EXPECT_EQ(Redirect("state=genuine&code=real-code").status, 200);
  auto answer = Poll("genuine");
  EXPECT_EQ(answer.status, cloud::FinishStatus::kCompleted);
  EXPECT_EQ(answer.authorization_code, "real-code");
}

TEST_F(LocalCoordinatorTest, WaitingPollsHoldNoThread) {
  // One I/O thread and twelve polls waiting on it: the callbacks still get through, because a
  // waiting poll holds no thread.
  Start(60s, /*io_threads=*/1);
  constexpr int kPolls = 12;
  std::vector<std::future<core::Result<cloud::FinishAnswer>>> polls;
  for (int i = 0; i < kPolls; ++i) {
    // RunSync blocks its caller, so each poll needs a client-side thread. The single thread under
    // test is the server's. `i` is captured by value because the loop moves on.
    polls.push_back(std::async(std::launch::async, [this, i] {
      return core::RunSync(client_->PollFinish(Ctx(), "state-" + std::to_string(i)));
    }));
  }
  // The redirects must not start earlier: a code that arrives before its poll is answered from the
  // box, and the test would prove nothing about waiting.
  core::testing::WaitUntil([&] { return coordinator_->WaitingPolls() >= kPolls; }, kWait);
  // WaitUntil may also end because its time ran out, so the count is checked again, this time for
  // the exact number.
  ASSERT_EQ(coordinator_->WaitingPolls(), static_cast<std::size_t>(kPolls));

  for (int i = 0; i < kPolls; ++i) {
    auto i_text = std::to_string(i);
    EXPECT_EQ(Redirect("state=state-" + i_text + "&code=code-" + i_text).status, 200);
  }
  for (int i = 0; i < kPolls; ++i) {
    // The 20s bound is below the 60s finish timeout, so an answer in time was not caused by that
    // timeout.
    ASSERT_EQ(polls[i].wait_for(kWait), std::future_status::ready);
    auto answer = polls[i].get();
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    // Each poll must get the code of its own state, not just any of the twelve.
    EXPECT_EQ(answer->authorization_code, "code-" + std::to_string(i));
  }
}

TEST_F(LocalCoordinatorTest, StopAnswersWaitingPollsAtOnce) {
  Start(60s);
  auto poll = std::async(std::launch::async, [this] {
    return core::RunSync(client_->PollFinish(Ctx(), "never-redirected"));
  });
  // Stop is to meet a poll that is really waiting; one that arrives afterwards takes the other
  // path and is answered on arrival.
  core::testing::WaitUntil([&] { return coordinator_->WaitingPolls() >= 1; }, kWait);
  // TearDown calls Stop once more, so a second call has to be harmless.
  coordinator_->Stop();
  ASSERT_EQ(poll.wait_for(kWait), std::future_status::ready);
  auto answer = poll.get();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  // A stopped poll reads as "not yet", the same as one that timed out, and not as a failed
  // authorization.
  EXPECT_EQ(answer->status, cloud::FinishStatus::kPending);
}

// The engine asks the local coordinator in process: no server exists here, so no answer can come
// over HTTP, and they read as the HTTP contract's do.
TEST(LocalCoordinatorService, AnswersInProcess) {
  config::testing::ScratchDir dir;
  Options o;
  o.keys_file = dir.path() + "/keys.json";
  // Short, because one poll below has to wait it out in full.
  o.finish_timeout = 50ms;
  o.max_workers = 7;
  std::ostringstream out;
  auto opened = Open(o, core::DefaultLogger(), out);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  // Held through the interface, as the engine holds it, so the calls below use only what
  // cloud::CoordinatorService offers.
  std::shared_ptr<const cloud::CoordinatorService> service = *opened;
  auto reader =
      (*opened)->AddKey({"cus_9", "ten_9", "prj_9", "acc_9", "ada@example.com"}, {"read"});
  ASSERT_TRUE(reader.ok());
  // Has no deadline, so the poll for "st-1" can be ended only by the finish timeout.
  const auto ctx = core::Context::Background();

  auto identity = core::RunSync(service->ValidateAPIKey(ctx, *reader));
  ASSERT_TRUE(identity.ok()) << identity.error().Message();
  EXPECT_EQ(*identity,
            (binding::CallerIdentity{"cus_9", "ten_9", "prj_9", "acc_9", "ada@example.com"}));
  const std::string unknown = "kes_" + std::string(64, '0');
  for (const std::string& key : {unknown, std::string()}) {
    auto refused = core::RunSync(service->ValidateAPIKey(ctx, key));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message(), "invalid API key");
    const auto* why = core::As<cloud::ValidationRefused>(refused.error());
    ASSERT_NE(why, nullptr);
    EXPECT_EQ(why->code, 401);
  }

  struct Case {
    const char* name;
    std::string key;
    const char* op;
    bool permitted;
  } cases[] = {
      {"reader reads", *reader, "read", true},
      {"reader may not update", *reader, "update", false},
      {"unknown key", unknown, "read", false},
  };
  for (const auto& c : cases) {
    auto permitted = core::RunSync(service->CheckPermission(ctx, c.key, c.op));
    ASSERT_TRUE(permitted.ok()) << c.name << ": " << permitted.error().Message();
    EXPECT_EQ(*permitted, c.permitted) << c.name;
  }
  // Here the error comes straight from the call, with no HTTP status in between, so its text is
  // not compared.
  EXPECT_FALSE(core::RunSync(service->CheckPermission(ctx, *reader, "delete")).ok());

  auto limit = core::RunSync(service->GetWorkerLimit(ctx, *reader));
  ASSERT_TRUE(limit.ok()) << limit.error().Message();
  EXPECT_EQ(*limit, (cloud::WorkerLimit{7, true}));
  // An error in process, whereas the HTTP client reads the refusal of an unknown key as a limit of
  // one worker.
  EXPECT_FALSE(core::RunSync(service->GetWorkerLimit(ctx, unknown)).ok());

  // Nothing arrives: pending after the finish timeout; a state that cannot be one fails.
  auto pending = core::RunSync(service->PollFinish(ctx, "st-1"));
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(pending->status, cloud::FinishStatus::kPending);
  EXPECT_EQ(pending->code, 408);
  // An empty state can never be redirected to, so the answer is a failure with code 400 instead of
  // a pending one.
  auto bad = core::RunSync(service->PollFinish(ctx, ""));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, cloud::FinishStatus::kFailed);
  EXPECT_EQ(bad->code, 400);
}

TEST_F(LocalCoordinatorTest, InProcessPollsHoldNoThread) {
  // Twelve in-process polls wait on one loop thread; the redirects come through the server.
  Start(60s, /*io_threads=*/1);
  // One context for all polls. It is passed by reference to coroutines that are still suspended
  // later, so it has to outlive them.
  const auto ctx = Ctx();
  testing::Loop loop;
  constexpr int kPolls = 12;
  std::vector<std::string> states;
  // All states are built before the first poll starts. PollFinish takes a view, and a vector that
  // still grows would move its strings and leave the waiting polls with dangling views.
  for (int i = 0; i < kPolls; ++i) states.push_back("in-process-" + std::to_string(i));
  std::vector<std::future<core::Result<cloud::FinishAnswer>>> polls;
  for (const auto& state : states)
    polls.push_back(loop.Start(coordinator_->PollFinish(ctx, state)));
  core::testing::WaitUntil([&] { return coordinator_->WaitingPolls() >= kPolls; }, kWait);
  ASSERT_EQ(coordinator_->WaitingPolls(), static_cast<std::size_t>(kPolls));

  for (int i = 0; i < kPolls; ++i) {
    // The redirect is handled on the server's thread, while the poll it completes belongs to the
    // other loop, so the answer has to cross threads.
    EXPECT_EQ(Redirect("state=" + states[i] + "&code=code-" + std::to_string(i)).status, 200);
  }
  for (int i = 0; i < kPolls; ++i) {
    ASSERT_EQ(polls[i].wait_for(kWait), std::future_status::ready);
    auto answer = polls[i].get();
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
    EXPECT_EQ(answer->status, cloud::FinishStatus::kCompleted);
    EXPECT_EQ(answer->authorization_code, "code-" + std::to_string(i));
  }
}

}  // namespace
}  // namespace kestro::localcoord
