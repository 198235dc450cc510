/*
 * Runs the router's tests through its public calls: options go into NewRouter, ChatFor builds a
 * parsed request, and the result of Chat or the messages of ChatStream are compared with exact
 * text. Tests that need an answer or a provider failure script a FakeProvider, then look at the
 * requests it recorded and at the model's health. The others keep the default address, because
 * their requests match no model or they never send one. The last test drives RetryIterator alone
 * and pins the sequence of waits.
 */
#include "llm/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "llm/fake_provider.h"

namespace kestro::llm {
namespace {

namespace json = boost::json;
using testing::FakeFailure;
using testing::FakeProvider;
using ::testing::HasSubstr;
using testing::Protocol;

// The default address only has to be a well-formed absolute URL, since building a model parses it.
// A test that expects an answer passes the fake provider's address instead.
models::ModelOptions OpenAIModel(std::string id, std::string base_url = "http://127.0.0.1:9/v1") {
  models::ModelOptions m;
  m.id = std::move(id);
  models::OpenAISettings s;
  s.api_key = "sk";
  s.base_url = std::move(base_url);
  s.model = "gpt-4o";
  m.provider = s;
  m.client.timeout = std::chrono::seconds(10);
  return m;
}

models::ModelOptions AnthropicModel(std::string id,
                                    std::string base_url = "http://127.0.0.1:9/v1") {
  // Starting from the OpenAI options gives both kinds the same client timeout; assigning the
  // provider below then replaces those settings whole.
  models::ModelOptions m = OpenAIModel(std::move(id));
  models::AnthropicSettings s;
  s.api_key = "ak";
  s.base_url = std::move(base_url);
  s.model = "claude-3-haiku-20240307";
  m.provider = s;
  return m;
}

// Short waits between attempts, so that retry tests stay quick.
models::RetryOptions QuickRetry(int max_retries = 3) {
  // In order: the attempts, the growth factor, the first wait and the longest wait. Three retries
  // mean three attempts in all, not one plus three.
  return {max_retries, 2, std::chrono::milliseconds(1), std::chrono::milliseconds(5)};
}

std::unique_ptr<LangRouter> NewRouter(std::vector<models::ModelOptions> models,
                                      models::RetryOptions retry = QuickRetry()) {
  RouterDeps deps;
  deps.development = true;
  auto r = LangRouter::New({std::move(models), retry}, deps);
  // ASSERT_TRUE needs a function returning void, so a failed build is recorded here and the caller
  // gets nullptr.
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? std::move(r).value() : nullptr;
}

// The model name is pasted into the JSON unescaped, so it must hold no quotes or backslashes.
models::ChatContext ChatFor(std::string_view model, bool stream = false) {
  auto req =
      models::ChatRequest::Parse(std::string(R"({"model":")") + std::string(model) +
                                 R"(","messages":[{"role":"user","content":"hi"}],"stream":)" +
                                 (stream ? "true" : "false") + "}");
  EXPECT_TRUE(req.ok());
  return {binding::CallerIdentity{"cus", "ten", "prj", "acc", {}}, *req};
}

std::vector<models::ChatStreamMessage> RunRoutedStream(LangRouter& router,
                                                       models::ChatContext& chat) {
  models::StreamQueue queue(1024);
  std::vector<models::ChatStreamMessage> got;
  // The queue, the context and the caller's chat must all outlive the spawned stream. RunSync
  // holds this frame until the pop loop ends, which happens once ChatStream closes the queue.
  core::Context ctx = core::Context::Background();
  core::RunSync([&]() -> core::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    // The producer is spawned beside the consumer, so a full queue would be drained while the
    // stream runs. Nothing awaits its result: the closing of the queue is the signal that it is
    // over.
    boost::asio::co_spawn(executor, router.ChatStream(ctx, chat, queue), boost::asio::detached);
    while (auto m = co_await queue.Pop(ctx)) got.push_back(std::move(*m));
  });
  return got;
}

