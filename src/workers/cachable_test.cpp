/*
 * Checks that worker configurations survive the trip through the cached JSON form and that bad
 * cached data is reported as an error. Most cases go through RoundTrip, which chains the
 * conversions in both directions with one cipher and can hand back the JSON text for inspection.
 * The binding cases feed handwritten JSON to the decoder, and the last test builds a cached struct
 * directly to reach the decryption and URI errors.
 */
#include "workers/cachable.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "secure/key_store.h"
#include "tool/json_text.h"
#include "workers/errors.h"

namespace kestro::workers {
namespace {

// Each call builds a new key store, so a test creates one cipher and uses it for both sealing and
// opening.
secure::Symmetric CodecCipher() {
  auto keys = secure::NewKeyStore({{"k1", true, "worker-test-root-key"}});
  return secure::Symmetric(std::shared_ptr<const secure::KeyStore>(std::move(keys).value()),
                           core::DefaultLogger());
}

HTTPConfig HTTPOf(std::string uri, std::string secret) {
  HTTPConfig c;
  // Calling value() assumes the URI parses, so pass only valid ones here.
  c.uri = ParseWorkerURI(uri).value();
  // Differs from the cached default of 0 and from the retry count, so a dropped or swapped field
  // shows up.
  c.timeout = 15;
  c.retry = 2;
  c.secret = std::move(secret);
  return c;
}

// Through ToCachable, the JSON text and back, as the cache does.
core::Result<ConfigBinding> RoundTrip(const ConfigBinding& in, const secure::Symmetric& cipher,
                                      std::string* text = nullptr) {
  KESTRO_ASSIGN_OR_RETURN(CachableWorkerConfig cached, ToCachable(in, cipher));
  std::string json = tool::SerializeJSON(ToJSON(cached));
  // Filled before parsing, so a failing assertion can still print the JSON when a later step
  // returns an error.
  if (text != nullptr) *text = json;
  KESTRO_ASSIGN_OR_RETURN(auto parsed, tool::ParseJSON(json));
  KESTRO_ASSIGN_OR_RETURN(CachableWorkerConfig back, DecodeCachableWorkerConfig(parsed));
  return ToConfigBinding(back, cipher);
}

TEST(CachableWorkerConfig, HTTPRoundTripEncryptsTheSecret) {
  secure::Symmetric cipher = CodecCipher();
  // Disabled on purpose: the cached struct defaults to enabled, so a lost flag would otherwise go
  // unnoticed.
  ConfigBinding in{{"w1", false, HTTPOf("http://127.0.0.1:9/base/", "top-secret-value")},
                   binding::TenantBinding("tenant-7")};
  std::string text;
  auto out = RoundTrip(in, cipher, &text);
  ASSERT_TRUE(out.ok()) << out.error().Message();

  // Searches the whole text rather than one field, so the plain secret is caught wherever it might
  // appear.
  EXPECT_EQ(text.find("top-secret-value"), std::string::npos) << text;
  auto jv = tool::ParseJSON(text).value();
  const auto& http = jv.at("http").as_object();
  EXPECT_EQ(http.at("uri").as_string(), "http://127.0.0.1:9/base/");
  // Compares only the prefix, which leaves the test independent of the exact ciphertext.
  EXPECT_TRUE(http.at("secret").as_string().starts_with(secure::kEncryptedValuePrefix));
  EXPECT_EQ(jv.at("binding_type").as_string(), "tenant");
  EXPECT_EQ(jv.at("binding_value").as_string(), "tenant-7");

  EXPECT_EQ(out->config.id, "w1");
  EXPECT_FALSE(out->config.enabled);
  EXPECT_EQ(out->binding, in.binding);
  const auto& h = std::get<HTTPConfig>(out->config.config);
  EXPECT_EQ(h.uri.buffer(), "http://127.0.0.1:9/base/");
  EXPECT_EQ(h.timeout, 15);
  EXPECT_EQ(h.retry, 2);
  EXPECT_EQ(h.secret, "top-secret-value");
}

TEST(CachableWorkerConfig, OtherTypesRoundTrip) {
  secure::Symmetric cipher = CodecCipher();

  // An MCP worker without a secret keeps none (null in the JSON).
  MCPStreamableHTTPConfig mcp;
  mcp.uri = ParseWorkerURI("http://mcp.local/mcp").value();
  // Set but empty, not unset, to exercise the emptiness check in SealNetworked. It returns as
  // nullopt, so this round trip is deliberately not an exact copy.
  mcp.secret = "";
  std::string text;
  auto m = RoundTrip({{"m", true, mcp}, binding::StaticBinding()}, cipher, &text);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_TRUE(tool::ParseJSON(text)->at("mcp").at("secret").is_null()) << text;
  EXPECT_FALSE(tool::ParseJSON(text)->as_object().contains("binding_value")) << text;
  EXPECT_FALSE(std::get<MCPStreamableHTTPConfig>(m->config.config).secret.has_value());

  // A non-empty secret takes the encrypting branch and must come back unchanged.
  mcp.secret = "mcp-secret";
  m = RoundTrip({{"m", true, mcp}, binding::StaticBinding()}, cipher);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(std::get<MCPStreamableHTTPConfig>(m->config.config).secret, "mcp-secret");

  JTPConfig jtp;
  jtp.uri = ParseWorkerURI("http://jtp.local").value();
  jtp.secret = "";  // encrypted even when empty
  auto j = RoundTrip({{"j", true, jtp}, binding::TenantBinding("t")}, cipher, &text);
  ASSERT_TRUE(j.ok()) << j.error().Message();
  EXPECT_TRUE(tool::ParseJSON(text)->at("jtp").at("secret").as_string().starts_with(
      secure::kEncryptedValuePrefix));
  EXPECT_EQ(j->config.Type(), "jtp");
  // Unlike the MCP case, the empty string was really encrypted and is restored by decrypting it.
  EXPECT_EQ(std::get<JTPConfig>(j->config.config).secret, "");

  // A mock bypasses the cipher and relies on its own JSON conversion for the definitions and both
  // flags.
  MockConfig mock{DefaultMockDefinitions(), true, true};
  auto k = RoundTrip({{"k", true, mock}, binding::StaticBinding()}, cipher);
  ASSERT_TRUE(k.ok()) << k.error().Message();
  const auto& back = std::get<MockConfig>(k->config.config);
  EXPECT_EQ(back.definitions, mock.definitions);
  EXPECT_TRUE(back.enabled);
  EXPECT_TRUE(back.fail);
}

TEST(CachableWorkerConfig, BindingTypeRules) {
  struct Case {
    std::string binding;  // the JSON members, without braces
    std::string want_error;
    binding::Binding want;
  };
  // An empty want_error marks a case that must decode, and only then is the wanted binding
  // compared. The last row omits the type, so the message ends right after the colon and space.
  const Case cases[] = {
      {R"("binding_type":"static","binding_value":"ignored")", "", binding::StaticBinding()},
      {R"("binding_type":"tenant","binding_value":"t1")", "", binding::TenantBinding("t1")},
      {R"("binding_type":"project","binding_value":"p1")", "unsupported binding type: project", {}},
      {R"("binding_type":"account")", "unsupported binding type: account", {}},
      {R"("binding_value":"t1")", "unsupported binding type: ", {}},
  };
  for (const auto& c : cases) {
    // The fixed part ends in a comma, so the fragment completes the object, as in
    // {"id":"w","enabled":true,"binding_type":"account"}. No worker type is given, which the
    // decoder accepts.
    auto jv = tool::ParseJSON(R"({"id":"w","enabled":true,)" + c.binding + "}").value();
    auto got = DecodeCachableWorkerConfig(jv);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(got.ok()) << c.binding;
      EXPECT_EQ(got.error().Message(), c.want_error);
      // Checks identity as well as text: adding the type as detail must still leave the error
      // matching its constant.
      EXPECT_TRUE(core::Is(got.error(), kErrUnsupportedBindingType));
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.binding << ": " << got.error().Message();
    EXPECT_EQ(got->binding, c.want) << c.binding;
  }
}

TEST(CachableWorkerConfig, ReadErrorsSurface) {
  secure::Symmetric cipher = CodecCipher();
  CachableWorkerConfig tampered;
  tampered.id = "w";
  // The URI is valid so that OpenNetworked gets past parsing and reaches the undecryptable secret.
  tampered.http = CachableClientConfig{"http://h", 0, 0, std::string("ENC$v1$AES256-GCM$bogus")};
  auto bad_secret = ToWorkerConfig(tampered, cipher);
  ASSERT_FALSE(bad_secret.ok());
  EXPECT_TRUE(core::Is(bad_secret.error(), secure::kErrUnableToDecrypt));

  // The URI is parsed before the secret is looked at, so a rejected URI returns first.
  tampered.http->uri = "http://a b";
  EXPECT_FALSE(ToWorkerConfig(tampered, cipher).ok());
}

}  // namespace
}  // namespace kestro::workers
