/*
 * Tests the raw JSON records, the chat request built on them and the queue that carries stream
 * messages. The first two parse literal texts and compare what is read or written back, down to
 * the spacing. The queue test runs a producer and a consumer as coroutines on one executor and
 * judges them by the order of entries in a shared log.
 */
#include "models/chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "models/stream_queue.h"

namespace kestro::models {
namespace {

TEST(RawObject, KeepsMembersInOrderAsWrittenAndChangesOnlyWhatIsSet) {
  auto raw = RawObject::Parse(
      R"( { "b" : 1.50 , "a\u0041":[1, {"x":"}"}], "n": 12345678901234567890123, "s":"q\"" , "b2": null } )");
  ASSERT_TRUE(raw.ok()) << raw.error().Message();
  // Blanks around members go, while those inside a value stay, as in `[1, {`. The escaped name is
  // decoded to "aA", and the 23-digit number survives because it is never turned into a double.
  EXPECT_EQ(raw->Serialize(),
            R"({"b":1.50,"aA":[1, {"x":"}"}],"n":12345678901234567890123,"s":"q\"","b2":null})");
  EXPECT_EQ(raw->String("s"), "q\"");
  EXPECT_EQ(raw->Number("b"), 1.5);
  EXPECT_FALSE(raw->Value("b2").has_value());
  raw->SetString("s", "new");
  raw->Set("z", true);
  raw->Erase("aA");
  EXPECT_EQ(raw->Serialize(),
            R"({"b":1.50,"n":12345678901234567890123,"s":"new","b2":null,"z":true})");
  for (const char* bad : {"[1]", "{", "{\"a\":}", "\"text\"", ""}) {
    EXPECT_FALSE(RawObject::Parse(bad).ok()) << bad;
  }
  // The commas inside the nested list and inside "x,y" must not split an item.
  auto items = SplitArray(R"([ {"a":[1,2]} , "x,y", 3 ])");
  ASSERT_TRUE(items.ok());
  EXPECT_THAT(*items, ::testing::ElementsAre(R"({"a":[1,2]})", R"("x,y")", "3"));
}

TEST(ChatRequest, ReadsTheMembersTheEngineHandlesAndRefusesWrongKinds) {
  auto req = ChatRequest::Parse(R"({"model":"m","stream":true,"messages":[
      {"role":"user","content":"hi","x":1},
      {"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"A_b","arguments":"{\"k\":2}"}}]}]})");
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_EQ(req->Model(), "m");
  EXPECT_TRUE(req->Streaming());
  auto messages = req->Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Content(), "hi");
  auto calls = messages[1].ToolCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "A_b");
  EXPECT_EQ(calls[0].arguments, R"({"k":2})");
  // Writes back one message less; the unknown member "x" of the remaining one has to survive.
  messages.pop_back();
  req->SetMessages(messages);
  EXPECT_EQ(*req->Raw("messages"), R"([{"role":"user","content":"hi","x":1}])");

  const std::pair<const char*, const char*> bad[] = {
      {R"({"model":3})", "\"model\" must be a string"},
      {R"({"stream":"yes"})", "\"stream\" must be a boolean"},
      {R"({"messages":{}})", "\"messages\" must be a list of messages"},
      {R"({"messages":["hi"]})", "\"messages\" must be a list of messages"},
  };
  for (const auto& [body, want] : bad) {
    auto got = ChatRequest::Parse(body);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_EQ(got.error().Message(), want);
  }
}

TEST(StreamQueue, AFullQueueHoldsTheProducerAndCloseStillDeliversWhatIsQueued) {
  // Room for 2, so of the four pushes the third is the first that has to wait.
  StreamQueue queue(2);
  std::vector<std::string> log;
  auto ctx = core::Context::Background();
  core::RunSync([&]() -> core::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    auto producer = [&]() -> core::Task<void> {
      for (int i = 0; i < 4; ++i) {
        bool ok = co_await queue.Push(ChatStreamMessage::Error("n", std::to_string(i)), ctx);
        log.push_back("pushed " + std::to_string(i) + (ok ? "" : " refused"));
      }
      queue.Close();
    };
    // The coroutine uses the captures stored in `producer`, so that lambda must live until it
    // ends; the pop loop below keeps this scope open until the queue is closed.
    boost::asio::co_spawn(executor, producer(), boost::asio::detached);
    // Gives the producer time to fill the queue and block before anything is popped.
    co_await core::SleepFor(ctx, std::chrono::milliseconds(20));
    log.push_back("consumer starts");
    while (auto m = co_await queue.Pop(ctx)) log.push_back("popped " + m->error->message);
  });
  // The third message waits for room until the consumer starts; every message arrives in order.
  auto at = [&](std::string_view entry) {
    // A missing entry gives the size of the log, a position past every real one.
    return std::find(log.begin(), log.end(), entry) - log.begin();
  };
  EXPECT_LT(at("pushed 1"), at("consumer starts"));
  EXPECT_GT(at("pushed 2"), at("consumer starts"));
  EXPECT_LT(at("popped 0"), at("popped 1"));
  EXPECT_LT(at("popped 2"), at("popped 3"));
  EXPECT_EQ(at("popped 3"), static_cast<std::ptrdiff_t>(log.size()) - 1);
  // 4 pushes, 4 pops and the "consumer starts" line.
  EXPECT_EQ(log.size(), 9u);
  // Pushing to a closed queue returns false instead of waiting.
  bool after_close = core::RunSync(queue.Push(ChatStreamMessage::Error("n", "late"), ctx));
  EXPECT_FALSE(after_close);
}

}  // namespace
}  // namespace kestro::models
