// PEM and key-set parsing of configuration and outside input must never crash.
#include <cstdint>
#include <string_view>

#include "secure/jwks.h"
#include "secure/rsa_key.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto key = kestro::secure::RsaPrivateKey::FromPem(input);
  if (key.ok()) (void)kestro::secure::ToJwk("k", key->PublicKey());
  auto set = kestro::secure::JsonWebKeySet::Parse(input);
  if (set.ok()) (void)set->size();
  return 0;
}
