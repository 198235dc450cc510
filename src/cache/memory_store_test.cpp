#include "cache/memory_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <thread>

#include "cache/errors.h"
#include "core/task.h"
#include "core/wait_until.h"

namespace kestro::cache {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// A clock that tests move by hand; readable from the sweeper thread.
class FakeClock {
 public:
  SteadyTime Now() const { return SteadyTime(std::chrono::nanoseconds(ns_.load())); }
  void Advance(core::Duration d) { ns_ += d.count(); }
  std::function<SteadyTime()> Fn() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::int64_t> ns_{1'000'000'000'000};
};

// The store's operations run to completion off any loop.
core::Status Set(MemoryStore& store, std::string_view key, std::string value, core::Duration ttl) {
  return core::RunSync(store.Set(core::Context::Background(), key, std::move(value), ttl));
}
core::Result<std::string> Get(MemoryStore& store, std::string_view key) {
  return core::RunSync(store.Get(core::Context::Background(), key));
}

// A store whose sweeper never runs on its own during a test.
MemoryStoreOptions ManualSweep(FakeClock& clock) {
  return MemoryStoreOptions{.clock = clock.Fn(), .sweep_interval = 24h};
}

TEST(MemoryStore, EntryOutlivesItsLifetimeUntilTheSweep) {
  FakeClock clock;
  MemoryStore store(ManualSweep(clock));
  ASSERT_TRUE(Set(store, "k", "v", 10s).ok());

  clock.Advance(10500ms);  // expired, but no sweep has run: still returned
  auto r = Get(store, "k");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "v");

  store.Sweep();
  auto gone = Get(store, "k");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(core::Is(gone.error(), kErrKeyNotFound));
  EXPECT_EQ(store.Size(), 0u);
}

TEST(MemoryStore, SweepKeepsLiveEntriesAndOverwriteRenewsTheLifetime) {
  FakeClock clock;
  MemoryStore store(ManualSweep(clock));
  ASSERT_TRUE(Set(store, "short", "1", 1s).ok());
  ASSERT_TRUE(Set(store, "long", "2", 1h).ok());
  ASSERT_TRUE(Set(store, "zero", "3", 0s).ok());
  ASSERT_TRUE(Set(store, "renewed", "old", 1s).ok());
  clock.Advance(500ms);
  ASSERT_TRUE(Set(store, "renewed", "new", 10s).ok());

  clock.Advance(1s);
  store.Sweep();
  EXPECT_FALSE(Get(store, "short").ok());
  EXPECT_FALSE(Get(store, "zero").ok());
  EXPECT_EQ(Get(store, "long").value(), "2");
  EXPECT_EQ(Get(store, "renewed").value(), "new");
}

TEST(MemoryStore, SweeperRunsOnItsOwn) {
  FakeClock clock;
  MemoryStore store({.clock = clock.Fn(), .sweep_interval = 1ms});
  ASSERT_TRUE(Set(store, "k", "v", 10s).ok());
  clock.Advance(12s);
  // Bounded wait for the background sweeper; never asserts how long it took.
  EXPECT_TRUE(core::testing::WaitUntil([&] { return store.Size() == 0; }));
}

// The in-process store never suspends its caller: a coroutine that writes and reads it finishes
// within the one loop step that started it.
TEST(MemoryStore, AnswersWithoutSuspending) {
  MemoryStore store(MemoryStoreOptions{.sweep_interval = 24h});
  boost::asio::io_context loop;
  bool done = false;
  boost::asio::co_spawn(
      loop,
      [&]() -> core::Task<void> {
        auto ctx = core::Context::Background();
        for (int i = 0; i < 10; ++i) {
          EXPECT_TRUE((co_await store.Set(ctx, "k" + std::to_string(i), "v", 1h)).ok());
          EXPECT_TRUE((co_await store.Get(ctx, "k" + std::to_string(i))).ok());
        }
        EXPECT_TRUE(core::Is((co_await store.Get(ctx, "absent")).error(), kErrKeyNotFound));
        done = true;
      },
      boost::asio::detached);
  EXPECT_EQ(loop.run_one(), 1u);
  EXPECT_TRUE(done);
}

TEST(MemoryStore, ConcurrentWritersAndReaders) {
  MemoryStore store;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string key = "k" + std::to_string(i % 50);
        ASSERT_TRUE(Set(store, key, std::to_string(t), 1h).ok());
        auto r = Get(store, key);
        ASSERT_TRUE(r.ok());
      }
    });
  }
  threads.clear();
  EXPECT_EQ(store.Size(), 50u);
}

}  // namespace
}  // namespace kestro::cache
