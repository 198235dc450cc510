#pragma once

// A fake model provider for tests: an HTTP server on 127.0.0.1 (port 0) that speaks the
// OpenAI chat-completions or the Anthropic Messages protocol, plain and streamed. Its answers are
// scripted: a text reply or a raw body, a number of stream chunks with an optional pause between
// them, failures answered before success, a stream that breaks off, a malformed event.

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "httpclient/test_server.h"
#include "tool/json_text.h"

namespace kestro::llm::testing {

enum class Protocol { kOpenAI, kAnthropic };

// One scripted failure: status, headers and body of the answer.
struct FakeFailure {
  int status = 500;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FakeProvider {
 public:
  explicit FakeProvider(Protocol protocol)
      : protocol_(protocol),
        server_([this](const httpclient::testing::ReceivedRequest& req,
                       httpclient::testing::Connection& c) { Serve(req, c); }) {}

  // The base URL of the provider's API ("http://127.0.0.1:<port>/v1").
  std::string BaseURL() const { return server_.URL("/v1"); }
  std::vector<httpclient::testing::ReceivedRequest> Requests() const { return server_.requests(); }
  // Waits until `n` connections to the provider have ended; false when that does not happen in
  // `d`.
  bool WaitForClosed(int n, std::chrono::milliseconds d) { return server_.WaitForClosed(n, d); }

  // Answers the next requests with `failure`, `times` times, before the scripted success.
  void FailNext(FakeFailure failure, int times = 1) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) failures_.push_back(failure);
  }
  // The text of a plain answer and of a stream (split in `chunks` pieces, the last one taking the
  // remainder).
  void SetReply(std::string text) {
    std::lock_guard lock(mu_);
    reply_ = std::move(text);
  }
  // A plain answer's whole body (instead of one built from the reply text).
  void SetRawAnswer(std::string body) {
    std::lock_guard lock(mu_);
    raw_answer_ = std::move(body);
  }
  void SetChunks(int chunks) { chunks_ = chunks; }
  void SetChunkPause(std::chrono::milliseconds pause) { pause_ = pause; }
  // The next `times` streams break off (the connection closes) after `after` chunks.
  void CutStreams(int after, int times = 1) {
    cut_after_ = after;
    cuts_left_ = times;
  }
  // The next stream sends an event whose data is not JSON after `after` chunks.
  void MalformedEventAfter(int after) { malformed_after_ = after; }

 private:
  static std::string Text(std::string_view s) {
    std::string out;
    tool::AppendJSONString(out, s);
    return out;
  }

  std::string PlainAnswer() {
    std::lock_guard lock(mu_);
    if (!raw_answer_.empty()) return raw_answer_;
    if (protocol_ == Protocol::kOpenAI) {
      return R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"fake-model","system_fingerprint":"fp_1","choices":[{"index":0,"message":{"role":"assistant","content":)" +
             Text(reply_) +
             R"(},"logprobs":null,"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12},"service_tier":"default","x_extra":{"ratio":0.10}})";
    }
    return R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-fake","content":[{"type":"text","text":)" +
           Text(reply_) +
           R"(}],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":7}})";
  }

  std::vector<std::string> Pieces() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    int n = std::max(1, chunks_.load());
    std::size_t each = std::max<std::size_t>(1, reply_.size() / static_cast<std::size_t>(n));
    std::size_t pos = 0;
    for (int i = 0; i < n; ++i) {
      std::size_t len = i == n - 1 ? std::string::npos : each;
      out.push_back(pos < reply_.size() ? reply_.substr(pos, len) : std::string());
      pos += each;
    }
    return out;
  }

  std::string Event(std::string_view type, const std::string& data) const {
    if (protocol_ == Protocol::kOpenAI) return "data: " + data + "\n\n";
    return "event: " + std::string(type) + "\ndata: " + data + "\n\n";
  }

  std::string ChunkEvent(const std::string& piece) const {
    if (protocol_ == Protocol::kOpenAI) {
      return Event(
          "",
          R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"fake-model","choices":[{"index":0,"delta":{"content":)" +
              Text(piece) + R"(},"logprobs":null,"finish_reason":null}]})");
    }
    return Event("content_block_delta",
                 R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
                     Text(piece) + "}}");
  }

  void Serve(const httpclient::testing::ReceivedRequest& req, httpclient::testing::Connection& c) {
    using httpclient::testing::Chunk;
    std::optional<FakeFailure> failure;
    {
      std::lock_guard lock(mu_);
      if (!failures_.empty()) {
        failure = failures_.front();
        failures_.pop_front();
      }
    }
    if (failure) {
      auto headers = failure->headers;
      headers.emplace_back("Content-Type", "application/json");
      c.Write(httpclient::testing::Reply(failure->status, failure->body, headers));
      return;
    }
    const bool stream = req.body.find("\"stream\":true") != std::string::npos;
    if (!stream) {
      c.Write(
          httpclient::testing::Reply(200, PlainAnswer(), {{"Content-Type", "application/json"}}));
      return;
    }
    c.Write(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    if (protocol_ == Protocol::kAnthropic) {
      c.Write(Chunk(Event(
          "message_start",
          R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-fake","stop_reason":null}})")));
      c.Write(Chunk(Event(
          "content_block_start",
          R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")));
      c.Write(Chunk(Event("ping", R"({"type":"ping"})")));
    }
    const int cut = cuts_left_.load() > 0 ? cut_after_.load() : -1;
    const int malformed = malformed_after_.exchange(-1);
    if (cut >= 0) cuts_left_.fetch_sub(1);
    auto pieces = Pieces();
    for (int i = 0; i < static_cast<int>(pieces.size()); ++i) {
      if (i == cut) {
        c.Close();
        return;
      }
      if (i == malformed) c.Write(Chunk(Event("content_block_delta", "{not json")));
      if (pause_.count() > 0 && i > 0 && !c.Sleep(pause_)) return;
      if (!c.Write(Chunk(ChunkEvent(pieces[i])))) return;
    }
    if (protocol_ == Protocol::kOpenAI) {
      c.Write(Chunk(Event(
          "",
          R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"fake-model","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})")));
      c.Write(Chunk(Event("", "[DONE]")));
    } else {
      c.Write(Chunk(Event("content_block_stop", R"({"type":"content_block_stop","index":0})")));
      c.Write(Chunk(Event(
          "message_delta",
          R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})")));
      c.Write(Chunk(Event("message_stop", R"({"type":"message_stop"})")));
    }
    c.Write(Chunk(""));
  }

  const Protocol protocol_;
  std::mutex mu_;
  std::deque<FakeFailure> failures_;                     // guarded by mu_
  std::string reply_ = "Hello from the fake provider.";  // guarded by mu_
  std::string raw_answer_;                               // guarded by mu_
  std::atomic<int> chunks_{5};
  std::chrono::milliseconds pause_{0};
  std::atomic<int> cut_after_{-1};
  std::atomic<int> cuts_left_{0};
  std::atomic<int> malformed_after_{-1};
  httpclient::testing::TestServer server_;
};

}  // namespace kestro::llm::testing
