#pragma once

#include <string>
#include <string_view>

namespace kestro::cache {

// The kinds of cache entries; the name of each is the first part of its keys, which engines
// sharing one Redis must agree on.
enum class KeyKind : int {
  kAPIKey = 0,
  kWorker = 1,
  kToolRegistry = 2,
  kMCPSession = 3,
  kPendingOAuthRequest = 4,
};

// "APIKey", "Worker", "ToolRegistry", "MCPSession", "PendingOAuthRequest"; any other value
// formats as "cacheKey(<number>)".
std::string KindName(KeyKind kind);

// The kind's name, ":", and `suffix` (which may hold any bytes).
std::string MakeKey(KeyKind kind, std::string_view suffix);

// The 32 raw bytes of the SHA-256 digest of `data`.
std::string Sha256(std::string_view data);

// SHA-256 of the tenant id as 64 lower-case hexadecimal digits: the per-tenant key suffix.
std::string TenantHash(std::string_view tenant_id);

}  // namespace kestro::cache
