// The chat endpoint over real HTTP on loopback: the real server frame, a real director whose HTTP
// worker is a loopback test server, and the fake model providers.

#include "chatapi/routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <future>
#include <mutex>

#include "api/testing.h"
#include "directors/testing.h"
#include "http/test_client.h"
#include "httpclient/test_server.h"
#include "llm/fake_provider.h"

// Scripted provider answers are written {status, body}, without headers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kestro::chatapi {
namespace {

namespace json = boost::json;
using llm::testing::FakeFailure;
using llm::testing::FakeProvider;
using llm::testing::Protocol;

constexpr std::string_view kWorkerTools = R"([
  {"name":"Add","description":"Adds two numbers","toolkit":{"name":"Math"},
   "input":{"parameters":[
     {"name":"a","required":true,"value_schema":{"val_type":"number"}},
     {"name":"b","required":true,"value_schema":{"val_type":"number"}}]}},
  {"name":"Fail","toolkit":{"name":"Flaky"},"input":{"parameters":[]}},
  {"name":"Explode","toolkit":{"name":"Broken"},"input":{"parameters":[]}},
  {"name":"Send","toolkit":{"name":"Mail"},"input":{"parameters":[]},
   "requirements":{"authorization":{"provider_id":"google","provider_type":"oauth2"}}}
])";

// The worker's answer to one invocation: Math.Add sums, Flaky.Fail fails in a way that may be
// retried, Broken.Explode in a way that may not.
std::string WorkerAnswer(const std::string& body, std::vector<std::string>& invoked) {
  json::object request = json::parse(body).as_object();
  const std::string tool(request.at("tool").at("name").as_string());
  invoked.push_back(tool);
  json::object answer{{"execution_id", request.at("execution_id")},
                      {"finished_at", "2026-01-01T00:00:00Z"},
                      {"duration", 1}};
  if (tool == "Add") {
    const json::object& in = request.at("inputs").as_object();
    answer["success"] = true;
    answer["output"] = {
        {"value", in.at("a").to_number<std::int64_t>() + in.at("b").to_number<std::int64_t>()}};
  } else {
    answer["success"] = false;
    answer["output"] = {{"error",
                         {{"message", "boom"},
                          {"developer_message", "dev"},
                          {"can_retry", tool == "Fail"},
                          {"additional_prompt_content", "Use smaller numbers."}}}};
  }
  return json::serialize(answer);
}

// The model asks for `calls` (function name, arguments text) in the provider's protocol.
std::string ToolCallAnswer(Protocol protocol,
                           std::vector<std::pair<std::string, std::string>> calls) {
  json::array list;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const std::string id = "call_" + std::to_string(i + 1);
    if (protocol == Protocol::kOpenAI) {
      list.push_back({{"id", id},
                      {"type", "function"},
                      {"function", {{"name", calls[i].first}, {"arguments", calls[i].second}}}});
    } else {
      list.push_back({{"type", "tool_use"},
                      {"id", id},
                      {"name", calls[i].first},
                      {"input", json::parse(calls[i].second)}});
    }
  }
  if (protocol == Protocol::kAnthropic) {
    return json::serialize(json::object{{"id", "msg_2"},
                                        {"type", "message"},
                                        {"role", "assistant"},
                                        {"model", "claude-fake"},
                                        {"content", list},
                                        {"stop_reason", "tool_use"},
                                        {"usage", {{"input_tokens", 5}, {"output_tokens", 7}}}});
  }
  return json::serialize(json::object{
      {"id", "chatcmpl-2"},
      {"object", "chat.completion"},
      {"created", 1700000000},
      {"model", "fake-model"},
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", nullptr}, {"tool_calls", list}}},
         {"finish_reason", "tool_calls"}}}}});
}

class RecordingUsage : public directors::UsageReporter {
 public:
  void Capture(std::string_view event, const binding::CallerIdentity&,
               json::object properties) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), std::move(properties));
  }
  std::vector<std::pair<std::string, json::object>> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, json::object>> events_;
};

