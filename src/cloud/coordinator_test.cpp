/*
 * Runs the Coordinator client against local HTTP servers and checks both what it sends and how it
 * reads the answers. One fake gives a fixed status and body, the other accepts requests and stays
 * silent, which brings out deadlines. A typical test starts a fake, builds a Coordinator from its
 * options, drives the task to its end with RunSync and then looks at the result and the recorded
 * request. The tables pair unusual HTTP statuses with different bodies to pin down which of the
 * two decides for each call.
 */
#include "cloud/coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "httpclient/test_server.h"

namespace kestro::cloud {
namespace {

using httpclient::testing::Connection;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;

// A fake coordinator that answers every request with one fixed status and body.
struct FakeCoordinator : httpclient::testing::FixedAnswerServer {
  using FixedAnswerServer::FixedAnswerServer;

  // The "/api/v1" prefix becomes part of the base URL, so it appears in the request targets that
  // the tests expect. Hosting is off by default; worker limit tests must turn it on for a request
  // to be sent.
  CloudOptions Options(bool cloud_hosted = false) const {
    CloudOptions o;
    o.coordinator_url = server.URL("/api/v1");
    o.cloud_hosted = cloud_hosted;
    return o;
  }
};

// A coordinator that accepts requests and never answers.
struct SilentCoordinator {
  // Hanging the connection leaves the client waiting, so a call can end only through a deadline.
  SilentCoordinator() : server([](const ReceivedRequest&, Connection& c) { c.Hang(); }) {}
  CloudOptions Options() const {
    CloudOptions o;
    o.coordinator_url = server.URL("/api/v1");
    // Without this GetWorkerLimit would return at once with no limit and never meet the silent
    // server.
    o.cloud_hosted = true;
    return o;
  }
  TestServer server;
};

// Built anew for each call, so that one call's wait does not use up the next one's 200
// milliseconds.
core::Context ShortContext() {
  return core::Context::Background().WithTimeout(std::chrono::milliseconds(200));
}

// The same text is written out in the echoed-key case and in the expected header below; change
// them together.
constexpr std::string_view kKey = "kes_secret_key_123";

// The base has no trailing slash and the default paths start with one, which is what plain joining
// relies on.
TEST(CoordinatorURLs, AppendPathsByPlainConcatenation) {
  CloudOptions o;
  o.coordinator_url = "https://coord.example/api/v1";
  Coordinator c(o);
  EXPECT_EQ(c.ValidateURL(), "https://coord.example/api/v1/auth/validate");
  EXPECT_EQ(c.CheckPermissionURL(), "https://coord.example/api/v1/auth/check_permission");
  EXPECT_EQ(c.WorkerLimitURL(), "https://coord.example/api/v1/workers/limit");
  EXPECT_EQ(c.OAuthCallbackURL(), "https://coord.example/api/v1/oauth/callback");
  EXPECT_EQ(c.FinishURL("7f3c-ab_9"),
            "https://coord.example/api/v1/oauth/finish?request_id=7f3c-ab_9");
  // A state cannot add query parameters of its own.
  EXPECT_EQ(c.FinishURL("a&b=c"), "https://coord.example/api/v1/oauth/finish?request_id=a%26b%3Dc");
}

TEST(ValidateAPIKey, SendsKeyAsBearerAndReadsIdentityWhateverTheStatus) {
  // HTTP 500 but code 200: the envelope alone decides. Keys match without regard to case.
  FakeCoordinator fake(500, R"({"code":200,"msg":"","data":{"Customer_ID":"cu","TENANT_ID":"te",
      "project_id":"pr","account_id":"ac","UserID":"user@example.com","extra":1}})");
  Coordinator c(fake.Options());
  auto id = core::RunSync(c.ValidateAPIKey(core::Context::Background(), kKey));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  // The values stand in the order customer, tenant, project, account, user. The unknown "extra"
  // member has left no trace.
  EXPECT_EQ(*id, (binding::CallerIdentity{"cu", "te", "pr", "ac", "user@example.com"}));

  auto req = fake.OnlyRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/v1/auth/validate");
  // The exact header shows that the key goes out unmasked; redaction applies to what comes back.
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer kes_secret_key_123");
}

