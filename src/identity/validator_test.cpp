/*
 * Exercises both credential paths of the validator from end to end. Most tests share a fixture
 * that runs the coordinator and the identity service as HTTP servers on loopback, so they can set
 * the answers and count the requests that arrive. API-key tests set the coordinator's answer first
 * and then validate "kes_" credentials; token tests start from a good set of claims, change one
 * thing and sign the result. One test leaves out the servers and uses an in-process coordinator
 * that withholds its answer, to show that waiting requests do not occupy an event loop.
 */
#include "identity/validator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <memory>
#include <string>
#include <thread>

#include "cache/errors.h"
#include "cache/memory_store.h"
#include "cache/views.h"
#include "cloud/coordinator.h"
#include "cloud/testing.h"
#include "httpclient/test_server.h"
#include "identity/errors.h"
#include "identity/flight.h"
#include "identity/key_source.h"
#include "identity/testing.h"
#include "secure/base64.h"
#include "secure/jwks.h"
#include "secure/jwt.h"
#include "secure/test_keys.h"

namespace kestro::identity {
namespace {

namespace json = boost::json;
using httpclient::testing::Connection;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;
using namespace std::chrono_literals;

constexpr std::string_view kIdentityJSON =
    R"({"customer_id":"c1","tenant_id":"t1","project_id":"p1","account_id":"a1","UserID":null})";

// What kIdentityJSON decodes to: its null UserID becomes an absent user.
const binding::CallerIdentity kIdentity{"c1", "t1", "p1", "a1", std::nullopt};

// A cache store that fails every call, as an unreachable Redis does.
class BrokenStore : public cache::Store {
 public:
  // The error is a plain one, not cache::kErrKeyNotFound, so the validator treats it as a failing
  // cache rather than as a miss.
  core::Task<core::Status> Set(const core::Context&, std::string_view, std::string,
                               core::Duration) override {
    co_return core::Error("connection refused");
  }
  core::Task<core::Result<std::string>> Get(const core::Context&, std::string_view) override {
    co_return core::Error("connection refused");
  }
};

// The parse result is dereferenced unchecked, so pem must hold a well-formed private key.
secure::RsaPrivateKey Key(std::string_view pem) { return *secure::RsaPrivateKey::FromPem(pem); }

// Publishes only the public half of the key, as a set with a single entry under kid.
std::string KeySetJSON(std::string_view kid, std::string_view pem) {
  json::object doc{{"keys", json::array{secure::ToJwk(kid, Key(pem).PublicKey())}}};
  return json::serialize(doc);
}

// The coordinator and the identity service on loopback, and a validator wired to them.
class ValidatorTest : public ::testing::Test {
 protected:
  ValidatorTest()
      : coordinator_server_([this](const ReceivedRequest& r, Connection& c) {
          // Status and body are read when a request arrives, so a test can change the answer
          // between two validations.
          c.Write(Reply(coordinator_status_.load(), CoordinatorBody(r),
                        {{"Content-Type", "application/json"}}));
        }),
        identity_server_([](const ReceivedRequest& r, Connection& c) {
          // The set always holds key 1 under "k1". A token that names another id, or is signed
          // with another key, therefore cannot verify.
          c.Write(Reply(200, KeySetJSON("k1", secure::testing::kRsaKey1Pem),
                        {{"Content-Type", "application/json"}}));
        }) {
    cloud::CloudOptions options;
    options.coordinator_url = coordinator_server_.URL("/api/v1");
    options.identity_url = identity_server_.URL("");
    coordinator_ = std::make_unique<cloud::Coordinator>(options);
    keys_ = NewIdentityKeySource(core::Context::Background(), options);
    // Loads the key set up front, so good tokens verify against the held keys. This is the one
    // request to the identity service that the token tests expect to count.
    EXPECT_TRUE(core::RunSync(keys_->Refresh(core::Context::Background())).ok());
    UseStore(std::make_shared<cache::MemoryStore>());
  }

