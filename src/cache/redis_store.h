#pragma once

#include <memory>

#include "cache/store.h"
#include "core/task.h"
#include "redis/store.h"

namespace kestro::cache {

// The shared store in Redis: SET with the lifetime as expiry (a lifetime of zero keeps the entry
// without expiry) and GET, each under the store's own write or read time-out. The Redis client
// blocks, so every command runs on the blocking pool (core::Blocking) while the awaiting
// coroutine is suspended. A missing key is reported as kErrKeyNotFound to every view; a context
// that has ended already sends nothing.
class RedisStore : public Store {
 public:
  explicit RedisStore(std::shared_ptr<redis::Store> store);

  core::Task<core::Status> Set(const core::Context& ctx, std::string_view key, std::string value,
                               core::Duration ttl) override;
  core::Task<core::Result<std::string>> Get(const core::Context& ctx,
                                            std::string_view key) override;

 private:
  std::shared_ptr<redis::Store> store_;
};

}  // namespace kestro::cache
