/*
 * Runs Store against a live Redis server and checks what reaches the server as well as what the
 * methods return. The fixture takes the shared server's address and a fresh key prefix, and its
 * tests build stores with short time-outs and, for counters, an injected clock. Raw commands sent
 * through the store's own client read expiries and key existence, which Store does not expose. The
 * restart test stands outside the fixture because it has to kill its server.
 */
#include <gtest/gtest.h>

#include <thread>

#include "redis/store.h"
#include "redis/testing.h"

namespace kestro::redis {
namespace {

namespace chr = std::chrono;
using namespace std::string_literals;

// Builds a UTC instant: the date becomes a day count since the epoch and the time of day is added
// as durations, so no local time zone enters.
SysTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return chr::sys_days{chr::year{y} / chr::month{mo} / chr::day{d}} + chr::hours{h} +
         chr::minutes{mi} + chr::seconds{s} + chr::milliseconds{ms};
}

class StoreTest : public ::testing::Test {
 protected:
  // Without a server address the test fails instead of being skipped. FAIL also returns from
  // SetUp, and GoogleTest then does not run the test body.
  void SetUp() override {
    auto addr = testing::SharedServerAddr();
    if (!addr) FAIL() << testing::kMissingServerMessage;
    addr_ = *addr;
    prefix_ = testing::UniquePrefix();
  }

  // An empty `clock` keeps the default wall clock; copying the empty function into the options
  // would make the first call to it throw.
  std::unique_ptr<Store> NewStore(std::function<SysTime()> clock = nullptr) {
    StoreOptions o;
    o.client.addr = addr_;
    o.read_timeout = chr::seconds(5);
    o.write_timeout = chr::seconds(5);
    if (clock) o.clock = std::move(clock);
    return std::make_unique<Store>(std::move(o));
  }

  // Sends a raw command and returns its integer. On failure it records the error and returns -999,
  // which cannot be mistaken for the -1 or -2 that PTTL uses for "no expiry" and "no key".
  std::int64_t Integer(Store& s, std::vector<std::string> args) {
    auto r = s.client().Command(args, chr::seconds(5));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? r->integer : -999;
  }

  std::string addr_;
  std::string prefix_;
};

TEST_F(StoreTest, KeysAndValuesAreBinarySafe) {
  auto s = NewStore();
  // Bytes that would break or extend a formatted command: NUL, CR LF, spaces, a second command.
  const std::string key = prefix_ + "k\0 \r\nSET x y"s;
  // The s suffix keeps the bytes after the NUL, which a plain C string would lose. The tail spells
  // a complete PING request, so the value survives only if it is sent by length and not by line
  // ends.
  const std::string value = "v\0\xff\r\n*1\r\n$4\r\nPING"s;
  ASSERT_TRUE(s->Set(key, value, chr::seconds(30)).ok());
  auto got = s->Get(key);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, value);
  // The key cut right after its NUL must be a miss; a hit would mean that the rest of the longer
  // key had been dropped on the way.
  EXPECT_TRUE(core::Is(s->Get(prefix_ + "k\0"s).error(), kErrNil));
}

