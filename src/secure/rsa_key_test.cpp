#include "secure/rsa_key.h"

#include <gtest/gtest.h>

#include <boost/json/value_to.hpp>

#include "secure/base64.h"
#include "secure/jwks.h"
#include "secure/test_keys.h"

namespace kestro::secure {
namespace {

using testing::kEcKeyPem;
using testing::kRsaKey1Pem;
using testing::kRsaKey2Pem;
using testing::kRsaKey2Pkcs1Pem;

// The block with its line breaks turned into single spaces, as an environment variable holds it.
std::string OneLine(std::string_view pem) {
  std::string s(pem);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  for (char& c : s) {
    if (c == '\n') c = ' ';
  }
  return s;
}

TEST(RsaKey, MultiLineAndOneLineFormsParseAlike) {
  auto multi = RsaPrivateKey::FromPem(kRsaKey1Pem);
  ASSERT_TRUE(multi.ok()) << multi.error().Message();
  auto flat = RsaPrivateKey::FromPem(OneLine(kRsaKey1Pem));
  ASSERT_TRUE(flat.ok()) << flat.error().Message();
  EXPECT_EQ(multi->Modulus(), flat->Modulus());
  // The body alone, flattened, as some deployments store it without the armour lines.
  std::string body = OneLine(kRsaKey1Pem);
  body = body.substr(std::string_view("-----BEGIN PRIVATE KEY----- ").size());
  body = body.substr(0, body.rfind(" -----END PRIVATE KEY-----"));
  auto bare = RsaPrivateKey::FromPem(body);
  ASSERT_TRUE(bare.ok()) << bare.error().Message();
  EXPECT_EQ(bare->Modulus(), multi->Modulus());
  EXPECT_EQ(multi->Modulus().size(), 256u);
  EXPECT_EQ(multi->PublicExponent(), std::string("\x01\x00\x01", 3));
  // Surrounding white space, as YAML block scalars leave it, and CRLF line ends.
  std::string crlf;
  for (char c : std::string(kRsaKey1Pem))
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(RsaPrivateKey::FromPem("\n  " + crlf + "\n").ok());
}

TEST(RsaKey, RefusalsTable) {
  struct Case {
    const char* name;
    std::string pem;
    const core::Sentinel* want;  // nullptr: some parse error
  } cases[] = {
      {"no block", "not a key", &kErrPemBlockNotFound},
      {"body is not base64", "-----BEGIN PRIVATE KEY-----\n@@@@\n-----END PRIVATE KEY-----\n",
       &kErrPemBlockNotFound},
      {"PKCS#1 form", std::string(kRsaKey2Pkcs1Pem), nullptr},
      {"PKCS#1 form flattened", OneLine(kRsaKey2Pkcs1Pem), &kErrPemBlockNotFound},
      {"EC key", std::string(kEcKeyPem), &kErrNotRsaKey},
      {"truncated DER",
       "-----BEGIN PRIVATE KEY-----\n" + Base64Encode("\x30\x82\x01\x00\x02") +
           "\n-----END PRIVATE KEY-----\n",
       nullptr},
  };
  for (const auto& c : cases) {
    auto got = RsaPrivateKey::FromPem(c.pem);
    ASSERT_FALSE(got.ok()) << c.name;
    if (c.want != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Message();
    }
  }
  auto blank = ParseRsaKey(RsaKeyConfig{"rsa1", true, " \n"});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(),
            "key value cannot be empty or whitespace (config section: security.root_keys[]): rsa1");
}

TEST(Jwks, KeySetOfConfiguredKeys) {
  std::vector<RsaKeyConfig> keys = {{"key1", true, std::string(kRsaKey1Pem)},
                                    {"key2", false, OneLine(kRsaKey2Pem)}};
  auto doc = ToJsonWebKeySet(keys);
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  const auto& list = doc->at("keys").as_array();
  ASSERT_EQ(list.size(), 2u);
  const auto& first = list[0].as_object();
  std::vector<std::string> members;
  for (const auto& kv : first) members.emplace_back(kv.key());
  EXPECT_EQ(members, (std::vector<std::string>{"kid", "kty", "alg", "use", "n", "e"}));
  EXPECT_EQ(first.at("kid"), "key1");
  EXPECT_EQ(first.at("kty"), "RSA");
  EXPECT_EQ(first.at("alg"), "RS256");
  EXPECT_EQ(first.at("use"), "sig");
  EXPECT_EQ(first.at("e"), "AQAB");
  EXPECT_EQ(*Base64URLDecode(first.at("n").as_string()),
            RsaPrivateKey::FromPem(kRsaKey1Pem)->Modulus());
  EXPECT_EQ(list[1].at("kid"), "key2");

  keys.push_back({"bad", false, "garbage"});
  EXPECT_TRUE(ToJsonWebKeySet(keys).error().Is(kErrPemBlockNotFound));
  EXPECT_FALSE(ToKeyFunc(keys).ok());
}

TEST(Jwks, DefaultSigningKeyIsTheFirstFlagged) {
  auto key = DefaultSigningKey({{"a", false, std::string(kRsaKey1Pem)},
                                {"b", true, std::string(kRsaKey2Pem)},
                                {"c", true, std::string(kRsaKey1Pem)}});
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->id, "b");
  EXPECT_EQ(key->key.Modulus(), RsaPrivateKey::FromPem(kRsaKey2Pem)->Modulus());
  auto none = DefaultSigningKey({{"a", false, std::string(kRsaKey1Pem)}});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "security.private_rsa_keys[0].value value is empty");
}

TEST(Jwks, ParseSkipsKeysItCannotUse) {
  auto n = boost::json::value_to<std::string>(
      ToJsonWebKeySet({{"x", false, std::string(kRsaKey1Pem)}})->at("keys").at(0).at("n"));
  std::string doc = R"({"keys": [
      {"kid": "ec", "kty": "EC", "crv": "P-256", "x": "AA", "y": "AA"},
      {"kid": "enc", "kty": "RSA", "use": "enc", "n": ")" +
                    n + R"(", "e": "AQAB"},
      {"kid": "bad-n", "kty": "RSA", "n": "!!", "e": "AQAB"},
      {"kid": "even-n", "kty": "RSA", "n": "AAAA", "e": "AQAB"},
      {"kid": "good", "kty": "RSA", "n": ")" +
                    n + R"(", "e": "AQAB"},
      "not an object"]})";
  auto set = JsonWebKeySet::Parse(doc);
  ASSERT_TRUE(set.ok()) << set.error().Message();
  EXPECT_EQ(set->size(), 1u);
  for (const char* bad : {"", "[]", "{}", R"({"keys": {}})"}) {
    EXPECT_FALSE(JsonWebKeySet::Parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace kestro::secure