TEST(Router, SplitsTheRequestedModelAndRoutesStatically) {
  auto router =
      NewRouter({OpenAIModel("my-gpt"), AnthropicModel("my-claude"), OpenAIModel("gpt2")});
  ASSERT_NE(router, nullptr);
  std::vector<LanguageModel*> pool;
  // The pool keeps configuration order, which decides between models of one kind: "gpt-4o" has no
  // provider part, so it goes to "my-gpt", listed before "gpt2".
  for (const auto& m : router->Models()) pool.push_back(m.get());
  // An identifier match ignores the model's name, as "gpt2/anything" shows. A provider part that
  // matches no identifier does not fall back to the kind, so "nope/gpt-4o" finds nothing although
  // "gpt-4o" alone would. Names are compared with case.
  const std::pair<const char*, const char*> cases[] = {
      {"my-gpt/gpt-4o-mini", "my-gpt"},
      {"gpt2/anything", "gpt2"},
      {"gpt-4o", "my-gpt"},
      {"claude-3-opus-20240229", "my-claude"},
      {"Gpt-4o", nullptr},
      {"unknown-model", nullptr},
      {"nope/gpt-4o", nullptr},
      {"my-gpt/a/b", nullptr},  // three parts: "my-gpt" is the model part, a name of no kind
      {"", nullptr},
      {"my-gpt/", nullptr},  // an empty model part finds nothing
  };
  for (const auto& [requested, want] : cases) {
    SCOPED_TRACE(requested);
    // The iterator keeps a reference to the pool, which must therefore outlive it.
    StaticIterator it(pool, SplitModel(requested));
    LanguageModel* got = it.Next();
    if (want) {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->ID(), want);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    // A second call gives nullptr even after a match, so one pass never offers a model twice.
    EXPECT_EQ(it.Next(), nullptr);
  }
  EXPECT_EQ(SplitModel("a/b").provider, "a");
  EXPECT_EQ(SplitModel("a/b").model, "b");
  EXPECT_EQ(SplitModel("a/b/c").model, "a");
}

TEST(Router, ChatSendsTheModelPartAndRestoresTheRequest) {
  FakeProvider fake(Protocol::kOpenAI);
  auto router = NewRouter({OpenAIModel("my-gpt", fake.BaseURL())});
  auto chat = ChatFor("my-gpt/gpt-4o-mini");
  auto resp = core::RunSync(router->Chat(core::Context::Background(), chat));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // The answer carries the configured identifier, not the name that was sent to the provider.
  EXPECT_EQ(resp->String("model"), "my-gpt");
  EXPECT_EQ(chat.request.Model(), "my-gpt/gpt-4o-mini");
  EXPECT_THAT(fake.Requests().at(0).body, HasSubstr(R"("model":"gpt-4o-mini")"));
}

TEST(Router, AModelFailingEveryAttemptGives503ListingTheAttemptsAndSpendsItsBudget) {
  FakeProvider fake(Protocol::kOpenAI);
  // Three failures cover all three attempts; with two, the last attempt would succeed and no 503
  // would come.
  fake.FailNext({500, R"({"error":{"type":"server_error","message":"boom"}})", {}}, 3);
  auto model = OpenAIModel("my-gpt", fake.BaseURL());
  model.error_budget = {3, "h"};
  auto router = NewRouter({model});
  auto chat = ChatFor("my-gpt/gpt-4o");
  LanguageModel* m = router->Model("my-gpt");
  EXPECT_TRUE(m->Healthy());
  auto resp = core::RunSync(router->Chat(core::Context::Background(), chat));
  ASSERT_FALSE(resp.ok());
  const auto* api = resp.error().As<core::Fault>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code(), core::Code::kUnavailable);
  EXPECT_EQ(api->Name(), "all_models_unavailable");
  // The error body has no param or code, so both stay empty in the text.
  const std::string attempt = " - my-gpt (type = server_error, message = boom, param = , code = )";
  EXPECT_EQ(api->Message(), "failed to chat with models; Attempt 0: openai" + attempt +
                                "; Attempt 1: openai" + attempt + "; Attempt 2: openai" + attempt);
  EXPECT_EQ(fake.Requests().size(), 3u);
  EXPECT_FALSE(m->Healthy());  // three counted errors spend a budget of 3 per hour
}

TEST(Router, ARateLimitedModelIsRetriedAndStaysUnhealthyForItsCooldown) {
  FakeProvider fake(Protocol::kOpenAI);
  // Only the first request fails. The waits of QuickRetry are milliseconds, so the second request
  // goes out well inside the 30 second cooldown, which works because static routing ignores
  // health.
  fake.FailNext({429, "{}", {{"Retry-After", "30s"}}});
  auto router = NewRouter({OpenAIModel("my-gpt", fake.BaseURL())});
  auto chat = ChatFor("my-gpt/gpt-4o");
  auto resp = core::RunSync(router->Chat(core::Context::Background(), chat));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(fake.Requests().size(), 2u);
  // The later success does not end the cooldown early.
  EXPECT_FALSE(router->Model("my-gpt")->Healthy());
}

TEST(Router, NoMatchingModelFailsWith500AfterTheRetriesOrAtOnceWithoutRetries) {
  // Zero retries must give the same error as two, not an empty success.
  for (int retries : {0, 2}) {
    SCOPED_TRACE(retries);
    auto router = NewRouter({OpenAIModel("my-gpt")}, QuickRetry(retries));
    auto chat = ChatFor("nope/gpt-4o");
    auto resp = core::RunSync(router->Chat(core::Context::Background(), chat));
    ASSERT_FALSE(resp.ok());
    const auto* api = resp.error().As<core::Fault>();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->code(), core::Code::kInternal);
    EXPECT_EQ(api->Message(), "all providers are unavailable");
  }
}

