/*
 * Drives the OpenAI and Anthropic chat clients against fake HTTP providers and checks both
 * directions: the request the provider received and the answer, chunks or error the caller gets. A
 * typical test starts a fake, scripts its answers or failures, builds a client whose settings
 * point at the fake's URL, runs one call synchronously, then reads the fake's recorded requests.
 * The fake has to exist before the settings and be scripted before the call. Request building,
 * answer parsing and the mapping of stop reasons are also called directly, with no server in
 * between. Fakes, clients and stores are local to a test, so nothing carries over between tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/task.h"
#include "llm/anthropic.h"
#include "llm/fake_provider.h"
#include "llm/openai.h"
#include "models/errors.h"
#include "secure/test_cipher.h"
#include "storage/migrator.h"
#include "storage/sqlite_database.h"
#include "storage/testing.h"

namespace kestro::llm {
namespace {

namespace json = boost::json;
using testing::FakeFailure;
using testing::FakeProvider;
using ::testing::HasSubstr;
using testing::Protocol;

// The caller's tenant is what selects a stored configuration. The default "ten" is the tenant the
// store tests bind; with a null store it changes nothing and the static settings are used.
models::ChatContext ChatOf(std::string_view body, std::string tenant = "ten") {
  auto req = models::ChatRequest::Parse(body);
  EXPECT_TRUE(req.ok()) << req.error().Message();
  return {binding::CallerIdentity{"cus", std::move(tenant), "prj", "acc", {}}, *req};
}

// The model id has to equal the "m1" under which the tenant tests store their configurations, or
// the client's lookup would not find them. No egress policy is set here, so tenant calls to a
// loopback fake go through unless a test adds one.
ClientDeps Deps(std::shared_ptr<models::ModelStore> store = nullptr) {
  ClientDeps d;
  d.model_id = "m1";
  d.client.timeout = std::chrono::seconds(10);
  d.store = std::move(store);
  return d;
}

// The key "sk-static" differs from the stored "sk-tenant", so the Authorization header a fake
// records tells which settings a call used.
models::OpenAISettings OpenAIAt(const FakeProvider& f) {
  models::OpenAISettings s;
  s.api_key = "sk-static";
  s.base_url = f.BaseURL();
  s.model = "gpt-4o";
  return s;
}

// No request parameters are set, so the client falls back on its default set for what the caller
// leaves out; the expected "max_tokens" of 250 in the conversation test comes from there.
models::AnthropicSettings AnthropicAt(const FakeProvider& f) {
  models::AnthropicSettings s;
  s.api_key = "ak-static";
  s.base_url = f.BaseURL();
  s.model = "claude-3-haiku-20240307";
  return s;
}

// Runs a stream to its end, keeping the chunks.
struct Collected {
  StreamEnd end;
  std::vector<models::ChatResponseChunk> chunks;
  // Joins the text of the first choice of the chunks in order. Chunks with no choices, or whose
  // content is absent or not a string, add nothing, so a finish chunk does not disturb the result.
  // A choice must hold a delta object, as at() throws otherwise.
  std::string Content() const {
    std::string out;
    for (const auto& c : chunks) {
      auto choices = c.Value("choices");
      if (!choices || choices->as_array().empty()) continue;
      const auto& delta = choices->as_array()[0].as_object().at("delta").as_object();
      if (const auto* t = delta.if_contains("content"); t && t->is_string()) out += t->as_string();
    }
    return out;
  }
};

// Blocks until the stream has ended, which is why the sink may write to a local by reference. The
// end status is returned beside the chunks and not checked here, so tests of broken streams can
// look at both.
Collected RunStream(LangProvider& client, const models::ChatContext& chat) {
  Collected out;
  // The lambda is a coroutine and reaches `out` through its closure, so the closure has to outlive
  // each call. Keeping it in a named local that lasts beyond RunSync provides for that.
  ChunkSink sink = [&out](models::ChatResponseChunk c) -> core::Task<bool> {
    out.chunks.push_back(std::move(c));
    co_return true;
  };
  out.end = core::RunSync(client.ChatStream(core::Context::Background(), chat, sink));
  return out;
}

// For comparisons by value: member order in objects does not count, order in arrays does, and the
// spelling of numbers is lost (0.30 equals 0.3). Checks on spelling must compare the raw text
// instead. Invalid JSON throws and so fails the test.
json::value Parse(std::string_view text) { return json::parse(text); }

// The values are picked to show any re-encoding: 0.70 would lose its zero, and the seed is above
// the signed 64-bit maximum 9223372036854775807 and would lose its last digits as a double.
// "logprobs" and "stream_options" are there to be dropped.
constexpr std::string_view kPlainRequest =
    R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"temperature":0.70,)"
    R"("logprobs":true,"reasoning_effort":"low","seed":12345678901234567890,"stream_options":{"include_usage":true}})";

// The sent body is compared as text, not as parsed JSON, because the order of members and the
// spelling of numbers are part of what is checked. "stream":false is added by the client; the
// caller's request has no such member.
TEST(OpenAIClient, PlainCompletionSendsTheCallersMembersAsWrittenAndKeepsTheAnswersOwn) {
  FakeProvider fake(Protocol::kOpenAI);
  OpenAIClient client(OpenAIAt(fake), Deps());
  auto resp = core::RunSync(client.Chat(core::Context::Background(), ChatOf(kPlainRequest)));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();

  // at(0) throws when the fake got no request, so a call that never went out fails the test
  // instead of reading past the end.
  auto sent = fake.Requests().at(0);
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer sk-static");
  // Numbers go on exactly as written, unknown members pass in order, four members never do.
  EXPECT_EQ(sent.body,
            R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"temperature":0.70,)"
            R"("reasoning_effort":"low","seed":12345678901234567890,"stream":false})");
  // Raw returns the member's own text, so the trailing zero of 0.10 shows that the answer was not
  // re-encoded on its way to the caller.
  EXPECT_EQ(*resp->Raw("x_extra"), R"({"ratio":0.10})");
  EXPECT_EQ(resp->String("service_tier"), "default");
  EXPECT_EQ(resp->CompletionTokens(), 7);
}

// The same request is built twice and only the stream flag differs. Its last message is a tool
// result, which makes the plain form drop "tools" together with "tool_choice"; the streamed form
// keeps both.
TEST(OpenAIClient, ToolsAreLeftOutOfAPlainRequestEndingWithAToolResultButNotOfAStream) {
  auto chat = ChatOf(
      R"({"model":"m","messages":[{"role":"user","content":"a"},{"role":"tool","content":"r","tool_call_id":"c1"}],)"
      R"("tools":[{"type":"function","function":{"name":"T_x"}}],"tool_choice":"auto"})");
  auto plain = Parse(OpenAIRequestBody(chat.request, false)).as_object();
  EXPECT_FALSE(plain.contains("tools"));
  EXPECT_FALSE(plain.contains("tool_choice"));
  auto stream = Parse(OpenAIRequestBody(chat.request, true)).as_object();
  EXPECT_TRUE(stream.contains("tools"));
  EXPECT_EQ(stream.at("tool_choice"), "auto");
  // The request has no "stream" member, so this value comes from the function's argument.
  EXPECT_EQ(stream.at("stream"), true);
}

// The fake splits its text into four pieces, so the joined content matches only if no piece is
// lost, doubled or out of order.
TEST(OpenAIClient, StreamHandsOverEveryChunkUntilDone) {
  FakeProvider fake(Protocol::kOpenAI);
  fake.SetChunks(4);
  OpenAIClient client(OpenAIAt(fake), Deps());
  auto got = RunStream(client, ChatOf(R"({"model":"gpt-4o","messages":[],"stream":true})"));
  ASSERT_TRUE(got.end.status.ok()) << got.end.status.error().Message();
  EXPECT_TRUE(got.end.opened);
  EXPECT_EQ(got.chunks.size(), 5u);  // four pieces and the finish chunk
  EXPECT_EQ(got.Content(), "Hello from the fake provider.");
  auto sent = fake.Requests().at(0);
  EXPECT_EQ(sent.headers.Get("Accept"), "text/event-stream");
  EXPECT_THAT(sent.body, HasSubstr("\"stream\":true"));
}

TEST(OpenAIClient, ErrorAnswersMapToTheProviderErrors) {
  struct Case {
    const char* name;
    FakeFailure failure;
    std::string want_text;
    // Null means no sentinel is checked for the case, not that the error must have none.
    const core::Sentinel* want_sentinel;
    // Empty means the error must not be a RateLimitError at all. "Retry-After: 30" is such a case:
    // without a unit no delay can be read, so the 429 comes back as a parse error, while "30s"
    // gives a cooldown of 30 seconds.
    std::optional<core::Duration> cooldown;
  };
  // The bodies matter as well as the statuses. The 500 carries a JSON error object, whose fields
  // make up the message with the null "param" printed as empty text; the 503 carries plain text
  // and becomes the general unavailable error.
  std::vector<Case> cases = {
      {"rate limit",
       {429, "{}", {{"Retry-After", "30s"}}},
       "rate limit reached, please wait 30s",
       nullptr,
       std::chrono::seconds(30)},
      {"rate limit without unit",
       {429, "{}", {{"Retry-After", "30"}}},
       "failed to parse cooldown delay from headers: time: missing unit in duration \"30\"",
       nullptr,
       std::nullopt},
      {"wrong key",
       {401, "{}", {}},
       "API key is wrong or not set",
       &models::kErrUnauthorized,
       std::nullopt},
      {"typed error",
       {500, R"({"error":{"type":"server_error","message":"boom","param":null,"code":"x1"}})", {}},
       "type = server_error, message = boom, param = , code = x1",
       nullptr,
       std::nullopt},
      {"untyped error",
       {503, "upstream down", {}},
       "provider is not available",
       &models::kErrProviderUnavailable,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case keeps a scripted failure from reaching the next one.
    FakeProvider fake(Protocol::kOpenAI);
    fake.FailNext(c.failure);
    OpenAIClient client(OpenAIAt(fake), Deps());
    auto resp = core::RunSync(client.Chat(core::Context::Background(), ChatOf(kPlainRequest)));
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Message(), c.want_text);
    if (c.want_sentinel) {
      EXPECT_TRUE(resp.error().Is(*c.want_sentinel));
    }
    // As gives null when the error is of another type. The expectation below does not stop the
    // test on a mismatch, so both sides are tested again before they are dereferenced.
    const auto* limit = resp.error().As<models::RateLimitError>();
    EXPECT_EQ(limit != nullptr, c.cooldown.has_value());
    if (limit && c.cooldown) {
      EXPECT_EQ(limit->Cooldown(), *c.cooldown);
    }
  }
}

// Of six pieces the fake sends three and then cuts the connection. The chunks already handed over
// stay with the caller, and `opened` stays true, which tells this failure from one before the
// stream began.
TEST(OpenAIClient, AStreamThatBreaksOffEndsWithProviderUnavailableAfterTheChunksSoFar) {
  FakeProvider fake(Protocol::kOpenAI);
  fake.SetChunks(6);
  fake.CutStreams(3);
  OpenAIClient client(OpenAIAt(fake), Deps());
  auto got = RunStream(client, ChatOf(R"({"model":"gpt-4o","messages":[],"stream":true})"));
  EXPECT_TRUE(got.end.opened);
  ASSERT_FALSE(got.end.status.ok());
  EXPECT_TRUE(got.end.status.error().Is(models::kErrProviderUnavailable))
      << got.end.status.error().Message();
  EXPECT_EQ(got.chunks.size(), 3u);
}

// One good event comes before the broken one and must still reach the sink. Only the fixed start
// of the message is checked, since the rest depends on the parser.
TEST(OpenAIClient, AMalformedEventEndsTheStreamWithItsError) {
  FakeProvider fake(Protocol::kOpenAI);
  fake.MalformedEventAfter(1);
  OpenAIClient client(OpenAIAt(fake), Deps());
  auto got = RunStream(client, ChatOf(R"({"model":"gpt-4o","messages":[],"stream":true})"));
  ASSERT_FALSE(got.end.status.ok());
  EXPECT_THAT(got.end.status.error().Message(),
              HasSubstr("failed to unmarshal chat stream chunk: "));
  EXPECT_EQ(got.chunks.size(), 1u);
}

// The limit covers the whole stream, not the gap between chunks: each pause of 150 ms is under the
// 300 ms limit, but six chunks need at least five pauses, 750 ms in total.
TEST(OpenAIClient, AStreamSlowerThanTheClientsTimeLimitEndsWithTheStreamTimeout) {
  FakeProvider fake(Protocol::kOpenAI);
  fake.SetChunks(6);
  fake.SetChunkPause(std::chrono::milliseconds(150));
  ClientDeps deps = Deps();
  deps.client.timeout = std::chrono::milliseconds(300);
  OpenAIClient client(OpenAIAt(fake), deps);
  auto got = RunStream(client, ChatOf(R"({"model":"gpt-4o","messages":[],"stream":true})"));
  ASSERT_FALSE(got.end.status.ok());
  EXPECT_TRUE(got.end.status.error().Is(models::kErrStreamTimeout))
      << got.end.status.error().Message();
  // How many chunks fit into the limit depends on scheduling, so only the bounds are checked: some
  // arrived, but not all six.
  EXPECT_GE(got.chunks.size(), 1u);
  EXPECT_LT(got.chunks.size(), 6u);
}

// A model store over a migrated in-memory database, for tenants' stored configurations; null
// (with the test failed) when it cannot be built.
std::shared_ptr<models::ModelStore> TenantModelStore() {
  // Failures are reported with ADD_FAILURE because the ASSERT macros need a function returning
  // void. That does not end the calling test, so callers must assert that the pointer is not null
  // before using it.
  auto db = storage::OpenMigratedMemoryDatabase();
  if (!db.ok()) {
    ADD_FAILURE() << "the model database cannot be built: " << db.error().Message();
    return nullptr;
  }
  // The database is moved into the store, so `db` must not be used after this call.
  auto store = models::NewDatabaseStore(std::move(db).value(), {}, secure::testing::OneKeyCipher(),
                                        core::Logger());
  if (!store.ok()) {
    ADD_FAILURE() << store.error().Message();
    return nullptr;
  }
  return std::move(store).value();
}

// Two fakes stand for the two configurations, and one client serves both tenants. One recorded
// request on each, with its own key, shows that the settings are chosen per call from the caller's
// tenant.
TEST(OpenAIClient, ATenantsStoredConfigurationReplacesTheStaticSettings) {
  FakeProvider static_fake(Protocol::kOpenAI), tenant_fake(Protocol::kOpenAI);
  std::shared_ptr<models::ModelStore> shared = TenantModelStore();
  ASSERT_NE(shared, nullptr);
  models::OpenAISettings stored = OpenAIAt(tenant_fake);
  stored.api_key = "sk-tenant";
  const std::vector<binding::Binding> tenant{binding::TenantBinding("ten")};
  // The configuration is found by model id and binding together: "m1" as in Deps, and the tenant
  // "ten" as in the first call below.
  ASSERT_TRUE(
      core::RunSync(shared->CreateConfig(core::Context::Background(), "m1", stored, tenant)).ok());

  OpenAIClient client(OpenAIAt(static_fake), Deps(shared));
  ASSERT_TRUE(
      core::RunSync(client.Chat(core::Context::Background(), ChatOf(kPlainRequest, "ten"))).ok());
  // Nothing is bound to the tenant "other", so this call falls back on the static settings.
  ASSERT_TRUE(
      core::RunSync(client.Chat(core::Context::Background(), ChatOf(kPlainRequest, "other"))).ok());
  ASSERT_EQ(tenant_fake.Requests().size(), 1u);
  EXPECT_EQ(tenant_fake.Requests()[0].headers.Get("Authorization"), "Bearer sk-tenant");
  ASSERT_EQ(static_fake.Requests().size(), 1u);
  EXPECT_EQ(static_fake.Requests()[0].headers.Get("Authorization"), "Bearer sk-static");
}

// The policy applies to settings that come from the store and not to the static ones. The two
// fakes are alike in being on loopback, so the origin of the settings is the only thing that can
// make the outcomes differ.
TEST(OpenAIClient, ATenantsStoredConfigurationIsCalledUnderTheEgressPolicy) {
  FakeProvider static_fake(Protocol::kOpenAI), tenant_fake(Protocol::kOpenAI);
  std::shared_ptr<models::ModelStore> shared = TenantModelStore();
  ASSERT_NE(shared, nullptr);
  const std::vector<binding::Binding> tenant{binding::TenantBinding("ten")};
  ASSERT_TRUE(core::RunSync(shared->CreateConfig(core::Context::Background(), "m1",
                                                 OpenAIAt(tenant_fake), tenant))
                  .ok());

  // Both fakes listen on loopback, which this engine keeps from its tenants.
  ClientDeps deps = Deps(shared);
  // The policy has to be in the dependencies before the client is built, since the client receives
  // them in its constructor.
  auto policy = std::make_shared<httpclient::EgressPolicy>();
  policy->allow_private_networks = false;
  deps.egress = policy;
  OpenAIClient client(OpenAIAt(static_fake), deps);
  auto refused =
      core::RunSync(client.Chat(core::Context::Background(), ChatOf(kPlainRequest, "ten")));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(httpclient::kErrEgressRefused)) << refused.error().Message();
  // The streamed path is checked on its own. `opened` is false because the refusal comes before
  // any connection, and the empty request list below confirms that for both calls.
  Collected streamed = RunStream(client, ChatOf(kPlainRequest, "ten"));
  ASSERT_FALSE(streamed.end.status.ok());
  EXPECT_FALSE(streamed.end.opened);
  EXPECT_TRUE(streamed.end.status.error().Is(httpclient::kErrEgressRefused))
      << streamed.end.status.error().Message();
  EXPECT_TRUE(tenant_fake.Requests().empty());
  // The configuration file's settings are the operator's.
  ASSERT_TRUE(
      core::RunSync(client.Chat(core::Context::Background(), ChatOf(kPlainRequest, "other"))).ok());
  EXPECT_EQ(static_fake.Requests().size(), 1u);
}

// Covers the parts of a request that have no one-to-one counterpart: a system message, a word as
// tool choice, a tool without a description, arguments held as JSON text, and two tool results in
// a row.
constexpr std::string_view kToolConversation = R"({
  "model": "claude-3-haiku-20240307",
  "temperature": 0.30,
  "tool_choice": "generate",
  "tools": [
    {"type": "function", "function": {"name": "Weather_Get", "description": "Weather of a city",
      "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}},
    {"type": "function", "function": {"name": "Time_Now", "parameters": {"type": "object"}}}
  ],
  "messages": [
    {"role": "system", "content": "Be brief."},
    {"role": "user", "content": "Weather and time in Oslo?"},
    {"role": "assistant", "content": "checking", "tool_calls": [
      {"id": "call_a", "type": "function", "function": {"name": "Weather_Get", "arguments": "{\"city\":\"Oslo\"}"}},
      {"id": "call_b", "type": "function", "function": {"name": "Time_Now", "arguments": "{}"}}]},
    {"role": "tool", "tool_call_id": "call_a", "content": "rain"},
    {"role": "tool", "tool_call_id": "call_b", "content": "12:00"},
    {"role": "user", "content": "Thanks"}
  ]
})";

// The fake's answer is set by hand and is unrelated to the question, so the two translations are
// checked independently: first the request sent, then the answer returned.
TEST(AnthropicClient, TranslatesAConversationWithTwoToolCallsAndTheirResultsBothWays) {
  FakeProvider fake(Protocol::kAnthropic);
  fake.SetRawAnswer(R"({"id":"msg_9","type":"message","role":"assistant","model":"claude-fake",
    "content":[{"type":"text","text":"Looking."},
               {"type":"tool_use","id":"toolu_1","name":"Weather_Get","input":{"city":"Bergen"}},
               {"type":"tool_use","id":"toolu_2","name":"Time_Now","input":{}}],
    "stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":4}})");
  AnthropicClient client(AnthropicAt(fake), Deps());
  auto resp = core::RunSync(client.Chat(core::Context::Background(), ChatOf(kToolConversation)));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();

  auto sent = fake.Requests().at(0);
  EXPECT_EQ(sent.target, "/v1/messages");
  EXPECT_EQ(sent.headers.Get("x-api-key"), "ak-static");
  EXPECT_EQ(sent.headers.Get("anthropic-version"), "2023-06-01");
  // Checked on the raw text, because the parsed comparison below would also accept 0.3.
  EXPECT_THAT(sent.body, HasSubstr("\"temperature\":0.30"));
  // The system message moves to a top-level member, and the results of call_a and call_b share one
  // user message, call_b first. The assistant message holds only its tool uses, without the text
  // "checking". Array order counts in this comparison, so a change in any of these fails the test.
  EXPECT_EQ(Parse(sent.body), Parse(R"({
    "model": "claude-3-haiku-20240307",
    "messages": [
      {"role": "user", "content": "Weather and time in Oslo?"},
      {"role": "assistant", "content": [
        {"id": "call_a", "type": "tool_use", "name": "Weather_Get", "input": {"city": "Oslo"}},
        {"id": "call_b", "type": "tool_use", "name": "Time_Now", "input": {}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "call_b", "content": "12:00"},
        {"type": "tool_result", "tool_use_id": "call_a", "content": "rain"}]},
      {"role": "user", "content": "Thanks"}
    ],
    "system": "Be brief.",
    "temperature": 0.30,
    "max_tokens": 250,
    "tool_choice": {"type": "auto"},
    "tools": [
      {"name": "Weather_Get", "description": "Weather of a city",
       "input_schema": {"type": "object", "properties": {"city": {"type": "string"}}}},
      {"name": "Time_Now", "input_schema": {"type": "object"}}
    ]
  })"));

  auto answer = Parse(resp->Serialize()).as_object();
  EXPECT_EQ(answer.at("id"), "msg_9");
  EXPECT_EQ(answer.at("object"), "chat.completion");
  EXPECT_EQ(answer.at("model"), "claude-fake");
  // The total is not in the Messages answer but is computed: 10 input and 4 output tokens give 14.
  EXPECT_EQ(answer.at("usage"),
            Parse(R"({"prompt_tokens":10,"completion_tokens":4,"total_tokens":14})"));
  // The text block and both tool uses are folded into a single choice rather than one for each
  // block.
  const auto& choices = answer.at("choices").as_array();
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].at("finish_reason"), "tool_calls");
  const auto& message = choices[0].at("message").as_object();
  EXPECT_EQ(message.at("role"), "assistant");
  EXPECT_EQ(message.at("content"), "Looking.");
  // Each call keeps the block's "tool_use" as its type, and its input object becomes a JSON
  // string, the reverse of what happens to the arguments in the request.
  EXPECT_EQ(message.at("tool_calls"), Parse(R"([
    {"id":"toolu_1","type":"tool_use","function":{"name":"Weather_Get","arguments":"{\"city\":\"Bergen\"}"}},
    {"id":"toolu_2","type":"tool_use","function":{"name":"Time_Now","arguments":"{}"}}])"));
}

// Role and content are present but empty here; with a text block, as in the test above, they are
// filled. The answer also has no "usage", which must not make the parsing fail.
TEST(AnthropicClient, AnAnswerOfOnlyAToolUseGivesOneChoiceWithoutRoleOrContent) {
  auto resp =
      FromAnthropicMessage(R"({"id":"m","type":"message","model":"c","stop_reason":"tool_use",
    "content":[{"type":"tool_use","id":"t1","name":"A_b","input":{"n":1.50}}]})");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  auto choices = resp->Value("choices")->as_array();
  ASSERT_EQ(choices.size(), 1u);
  // The arguments read 1.5 where the answer had 1.50: the input is parsed and written again, so
  // number spelling is not kept on this path.
  EXPECT_EQ(choices[0], Parse(R"({"index":0,"message":{"role":"","content":"",
    "tool_calls":[{"id":"t1","type":"tool_use","function":{"name":"A_b","arguments":"{\"n\":1.5}"}}]},
    "finish_reason":"tool_calls"})"));
}

// Several words share a meaning: "auto" and "generate" give auto, "execute" and "required" give
// any. A word without a mapping, such as "custom", passes through as the type. A function choice
// without a name, or a value that is neither text nor object, is left out without an error.
TEST(AnthropicClient, ToolChoicesMapToAnthropicToolChoices) {
  struct Case {
    const char* choice;  // JSON, or nullptr for absent
    const char* want;    // JSON, or nullptr for left out
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {R"("none")", nullptr},
      {R"("")", nullptr},
      {R"("auto")", R"({"type":"auto"})"},
      {R"("generate")", R"({"type":"auto"})"},
      {R"("execute")", R"({"type":"any"})"},
      {R"("required")", R"({"type":"any"})"},
      {R"("custom")", R"({"type":"custom"})"},
      {R"({"type":"function","function":{"name":"T_x"}})", R"({"type":"tool","name":"T_x"})"},
      {R"({"type":"function"})", nullptr},
      {"42", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice ? c.choice : "absent");
    std::string body = R"({"model":"x","messages":[{"role":"user","content":"hi"}])";
    // The choice is spliced in as raw JSON, so the table can hold text, objects and numbers alike;
    // its strings therefore carry their own quotes.
    if (c.choice) body += std::string(",\"tool_choice\":") + c.choice;
    body += "}";
    auto out = AnthropicRequestBody(ChatOf(body).request, models::AnthropicSettings{}, false);
    ASSERT_TRUE(out.ok());
    auto o = Parse(*out).as_object();
    if (c.want == nullptr) {
      EXPECT_FALSE(o.contains("tool_choice"));
    } else {
      EXPECT_EQ(o.at("tool_choice"), Parse(c.want));
    }
  }
}

// "[1]" is valid JSON but an array, while a tool use needs an object as input. The translation
// fails before anything is sent, so the fake must have seen no request.
TEST(AnthropicClient, ArgumentsThatAreNotAnObjectFailTheTranslation) {
  FakeProvider fake(Protocol::kAnthropic);
  AnthropicClient client(AnthropicAt(fake), Deps());
  auto resp =
      core::RunSync(client.Chat(core::Context::Background(), ChatOf(R"({"model":"x","messages":[
      {"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"T_x","arguments":"[1]"}}]}]})")));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(models::kErrFailedToConvertToAnthropic));
  EXPECT_TRUE(fake.Requests().empty());
}

TEST(AnthropicClient, AnswersWithoutContentOrWithAnErrorFail) {
  FakeProvider fake(Protocol::kAnthropic);
  fake.SetRawAnswer(R"({"id":"msg_1","type":"message","content":[],"stop_reason":"end_turn"})");
  // The scripted failure is used up by the first call, so the second gets the raw answer set
  // above. The order of the two calls below depends on this.
  fake.FailNext(
      {529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", {}});
  AnthropicClient client(AnthropicAt(fake), Deps());
  auto chat = ChatOf(R"({"model":"x","messages":[{"role":"user","content":"hi"}]})");
  auto failed = core::RunSync(client.Chat(core::Context::Background(), chat));
  ASSERT_FALSE(failed.ok());
  // The type shown is the outer "error" of the answer, not the inner "overloaded_error".
  EXPECT_EQ(failed.error().Message(), "type = error, message = Overloaded");
  auto empty = core::RunSync(client.Chat(core::Context::Background(), chat));
  ASSERT_FALSE(empty.ok());
  // An empty content list is a failure even though the HTTP call succeeded and a stop reason is
  // given.
  EXPECT_TRUE(empty.error().Is(models::kErrEmptyResponse));
}

// In a Messages stream the id, model and role come with the opening event and not with the text
// deltas. The client has to remember them to put them on the chunks, and the first chunk is
// checked for all three.
TEST(AnthropicClient, StreamEventsBecomeChunksWithTheMessagesIdModelAndRole) {
  FakeProvider fake(Protocol::kAnthropic);
  fake.SetChunks(3);
  AnthropicClient client(AnthropicAt(fake), Deps());
  auto got = RunStream(
      client, ChatOf(R"({"model":"x","messages":[{"role":"user","content":"hi"}],"stream":true})"));
  ASSERT_TRUE(got.end.status.ok()) << got.end.status.error().Message();
  ASSERT_EQ(got.chunks.size(), 4u);  // three text deltas and the finish
  EXPECT_EQ(got.Content(), "Hello from the fake provider.");
  auto first = Parse(got.chunks[0].Serialize()).as_object();
  EXPECT_EQ(first.at("id"), "msg_1");
  EXPECT_EQ(first.at("model"), "claude-fake");
  EXPECT_EQ(first.at("choices").as_array()[0].at("delta").at("role"), "assistant");
  auto last = Parse(got.chunks.back().Serialize()).as_object();
  EXPECT_EQ(last.at("choices").as_array()[0].at("finish_reason"), "stop");
  EXPECT_THAT(fake.Requests().at(0).body, HasSubstr("\"stream\":true"));
}

// Two of four pieces arrive before the cut. The count of two also shows that no finish chunk is
// made up for a stream that never reached its end.
TEST(AnthropicClient, AStreamThatBreaksOffEndsWithProviderUnavailable) {
  FakeProvider fake(Protocol::kAnthropic);
  fake.SetChunks(4);
  fake.CutStreams(2);
  AnthropicClient client(AnthropicAt(fake), Deps());
  auto got = RunStream(client, ChatOf(R"({"model":"x","messages":[],"stream":true})"));
  ASSERT_FALSE(got.end.status.ok());
  EXPECT_TRUE(got.end.status.error().Is(models::kErrProviderUnavailable));
  EXPECT_EQ(got.chunks.size(), 2u);
}

// An empty reason and the word "null" pass through unchanged, while "refusal", which has no
// counterpart in the table, becomes "other".
TEST(AnthropicClient, StopReasonsMapToFinishReasons) {
  const std::pair<const char*, const char*> cases[] = {
      {"end_turn", "stop"},     {"stop_sequence", "stop"}, {"tool_use", "tool_calls"},
      {"max_tokens", "length"}, {"null", "null"},          {"", ""},
      {"refusal", "other"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(FinishReason(in), want) << in;
}

}  // namespace
}  // namespace kestro::llm
