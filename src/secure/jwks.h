#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "secure/config.h"
#include "secure/jwt.h"
#include "secure/rsa_key.h"

namespace kestro::secure {

// One RSA JSON Web Key as published: members "kid", "kty", "alg", "use", "n", "e" in that order.
boost::json::object ToJwk(std::string_view kid, const RsaPublicKey& key);

// Verification keys by key id, read from a JSON Web Key Set document. Immutable; safe for
// concurrent use.
class JsonWebKeySet {
 public:
  // Reads {"keys": [...]}. RSA signature keys with a usable "n" and "e" are kept; keys of other
  // types or uses, and malformed entries, are skipped so that one odd key does not disable the
  // rest. Fails only when the document itself is not a key set.
  static core::Result<JsonWebKeySet> Parse(std::string_view json);
  static core::Result<JsonWebKeySet> FromJson(const boost::json::object& doc);

  std::size_t size() const { return keys_->size(); }

  // The key for the token header's "kid"; kErrJwtKeyNotFound when the header has none or the
  // set lacks it, kErrJwtUnverifiable when the key is published for another algorithm.
  core::Result<JwtVerificationKey> Lookup(const boost::json::object& header) const;
  // Lookup as a key function; the function shares the set.
  JwtKeyFunc KeyFunc() const;

 private:
  struct Entry {
    RsaPublicKey key;
    std::string alg;  // empty when the key does not name one
  };
  explicit JsonWebKeySet(std::shared_ptr<const std::map<std::string, Entry, std::less<>>> keys)
      : keys_(std::move(keys)) {}

  std::shared_ptr<const std::map<std::string, Entry, std::less<>>> keys_;
};

// The key set of the configured RSA keys, in list order. The first key that fails to parse
// ends the operation with its error.
core::Result<boost::json::object> ToJsonWebKeySet(const std::vector<RsaKeyConfig>& keys);

// A key function over the public halves of the configured RSA keys, selected by "kid". Parses
// every key on each call.
core::Result<JwtKeyFunc> ToKeyFunc(const std::vector<RsaKeyConfig>& keys);

// The key that signs the engine's own tokens, with its configured id.
struct SigningKey {
  std::string id;
  RsaPrivateKey key;
};

// The first configured RSA key flagged default, parsed.
core::Result<SigningKey> DefaultSigningKey(const std::vector<RsaKeyConfig>& keys);

}  // namespace kestro::secure
