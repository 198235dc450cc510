/*
 * Builds cache keys as a kind name, a colon and a suffix, and supplies the hashes that serve as
 * suffixes, so entries of different kinds cannot collide in one store.
 */
#include "cache/keys.h"

#include <openssl/evp.h>

#include <cassert>

#include "core/ids.h"

namespace kestro::cache {

std::string KindName(KeyKind kind) {
  switch (kind) {
    case KeyKind::kAPIKey:
      return "APIKey";
    case KeyKind::kWorker:
      return "Worker";
    case KeyKind::kToolRegistry:
      return "ToolRegistry";
    case KeyKind::kMCPSession:
      return "MCPSession";
    case KeyKind::kPendingOAuthRequest:
      return "PendingOAuthRequest";
  }
  return "cacheKey(" + std::to_string(static_cast<int>(kind)) + ")";
}

std::string MakeKey(KeyKind kind, std::string_view suffix) {
  std::string key = KindName(kind);
  key.push_back(':');
  key.append(suffix);
  return key;
}

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  int ok = EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  assert(ok == 1 && len == 32);
  (void)ok;
  // The length is passed explicitly because the raw digest may hold zero bytes, which would cut a
  // C-string copy short.
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string TenantHash(std::string_view tenant_id) { return core::HexEncode(Sha256(tenant_id)); }

}  // namespace kestro::cache
