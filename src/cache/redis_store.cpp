#include "cache/redis_store.h"

#include <string>
#include <utility>

#include "cache/errors.h"
#include "core/co_result.h"

namespace kestro::cache {

RedisStore::RedisStore(std::shared_ptr<redis::Store> store) : store_(std::move(store)) {}

core::Task<core::Status> RedisStore::Set(const core::Context& ctx, std::string_view key,
                                         std::string value, core::Duration ttl) {
  if (auto err = ctx.Err(); !err.ok()) co_return err;
  // The blocking call owns what it touches: the store by reference count, key and value by copy.
  // It is named before it is awaited: GCC 12 destroys a lambda temporary of an await expression
  // twice.
  auto set = [store = store_, key = std::string(key), value = std::move(value), ttl] {
    return store->Set(key, value, ttl);
  };
  co_return co_await core::Blocking(std::move(set));
}

core::Task<core::Result<std::string>> RedisStore::Get(const core::Context& ctx,
                                                      std::string_view key) {
  KESTRO_CO_RETURN_IF_ERROR(ctx.Err());
  auto get = [store = store_, key = std::string(key)] { return store->Get(key); };
  auto r = co_await core::Blocking(std::move(get));
  if (!r.ok() && core::Is(r.error(), redis::kErrNil)) co_return kErrKeyNotFound;
  co_return r;
}

}  // namespace kestro::cache
