#pragma once

#include "core/error.h"

namespace kestro::cache {

// A key that the cache does not hold (the cache's own; the storage layer has its own sentinel
// with the same text).
inline constexpr core::Sentinel kErrKeyNotFound{"key not found"};
// An empty API key handed to the API-key cache.
inline constexpr core::Sentinel kErrInvalidAPIKey{"invalid API key"};
// An absent value or list handed to a view.
inline constexpr core::Sentinel kErrInvalidValue{"invalid value"};
// Neither Redis nor memory was configured.
inline constexpr core::Sentinel kErrNoCacheConfig{"no cache configuration provided"};
// More than one provider was handed to the constructor.
inline constexpr core::Sentinel kErrMultipleCacheConfigs{"multiple cache configurations provided"};

}  // namespace kestro::cache