TEST(Router, CancellingDuringAWaitEndsWithTheContextsError) {
  // The first wait is 30 seconds and the context ends after 50 milliseconds, so the deadline falls
  // inside that wait and its error replaces the 500.
  models::RetryOptions slow{3, 2, std::chrono::seconds(30), std::nullopt};
  auto router = NewRouter({OpenAIModel("my-gpt")}, slow);
  auto chat = ChatFor("nope/gpt-4o");
  auto ctx = core::Context::Background().WithTimeout(std::chrono::milliseconds(50));
  auto resp = core::RunSync(router->Chat(ctx, chat));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(core::kErrDeadlineExceeded)) << resp.error().Message();
}

TEST(Router, AStreamThatBreaksOffIsReportedAndThenServedWholeByTheNextAttempt) {
  FakeProvider fake(Protocol::kOpenAI);
  fake.SetChunks(4);
  // The stream breaks after two chunks; the next one runs to its end.
  fake.CutStreams(2);
  auto router = NewRouter({OpenAIModel("my-gpt", fake.BaseURL())});
  auto chat = ChatFor("my-gpt/gpt-4o", true);
  auto got = RunRoutedStream(*router, chat);
  // Two chunks, the error, then the whole answer (four pieces and the finish chunk).
  ASSERT_EQ(got.size(), 8u);
  EXPECT_TRUE(got[0].chunk && got[1].chunk);
  ASSERT_TRUE(got[2].error.has_value());
  // This error has no finish_reason, unlike the one that ends a stream for good, because more
  // chunks follow it.
  EXPECT_EQ(got[2].Serialize(),
            R"({"error":{"name":"model_unavailable","message":"provider is not available"}})");
  // The second attempt starts from the beginning, so the reader gets the first two pieces again: 2
  // chunks + 1 error + 5 chunks = 8 messages.
  for (std::size_t i = 3; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].chunk.has_value()) << i;
    EXPECT_EQ(got[i].chunk->String("model"), "my-gpt");
  }
  EXPECT_EQ(chat.request.Model(), "my-gpt/gpt-4o");
}

TEST(Router, AStreamForNoModelEndsWithAllModelsUnavailable) {
  auto router = NewRouter({OpenAIModel("my-gpt")}, QuickRetry(1));
  auto chat = ChatFor("nope/x", true);
  auto got = RunRoutedStream(*router, chat);
  // No model was called, so there is no message for a single attempt, only the final one.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(
      got[0].Serialize(),
      R"({"error":{"name":"all_models_unavailable","message":"all providers are unavailable","finish_reason":"error"}})");
}

TEST(Router, BuildingFailsOnRepeatedIdentifiersAndWithoutAnEnabledModel) {
  RouterDeps deps;
  auto twice = LangRouter::New({{OpenAIModel("a"), OpenAIModel("a")}, {}}, deps);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Message(),
            "ID \"a\" is specified for more than one model, while it should be unique in scope of "
            "that pool");
  auto disabled = OpenAIModel("a");
  disabled.enabled = false;
  // A disabled model counts as absent: a list holding only that one fails just like an empty list.
  for (const auto& list : {std::vector<models::ModelOptions>{}, std::vector{disabled}}) {
    auto none = LangRouter::New({list, {}}, deps);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().Message(), "must have at least one active model, zero defined");
  }
  // The address is checked while the client is built, so New fails before any request is made.
  auto bad = OpenAIModel("a", "no-scheme/v1");
  auto failed = LangRouter::New({{bad}, {}}, deps);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "error initializing client: base_url must be an absolute URL");
}

TEST(Retry, WaitsGrowFromTheMinimumUpToTheMaximum) {
  RetryIterator defaults(models::RetryOptions{});
  std::vector<core::Duration> waits;
  while (defaults.HasNext()) waits.push_back(defaults.NextDelay());
  // The third wait would be 8 seconds and is cut to the maximum of 5.
  EXPECT_EQ(waits, (std::vector<core::Duration>{std::chrono::seconds(2), std::chrono::seconds(4),
                                                std::chrono::seconds(5)}));
  RetryIterator uncapped(models::RetryOptions{6, 3, std::chrono::seconds(1), std::nullopt});
  std::vector<core::Duration> grown;
  while (uncapped.HasNext()) grown.push_back(uncapped.NextDelay());
  // The factor 3 applies once, from 1 to 3 seconds; after that each wait doubles: 6, 12, 24, 48.
  EXPECT_EQ(grown,
            (std::vector<core::Duration>{std::chrono::seconds(1), std::chrono::seconds(3),
                                         std::chrono::seconds(6), std::chrono::seconds(12),
                                         std::chrono::seconds(24), std::chrono::seconds(48)}));
}

}  // namespace
}  // namespace kestro::llm
