/*
 * Runs IdentityService against test servers that give a fixed answer or none, and checks both what
 * it sends and what it makes of the reply. Each coroutine is driven to its end by core::RunSync,
 * so the tests read as plain sequential code. Error texts are compared by prefix where the tail
 * comes from a parser or the transport.
 */
#include "cloud/identity.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "httpclient/test_server.h"
#include "secure/rsa_key.h"
#include "secure/test_keys.h"

namespace kestro::cloud {
namespace {

using httpclient::testing::Connection;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;

// A fake identity service that answers every request with one fixed status and body.
struct FakeIdentity : httpclient::testing::FixedAnswerServer {
  using FixedAnswerServer::FixedAnswerServer;

  // The base URL carries no path, so the path that the service appends is the whole target the
  // server records. The time limits keep their defaults.
  CloudOptions Options() const {
    CloudOptions o;
    o.identity_url = server.URL("");
    o.identity_federation_client_id = "fed-client";
    return o;
  }
};

// The expected query is in key order, as EncodeForm sorts it. The inputs exercise the escaping:
// the space in "fed client" becomes "+", the slash in "st/1" becomes "%2F", and "ch_AL-1" passes
// unchanged.
TEST(IdentityServiceURLs, AppendPathsToIdentityURL) {
  CloudOptions o;
  o.identity_url = "https://id.example";
  o.identity_federation_client_id = "fed client";
  IdentityService s(o);
  EXPECT_EQ(s.Issuer(), "https://id.example");
  EXPECT_EQ(s.KeySetURL(), "https://id.example/.well-known/jwks.json");
  EXPECT_EQ(s.DiscoveryURL(), "https://id.example/.well-known/openid-configuration");
  EXPECT_EQ(s.AuthorizationURL(), "https://id.example/oauth2/auth");
  EXPECT_EQ(s.TokenURL(), "https://id.example/oauth2/token");
  EXPECT_EQ(s.LogoutURL(), "https://id.example/oauth2/sessions/logout");
  EXPECT_EQ(s.SignInURL({"https://engine.example/v1/oauth/callback", "st/1", "ch_AL-1"}),
            "https://id.example/oauth2/auth?client_id=fed+client&code_challenge=ch_AL-1"
            "&code_challenge_method=S256"
            "&redirect_uri=https%3A%2F%2Fengine.example%2Fv1%2Foauth%2Fcallback"
            "&response_type=code&scope=openid+email+profile&state=st%2F1");
}

TEST(FetchKeySet, ReadsPublishedKeysWithoutCredential) {
  auto key = secure::RsaPrivateKey::FromPem(secure::testing::kRsaKey1Pem);
  ASSERT_TRUE(key.ok());
  // Publishes only the public half of the key, under the id "k1" that the lookup below asks for.
  boost::json::object set{{"keys", boost::json::array{secure::ToJwk("k1", key->PublicKey())}}};
  FakeIdentity fake(200, boost::json::serialize(set));

  auto keys =
      core::RunSync(IdentityService(fake.Options()).FetchKeySet(core::Context::Background()));
  ASSERT_TRUE(keys.ok()) << keys.error().Message();
  EXPECT_EQ(keys->size(), 1u);
  EXPECT_TRUE(keys->Lookup({{"alg", "RS256"}, {"kid", "k1"}}).ok());

  auto req = fake.OnlyRequest();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/.well-known/jwks.json");
  EXPECT_FALSE(req.headers.Has("Authorization"));
}

// Each case can fail at one step only: the 503 carries a valid, empty key set, so the status alone
// must refuse it, while the HTML page has status 200 and must be refused by the parser.
TEST(FetchKeySet, FailsOnErrorStatusOrNonKeySet) {
  struct Case {
    int status;
    std::string body;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {503, R"({"keys":[]})",
       "failed to fetch key set: unexpected status: 503 Service Unavailable"},
      {200, "<html></html>", "failed to read key set: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.status);
    FakeIdentity fake(tc.status, tc.body);
    auto keys =
        core::RunSync(IdentityService(fake.Options()).FetchKeySet(core::Context::Background()));
    ASSERT_FALSE(keys.ok());
    // With a start position of 0, rfind can match only at the beginning, so this is a "starts
    // with" check.
    EXPECT_EQ(keys.error().Message().rfind(tc.prefix, 0), 0u) << keys.error().Message();
  }
}

// The answer also holds "scope", which TokenAnswer has no member for, so the test shows that extra
// members do no harm.
TEST(RedeemCode, PostsFormAndReadsTokens) {
  FakeIdentity fake(200, R"({"access_token":"at","token_type":"bearer","expires_in":3600,
      "refresh_token":"rt","id_token":"it","scope":"openid"})");
  // RedeemCode takes the context and the redemption by reference, and the service is a temporary
  // too. They all live until the end of this full expression, within which RunSync finishes;
  // keeping the task for a later statement would leave it with dangling references.
  auto tokens = core::RunSync(
      IdentityService(fake.Options())
          .RedeemCode(core::Context::Background(),
                      {"code 1/+", "https://engine.example/v1/oauth/callback", "ver"}));
  ASSERT_TRUE(tokens.ok()) << tokens.error().Message();
  EXPECT_EQ(tokens->access_token, "at");
  EXPECT_EQ(tokens->token_type, "bearer");
  EXPECT_EQ(tokens->expires_in, 3600);
  EXPECT_EQ(tokens->refresh_token, "rt");
  EXPECT_EQ(tokens->id_token, "it");

  auto req = fake.OnlyRequest();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/oauth2/token");
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  // The code "code 1/+" arrives as "code+1%2F%2B": its own plus has to be escaped, because a bare
  // "+" in a form stands for a space.
  EXPECT_EQ(req.body,
            "client_id=fed-client&code=code+1%2F%2B&code_verifier=ver"
            "&grant_type=authorization_code"
            "&redirect_uri=https%3A%2F%2Fengine.example%2Fv1%2Foauth%2Fcallback");
}

TEST(RedeemCode, RefusalKeepsBodyOutOfErrorText) {
  const std::string body = R"({"error":"invalid_grant","error_description":"code expired"})";
  FakeIdentity fake(400, body);
  auto tokens =
      core::RunSync(IdentityService(fake.Options())
                        .RedeemCode(core::Context::Background(), {"the-code", "cb", "ver"}));
  ASSERT_FALSE(tokens.ok());
  EXPECT_TRUE(core::Is(tokens.error(), kErrTokenEndpoint));
  // Comparing the whole text, not a prefix, proves that nothing of the body slipped into it.
  EXPECT_EQ(tokens.error().Message(), "token endpoint returned error: 400 Bad Request");
  const auto* refusal = tokens.error().As<TokenEndpointRefusal>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->status, 400);
  EXPECT_EQ(refusal->body, body);
}

// The bodies fail at different points: text that is not JSON, a string where an integer is due, a
// number where a string is due, and valid JSON that is not an object. All must come out under the
// same prefix.
TEST(RedeemCode, AnswersThatDoNotDecode) {
  for (std::string body : {std::string("not json"), std::string(R"({"expires_in":"3600"})"),
                           std::string(R"({"access_token":1})"), std::string("[]")}) {
    SCOPED_TRACE(body);
    FakeIdentity fake(200, body);
    auto tokens = core::RunSync(
        IdentityService(fake.Options()).RedeemCode(core::Context::Background(), {"c", "cb", "v"}));
    ASSERT_FALSE(tokens.ok());
    EXPECT_EQ(tokens.error().Message().rfind("failed to parse token response: ", 0), 0u)
        << tokens.error().Message();
  }
}

// The server takes the request and never answers. The 200 ms context is far shorter than the
// default key set limit of 10 seconds, so it is the caller's deadline that ends the call.
TEST(IdentityServiceCalls, EndWithTheCallersContext) {
  TestServer silent([](const ReceivedRequest&, Connection& c) { c.Hang(); });
  CloudOptions o;
  o.identity_url = silent.URL("");
  IdentityService s(o);
  // A function, not a value, so that each call starts with a full 200 ms; a shared context would
  // already have expired by the second call.
  auto ctx = [] { return core::Context::Background().WithTimeout(std::chrono::milliseconds(200)); };

  auto keys = core::RunSync(s.FetchKeySet(ctx()));
  ASSERT_FALSE(keys.ok());
  EXPECT_TRUE(core::Is(keys.error(), core::kErrDeadlineExceeded));

  auto tokens = core::RunSync(s.RedeemCode(ctx(), {"secret-code", "cb", "secret-verifier"}));
  ASSERT_FALSE(tokens.ok());
  EXPECT_TRUE(core::Is(tokens.error(), core::kErrDeadlineExceeded));
  EXPECT_EQ(tokens.error().Message().rfind("failed to exchange authorization code: ", 0), 0u);
  // Both the code and the verifier contain "secret", so one search covers the two.
  EXPECT_EQ(tokens.error().Message().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace kestro::cloud