struct ChatAnswer {
  int status = 0;
  std::string content_type;
  json::value body;                 // plain answers
  std::vector<json::value> events;  // streamed answers, in order
};

// The chat endpoint on the API server, over a director whose HTTP worker is a loopback test server.
// "user-key" is bound to end user u1; "app-key" (the default) to no user.
class ChatAPI : public api::testing::TestServer {
 public:
  explicit ChatAPI(Protocol protocol = Protocol::kOpenAI,
                   std::shared_ptr<directors::TokenManager> tokens = nullptr)
      : TestServer(
            {{"user-key", api::testing::Caller("t", "u1")}, {"app-key", api::testing::Caller("t")}},
            "app-key", nullptr, api::testing::Loopback(/*io_threads=*/2)),
        provider_(protocol),
        worker_([this](const httpclient::testing::ReceivedRequest& req,
                       httpclient::testing::Connection& conn) {
          if (req.target == "/worker/tools") {
            conn.Write(httpclient::testing::Reply(200, kWorkerTools));
            return;
          }
          if (req.target == "/worker/tools/invoke") {
            std::lock_guard lock(mu_);
            // A call that asks for it is answered with an error status.
            if (req.body.find(R"("answer_status":502)") != std::string::npos) {
              conn.Write(httpclient::testing::Reply(502, "bad gateway"));
              return;
            }
            conn.Write(httpclient::testing::Reply(200, WorkerAnswer(req.body, invoked_)));
            return;
          }
          conn.Write(httpclient::testing::Reply(200, "{}"));
        }) {
    directors::Services ds;
    ds.development = true;
    ds.token_manager = std::move(tokens);
    auto dm = directors::testing::OneDirector(
        {directors::testing::HTTPWorker("http", worker_.URL(""))}, ds);

    models::ModelOptions model;
    model.id = "fake";
    if (protocol == Protocol::kOpenAI) {
      models::OpenAISettings s;
      s.api_key = "sk";
      s.base_url = provider_.BaseURL();
      s.model = "gpt-4o";
      model.provider = s;
    } else {
      models::AnthropicSettings s;
      s.api_key = "ak";
      s.base_url = provider_.BaseURL();
      s.model = "claude-3-haiku-20240307";
      model.provider = s;
    }
    models::RouterOptions ro;
    ro.models.push_back(model);
    ro.retry = {1, 2, std::chrono::milliseconds(1), std::chrono::milliseconds(5)};
    llm::RouterDeps rd;
    rd.development = true;
    auto routers = llm::RouterManager::New(ro, rd);
    if (!routers.ok()) ADD_FAILURE() << routers.error().Message();

    Services services;
    services.routers = std::move(routers).value();
    services.directors = std::move(dm);
    services.usage = usage_;
    services.logger = core::DefaultLogger();
    RegisterRoutes(server(), std::move(services));
    Start();
  }

  // The server stops before the worker and the provider it calls go away.
  ~ChatAPI() override { Stop(); }

  FakeProvider& Provider() { return provider_; }
  const RecordingUsage& Usage() const { return *usage_; }
  std::vector<std::string> Invoked() {
    std::lock_guard lock(mu_);
    return invoked_;
  }
  // The request bodies the provider received, decoded.
  std::vector<json::object> ProviderRequests() const {
    std::vector<json::object> out;
    for (const auto& r : provider_.Requests()) out.push_back(json::parse(r.body).as_object());
    return out;
  }

  static std::string Headers(std::string_view key) {
    return "Authorization: Bearer " + std::string(key) + "\r\nContent-Type: application/json\r\n";
  }