// Walks through the ways a validation can fail: refusals, incomplete identities and answers that
// do not decode. Each case fixes the error text and whether the error counts as a refusal.
TEST(ValidateAPIKey, AnswersThatRefuseOrDoNotDecode) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string error;  // exact text, or a prefix when `prefix` is set
    bool prefix = false;
    // -1 can stand for none because no case expects it as a code; 0 could not, since that is the
    // code of an answer without one.
    std::int64_t refused = -1;  // the ValidationRefused code, -1 when none
  };
  // In "project before tenant" both fields are empty strings, so the text proves the order of the
  // checks as well as that empty counts as missing. The "message inside data" case expects 200,
  // since the envelope itself reported success.
  std::vector<Case> cases = {
      {"refused with message", 200, R"({"code":401,"msg":"key revoked","data":null})",
       "key revoked", false, 401},
      {"missing code counts as refusal", 200, R"({"msg":"nope"})", "nope", false, 0},
      {"refusal without message", 200, R"({"code":403})", "API key validation failed with code 403",
       false, 403},
      {"message inside data", 200, R"({"code":200,"msg":"","data":"key disabled"})", "key disabled",
       false, 200},
      {"echoed key is redacted", 200, R"({"code":401,"msg":"bad key kes_secret_key_123"})",
       "bad key [redacted]", false, 401},
      {"account checked first", 200,
       R"({"code":200,"data":{"customer_id":"cu","tenant_id":"te","project_id":"pr"}})",
       "validation failed: account_id is empty"},
      {"project before tenant", 200,
       R"({"code":200,"data":{"customer_id":"cu","account_id":"ac","tenant_id":"","project_id":""}})",
       "validation failed: project_id is empty"},
      {"tenant", 200,
       R"({"code":200,"data":{"customer_id":"cu","account_id":"ac","project_id":"pr"}})",
       "validation failed: tenant_id is empty"},
      {"customer last", 200,
       R"({"code":200,"data":{"account_id":"ac","project_id":"pr","tenant_id":"te"}})",
       "validation failed: customer_id is empty"},
      {"null data is an empty identity", 200, R"({"code":200,"data":null})",
       "validation failed: account_id is empty"},
      {"missing data", 200, R"({"code":200})", "validation answer has no data"},
      {"identity field of wrong type", 200,
       R"({"code":200,"data":{"customer_id":5,"account_id":"ac"}})",
       "\"customer_id\" is not a string"},
      {"data neither text nor object", 200, R"({"code":200,"data":[1]})",
       "caller identity is not a JSON object"},
      {"body not JSON", 502, "<html>bad gateway</html>",
       "failed to decode validation answer: ", true},
      {"envelope not an object", 200, "[]", "failed to decode validation answer: ", true},
      {"code not an integer", 200, R"({"code":"200","data":{}})",
       "failed to decode validation answer: \"code\" is not an integer"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCoordinator fake(tc.status, tc.body);
    Coordinator c(fake.Options());
    auto id = core::RunSync(c.ValidateAPIKey(core::Context::Background(), kKey));
    // A failed ASSERT leaves the whole test, so the remaining cases do not run; the trace above
    // names the case that stopped it.
    ASSERT_FALSE(id.ok());
    const std::string& text = id.error().Message();
    // The prefix cases end in a detail that the table does not spell out, so only the start is
    // compared.
    if (tc.prefix) {
      EXPECT_EQ(text.substr(0, tc.error.size()), tc.error) << text;
    } else {
      EXPECT_EQ(text, tc.error);
    }
    // Checked in every case, though only the echoed-key body contains the key.
    EXPECT_EQ(text.find(kKey), std::string::npos);
    // Yields null unless the error carries this payload, which is how a refusal is told from a
    // broken answer.
    const auto* refused = id.error().As<ValidationRefused>();
    if (tc.refused < 0) {
      EXPECT_EQ(refused, nullptr);
    } else {
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->code, tc.refused);
    }
  }
}

// The four required fields are present, so the null user alone is on trial: it must neither fail
// the decoding nor turn into an empty string.
TEST(ValidateAPIKey, NullUserIDLeavesCallerUnbound) {
  FakeCoordinator fake(200, R"({"code":200,"data":{"customer_id":"cu","tenant_id":"te",
      "project_id":"pr","account_id":"ac","UserID":null}})");
  // The temporary Coordinator lives until the end of the full expression, and RunSync finishes the
  // task within it. Storing the task and running it later would leave it with a dead object.
  auto id =
      core::RunSync(Coordinator(fake.Options()).ValidateAPIKey(core::Context::Background(), kKey));
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_FALSE(id->user_id.has_value());
}

