#include "cache/memory_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cache/errors.h"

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

// A store whose sweeper never runs on its own during a test.
MemoryStoreOptions ManualSweep(FakeClock& clock) {
  return MemoryStoreOptions{.clock = clock.Fn(), .sweep_interval = 24h};
}

TEST(MemoryStore, EntryOutlivesItsLifetimeUntilTheSweep) {
  FakeClock clock;
  MemoryStore store(ManualSweep(clock));
  auto ctx = core::Context::Background();
  ASSERT_TRUE(store.Set(ctx, "k", "v", 10s).ok());

  clock.Advance(10500ms);  // expired, but no sweep has run: still returned
  auto r = store.Get(ctx, "k");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "v");

  store.Sweep();
  auto gone = store.Get(ctx, "k");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(core::Is(gone.error(), kErrKeyNotFound));
  EXPECT_EQ(store.Size(), 0u);
}

TEST(MemoryStore, SweepKeepsLiveEntriesAndOverwriteRenewsTheLifetime) {
  FakeClock clock;
  MemoryStore store(ManualSweep(clock));
  auto ctx = core::Context::Background();
  ASSERT_TRUE(store.Set(ctx, "short", "1", 1s).ok());
  ASSERT_TRUE(store.Set(ctx, "long", "2", 1h).ok());
  ASSERT_TRUE(store.Set(ctx, "zero", "3", 0s).ok());
  ASSERT_TRUE(store.Set(ctx, "renewed", "old", 1s).ok());
  clock.Advance(500ms);
  ASSERT_TRUE(store.Set(ctx, "renewed", "new", 10s).ok());

  clock.Advance(1s);
  store.Sweep();
  EXPECT_FALSE(store.Get(ctx, "short").ok());
  EXPECT_FALSE(store.Get(ctx, "zero").ok());
  EXPECT_EQ(store.Get(ctx, "long").value(), "2");
  EXPECT_EQ(store.Get(ctx, "renewed").value(), "new");
}

TEST(MemoryStore, SweeperRunsOnItsOwn) {
  FakeClock clock;
  MemoryStore store({.clock = clock.Fn(), .sweep_interval = 1ms});
  auto ctx = core::Context::Background();
  ASSERT_TRUE(store.Set(ctx, "k", "v", 10s).ok());
  clock.Advance(12s);
  // Bounded wait for the background sweeper; never asserts how long it took.
  for (int i = 0; i < 5000 && store.Size() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(store.Size(), 0u);
}

TEST(MemoryStore, ConcurrentWritersAndReaders) {
  MemoryStore store;
  auto ctx = core::Context::Background();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string key = "k" + std::to_string(i % 50);
        ASSERT_TRUE(store.Set(ctx, key, std::to_string(t), 1h).ok());
        auto r = store.Get(ctx, key);
        ASSERT_TRUE(r.ok());
      }
    });
  }
  threads.clear();
  EXPECT_EQ(store.Size(), 50u);
}

}  // namespace
}  // namespace kestro::cache
