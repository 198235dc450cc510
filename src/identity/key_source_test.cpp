#include "identity/key_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <thread>

#include "core/wait_until.h"
#include "httpclient/test_server.h"
#include "identity/flight.h"
#include "identity/testing.h"
#include "secure/jwks.h"
#include "secure/test_keys.h"

namespace kestro::identity {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

secure::JsonWebKeySet Set(std::string_view kid, std::string_view pem) {
  auto key = *secure::RsaPrivateKey::FromPem(pem);
  return *secure::JsonWebKeySet::FromJson(
      json::object{{"keys", json::array{secure::ToJwk(kid, key.PublicKey())}}});
}

json::object Header(std::string_view kid) { return {{"alg", "RS256"}, {"kid", kid}}; }

// A key set that the identity service rotates, with a count of the fetches. While `held`, a
// fetch waits for Release before it answers.
struct RotatingKeys {
  std::atomic<int> fetches{0};
  std::atomic<bool> rotated{false};
  std::atomic<bool> failing{false};
  std::atomic<bool> held{false};
  Flight<bool> release;

  KeySetFetcher Fetcher() {
    return [this](const core::Context& ctx) -> core::Task<core::Result<secure::JsonWebKeySet>> {
      ++fetches;
      if (held) (void)co_await release.Wait(ctx);
      if (failing) co_return core::Error("identity service unavailable");
      co_return rotated ? Set("k2", secure::testing::kRsaKey2Pem)
                        : Set("k1", secure::testing::kRsaKey1Pem);
    };
  }
};

core::Result<secure::JwtVerificationKey> Lookup(JwksKeySource& source, json::object header) {
  return core::RunSync([&]() -> core::Task<core::Result<secure::JwtVerificationKey>> {
    co_return co_await source.Lookup(core::Context::Background(), header);
  });
}

core::Status Refresh(JwksKeySource& source) {
  return core::RunSync(source.Refresh(core::Context::Background()));
}

TEST(JwksKeySource, UnknownKeyIDRefetchesAtMostOncePerInterval) {
  RotatingKeys service;
  std::chrono::steady_clock::time_point now{};
  JwksKeySourceOptions options;
  options.min_refresh_interval = std::chrono::minutes(1);
  options.clock = [&] { return now; };
  JwksKeySource source(core::Context::Background(), service.Fetcher(), options);

  ASSERT_TRUE(Refresh(source).ok());
  EXPECT_TRUE(Lookup(source, Header("k1")).ok());
  EXPECT_EQ(service.fetches, 1);

  // The set was rotated, but the last fetch is too recent to fetch again.
  service.rotated = true;
  auto key = Lookup(source, Header("k2"));
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(core::Is(key.error(), secure::kErrJwtKeyNotFound));
  EXPECT_EQ(service.fetches, 1);

  // Once the interval has passed, one unknown key id fetches the new set.
  now += std::chrono::minutes(1);
  EXPECT_TRUE(Lookup(source, Header("k2")).ok());
  EXPECT_EQ(service.fetches, 2);
  // Forged key ids do not cause a fetch per token.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(Lookup(source, Header("forged")).ok());
  // A header without a key id never causes one.
  now += std::chrono::minutes(5);
  EXPECT_FALSE(Lookup(source, json::object{{"alg", "RS256"}}).ok());
  EXPECT_EQ(service.fetches, 2);
}

TEST(JwksKeySource, FailedFetchKeepsTheHeldSet) {
  RotatingKeys service;
  std::chrono::steady_clock::time_point now{};
  JwksKeySourceOptions options;
  options.clock = [&] { return now; };
  JwksKeySource source(core::Context::Background(), service.Fetcher(), options);

  // A lookup before any set was loaded fetches one; Find never does.
  EXPECT_FALSE(source.Loaded());
  EXPECT_TRUE(core::Is(source.Find(Header("k1")).error(), secure::kErrJwtKeyNotFound));
  EXPECT_TRUE(Lookup(source, Header("k1")).ok());
  EXPECT_EQ(service.fetches, 1);

  service.failing = true;
  EXPECT_FALSE(Refresh(source).ok());
  EXPECT_TRUE(Lookup(source, Header("k1")).ok());
  EXPECT_TRUE(source.Find(Header("k1")).ok());
}

TEST(JwksKeySource, ConcurrentFetchesAreOneAndHeldKeysNeverWait) {
  RotatingKeys service;
  std::atomic<std::chrono::steady_clock::time_point> now{};
  JwksKeySourceOptions options;
  options.clock = [&] { return now.load(); };
  JwksKeySource source(core::Context::Background(), service.Fetcher(), options);
  ASSERT_TRUE(Refresh(source).ok());
  ASSERT_EQ(service.fetches, 1);
  now = now.load() + options.min_refresh_interval;

  // The service rotates its keys and is slow to answer: every token naming the new key waits
  // for the one fetch, on whichever loop it arrived, and no loop is held meanwhile.
  service.rotated = true;
  service.held = true;
  testing::Loops loops(2);
  std::vector<std::future<core::Result<secure::JwtVerificationKey>>> waiting;
  for (int i = 0; i < 20; ++i) {
    waiting.push_back(
        loops.Start(i % 2, [&]() -> core::Task<core::Result<secure::JwtVerificationKey>> {
          co_return co_await source.Lookup(core::Context::Background(), Header("k2"));
        }));
  }
  EXPECT_TRUE(loops.Answers(0));
  EXPECT_TRUE(loops.Answers(1));
  // A key of the held set is found at once, while the fetch is under way.
  auto held = loops.Start(1, [&]() -> core::Task<core::Result<secure::JwtVerificationKey>> {
    co_return co_await source.Lookup(core::Context::Background(), Header("k1"));
  });
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(held.get().ok());
  EXPECT_EQ(service.fetches, 2);

  service.release.Finish(true);
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(w.get().ok());
  }
  EXPECT_EQ(service.fetches, 2);
}