// Puts the same deadline on all four calls and expects each to report it as such, not as some
// general transport failure.
TEST(CoordinatorCalls, EndWithTheCallersContext) {
  SilentCoordinator silent;
  Coordinator c(silent.Options());

  auto id = core::RunSync(c.ValidateAPIKey(ShortContext(), kKey));
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(core::Is(id.error(), core::kErrDeadlineExceeded)) << id.error().Message();
  // A request that timed out held the key in its header, so the transport error is searched for it
  // too.
  EXPECT_EQ(id.error().Message().find(kKey), std::string::npos);

  auto permitted = core::RunSync(c.CheckPermission(ShortContext(), kKey, "read"));
  ASSERT_FALSE(permitted.ok());
  // The match has to hold through the prefix that CheckPermission wraps around the client's error.
  EXPECT_TRUE(core::Is(permitted.error(), core::kErrDeadlineExceeded));
  // rfind with position 0 can match only at the start, so this is a test for the prefix.
  EXPECT_EQ(permitted.error().Message().rfind("failed to perform permissions check: ", 0), 0u)
      << permitted.error().Message();

  auto limit = core::RunSync(c.GetWorkerLimit(ShortContext(), kKey));
  ASSERT_FALSE(limit.ok());
  EXPECT_TRUE(core::Is(limit.error(), core::kErrDeadlineExceeded));

  auto finish = core::RunSync(c.PollFinish(ShortContext(), "state-1"));
  ASSERT_FALSE(finish.ok());
  EXPECT_TRUE(core::Is(finish.error(), core::kErrDeadlineExceeded));
}

// Only these two limits are shortened. PollFinish is left out because it has no limit of its own
// and would wait here without end.
TEST(CoordinatorCalls, ValidationAndPermissionChecksHaveTimeLimitsOfTheirOwn) {
  SilentCoordinator silent;
  CloudOptions o = silent.Options();
  // Must be set before the Coordinator is built, since it keeps its own copy of the options.
  o.validate_timeout = std::chrono::milliseconds(100);
  o.permission_timeout = std::chrono::milliseconds(100);
  Coordinator c(o);
  // A context without a deadline: the calls' own limits end them.
  auto id = core::RunSync(c.ValidateAPIKey(core::Context::Background(), kKey));
  ASSERT_FALSE(id.ok());
  EXPECT_TRUE(core::Is(id.error(), core::kErrDeadlineExceeded)) << id.error().Message();
  auto permitted = core::RunSync(c.CheckPermission(core::Context::Background(), kKey, "read"));
  ASSERT_FALSE(permitted.ok());
  EXPECT_TRUE(core::Is(permitted.error(), core::kErrDeadlineExceeded))
      << permitted.error().Message();
}

TEST(CheckPermission, SendsOperationAndCredential) {
  FakeCoordinator fake(200, "");
  Coordinator c(fake.Options());
  auto permitted =
      core::RunSync(c.CheckPermission(core::Context::Background(), "eyJ.jwt.token", "update"));
  ASSERT_TRUE(permitted.ok()) << permitted.error().Message();
  EXPECT_TRUE(*permitted);
  auto req = fake.OnlyRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/v1/auth/check_permission?op=update");
  EXPECT_EQ(req.headers.Get("Authorization"), "Bearer eyJ.jwt.token");
}

