/*
 * Exercises the queue's capacity limit, draining after close, handover at capacity 0 and giving up
 * when a context ends.
 */
#include "core/queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestro::core {
namespace {

TEST(Queue, BoundedPushPopAndClose) {
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));  // full
  EXPECT_EQ(*q.Pop(), 1);
  q.Close();
  EXPECT_FALSE(q.Push(4));
  EXPECT_EQ(*q.Pop(), 2);  // drains after close
  EXPECT_FALSE(q.Pop().has_value());
}

TEST(Queue, UnbufferedPushWaitsForTaker) {
  Queue<int> q(0);
  std::atomic<bool> pushed{false};
  std::jthread pusher([&] {
    EXPECT_TRUE(q.Push(7));
    pushed = true;
  });
  EXPECT_EQ(*q.Pop(), 7);
  pusher.join();
  EXPECT_TRUE(pushed);
}

TEST(Queue, PopHonoursContext) {
  Queue<int> q(1);
  auto ctx = Context::Background().WithTimeout(std::chrono::milliseconds(10));
  EXPECT_FALSE(q.Pop(ctx).has_value());
  Queue<int> r(0);
  // The context has already ended, yet Push queues the item because there is room, then fails its
  // wait for a taker and withdraws it.
  EXPECT_FALSE(r.Push(1, ctx));  // nobody takes it
  EXPECT_FALSE(r.TryPush(1));
}

}  // namespace
}  // namespace kestro::core