  ChatAnswer Chat(std::string_view body, std::string_view key = "app-key") {
    auto r = Raw("POST", "/v1/chat/completions", body, key);
    ChatAnswer a;
    if (!r) return a;
    a.status = r->status;
    a.content_type = std::string(r->Header("Content-Type"));
    if (a.content_type != "text/event-stream") {
      if (!r->body.empty()) a.body = json::parse(r->body);
      return a;
    }
    std::string_view rest = r->body;
    while (!rest.empty()) {
      auto end = rest.find("\n\n");
      std::string_view event = rest.substr(0, end);
      EXPECT_EQ(event.substr(0, 6), "data: ") << event;
      a.events.push_back(json::parse(event.substr(6)));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 2);
    }
    return a;
  }

 private:
  FakeProvider provider_;
  std::mutex mu_;
  std::vector<std::string> invoked_;  // guarded by mu_
  httpclient::testing::TestServer worker_;
  std::shared_ptr<RecordingUsage> usage_ = std::make_shared<RecordingUsage>();
};

std::string Body(std::string_view tool_choice, bool stream = false, std::string_view extra = {}) {
  std::string body =
      R"({"model":"fake/gpt-4o","messages":[{"role":"user","content":"add 2 and 3"}])";
  if (!tool_choice.empty()) body += std::string(R"(,"tool_choice":)") + std::string(tool_choice);
  if (stream) body += R"(,"stream":true)";
  body += extra;
  return body + "}";
}

const json::object& FirstChoice(const json::value& v) {
  return v.at("choices").as_array().at(0).as_object();
}

// The content of a stream's chunks, joined.
std::string StreamedContent(const std::vector<json::value>& events) {
  std::string out;
  for (const auto& e : events) {
    const auto* delta = FirstChoice(e).at("delta").as_object().if_contains("content");
    if (delta != nullptr && delta->is_string()) out += delta->as_string();
  }
  return out;
}

void ExpectError(const ChatAnswer& a, int status, std::string_view name) {
  EXPECT_EQ(a.status, status) << json::serialize(a.body);
  EXPECT_EQ(a.content_type, "application/json; charset=utf-8");
  ASSERT_TRUE(a.body.is_object()) << json::serialize(a.body);
  EXPECT_EQ(a.body.at("name").as_string(), name) << json::serialize(a.body);
}

TEST(ChatEndpoint, PlainAnswerWithoutTools) {
  ChatAPI t;
  // The caller's own tools are not sent without a tool choice; its user is the request's.
  auto a = t.Chat(Body("", false, R"(,"tools":[{"type":"function","function":{"name":"x"}}])"),
                  "user-key");
  ASSERT_EQ(a.status, 200) << json::serialize(a.body);
  const auto& choice = FirstChoice(a.body);
  EXPECT_EQ(choice.at("message").at("content").as_string(), "Hello from the fake provider.");
  EXPECT_TRUE(choice.at("tool_messages").is_null());
  EXPECT_TRUE(choice.at("tool_authorizations").is_null());
  auto sent = t.ProviderRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].contains("tools"));
  EXPECT_FALSE(sent[0].contains("tool_choice"));
  EXPECT_EQ(sent[0].at("user").as_string(), "u1");

  auto events = t.Usage().Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "Chat request received");
  EXPECT_EQ(json::serialize(events[0].second),
            R"({"user_id":"u1","model":"fake/gpt-4o","is_streaming":false})");
}

TEST(ChatEndpoint, RequestErrors) {
  ChatAPI t;
  ExpectError(t.Chat(Body("", false, R"(,"user":"someone-else")"), "user-key"), 400,
              "user_mismatch");
  ExpectError(t.Chat(R"({"model":"fake/gpt-4o","messages":"no"})"), 400, "payload_parse_error");
  ExpectError(t.Chat("not json"), 400, "payload_parse_error");
  EXPECT_TRUE(t.ProviderRequests().empty());
}

TEST(ChatEndpoint, StreamedAnswerWithoutTools) {
  ChatAPI t;
  auto a = t.Chat(Body("", true));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "text/event-stream");
  EXPECT_EQ(StreamedContent(a.events), "Hello from the fake provider.");
  EXPECT_EQ(FirstChoice(a.events.back()).at("finish_reason").as_string(), "stop");
}