// Every case sends a body, so a result that depended on it would show up against the status alone.
TEST(CheckPermission, StatusDecides) {
  struct Case {
    int status;
    std::optional<bool> permitted;  // nullopt: an error
    std::string error;
  };
  // 299 is a success class status but still an error, as only 200 grants. It has no standard
  // reason phrase, so the status line ends after the number.
  std::vector<Case> cases = {
      {200, true, ""},
      {403, false, ""},
      {404, std::nullopt, "permissions check failed with unexpected status: 404 Not Found"},
      {401, std::nullopt, "permissions check failed with unexpected status: 401 Unauthorized"},
      {500, std::nullopt,
       "permissions check failed with unexpected status: 500 Internal Server Error"},
      {299, std::nullopt, "permissions check failed with unexpected status: 299"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    FakeCoordinator fake(tc.status, R"({"a large body":"that is never read"})");
    auto permitted = core::RunSync(
        Coordinator(fake.Options()).CheckPermission(core::Context::Background(), kKey, "read"));
    // Tests whether an answer is expected at all; the expected answer itself may be false, as for
    // 403.
    if (tc.permitted) {
      ASSERT_TRUE(permitted.ok()) << permitted.error().Message();
      EXPECT_EQ(*permitted, *tc.permitted);
    } else {
      ASSERT_FALSE(permitted.ok());
      EXPECT_EQ(permitted.error().Message(), tc.error);
    }
  }
}

TEST(CheckPermission, UnreachableCoordinatorIsAnError) {
  CloudOptions o;
  {
    // The server ends with this scope while the copied options keep its URL, so the call below
    // goes to an address where the fake no longer answers.
    FakeCoordinator gone(200, "");
    o = gone.Options();
  }
  auto permitted =
      core::RunSync(Coordinator(o).CheckPermission(core::Context::Background(), kKey, "read"));
  ASSERT_FALSE(permitted.ok());
  // An unreachable coordinator must be an error with the transport prefix, never a plain false,
  // which would read as a denial.
  EXPECT_EQ(permitted.error().Message().rfind("failed to perform permissions check: ", 0), 0u)
      << permitted.error().Message();
}

TEST(GetWorkerLimit, NoLimitAndNoCallUnlessCloudHosted) {
  // The server offers a limit of 3, so a result of {0, false} shows that the answer was not used.
  FakeCoordinator fake(200, R"({"data":{"max":3}})");
  auto limit = core::RunSync(
      Coordinator(fake.Options(false)).GetWorkerLimit(core::Context::Background(), kKey));
  ASSERT_TRUE(limit.ok());
  EXPECT_EQ(*limit, (WorkerLimit{0, false}));
  // The result alone would not prove that nothing was sent; the empty request list does.
  EXPECT_TRUE(fake.server.requests().empty());
}

// Hosting is on throughout, so each case sends one request and has its body decoded.
TEST(GetWorkerLimit, ReadsMaxFromAnswer) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<std::int64_t> max;  // nullopt: an error
  };
  // A "max" of 0 must stay 0, while an absent one becomes 1: both would look alike if the parser
  // tested the number instead of its presence. A wrong type is an error and does not fall back to
  // one.
  std::vector<Case> cases = {
      {"limit", 200, R"({"data":{"max":3}})", 3},
      {"zero is a limit", 200, R"({"data":{"max":0}})", 0},
      {"missing max counts as one", 200, R"({"data":{}})", 1},
      {"missing data counts as one", 200, R"({})", 1},
      {"max of wrong type", 200, R"({"data":{"max":"3"}})", std::nullopt},
      {"data of wrong type", 200, R"({"data":[]})", std::nullopt},
      {"not JSON", 200, "limit: 3", std::nullopt},
      // The status is not looked at: every answer is decoded.
      {"error status", 500, R"({"data":{"max":50}})", 50},
      {"refusal without max counts as one", 401,
       R"({"code":401,"msg":"invalid API key","data":null})", 1},
      {"error status that does not decode", 503, "unavailable", std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCoordinator fake(tc.status, tc.body);
    auto limit = core::RunSync(
        Coordinator(fake.Options(true)).GetWorkerLimit(core::Context::Background(), "kes_k"));
    auto req = fake.OnlyRequest();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/api/v1/workers/limit");
    EXPECT_EQ(req.headers.Get("Authorization"), "Bearer kes_k");
    if (tc.max) {
      ASSERT_TRUE(limit.ok()) << limit.error().Message();
      // `applies` is expected to be true in each successful case, including those where the limit
      // of one was filled in.
      EXPECT_EQ(*limit, (WorkerLimit{*tc.max, true}));
    } else {
      EXPECT_FALSE(limit.ok());
    }
  }
}

TEST(PollFinish, AsksWithStateAndNoCredential) {
  // The extra "note" member is there to show that the loggable copy drops "data" and nothing else.
  FakeCoordinator fake(200, R"({"code":200,"data":"auth-code-xyz","note":"ok"})");
  auto answer =
      core::RunSync(Coordinator(fake.Options()).PollFinish(core::Context::Background(), "st-42"));
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->status, FinishStatus::kCompleted);
  EXPECT_EQ(answer->authorization_code, "auth-code-xyz");
  // What may be logged keeps everything but the code.
  EXPECT_EQ(answer->loggable, (boost::json::object{{"code", 200}, {"note", "ok"}}));

  auto req = fake.OnlyRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/v1/oauth/finish?request_id=st-42");
  // The options name no finish credential, so the header must be absent, not merely empty.
  EXPECT_FALSE(req.headers.Has("Authorization"));
}