TEST_F(StoreTest, SetExpiryAndMissingKeys) {
  auto s = NewStore();
  ASSERT_TRUE(s->Set(prefix_ + "ttl", "v", chr::seconds(30)).ok());
  ASSERT_TRUE(s->Set(prefix_ + "forever", "v", chr::seconds(0)).ok());
  // PTTL is already counting down when it is read, so only a range can be checked.
  auto pttl = Integer(*s, {"PTTL", prefix_ + "ttl"});
  EXPECT_GT(pttl, 0);
  EXPECT_LE(pttl, 30000);
  EXPECT_EQ(Integer(*s, {"PTTL", prefix_ + "forever"}), -1);  // no expiry

  auto missing = s->Get(prefix_ + "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(core::Is(missing.error(), kErrNil));
  EXPECT_TRUE(core::Is(s->HGet(prefix_ + "missing", "f").error(), kErrNil));
}

TEST_F(StoreTest, HashOperations) {
  auto s = NewStore();
  const std::string key = prefix_ + "hash";
  ASSERT_TRUE(s->HSet(key, {{"a", "1"}, {"b", "\0two"s}}).ok());
  auto a = s->HGet(key, "a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "1");
  EXPECT_TRUE(core::Is(s->HGet(key, "c").error(), kErrNil));
  auto all = s->HGetAll(key);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"a", "1"}, {"b", "\0two"s}}));

  // Once deleted, the key reads as an empty map without an error, unlike Get and HGet, which
  // report kErrNil.
  ASSERT_TRUE(s->Delete(key).ok());
  auto empty = s->HGetAll(key);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST_F(StoreTest, WrongTypeIsAnErrorNotAMiss) {
  auto s = NewStore();
  ASSERT_TRUE(s->HSet(prefix_ + "h", {{"f", "v"}}).ok());
  // GET on a hash makes the server answer with an error. It has to stay distinct from kErrNil, or
  // callers would treat a wrongly typed key as absent.
  auto r = s->Get(prefix_ + "h");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(core::Is(r.error(), kErrNil));
  EXPECT_NE(r.error().Message().find("WRONGTYPE"), std::string::npos) << r.error().Message();
}

TEST_F(StoreTest, CounterExpiresAtTheLastMillisecondOfItsWindow) {
  // Instants in the future, so that the keys outlive the test.
  struct Case {
    const char* unit;
    SysTime now;
    SysTime expires;
  } cases[] = {
      {"mo", At(2099, 1, 31, 8, 30, 0), At(2099, 1, 31, 23, 59, 59, 999)},
      {"mo", At(2099, 4, 1, 0, 0, 0), At(2099, 4, 30, 23, 59, 59, 999)},
      {"d", At(2099, 4, 1, 7, 0, 0), At(2099, 4, 1, 23, 59, 59, 999)},
      {"h", At(2099, 4, 1, 7, 15, 0), At(2099, 4, 1, 7, 59, 59, 999)},
      {"m", At(2099, 4, 1, 7, 15, 59, 500), At(2099, 4, 1, 7, 15, 59, 999)},
  };
  // The store's clock reads this variable by reference, so assigning to it moves the store's time.
  // It is declared before the store so that it outlives it.
  SysTime now;
  auto s = NewStore([&] { return now; });
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.unit) + " case " + std::to_string(i));
    const std::string key = prefix_ + "counter" + std::to_string(i++);
    now = c.now;
    ASSERT_TRUE(s->IncrementCounter(core::Context::Background(), key, c.unit, 1).ok());
    // PEXPIRETIME gives the absolute expiry in Unix milliseconds, so the comparison is exact
    // however long the test takes.
    EXPECT_EQ(Integer(*s, {"PEXPIRETIME", key}), UnixMillis(c.expires));
    // A later count in the same window keeps the expiry.
    now = c.now + chr::milliseconds(1);
    ASSERT_TRUE(s->IncrementCounter(core::Context::Background(), key, c.unit, 2).ok());
    EXPECT_EQ(Integer(*s, {"PEXPIRETIME", key}), UnixMillis(c.expires));
    auto count = s->GetCounter(core::Context::Background(), key, c.unit);
    ASSERT_TRUE(count.ok());
    // One millisecond later is still the same sub-bucket in these cases, so 1 + 2 lands in one
    // field. In the "m" case, 07:15:59.500 and .501 share a second.
    EXPECT_EQ(*count, 3);
  }
}