  // The validator keeps a reference to the cache, so replacing the cache means building a new
  // validator as well. Between the two assignments the old validator refers to a destroyed cache;
  // no validation may be running during this call.
  void UseStore(std::shared_ptr<cache::Store> store) {
    api_keys_ = std::make_unique<cache::APIKeyCache>(std::move(store), std::chrono::seconds(10));
    validator_ = std::make_unique<Validator>(
        *coordinator_, *api_keys_, *keys_,
        ValidatorOptions{
            .issuer = identity_server_.URL(""), .audience = {}, .now = {}, .logger = {}});
  }

  std::string CoordinatorBody(const ReceivedRequest& r) {
    std::lock_guard lock(mu_);
    return coordinator_body_;
  }
  // The status and the body change in separate steps, so call this only while no request is on its
  // way to the coordinator.
  void SetCoordinatorAnswer(int status, std::string body) {
    coordinator_status_ = status;
    std::lock_guard lock(mu_);
    coordinator_body_ = std::move(body);
  }
  std::size_t CoordinatorCalls() const { return coordinator_server_.requests().size(); }

  // Blocks the test thread until the coroutine is done, which also keeps the viewed credential
  // alive for the whole validation.
  core::Result<binding::CallerIdentity> Validate(std::string_view credential) {
    return core::RunSync(validator_->Validate(core::Context::Background(), credential));
  }

  // Claims of a token the identity service would issue; tests change what they exercise.
  json::object GoodClaims() const {
    // "iss" must equal the validator's issuer exactly, and "exp" lies one hour ahead. The nested
    // list of pairs under "ext" becomes a JSON object, which the tests rely on when they call
    // as_object() on it.
    return {{"sub", "acct-1"},
            {"iss", identity_server_.URL("")},
            {"exp", std::time(nullptr) + 3600},
            {"ext", {{"cid", "c1"}, {"tid", "t1"}, {"pid", "p1"}, {"email", "u@example.com"}}}};
  }
  // The key id and the signing key are separate parameters, so a token can claim "k1" and yet be
  // signed by a key that was not published under that id.
  static std::string SignRS256(const json::object& claims, std::string_view kid = "k1",
                               std::string_view pem = secure::testing::kRsaKey1Pem) {
    return *secure::SignJwtRS256(claims, Key(pem), kid);
  }

