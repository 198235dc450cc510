#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/result.h"
#include "redis/client.h"
#include "redis/window.h"

namespace kestro::redis {

// Settings of a Store: the connection and one time-out for writes and one for reads.
struct StoreOptions {
  ClientOptions client;
  core::Duration read_timeout = std::chrono::seconds(10);
  core::Duration write_timeout = std::chrono::seconds(10);
  // The wall clock that places requests in their counting windows (tests inject their own).
  std::function<SysTime()> clock = [] { return std::chrono::system_clock::now(); };
};

// Key/value, hash and counter operations over one Redis database, shared by the cache and the
// rate limiter. Writes (SET, HSET, DEL, HINCRBY, PEXPIREAT) run under the write time-out, reads
// (GET, HGET, HGETALL, HVALS, TTL) under the read time-out; neither is tied to a caller's context.
// Safe for concurrent use.
class Store {
 public:
  explicit Store(StoreOptions options);

  // SET with `ttl` as expiry; a ttl of zero (or less) keeps the key without expiry.
  core::Status Set(std::string_view key, std::string_view value, core::Duration ttl);
  // GET; a missing key gives kErrNil.
  core::Result<std::string> Get(std::string_view key);
  core::Status HSet(std::string_view key, const std::map<std::string, std::string>& fields);
  // HGET; a missing key or field gives kErrNil.
  core::Result<std::string> HGet(std::string_view key, std::string_view field);
  core::Result<std::map<std::string, std::string>> HGetAll(std::string_view key);
  core::Status Delete(std::string_view key);

  // Adds `increment` to the current sub-bucket of `key`'s window (see window.h) and, when the key
  // has no expiry yet, makes it expire at the window's last millisecond.
  core::Status IncrementCounter(const core::Context& ctx, std::string_view key,
                                std::string_view unit, std::int64_t increment);
  // The sum of all sub-buckets of `key`: 0 for a missing key, and 0 (without error) when a
  // bucket does not hold a base-10 integer.
  core::Result<std::int64_t> GetCounter(const core::Context& ctx, std::string_view key,
                                        std::string_view unit);

  Client& client() { return client_; }

 private:
  core::Result<Reply> Write(std::vector<std::string> args);
  core::Result<Reply> Read(std::vector<std::string> args);

  StoreOptions options_;
  Client client_;
};

}  // namespace kestro::redis
