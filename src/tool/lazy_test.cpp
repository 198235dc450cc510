/*
 * Checks that Lazy computes once, agrees on one stored object between threads, and starts empty in
 * copies. The last test checks the same copy rule through Definition's kept texts.
 */
#include "tool/lazy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tool/definition.h"

namespace kestro::tool {
namespace {

TEST(Lazy, ComputesOnFirstUseAndKeeps) {
  Lazy<std::string> lazy;
  int computed = 0;
  auto compute = [&] {
    ++computed;
    return std::string("value");
  };
  const std::string& first = lazy.Get(compute);
  const std::string& again = lazy.Get(compute);
  EXPECT_EQ(first, "value");
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(computed, 1);
}

TEST(Lazy, ThreadsAskingAtOnceSeeOneValue) {
  Lazy<std::string> lazy;
  std::atomic<bool> go{false};
  std::vector<const std::string*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it; each thread then writes
    // its own element, so no lock is needed.
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = &lazy.Get([] { return std::string(1000, 'x'); });
    });
  }
  // Threads spin until this store, so that their first requests overlap.
  go = true;
  for (auto& t : threads) t.join();
  // These are addresses: a thread that loses the race must return the stored object, not its own
  // equal text.
  for (const auto* s : seen) EXPECT_EQ(s, seen.front());
  EXPECT_EQ(*seen.front(), std::string(1000, 'x'));
}

TEST(Lazy, CopiesStartEmpty) {
  Lazy<std::string> lazy;
  lazy.Get([] { return std::string("old"); });
  Lazy<std::string> copy = lazy;
  EXPECT_EQ(copy.Get([] { return std::string("new"); }), "new");
  copy = lazy;
  // Assignment must drop the "new" kept above, or this would still return it.
  EXPECT_EQ(copy.Get([] { return std::string("newer"); }), "newer");
  EXPECT_EQ(lazy.Get([] { return std::string("unused"); }), "old");
}

TEST(Definition, KeptTextsFollowNeitherCopiesNorComparisons) {
  Definition def;
  def.tool_name = "Send";
  def.toolkit.name = "Mail";
  EXPECT_EQ(def.SortKey(), "mail.send@0");
  EXPECT_EQ(def.PublishedText(PublishedForm::kOpenAI, [] { return std::string("{}"); }), "{}");

  Definition copy = def;
  EXPECT_EQ(copy, def);  // what was kept takes no part
  copy.toolkit.version = "2";
  EXPECT_EQ(copy.SortKey(), "mail.send@2");
  EXPECT_EQ(copy.PublishedText(PublishedForm::kOpenAI, [] { return std::string("[]"); }), "[]");
  EXPECT_EQ(def.SortKey(), "mail.send@0");
}

}  // namespace
}  // namespace kestro::tool