TEST(ChatEndpoint, GenerateRunsTheToolAndAsksTheModelAgain) {
  ChatAPI t;
  t.Provider().FailNext(
      {200, ToolCallAnswer(Protocol::kOpenAI, {{"Math_Add", R"({"a":2,"b":3})"}})});
  t.Provider().SetReply("The sum is 5.");
  auto a = t.Chat(Body(R"("generate")"));
  ASSERT_EQ(a.status, 200) << json::serialize(a.body);
  const auto& choice = FirstChoice(a.body);
  EXPECT_EQ(choice.at("message").at("content").as_string(), "The sum is 5.");
  const auto& messages = choice.at("tool_messages").as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].at("role").as_string(), "assistant");
  EXPECT_EQ(messages[0].at("tool_calls").at(0).at("id").as_string(), "call_1");
  EXPECT_EQ(json::serialize(messages[1]),
            R"({"role":"tool","content":"5","tool_call_id":"call_1","name":"Math_Add"})");
  EXPECT_EQ(t.Invoked(), std::vector<std::string>{"Add"});

  auto sent = t.ProviderRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].at("tool_choice").as_string(), "auto");
  const auto& tools = sent[0].at("tools").as_array();
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_NE(json::serialize(tools).find(R"("name":"Math_Add")"), std::string::npos);
  const auto& history = sent[1].at("messages").as_array();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[2].at("role").as_string(), "tool");
}

TEST(ChatEndpoint, GenerateStreamsTheToolMessagesThenTheModelsChunks) {
  ChatAPI t;
  t.Provider().FailNext(
      {200, ToolCallAnswer(Protocol::kOpenAI, {{"Math_Add", R"({"a":2,"b":3})"}})});
  t.Provider().SetReply("The sum is 5.");
  auto a = t.Chat(Body(R"("generate")", true));
  ASSERT_EQ(a.status, 200);
  ASSERT_GE(a.events.size(), 2u);
  const auto& first = FirstChoice(a.events[0]);
  ASSERT_TRUE(first.at("tool_messages").is_array());
  EXPECT_EQ(first.at("tool_messages").as_array().size(), 2u);
  for (std::size_t i = 1; i < a.events.size(); ++i) {
    EXPECT_FALSE(FirstChoice(a.events[i]).contains("tool_messages")) << i;
  }
  std::vector<json::value> rest(a.events.begin() + 1, a.events.end());
  EXPECT_EQ(StreamedContent(rest), "The sum is 5.");
  EXPECT_EQ(t.Invoked(), std::vector<std::string>{"Add"});
}

// An answer without calls on the tool path is written one character per event.
TEST(ChatEndpoint, ToolPathWritesTheAnswerOneCharacterPerEvent) {
  ChatAPI t;
  t.Provider().SetReply("hé!");
  auto a = t.Chat(Body(R"("generate")", true));
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.events.size(), 3u);
  EXPECT_EQ(FirstChoice(a.events[1]).at("delta").at("content").as_string(), "é");
  EXPECT_EQ(StreamedContent(a.events), "hé!");
}

TEST(ChatEndpoint, ExecuteAnswersWithTheToolResults) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "plain");
    ChatAPI t;
    t.Provider().FailNext(
        {200, ToolCallAnswer(Protocol::kOpenAI, {{"Math_Add", R"({"a":2,"b":3})"},
                                                 {"Math_Add", R"({"a":1,"b":1})"}})});
    auto a = t.Chat(Body(R"("execute")", stream));
    ASSERT_EQ(a.status, 200) << json::serialize(a.body);
    const std::string content =
        stream ? StreamedContent(a.events)
               : std::string(FirstChoice(a.body).at("message").at("content").as_string());
    json::value results = json::parse(content);
    EXPECT_EQ(results.at("call_1").at("value").to_number<double>(), 5);
    EXPECT_EQ(results.at("call_2").at("value").to_number<double>(), 2);
    auto sent = t.ProviderRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("tool_choice").as_string(), "required");
  }
}