  // Declaration order matters: the server handlers use the mutex, body and status, so these come
  // before the servers and outlive them. The validator comes last because it refers to the
  // coordinator, keys and cache above it, and is destroyed first.
  std::mutex mu_;
  std::string coordinator_body_;  // guarded by mu_
  std::atomic<int> coordinator_status_{200};
  TestServer coordinator_server_;
  TestServer identity_server_;
  std::unique_ptr<cloud::Coordinator> coordinator_;
  std::unique_ptr<JwksKeySource> keys_;
  std::unique_ptr<cache::APIKeyCache> api_keys_;
  std::unique_ptr<Validator> validator_;
};

TEST_F(ValidatorTest, BurstOfOneAPIKeyCostsOneCoordinatorCall) {
  SetCoordinatorAnswer(
      200, std::string(R"({"code":200,"msg":"","data":)") + std::string(kIdentityJSON) + "}");
  // Concurrent first uses of the key, spread over two loops, share one coordinator call.
  testing::Loops loops(2);
  std::vector<std::future<core::Result<binding::CallerIdentity>>> burst;
  // 48 requests go to each loop. One that misses the cache joins the running validation; one that
  // comes too late for it finds the cache filled, at the latest on the leader's second read. The
  // count of one call thus does not depend on timing.
  for (int i = 0; i < 96; ++i) {
    burst.push_back(
        loops.Start(i % 2, [this]() -> core::Task<core::Result<binding::CallerIdentity>> {
          co_return co_await validator_->Validate(core::Context::Background(), "kes_good");
        }));
  }
  int good = 0;
  for (auto& f : burst) {
    auto identity = f.get();
    if (identity.ok() && *identity == kIdentity) ++good;
  }
  // These run after the burst has ended and are answered from the cache. With them the total is 96
  // + 4 = 100.
  for (int i = 0; i < 4; ++i) {
    if (Validate("kes_good").ok()) ++good;
  }
  EXPECT_EQ(good, 100);
  auto requests = coordinator_server_.requests();
  // Stops the test here if the count is wrong, because requests[0] is read next.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/auth/validate");
  EXPECT_EQ(requests[0].headers.Get("Authorization"), "Bearer kes_good");
  // Another key is its own entry.
  ASSERT_TRUE(Validate("kes_other").ok());
  EXPECT_EQ(CoordinatorCalls(), 2u);
}

// A coordinator in process that counts its validations and holds every answer until released.
class HoldingCoordinator : public cloud::testing::StubCoordinator {
 public:
  // Counts the call before waiting, so a test can see it while the answer is still held. The
  // result of the wait is dropped: the identity is returned even when the context ends first.
  core::Task<core::Result<binding::CallerIdentity>> ValidateAPIKey(
      const core::Context& ctx, std::string_view) const override {
    ++calls;
    (void)co_await release.Wait(ctx);
    co_return kIdentity;
  }
  // The validator asks a coordinator only for ValidateAPIKey, so this answer and the next play no
  // part in the test.
  core::Task<core::Result<bool>> CheckPermission(const core::Context&, std::string_view,
                                                 std::string_view) const override {
    co_return true;
  }
  core::Task<core::Result<cloud::WorkerLimit>> GetWorkerLimit(const core::Context&,
                                                              std::string_view) const override {
    co_return cloud::WorkerLimit{};
  }