TEST(JwksKeySource, BackgroundTaskLoadsTheSetAtStart) {
  RotatingKeys service;
  testing::Loops loops(1);
  JwksKeySourceOptions options;
  options.background = loops.Executor(0);
  {
    JwksKeySource source(core::Context::Background(), service.Fetcher(), options);
    ASSERT_TRUE(core::testing::WaitUntil([&] { return source.Loaded(); }));
    EXPECT_TRUE(source.Find(Header("k1")).ok());
    EXPECT_EQ(service.fetches, 1);
  }
  // The task ends with the source: the loop has nothing left to run.
  EXPECT_TRUE(loops.Answers(0));
}

// A real identity service on loopback that answers its first key-set request and fails or stalls
// the next: a key of the held set is found all the while, by Find and by Lookup, and after the
// failed refresh.
TEST(JwksKeySource, HeldSetServesWhileTheServiceFailsOrStalls) {
  const std::string jwks = json::serialize(json::object{
      {"keys",
       json::array{secure::ToJwk(
           "k1", secure::RsaPrivateKey::FromPem(secure::testing::kRsaKey1Pem)->PublicKey())}}});
  for (const bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "second answer stalls" : "second answer fails");
    std::atomic<int> requests{0};
    httpclient::testing::TestServer service([&](const httpclient::testing::ReceivedRequest& req,
                                                httpclient::testing::Connection& conn) {
      if (req.target != "/.well-known/jwks.json") {
        conn.Write(httpclient::testing::Reply(404, ""));
        return;
      }
      if (++requests == 1) {
        conn.Write(httpclient::testing::Reply(200, jwks));
        return;
      }
      if (stall) {
        conn.Hang();  // until the server stops
        return;
      }
      conn.Write(httpclient::testing::Reply(503, "unavailable"));
    });
    cloud::CloudOptions cloud;
    cloud.identity_url = service.URL("");
    testing::Loops loops(1);
    auto source = NewIdentityKeySource(core::Context::Background(), cloud);
    ASSERT_TRUE(Refresh(*source).ok());

    // The second fetch runs on a loop of its own; the held set answers while it is under way.
    auto refresh = loops.Start(0, [&]() -> core::Task<core::Status> {
      co_return co_await source->Refresh(core::Context::Background());
    });
    ASSERT_TRUE(core::testing::WaitUntil([&] { return requests >= 2; }));
    EXPECT_TRUE(source->Find(Header("k1")).ok());
    EXPECT_TRUE(Lookup(*source, Header("k1")).ok());

    if (stall) service.Stop();  // the stalled answer ends as a failure
    ASSERT_EQ(refresh.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(refresh.get().ok());
    EXPECT_TRUE(source->Find(Header("k1")).ok());
    EXPECT_TRUE(Lookup(*source, Header("k1")).ok());
    EXPECT_EQ(requests, 2);
  }
}

}  // namespace
}  // namespace kestro::identity