// A caller's own "auto" and an object, plain or streamed alike, offer the tools and return the
// model's calls without running them; the stream of such a choice ends.
TEST(ChatEndpoint, OtherToolChoicesReturnTheCallsUnrun) {
  const std::string object = R"({"type":"function","function":{"name":"Math_Add"}})";
  struct Case {
    std::string choice;
    bool stream;
  };
  for (const Case& c : {Case{R"("auto")", false}, Case{R"("auto")", true}, Case{object, false},
                        Case{object, true}, Case{R"("anything")", true}}) {
    SCOPED_TRACE(c.choice + (c.stream ? " streamed" : ""));
    ChatAPI t;
    t.Provider().FailNext(
        {200, ToolCallAnswer(Protocol::kOpenAI, {{"Math_Add", R"({"a":2,"b":3})"}})});
    auto a = t.Chat(Body(c.choice, c.stream));
    ASSERT_EQ(a.status, 200);
    const json::value& message =
        c.stream ? (a.events.size() == 1u ? FirstChoice(a.events[0]).at("delta") : json::value())
                 : FirstChoice(a.body).at("message");
    ASSERT_TRUE(message.is_object()) << a.events.size();
    EXPECT_EQ(message.at("tool_calls").at(0).at("function").at("name").as_string(), "Math_Add");
    EXPECT_TRUE(t.Invoked().empty());
    auto sent = t.ProviderRequests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::serialize(sent[0].at("tool_choice")), c.choice);
    EXPECT_EQ(sent[0].at("tools").as_array().size(), 4u);
  }
}

TEST(ChatEndpoint, UnmetRequirementsAreAnsweredWithAMessage) {
  // Without a user the authorization cannot be asked for.
  {
    ChatAPI t;
    t.Provider().FailNext({200, ToolCallAnswer(Protocol::kOpenAI, {{"Mail_Send", "{}"}})});
    auto a = t.Chat(Body(R"("generate")"));
    ASSERT_EQ(a.status, 200) << json::serialize(a.body);
    EXPECT_EQ(FirstChoice(a.body).at("message").at("content").as_string(),
              "Sorry, the tool has requirements that are not met. Please try again later.");
    EXPECT_TRUE(t.Invoked().empty());
  }
  // A user who has not authorized yet is sent to the consent page.
  directors::testing::StubTokensOptions google;
  google.consent_url = "https://consent.example/authorize?x=1";
  google.request_id = "ar_1";
  ChatAPI t(Protocol::kOpenAI, std::make_shared<directors::testing::StubTokens>(google));
  t.Provider().FailNext({200, ToolCallAnswer(Protocol::kOpenAI, {{"Mail_Send", "{}"}})});
  auto a = t.Chat(Body(R"("generate")"), "user-key");
  ASSERT_EQ(a.status, 200) << json::serialize(a.body);
  const auto& choice = FirstChoice(a.body);
  EXPECT_EQ(choice.at("message").at("content").as_string(),
            "Please go to this URL and authorize the action: "
            "https://consent.example/authorize?x=1");
  const auto& auths = choice.at("tool_authorizations").as_array();
  ASSERT_EQ(auths.size(), 1u);
  EXPECT_EQ(auths[0].at("url").as_string(), "https://consent.example/authorize?x=1");
  EXPECT_TRUE(t.Invoked().empty());
  EXPECT_EQ(t.ProviderRequests().size(), 1u);
}