TEST_F(StoreTest, CounterSumsSubBucketsAndToleratesGarbage) {
  SysTime now = At(2099, 5, 6, 7, 8, 9);
  auto s = NewStore([&] { return now; });
  auto ctx = core::Context::Background();
  const std::string key = prefix_ + "hours";
  ASSERT_TRUE(s->IncrementCounter(ctx, key, "h", 2).ok());
  now += chr::minutes(5);  // another sub-bucket of the same hour
  ASSERT_TRUE(s->IncrementCounter(ctx, key, "h", 3).ok());
  auto fields = s->HGetAll(key);
  ASSERT_TRUE(fields.ok());
  // At 07:08:09 the field is minute 8, and five minutes later it is 13. The two fields hold 2 and
  // 3, so the count below is 5.
  EXPECT_EQ(*fields, (std::map<std::string, std::string>{{"8", "2"}, {"13", "3"}}));
  auto count = s->GetCounter(ctx, key, "h");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 5);

  auto missing = s->GetCounter(ctx, prefix_ + "none", "h");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, 0);

  // The valid fields 2 and 3 are still there, yet one unreadable field turns the whole count into
  // 0.
  ASSERT_TRUE(s->HSet(key, {{"x", "not a number"}}).ok());
  auto garbage = s->GetCounter(ctx, key, "h");
  ASSERT_TRUE(garbage.ok());
  EXPECT_EQ(*garbage, 0);
}

TEST_F(StoreTest, UnknownUnitFailsWithoutCounting) {
  auto s = NewStore();
  auto r = s->IncrementCounter(core::Context::Background(), prefix_ + "w", "w", 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "cannot recognize rate limit time unit w");
  // The unit is parsed before the first write, so a rejected unit leaves no key behind.
  EXPECT_EQ(Integer(*s, {"EXISTS", prefix_ + "w"}), 0);
}

TEST_F(StoreTest, CommandTimesOutAndTheClientRecovers) {
  auto s = NewStore();
  // BLPOP on an empty list blocks server-side for 2 s: longer than the command's time-out.
  auto r = s->client().Command({"BLPOP", prefix_ + "empty", "2"}, chr::milliseconds(100));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), kErrTimeout)) << r.error().Message();
  // The abandoned BLPOP may still be answered later. These commands must get their own replies,
  // not that late one.
  ASSERT_TRUE(s->Set(prefix_ + "after", "ok", chr::seconds(30)).ok());
  auto got = s->Get(prefix_ + "after");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "ok");
}

TEST_F(StoreTest, ConcurrentCommandsShareThePool) {
  SysTime now = At(2099, 7, 1, 0, 0, 0);
  auto s = NewStore([now] { return now; });
  const std::string key = prefix_ + "concurrent";
  {
    // The threads join when this block closes, so the count below is read after all 4 × 50 = 200
    // increments. An ASSERT that fails inside the lambda ends only that thread's loop.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          ASSERT_TRUE(s->IncrementCounter(core::Context::Background(), key, "d", 1).ok());
        }
      });
    }
  }
  auto count = s->GetCounter(core::Context::Background(), key, "d");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 200);
  EXPECT_GE(s->client().IdleConnections(), 1u);
  // Four threads run at most four commands at a time, so no more than four connections should be
  // left idle.
  EXPECT_LE(s->client().IdleConnections(), 4u);
}

// Uses a private server because it is killed midway. The store keeps one fixed address, so the
// test depends on the server coming back on the same port.
TEST(StoreRestart, ReconnectsAfterTheServerComesBack) {
  testing::PrivateServer server;
  ASSERT_TRUE(server.Start());
  StoreOptions o;
  o.client.addr = server.Addr();
  o.read_timeout = chr::seconds(2);
  o.write_timeout = chr::seconds(2);
  Store s(o);
  ASSERT_TRUE(s.Set("k", "before", chr::seconds(0)).ok());
  // The one idle connection shows that the store still holds a link which the stop below will
  // break.
  EXPECT_EQ(s.client().IdleConnections(), 1u);

  server.Stop();
  auto down = s.Get("k");
  ASSERT_FALSE(down.ok());
  EXPECT_FALSE(core::Is(down.error(), kErrNil));  // a failure, not a miss
  EXPECT_FALSE(s.Set("k", "while down", chr::seconds(0)).ok());

  // The pooled connection died with the server; the next command opens a new one.
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(s.Set("k", "after", chr::seconds(0)).ok());
  auto got = s.Get("k");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "after");
}

}  // namespace
}  // namespace kestro::redis
