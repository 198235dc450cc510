#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/result.h"

struct redisContext;

namespace kestro::redis {

// The reply to a key lookup that found nothing (a nil bulk reply).
inline constexpr core::Sentinel kErrNil{"redis: nil reply"};
// A command that did not finish within its time-out.
inline constexpr core::Sentinel kErrTimeout{"redis: i/o timeout"};

// Where and how to connect. The password never appears in errors or logs.
struct ClientOptions {
  // "host:port"; IPv6 hosts in brackets ("[::1]:6379"). An empty host means localhost, an
  // absent port 6379.
  std::string addr = "localhost:6379";
  std::string password;
  int db = 0;
  core::Duration connect_timeout = std::chrono::seconds(5);
  // Idle connections kept for reuse; more may be open while many callers run at once.
  int max_idle = 8;
};

// A host and port taken from "host:port".
struct Address {
  std::string host;
  int port = 6379;
};

// Parses "host:port", "[v6]:port", "host" or ":port".
core::Result<Address> ParseAddress(std::string_view addr);

// One decoded RESP2 reply. Error replies are returned as errors, never as a Reply.
struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray };

  Type type = Type::kNil;
  std::string str;              // kString and kStatus
  std::int64_t integer = 0;     // kInteger
  std::vector<Reply> elements;  // kArray

  bool IsNil() const { return type == Type::kNil; }
};

// A Redis client over a small pool of blocking connections. Every command is sent as an argument
// vector (binary-safe, never formatted into a command string) and runs under its own time-out.
// A connection that fails is dropped and the next command opens a new one, so the client
// recovers by itself once the server is back. Safe for concurrent use.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command, e.g. {"SET", key, value}, waiting at most `timeout` for each socket read
  // and write (and `connect_timeout` for a new connection). A server error reply comes back as
  // an error with the server's text.
  core::Result<Reply> Command(const std::vector<std::string>& args, core::Duration timeout);

  // Number of idle pooled connections (for tests of the pool).
  std::size_t IdleConnections() const;

 private:
  struct ContextDeleter {
    void operator()(redisContext* c) const;
  };
  using Conn = std::unique_ptr<redisContext, ContextDeleter>;

  core::Result<Conn> Connect();
  // What a failed command left of its connection.
  struct ConnState {
    bool broken = false;  // unusable: drop it
    bool stale = false;   // closed by the server before the command was processed
  };

  core::Result<Reply> RunOn(redisContext* c, const std::vector<std::string>& args,
                            core::Duration timeout, ConnState* state);
  void Release(Conn conn);

  ClientOptions options_;
  mutable std::mutex mu_;
  std::vector<Conn> idle_;  // guarded by mu_
};

}  // namespace kestro::redis