TEST(ChatEndpoint, ToolFailures) {
  // A retryable failure asks the model once more, with the tool's additional prompt content.
  {
    ChatAPI t;
    t.Provider().FailNext({200, ToolCallAnswer(Protocol::kOpenAI, {{"Flaky_Fail", "{}"}})}, 2);
    auto a = t.Chat(Body(R"("generate")"));
    ExpectError(a, 500, "tool_call_error");
    EXPECT_EQ(a.body.at("message").as_string(), "tool call failed - Flaky.Fail failed: boom: dev");
    auto sent = t.ProviderRequests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].at("messages").at(0).at("content").as_string(),
              "add 2 and 3\n\nUse smaller numbers.");
    EXPECT_EQ(t.Invoked().size(), 2u);
  }
  // One that may not be retried ends the request at once; streamed, the JSON error comes
  // before any event.
  for (bool stream : {false, true}) {
    ChatAPI t;
    t.Provider().FailNext({200, ToolCallAnswer(Protocol::kOpenAI, {{"Broken_Explode", "{}"}})});
    ExpectError(t.Chat(Body(R"("generate")", stream)), 500, "non_retryable_tool_call_error");
    EXPECT_EQ(t.ProviderRequests().size(), 1u);
  }
  // A worker that answers an error status, and a function name the model made up, end the
  // request with their own text (it names no address), plain and streamed.
  for (bool stream : {false, true}) {
    const struct {
      std::string_view function, arguments, message;
    } cases[] = {
        {"Broken_Explode", R"({"answer_status":502})", "tool execution failed: Broken.Explode"},
        {"NoSuchFunction", "{}",
         "tool definition not found: invalid function name: NoSuchFunction"},
    };
    for (const auto& c : cases) {
      ChatAPI t;
      t.Provider().FailNext({200, ToolCallAnswer(Protocol::kOpenAI, {{std::string(c.function),
                                                                      std::string(c.arguments)}})});
      auto a = t.Chat(Body(R"("generate")", stream));
      ExpectError(a, 500, "internal_error");
      const std::string message(a.body.at("message").as_string());
      EXPECT_TRUE(message.starts_with(c.message)) << message;
      if (c.function == "Broken_Explode") {
        EXPECT_TRUE(message.ends_with("received non-200 response: 502")) << message;
      }
      EXPECT_EQ(message.find("127.0.0.1"), std::string::npos) << message;
    }
  }
  // Streamed, a retryable failure is tried three times.
  ChatAPI t;
  t.Provider().FailNext({200, ToolCallAnswer(Protocol::kOpenAI, {{"Flaky_Fail", "{}"}})}, 3);
  ExpectError(t.Chat(Body(R"("generate")", true)), 500, "tool_call_error");
  EXPECT_EQ(t.ProviderRequests().size(), 3u);
}

// A client that goes away mid-stream ends the provider's stream: its connection is dropped
// instead of being read to the end.
TEST(ChatEndpoint, ClientDisconnectCancelsTheProviderStream) {
  ChatAPI t;
  t.Provider().SetChunks(100);
  t.Provider().SetReply(std::string(200, 'x'));
  t.Provider().SetChunkPause(std::chrono::milliseconds(100));
  http::testing::Client client(t.Port());
  ASSERT_TRUE(client.SendRequest("POST", "/v1/chat/completions", Body("", true),
                                 ChatAPI::Headers("app-key")));
  auto head = client.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  ASSERT_TRUE(client.ReadChunk());
  client.Reset();
  // The whole stream would take 10 s and then stay open in the pool.
  EXPECT_TRUE(t.Provider().WaitForClosed(1, std::chrono::seconds(8)));
}

TEST(ChatEndpoint, AnthropicProvider) {
  {
    ChatAPI t(Protocol::kAnthropic);
    auto a = t.Chat(Body(""));
    ASSERT_EQ(a.status, 200) << json::serialize(a.body);
    EXPECT_EQ(FirstChoice(a.body).at("message").at("content").as_string(),
              "Hello from the fake provider.");
  }
  ChatAPI t(Protocol::kAnthropic);
  t.Provider().FailNext(
      {200, ToolCallAnswer(Protocol::kAnthropic, {{"Math_Add", R"({"a":2,"b":3})"}})});
  t.Provider().SetReply("The sum is 5.");
  auto a = t.Chat(Body(R"("generate")"));
  ASSERT_EQ(a.status, 200) << json::serialize(a.body);
  const auto& choice = FirstChoice(a.body);
  EXPECT_EQ(choice.at("message").at("content").as_string(), "The sum is 5.");
  EXPECT_EQ(choice.at("tool_messages").as_array().size(), 2u);
  EXPECT_EQ(t.Invoked(), std::vector<std::string>{"Add"});
  // The tool's result reaches the model as a tool result block.
  auto sent = t.ProviderRequests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(json::serialize(sent[1].at("messages")).find("tool_result"), std::string::npos);
}

}  // namespace
}  // namespace kestro::chatapi