  // Mutable because the overridden methods are const.
  mutable std::atomic<int> calls{0};
  mutable Flight<bool> release;
};

TEST(ValidatorOnLoops, FirstUsesOfOneKeyShareOneCallWithoutHoldingALoop) {
  HoldingCoordinator coordinator;
  cache::APIKeyCache api_keys(std::make_shared<cache::MemoryStore>(), std::chrono::seconds(10));
  // API keys never reach the key source, so one that always fails will do.
  JwksKeySource keys(core::Context::Background(),
                     [](const core::Context&) -> core::Task<core::Result<secure::JsonWebKeySet>> {
                       co_return core::Error("no identity service here");
                     });
  Validator validator(coordinator, api_keys, keys, ValidatorOptions{});
  // Differs from kIdentity in every id, so "t2" in an answer proves that it came from the cache
  // and not from the coordinator.
  const cache::IdentityRecord cached_record{"c2", "t2", "p2", "a2", std::nullopt};
  ASSERT_TRUE(
      core::RunSync(api_keys.Set(core::Context::Background(), "kes_cached", cached_record)).ok());
  using Outcome = core::Result<binding::CallerIdentity>;
  testing::Loops loops(2);
  // The key is taken by value and copied into the coroutine, which may run on its loop after this
  // call has returned, while Validate itself only takes a view. The default limit of one hour
  // keeps ordinary requests from timing out.
  auto validate = [&](int loop, std::string key, core::Duration timeout = 1h) {
    return loops.Start(loop, [&validator, key, timeout]() -> core::Task<Outcome> {
      co_return co_await validator.Validate(core::Context::Background().WithTimeout(timeout), key);
    });
  };

  std::vector<std::future<Outcome>> fresh;
  for (int i = 0; i < 100; ++i) fresh.push_back(validate(i % 2, "kes_fresh"));
  // While the coordinator holds its answer, both loops go on serving: a cached key validates
  // on each, and a request for the fresh key whose own time runs out is refused.
  for (int loop = 0; loop < 2; ++loop) {
    auto other = validate(loop, "kes_cached");
    // If waiting for the fresh key held a loop's thread, this validation could not run there. The
    // 20 seconds only bound a failing test; get() alone could hang.
    ASSERT_EQ(other.wait_for(20s), std::future_status::ready) << loop;
    auto identity = other.get();
    ASSERT_TRUE(identity.ok()) << identity.error().Message();
    EXPECT_EQ(identity->tenant_id, "t2");
  }
  // This request waits on the validation already in progress. Its own 20 ms end that wait with no
  // outcome, which becomes kErrInvalidAPIKey, and the others go on waiting.
  auto impatient = validate(1, "kes_fresh", 20ms).get();
  ASSERT_FALSE(impatient.ok());
  EXPECT_TRUE(core::Is(impatient.error(), kErrInvalidAPIKey)) << impatient.error().Message();
  // A wait of zero only polls: none of the 100 may have finished while the answer is held.
  for (auto& f : fresh) EXPECT_NE(f.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(coordinator.calls, 1);

  // Only the completion matters, not the value. It lets the leading request go on, and that
  // request then hands its identity to the waiting ones.
  coordinator.release.Finish(true);
  for (auto& f : fresh) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    auto identity = f.get();
    ASSERT_TRUE(identity.ok()) << identity.error().Message();
    EXPECT_EQ(*identity, kIdentity);
  }
  // Counted again after the release, to catch a waiting request that would have started a call of
  // its own.
  EXPECT_EQ(coordinator.calls, 1);
}

// The HTTP status is ignored; the "code" in the body and complete data decide. So status 500 with
// code 200 is accepted, while status 200 with code 401, or with a string as data, is refused.
TEST_F(ValidatorTest, OnlyTheEnvelopeDecides) {
  struct Case {
    std::string name;
    int http_status;
    std::string body;
    bool accepted;
  };
  const std::string ok_envelope =
      std::string(R"({"code":200,"msg":"","data":)") + std::string(kIdentityJSON) + "}";
  const Case cases[] = {
      {"http 500 with code 200", 500, ok_envelope, true},
      {"http 200 with code 401", 200, R"({"code":401,"msg":"key revoked","data":null})", false},
      {"code 200 with a message", 200, R"({"code":200,"msg":"","data":"key expired"})", false},
      {"project and tenant empty", 200,
       R"({"code":200,"data":{"customer_id":"c","tenant_id":"","project_id":"","account_id":"a"}})",
       false},
      {"not json", 200, "<html>", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SetCoordinatorAnswer(c.http_status, c.body);
    // A fresh key per case: a refusal is never cached, an acceptance would be.
    std::string key = "kes_case" + std::to_string(n++);
    auto identity = Validate(key);
    EXPECT_EQ(identity.ok(), c.accepted) << c.name;
    if (identity.ok()) continue;
    // Validate wraps the cause in a fault, and both stay reachable: Is finds the cause here, As
    // finds the fault below.
    EXPECT_TRUE(core::Is(identity.error(), kErrInvalidAPIKey)) << c.name;
    const auto* api = core::As<core::Fault>(identity.error());
    ASSERT_NE(api, nullptr) << c.name;
    EXPECT_EQ(api->code(), core::Code::kUnauthenticated);
    EXPECT_EQ(api->Name(), "invalid_authorization");
    // The fault's own text is the general one for callers, while Message() on the whole error
    // gives the text of the wrapped cause.
    EXPECT_EQ(api->Message(), "Invalid API credentials");
    // Nothing of the refusal reaches the caller's message.
    EXPECT_EQ(identity.error().Message(), "invalid API key") << c.name;
  }
}

// Only a complete identity is written to the cache, so the second try with the same key asks the
// coordinator again and the count reaches 2.
TEST_F(ValidatorTest, RefusalIsNotCached) {
  SetCoordinatorAnswer(200, R"({"code":401,"msg":"unknown key","data":null})");
  EXPECT_FALSE(Validate("kes_bad").ok());
  EXPECT_FALSE(Validate("kes_bad").ok());
  EXPECT_EQ(CoordinatorCalls(), 2u);
}

// Three cache calls fail on this path: the first read, the leader's second read and the write
// after the coordinator's answer. None of them ends the request.
TEST_F(ValidatorTest, UnreachableCacheDoesNotFailTheRequest) {
  UseStore(std::make_shared<BrokenStore>());
  SetCoordinatorAnswer(200,
                       std::string(R"({"code":200,"data":)") + std::string(kIdentityJSON) + "}");
  auto identity = Validate("kes_good");
  ASSERT_TRUE(identity.ok()) << identity.error().Message();
  EXPECT_EQ(*identity, kIdentity);
}

TEST_F(ValidatorTest, ValidAccessTokenMakesIdentity) {
  json::object claims = GoodClaims();
  // Blanks around the subject are kept in the account; an empty customer passes.
  claims["sub"] = " acct-1 ";
  // The "ext" claims are checked for being strings, not for having content, so an empty one is
  // accepted.
  claims["ext"].as_object()["cid"] = "";
  auto identity = Validate(SignRS256(claims));
  ASSERT_TRUE(identity.ok()) << identity.error().Message();
  // The token's email takes the place of the user ID, so this caller counts as bound to a user.
  EXPECT_EQ(*identity, (binding::CallerIdentity{"", "t1", "p1", " acct-1 ", "u@example.com"}));
  EXPECT_EQ(CoordinatorCalls(), 0u);
  // The key set was fetched once, at start, not per token.
  ASSERT_TRUE(Validate(SignRS256(GoodClaims())).ok());
  ASSERT_EQ(identity_server_.requests().size(), 1u);
  EXPECT_EQ(identity_server_.requests()[0].target, "/.well-known/jwks.json");
}

TEST_F(ValidatorTest, RefusedAccessTokens) {
  const std::string issuer = identity_server_.URL("");
  auto with = [&](auto change) {
    json::object claims = GoodClaims();
    change(claims);
    return claims;
  };
  // A null value here means that the claim is removed, not that it is set to JSON null:
  // ext_with("tid", nullptr) yields claims without "tid".
  auto ext_with = [&](std::string_view name, json::value v) {
    return with([&](json::object& c) {
      if (v.is_null()) {
        c["ext"].as_object().erase(name);
      } else {
        c["ext"].as_object()[name] = v;
      }
    });
  };
  // Put together by hand with a signature that is mere text. The algorithm is refused before the
  // signature matters, so the expected error is the one for the algorithm.
  const std::string es256_token =
      secure::Base64URLEncode(R"({"alg":"ES256","typ":"JWT","kid":"k1"})") + "." +
      secure::Base64URLEncode(json::serialize(GoodClaims())) + "." +
      secure::Base64URLEncode("signature");
  // The trailing dot leaves the third part, the signature, empty.
  const std::string none_token =
      secure::Base64URLEncode(R"({"alg":"none","typ":"JWT","kid":"k1"})") + "." +
      secure::Base64URLEncode(json::serialize(GoodClaims())) + ".";

  struct Case {
    std::string name;
    std::string token;
    const core::Sentinel* want;
  };
  // Apart from the last row, each token has one thing wrong, so the error names that check. "k9"
  // is not in the set and gives key not found, while "k1" signed with key 2 finds a key and fails
  // on the signature. "KES_abc" does not match the case-sensitive prefix, so it is parsed as a
  // token and is malformed.
  const Case cases[] = {
      {"expired", SignRS256(with([](auto& c) { c["exp"] = std::time(nullptr) - 60; })),
       &secure::kErrJwtExpired},
      {"no exp", SignRS256(with([](auto& c) { c.erase("exp"); })), &secure::kErrJwtMissingClaim},
      {"other issuer", SignRS256(with([](auto& c) { c["iss"] = "https://id.example.com"; })),
       &secure::kErrJwtInvalidIssuer},
      {"issuer with trailing slash", SignRS256(with([&](auto& c) { c["iss"] = issuer + "/"; })),
       &secure::kErrJwtInvalidIssuer},
      {"HS256", *secure::SignJwtHS256(GoodClaims(), "secret", "k1"),
       &secure::kErrJwtAlgorithmNotAllowed},
      {"alg none", none_token, &secure::kErrJwtAlgorithmNotAllowed},
      {"ES256", es256_token, &secure::kErrJwtAlgorithmNotAllowed},
      {"unknown key id", SignRS256(GoodClaims(), "k9", secure::testing::kRsaKey2Pem),
       &secure::kErrJwtKeyNotFound},
      {"signed by an unpublished key", SignRS256(GoodClaims(), "k1", secure::testing::kRsaKey2Pem),
       &secure::kErrJwtSignatureInvalid},
      {"blank subject", SignRS256(with([](auto& c) { c["sub"] = "  "; })), &kErrMissingAccountID},
      {"no subject", SignRS256(with([](auto& c) { c.erase("sub"); })), &kErrMissingAccountID},
      {"no ext", SignRS256(with([](auto& c) { c.erase("ext"); })), &kErrInvalidExtraClaims},
      {"ext not object", SignRS256(with([](auto& c) { c["ext"] = "x"; })), &kErrInvalidExtraClaims},
      {"cid a number", SignRS256(ext_with("cid", 5)), &kErrInvalidCustomerID},
      {"tid missing", SignRS256(ext_with("tid", nullptr)), &kErrInvalidTenantID},
      {"pid a number", SignRS256(ext_with("pid", 7)), &kErrInvalidProjectID},
      {"email missing", SignRS256(ext_with("email", nullptr)), &kErrMissingEmail},
      {"api key prefix in capitals", "KES_abc", &secure::kErrJwtMalformed},
  };
  for (const auto& c : cases) {
    auto identity = Validate(c.token);
    ASSERT_FALSE(identity.ok()) << c.name;
    EXPECT_TRUE(core::Is(identity.error(), *c.want))
        << c.name << ": " << identity.error().Message();
    const auto* api = core::As<core::Fault>(identity.error());
    ASSERT_NE(api, nullptr) << c.name;
    EXPECT_EQ(api->Name(), "invalid_authorization");
  }
  EXPECT_EQ(CoordinatorCalls(), 0u);
  // An unknown key id does not fetch the key set again right after it was loaded.
  EXPECT_EQ(identity_server_.requests().size(), 1u);
}

TEST_F(ValidatorTest, AnAudienceWhenTheOperatorSetsOne) {
  // A null argument leaves "aud" out of the claims altogether.
  auto with_aud = [&](json::value aud) {
    json::object claims = GoodClaims();
    if (!aud.is_null()) claims["aud"] = std::move(aud);
    return SignRS256(claims);
  };
  // Unset: "aud" is not looked at.
  EXPECT_TRUE(Validate(with_aud(nullptr)).ok());
  EXPECT_TRUE(Validate(with_aud("someone-else")).ok());

  // Only the options differ; the coordinator, cache and loaded keys are the ones the fixture
  // built.
  validator_ = std::make_unique<Validator>(
      *coordinator_, *api_keys_, *keys_,
      ValidatorOptions{
          .issuer = identity_server_.URL(""), .audience = "kestro", .now = {}, .logger = {}});
  // "kestro-admin" begins with the audience but is refused: the whole text must match, either
  // alone or as one entry of a list.
  const struct {
    std::string_view name;
    json::value aud;
    bool ok;
  } cases[] = {
      {"the audience", "kestro", true},
      {"a list holding it", json::array{"other", "kestro"}, true},
      {"another audience", "kestro-admin", false},
      {"a list without it", json::array{"other"}, false},
      {"no aud", nullptr, false},
  };
  for (const auto& c : cases) {
    auto identity = Validate(with_aud(c.aud));
    EXPECT_EQ(identity.ok(), c.ok) << c.name;
    if (!identity.ok()) {
      EXPECT_TRUE(core::Is(identity.error(), secure::kErrJwtInvalidAudience)) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestro::identity
