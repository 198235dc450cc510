#include "cache/redis_store.h"

#include <utility>

#include "cache/errors.h"

namespace kestro::cache {

RedisStore::RedisStore(std::shared_ptr<redis::Store> store) : store_(std::move(store)) {}

core::Status RedisStore::Set(const core::Context& ctx, std::string_view key, std::string value,
                             core::Duration ttl) {
  return store_->Set(key, value, ttl);
}

core::Result<std::string> RedisStore::Get(const core::Context& ctx, std::string_view key) {
  auto r = store_->Get(key);
  if (!r.ok() && core::Is(r.error(), redis::kErrNil)) return kErrKeyNotFound;
  return r;
}

}  // namespace kestro::cache