TEST(PollFinish, SendsTheFinishCredentialWhenConfigured) {
  // The empty "data" is needed: an answer without that member would be malformed even when its
  // code is 408.
  FakeCoordinator fake(200, R"({"code":408,"data":""})");
  CloudOptions o = fake.Options();
  o.finish_credential = "kes_finish_key";
  auto answer = core::RunSync(Coordinator(o).PollFinish(core::Context::Background(), "st-42"));
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(answer->status, FinishStatus::kPending);
  EXPECT_EQ(fake.OnlyRequest().headers.Get("Authorization"), "Bearer kes_finish_key");
}

// The HTTP status varies along with the body to show that the "code" member alone sorts the
// well-formed answers.
TEST(PollFinish, ClassifiesAnswers) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<FinishStatus> want;  // nullopt: an error
    // Must be set whenever `want` is nullopt, because the error branch below dereferences it
    // without a check.
    const core::Sentinel* error = nullptr;
  };
  // "code as text" holds "200" in quotes, which is not converted, whereas 200.0 compares equal to
  // 200 and completes.
  std::vector<Case> cases = {
      {"pending", 200, R"({"code":408,"data":""})", FinishStatus::kPending},
      {"pending under HTTP 408", 408, R"({"code":408,"data":"timeout"})", FinishStatus::kPending},
      {"completed as float", 200, R"({"code":200.0,"data":"c"})", FinishStatus::kCompleted},
      {"failed", 500, R"({"code":500,"data":"provider error"})", FinishStatus::kFailed},
      {"missing code", 200, R"({"data":"c"})", std::nullopt, &kErrFinishMissingCode},
      {"code as text", 200, R"({"code":"200","data":"c"})", std::nullopt, &kErrFinishCodeNotNumber},
      {"missing data", 200, R"({"code":200})", std::nullopt, &kErrFinishMissingData},
      {"data not text", 200, R"({"code":200,"data":{"c":1}})", std::nullopt,
       &kErrFinishDataNotText},
      {"not JSON", 502, "Bad Gateway", std::nullopt, &kErrFinishMalformed},
      {"not an object", 200, "[200]", std::nullopt, &kErrFinishMalformed},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeCoordinator fake(tc.status, tc.body);
    auto answer =
        core::RunSync(Coordinator(fake.Options()).PollFinish(core::Context::Background(), "s"));
    if (tc.want) {
      ASSERT_TRUE(answer.ok()) << answer.error().Message();
      EXPECT_EQ(answer->status, *tc.want);
      // The pending and failed cases do carry text in "data" at times, such as "timeout"; it must
      // not turn up as an authorization code.
      if (*tc.want != FinishStatus::kCompleted) {
        EXPECT_TRUE(answer->authorization_code.empty());
      }
    } else {
      ASSERT_FALSE(answer.ok());
      // Compares by sentinel, not by text, since the kErrFinishMalformed errors carry a detail
      // that differs with the body.
      EXPECT_TRUE(core::Is(answer.error(), *tc.error)) << answer.error().Message();
    }
  }
}

TEST(PollFinish, MalformedAnswerCarriesItWithoutData) {
  // The code fails the number check before "data" is looked at, so this shows that the secret is
  // removed ahead of the checks.
  FakeCoordinator fake(200, R"({"code":"x","data":"secret-code"})");
  auto answer =
      core::RunSync(Coordinator(fake.Options()).PollFinish(core::Context::Background(), "s"));
  ASSERT_FALSE(answer.ok());
  const auto* malformed = answer.error().As<MalformedFinishAnswer>();
  ASSERT_NE(malformed, nullptr);
  // The faulty "code" stays in the payload as it was sent, so a log can show what was wrong.
  EXPECT_EQ(malformed->answer, (boost::json::object{{"code", "x"}}));
  // The text is the sentinel's own, with neither the payload nor the cause added to it.
  EXPECT_EQ(answer.error().Message(), "'code' field is not a number");
}

// 500 equals its truncated value and is printed as an integer; 500.5 does not and takes the "%g"
// path, which adds no trailing zeros.
TEST(FormatFinishCode, WholeNumbersWithoutFraction) {
  EXPECT_EQ(FormatFinishCode(500), "500");
  EXPECT_EQ(FormatFinishCode(500.5), "500.5");
}

}  // namespace
}  // namespace kestro::cloud
