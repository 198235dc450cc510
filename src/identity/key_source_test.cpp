#include "identity/key_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json/serialize.hpp>
#include <thread>

#include "secure/jwks.h"
#include "secure/test_keys.h"

namespace kestro::identity {
namespace {

namespace json = boost::json;

secure::JsonWebKeySet Set(std::string_view kid, std::string_view pem) {
  auto key = *secure::RsaPrivateKey::FromPem(pem);
  return *secure::JsonWebKeySet::FromJson(
      json::object{{"keys", json::array{secure::ToJwk(kid, key.PublicKey())}}});
}

json::object Header(std::string_view kid) { return {{"alg", "RS256"}, {"kid", kid}}; }

// A key set that the identity service rotates, with a count of the fetches.
struct RotatingKeys {
  std::atomic<int> fetches{0};
  std::atomic<bool> rotated{false};
  std::atomic<bool> failing{false};

  KeySetFetcher Fetcher() {
    return [this](const core::Context&) -> core::Result<secure::JsonWebKeySet> {
      ++fetches;
      if (failing) return core::Error("identity service unavailable");
      return rotated ? Set("k2", secure::testing::kRsaKey2Pem)
                     : Set("k1", secure::testing::kRsaKey1Pem);
    };
  }
};

TEST(JwksKeySource, UnknownKeyIDRefetchesAtMostOncePerInterval) {
  RotatingKeys service;
  std::chrono::steady_clock::time_point now{};
  JwksKeySourceOptions options;
  options.background = false;
  options.min_refresh_interval = std::chrono::minutes(1);
  options.clock = [&] { return now; };
  JwksKeySource source(core::Context::Background(), service.Fetcher(), options);
  auto ctx = core::Context::Background();

  ASSERT_TRUE(source.Refresh(ctx).ok());
  EXPECT_TRUE(source.Lookup(ctx, Header("k1")).ok());
  EXPECT_EQ(service.fetches, 1);

  // The set was rotated, but the last fetch is too recent to fetch again.
  service.rotated = true;
  auto key = source.Lookup(ctx, Header("k2"));
  ASSERT_FALSE(key.ok());
  EXPECT_TRUE(core::Is(key.error(), secure::kErrJwtKeyNotFound));
  EXPECT_EQ(service.fetches, 1);

  // Once the interval has passed, one unknown key id fetches the new set.
  now += std::chrono::minutes(1);
  EXPECT_TRUE(source.Lookup(ctx, Header("k2")).ok());
  EXPECT_EQ(service.fetches, 2);
  // Forged key ids do not cause a fetch per token.
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(source.Lookup(ctx, Header("forged")).ok());
  // A header without a key id never causes one.
  now += std::chrono::minutes(5);
  EXPECT_FALSE(source.Lookup(ctx, json::object{{"alg", "RS256"}}).ok());
  EXPECT_EQ(service.fetches, 2);
}

TEST(JwksKeySource, FailedFetchKeepsTheHeldSet) {
  RotatingKeys service;
  std::chrono::steady_clock::time_point now{};
  JwksKeySourceOptions options;
  options.background = false;
  options.clock = [&] { return now; };
  JwksKeySource source(core::Context::Background(), service.Fetcher(), options);
  auto ctx = core::Context::Background();

  // A lookup before any set was loaded fetches one.
  EXPECT_FALSE(source.Loaded());
  EXPECT_TRUE(source.Lookup(ctx, Header("k1")).ok());
  EXPECT_EQ(service.fetches, 1);

  service.failing = true;
  EXPECT_FALSE(source.Refresh(ctx).ok());
  EXPECT_TRUE(source.Lookup(ctx, Header("k1")).ok());
}

TEST(JwksKeySource, BackgroundTaskLoadsTheSetAtStart) {
  RotatingKeys service;
  JwksKeySource source(core::Context::Background(), service.Fetcher());
  for (int i = 0; i < 500 && !source.Loaded(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(source.Loaded());
  EXPECT_TRUE(source.Lookup(core::Context::Background(), Header("k1")).ok());
  EXPECT_EQ(service.fetches, 1);
}

}  // namespace
}  // namespace kestro::identity
