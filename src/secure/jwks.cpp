/*
 * Turns configured RSA keys into a JSON Web Key Set document, and such a document into a lookup
 * from key id to verification key. ToKeyFunc chains both directions: the keys are parsed, written
 * as JSON, read back by FromJson and wrapped in a function that VerifyJwt can call. The map is
 * filled once in FromJson and then shared as const, so copies of a set need no lock.
 * DefaultSigningKey stands apart and yields the private key for signing.
 */
#include "secure/jwks.h"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "secure/base64.h"

namespace kestro::secure {

namespace json = boost::json;

json::object ToJwk(std::string_view kid, const RsaPublicKey& key) {
  json::object jwk;
  jwk["kid"] = kid;
  jwk["kty"] = "RSA";
  jwk["alg"] = "RS256";
  jwk["use"] = "sig";
  jwk["n"] = Base64URLEncode(key.Modulus());
  jwk["e"] = Base64URLEncode(key.PublicExponent());
  return jwk;
}

core::Result<JsonWebKeySet> JsonWebKeySet::Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object()) return core::Error("invalid key set: not a JSON object");
  return FromJson(doc.get_object());
}

core::Result<JsonWebKeySet> JsonWebKeySet::FromJson(const json::object& doc) {
  const json::value* list = doc.if_contains("keys");
  if (list == nullptr || !list->is_array()) return core::Error("invalid key set: no \"keys\" list");

  auto text = [](const json::object& o, std::string_view name) -> std::string_view {
    const json::value* v = o.if_contains(name);
    return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
  };

  auto keys = std::make_shared<std::map<std::string, Entry, std::less<>>>();
  for (const json::value& item : list->get_array()) {
    const json::object* jwk = item.if_object();
    if (jwk == nullptr || text(*jwk, "kty") != "RSA") continue;
    // An absent "use" is accepted, but one that is present and not text reads as empty here, so
    // its key is skipped.
    if (jwk->contains("use") && text(*jwk, "use") != "sig") continue;
    auto n = Base64URLDecode(text(*jwk, "n"));
    auto e = Base64URLDecode(text(*jwk, "e"));
    if (!n || !e) continue;
    auto key = RsaPublicKey::FromComponents(*n, *e);
    if (!key.ok()) continue;
    std::string kid(text(*jwk, "kid"));
    // The first key published under an id wins, as a token can name only one.
    keys->emplace(std::move(kid), Entry{std::move(key).value(), std::string(text(*jwk, "alg"))});
  }
  return JsonWebKeySet(std::move(keys));
}

core::Result<JwtVerificationKey> JsonWebKeySet::Lookup(const json::object& header) const {
  const json::value* kid = header.if_contains("kid");
  if (kid == nullptr || !kid->is_string()) return kErrJwtKeyNotFound;
  auto it = keys_->find(std::string_view(kid->get_string()));
  if (it == keys_->end()) return kErrJwtKeyNotFound;
  const json::value* alg = header.if_contains("alg");
  // A key without "alg" passes this test, and VerifyJwt still compares the key's own algorithm
  // with the header. A key published as "RS256" refuses a header naming "HS256" here.
  if (!it->second.alg.empty() &&
      (alg == nullptr || !alg->is_string() || alg->get_string() != it->second.alg)) {
    return core::Error::WithDetail(kErrJwtUnverifiable, "key is published for another algorithm");
  }
  return JwtVerificationKey::Rsa(it->second.key);
}

JwtKeyFunc JsonWebKeySet::KeyFunc() const {
  // The captured copy shares the map through keys_, so the function stays valid after the set it
  // came from is destroyed.
  return [set = *this](const json::object& header) { return set.Lookup(header); };
}

core::Result<json::object> ToJsonWebKeySet(const std::vector<RsaKeyConfig>& keys) {
  json::array list;
  for (const auto& config : keys) {
    KESTRO_ASSIGN_OR_RETURN(auto key, ParseRsaKey(config));
    list.push_back(ToJwk(config.id, key.PublicKey()));
  }
  json::object doc;
  doc["keys"] = std::move(list);
  return doc;
}

core::Result<JwtKeyFunc> ToKeyFunc(const std::vector<RsaKeyConfig>& keys) {
  KESTRO_ASSIGN_OR_RETURN(auto doc, ToJsonWebKeySet(keys));
  KESTRO_ASSIGN_OR_RETURN(auto set, JsonWebKeySet::FromJson(doc));
  return set.KeyFunc();
}

core::Result<SigningKey> DefaultSigningKey(const std::vector<RsaKeyConfig>& keys) {
  for (const auto& config : keys) {
    if (!config.is_default) continue;
    // Only the chosen entry is parsed, so a broken key elsewhere in the list goes unnoticed here.
    // A default key that fails to parse ends the search with its error; no later default is tried.
    KESTRO_ASSIGN_OR_RETURN(auto key, ParseRsaKey(config));
    return SigningKey{config.id, std::move(key)};
  }
  return core::Error("security.private_rsa_keys[0].value value is empty");
}

}  // namespace kestro::secure
