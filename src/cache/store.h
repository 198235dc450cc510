#pragma once

#include <string>
#include <string_view>

#include "core/context.h"
#include "core/duration.h"
#include "core/result.h"
#include "core/task.h"

namespace kestro::cache {

// Where cache entries live: text values under text keys, each with a lifetime. A missing key is
// kErrKeyNotFound; any other error is a failure of the store itself. Both count as a miss for
// every caller. Implementations are safe for concurrent use. The calls are awaited on an I/O
// loop: a store whose client blocks (Redis) runs it through core::Blocking.
class Store {
 public:
  virtual ~Store() = default;

  // Writes `value` under `key` for `ttl` (last writer wins).
  virtual core::Task<core::Status> Set(const core::Context& ctx, std::string_view key,
                                       std::string value, core::Duration ttl) = 0;
  virtual core::Task<core::Result<std::string>> Get(const core::Context& ctx,
                                                    std::string_view key) = 0;
};

}  // namespace kestro::cache
