/*
 * Checks the worker entry codec by sending bindings through the whole path, from ToEntryJSON and
 * ToCached to FromCached and FromEntryJSON, and comparing the result with the input. One test
 * covers the secret of an HTTP worker and the use of a different key; the other covers workers
 * that carry no secret.
 */
#include "workers/cache_codec.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "secure/test_cipher.h"
#include "workers/store_test_util.h"

namespace kestro::workers {
namespace {

TEST(SealedWorkerEntryCodec, SealsSecretsInTheCacheAndOpensThemOnTheWayBack) {
  auto codec = NewWorkerEntryCodec(testing::TestCipher());
  ConfigBinding in{testing::HTTPWorker("w", "http://w/", "plain-secret"),
                   binding::TenantBinding("ten")};

  auto cached = codec->ToCached(ToEntryJSON(in));
  ASSERT_TRUE(cached.ok()) << cached.error().Message();
  const std::string text = boost::json::serialize(*cached);
  // The secret must not appear anywhere in the sealed text, whereas the binding value stays
  // readable there.
  EXPECT_EQ(text.find("plain-secret"), std::string::npos);
  EXPECT_NE(text.find("ENC$v1$"), std::string::npos);
  EXPECT_NE(text.find(R"("binding_value":"ten")"), std::string::npos);

  auto opened = codec->FromCached(*cached);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  auto back = FromEntryJSON(*opened);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->binding, in.binding);
  EXPECT_EQ(std::get<HTTPConfig>(back->config.config).secret, "plain-secret");
  EXPECT_EQ(std::get<HTTPConfig>(back->config.config).uri.buffer(), "http://w/");

  // A cached entry sealed under another key reads as an error, which callers treat as a miss.
  auto foreign = NewWorkerEntryCodec(secure::testing::OneKeyCipher("another-root-key"));
  EXPECT_FALSE(foreign->FromCached(*cached).ok());
}

TEST(SealedWorkerEntryCodec, MCPWithoutSecretAndMockRoundTrip) {
  auto codec = NewWorkerEntryCodec(testing::TestCipher());
  MCPStreamableHTTPConfig mcp;
  mcp.uri = ParseWorkerURI("http://m/mcp").value();
  MockConfig mock;
  mock.definitions = DefaultMockDefinitions();
  // The pair takes both ways through the codec: a networked configuration whose secret is absent,
  // and a mock, which is copied whole. One is disabled and the other enabled, so a flag that was
  // lost and fell back to a default would fail one of them.
  for (const ConfigBinding& in : {ConfigBinding{{"m", false, mcp}, binding::StaticBinding()},
                                  ConfigBinding{{"k", true, mock}, binding::StaticBinding()}}) {
    auto cached = codec->ToCached(ToEntryJSON(in));
    ASSERT_TRUE(cached.ok()) << cached.error().Message();
    auto back = FromEntryJSON(codec->FromCached(*cached).value());
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(back->config.id, in.config.id);
    EXPECT_EQ(back->config.enabled, in.config.enabled);
    EXPECT_EQ(back->config.Type(), in.config.Type());
  }
}

}  // namespace
}  // namespace kestro::workers
