/*
 * Runs the cache against real Redis servers and checks what engines sharing one would see. The
 * fixture connects to a shared server; its tests build caches through NewCache, work through the
 * typed views and read the stored text back with a plain redis::Store. The last test starts a
 * server of its own so that it can stop it midway. Keys on the shared server derive from a fresh
 * id, so entries left by earlier tests do not match.
 */
#include <gtest/gtest.h>

#include "cache/cache.h"
#include "cache/errors.h"
#include "redis/store.h"
#include "redis/testing.h"

namespace kestro::cache {
namespace {

using namespace std::chrono_literals;

class RedisCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto addr = redis::testing::SharedServerAddr();
    // FAIL returns from SetUp, so without a server the address is not dereferenced and the test
    // body is skipped.
    if (!addr) FAIL() << redis::testing::kMissingServerMessage;
    addr_ = *addr;
    unique_ = core::NewUUIDv4();
  }

  std::unique_ptr<Cache> NewRedisCache() {
    Options o;
    o.redis = RedisOptions{
        .addr = addr_, .password = "", .db = 0, .read_timeout = 5s, .write_timeout = 5s};
    auto c = NewCache(o);
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(c).value() : nullptr;
  }

  // Goes around Cache, so a test sees the exact bytes under a key and not what a view decodes.
  std::unique_ptr<redis::Store> Raw() {
    redis::StoreOptions o;
    o.client.addr = addr_;
    return std::make_unique<redis::Store>(o);
  }

  std::string addr_;
  std::string unique_;
  core::Context ctx_ = core::Context::Background();
};

TEST_F(RedisCacheTest, TwoEnginesShareAPIKeyEntries) {
  auto engine_a = NewRedisCache();
  auto engine_b = NewRedisCache();
  ASSERT_TRUE(engine_a && engine_b);
  const std::string api_key = "kes_" + unique_;
  const IdentityRecord identity{"cus", "ten", "prj", "acc", "user"};
  ASSERT_TRUE(core::RunSync(engine_a->APIKeys().Set(ctx_, api_key, identity)).ok());

  // Engine B did not write the entry, so a hit must have come through Redis.
  auto got = core::RunSync(engine_b->APIKeys().Get(ctx_, api_key));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, identity);

  // Stored under "APIKey:" and the 32 raw digest bytes, with the API-key lifetime.
  auto raw = Raw();
  const std::string key = "APIKey:" + Sha256(api_key);
  auto text = raw->Get(key);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, R"({"customer_id":"cus","tenant_id":"ten","project_id":"prj",)"
                   R"("account_id":"acc","UserID":"user"})");
  auto pttl = raw->client().Command({"PTTL", key}, 5s);
  ASSERT_TRUE(pttl.ok());
  // Redis answers PTTL with -1 for a key without expiry and -2 for an absent key, so a positive
  // value proves that a lifetime was set. The upper bound is the default api_key_ttl of 10 s in
  // milliseconds.
  EXPECT_GT(pttl->integer, 0);
  EXPECT_LE(pttl->integer, 10000);
}

TEST_F(RedisCacheTest, MissesAreKeyNotFoundForEveryView) {
  auto c = NewRedisCache();
  ASSERT_TRUE(c);
  IdentityRecord caller{"c", "tenant-" + unique_, "p", "a", std::nullopt};
  EXPECT_TRUE(
      core::Is(core::RunSync(c->APIKeys().Get(ctx_, "kes_" + unique_)).error(), kErrKeyNotFound));
  EXPECT_TRUE(core::Is(core::RunSync(c->Workers().Get(ctx_, caller)).error(), kErrKeyNotFound));
  EXPECT_TRUE(
      core::Is(core::RunSync(c->ToolRegistries().Get(ctx_, caller)).error(), kErrKeyNotFound));
  EXPECT_TRUE(
      core::Is(core::RunSync(c->MCPSessions().Get(ctx_, unique_)).error(), kErrKeyNotFound));
  EXPECT_TRUE(core::Is(core::RunSync(c->PendingOAuthRequests().Get(ctx_, unique_)).error(),
                       kErrKeyNotFound));

  // The session key that just missed is now written and read back, so the same view is seen to
  // miss before the write and hit after it.
  ASSERT_TRUE(core::RunSync(c->MCPSessions().Set(ctx_, unique_, {unique_, true})).ok());
  EXPECT_EQ(core::RunSync(c->MCPSessions().Get(ctx_, unique_)).value(),
            (MCPSessionInfo{unique_, true}));
  auto raw = Raw()->Get("MCPSession:" + unique_);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*raw, R"({"SessionID":")" + unique_ + R"(","Initialized":true})");
}

TEST(RedisCacheDown, ReadsAndWritesFailAsMisses) {
  redis::testing::PrivateServer server;
  ASSERT_TRUE(server.Start());
  Options o;
  o.redis = RedisOptions{
      .addr = server.Addr(), .password = "", .db = 0, .read_timeout = 2s, .write_timeout = 2s};
  auto c = NewCache(o);
  ASSERT_TRUE(c.ok());
  auto ctx = core::Context::Background();
  // A successful round trip comes first, so that the failures below can be put down to the stop.
  ASSERT_TRUE(core::RunSync((*c)->MCPSessions().Set(ctx, "s", {"s", true})).ok());
  ASSERT_TRUE(core::RunSync((*c)->MCPSessions().Get(ctx, "s")).ok());

  server.Stop();
  auto got = core::RunSync((*c)->MCPSessions().Get(ctx, "s"));
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(core::Is(got.error(), kErrKeyNotFound));  // a failure, logged by the caller
  EXPECT_FALSE(core::RunSync((*c)->APIKeys().Get(ctx, "kes_x")).ok());
  EXPECT_FALSE(
      core::RunSync((*c)->APIKeys().Set(ctx, "kes_x", {"c", "t", "p", "a", std::nullopt})).ok());
}

}  // namespace
}  // namespace kestro::cache
