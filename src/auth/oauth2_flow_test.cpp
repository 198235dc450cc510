/*
 * Drives the OAuth2 code exchange, refresh, user info and introspection calls end to end against a
 * scripted HTTP server owned by the test. A test sets a raw reply for a path, builds a provider
 * whose endpoints point at that server, and runs the call to completion through a helper. It then
 * checks the parsed token or error, the requests the server recorded, and the captured log lines.
 * A reply must be set before the call that needs it, because a path without one answers 404. The
 * replies and the recorded requests are shared with the server's handler and guarded by one mutex.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "auth/provider.h"
#include "core/log_capture.h"
#include "httpclient/client.h"
#include "httpclient/test_server.h"

namespace kestro::auth {
namespace {

using httpclient::testing::Connection;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::TestServer;

// Builds a whole HTTP/1.1 response as raw text. The reason phrase is the placeholder X for every
// status, so phrases such as "400 Bad Request" in the expected errors come from the status number
// and not from the wire.
std::string Reply(int status, std::string_view type, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// A provider whose token server answers each path with what the test sets, and that records
// the requests it received.
class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TestServer>([this](const ReceivedRequest& r, Connection& c) {
      std::string answer;
      {
        // Recording and lookup happen under the lock, and the answer is copied out. The write
        // follows after the lock is released, so a slow connection can't block Answer or Received.
        std::lock_guard lock(mu_);
        received_.push_back(r);
        // Replies are keyed by path without the query: "/me?x=1" looks up "/me". With no '?', find
        // gives npos and substr keeps the whole target.
        auto it = answers_.find(r.target.substr(0, r.target.find('?')));
        answer = it == answers_.end() ? Reply(404, "text/plain", "") : it->second;
      }
      c.Write(answer);
    });
  }

  // Builds an enabled provider with PKCE, token, refresh and user info blocks. The change callback
  // runs last, just before validation, so a test can drop or replace a block that was filled in
  // here. Auth methods are left out on purpose of the defaults: client_secret_basic for the token
  // and refresh requests, bearer for user info.
  std::shared_ptr<OAuth2Provider> Provider(std::function<void(ProviderConfig&)> change = {}) {
    ProviderConfig c;
    c.id = "acme";
    c.type = "oauth2";
    c.enabled = true;
    c.client_id = "cid";
    c.client_secret = config::Secret("csecret");
    OAuth2Settings o;
    // The challenge method is left unset, which the provider builder turns into S256.
    o.pkce = PKCESettings{true, std::nullopt};
    o.authorize_request.emplace().endpoint = server_->URL("/authorize");
    auto& token = o.token_request.emplace();
    token.endpoint = server_->URL("/token");
    token.params = {{"grant_type", "authorization_code"}, {"redirect_uri", "{{redirect_uri}}"}};
    auto& refresh = o.refresh_request.emplace();
    refresh.endpoint = server_->URL("/token");
    refresh.params = {{"grant_type", "refresh_token"}, {"refresh_token", "{{refresh_token}}"}};
    TriggeredRequestSettings user_info;
    user_info.endpoint = server_->URL("/me");
    // User info is triggered by a grant, so a successful exchange makes two requests: first the
    // token endpoint, then /me.
    user_info.triggers.on_token_grant = true;
    o.user_info_request = user_info;
    c.oauth2 = o;
    if (change) change(c);
    auto p = NewOAuth2Provider(c);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return *p;
  }

  void Answer(const std::string& path, std::string reply) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(reply);
  }
  // Returns a copy taken under the lock, so a test can index it while the server may still be
  // adding requests.
  std::vector<ReceivedRequest> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  // Blocks until the coroutine finishes, which lets the tests read the result and the recorded
  // requests straight afterwards. The code, callback and the single scope "read" are fixed, and
  // the expected bodies below depend on them.
  core::Result<OAuth2TokenParsed> Exchange(const OAuth2Provider& p,
                                           std::optional<PKCECodes> pkce = std::nullopt) {
    return core::RunSync(p.ExchangeCodeForToken(core::Context::Background(), "the-code",
                                                "https://cb.test/callback", std::move(pkce),
                                                Scopes({"read"}), Services()));
  }
  core::Result<OAuth2TokenParsed> Refresh(const OAuth2Provider& p) {
    return core::RunSync(p.RefreshToken(core::Context::Background(), "old-refresh",
                                        Scopes({"read", "write"}), Services()));
  }
  FlowServices Services() { return {&http_, core::Logger(sink_)}; }

  // Members are destroyed in reverse order of declaration, so server_ goes before the mutex and
  // the containers that its handler reaches through the captured this. Keep server_ below them.
  std::mutex mu_;
  std::map<std::string, std::string> answers_;  // guarded by mu_
  std::vector<ReceivedRequest> received_;       // guarded by mu_
  std::unique_ptr<TestServer> server_;
  httpclient::Client http_;
  std::shared_ptr<core::testing::CaptureSink> sink_ =
      std::make_shared<core::testing::CaptureSink>();
};

TEST_F(FlowTest, ExchangeSendsTheCodeVerifierAndClientCredentials) {
  Answer("/token", Reply(200, "application/json",
                         R"({"access_token":"at-1","refresh_token":"rt-1","expires_in":60,)"
                         R"("token_type":"Bearer"})"));
  Answer("/me", Reply(200, "application/json", R"({"sub":"u-1"})"));
  auto p = Provider();
  PKCECodes pkce = NewPKCECodes();
  auto token = Exchange(*p, pkce);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(token->access_token, "at-1");
  EXPECT_EQ(token->refresh_token, "rt-1");
  EXPECT_EQ(token->expires_in, 60);
  // The token reply has no scope member, so the scopes passed to the exchange are kept.
  EXPECT_EQ(token->scopes, Scopes({"read"}));
  ASSERT_TRUE(token->user_info);
  EXPECT_EQ(token->user_info->at("sub"), "u-1");

  auto got = Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(got[0].headers.Get("Authorization"), "Basic Y2lkOmNzZWNyZXQ=");
  // The comparison is exact, so it also fixes the parameter order (code, code_verifier,
  // grant_type, redirect_uri) and the percent-encoding of the callback. The client credentials
  // don't appear here, since they travel in the Authorization header.
  EXPECT_EQ(got[0].body, "code=the-code&code_verifier=" + pkce.code_verifier +
                             "&grant_type=authorization_code&redirect_uri=https%3A%2F%2Fcb.test%2F"
                             "callback");
  // The second request is user info, authorized with the access token just received.
  EXPECT_EQ(got[1].headers.Get("Authorization"), "Bearer at-1");
}

TEST_F(FlowTest, ExchangeFailures) {
  struct Case {
    std::string name;
    std::string reply;
    std::string want;
  };
  // The first case uses a single space to show that a blank token counts as empty. The refused
  // reply carries an access_token next to its error, which gives the log check below a marker to
  // look for.
  const Case cases[] = {
      {"blank access token with status 200",
       Reply(200, "application/json", R"({"access_token":" "})"),
       "access token is empty in token exchange response"},
      {"refused",
       Reply(400, "application/json", R"({"error":"invalid_grant","access_token":"leak"})"),
       "error exchanging code for token: 400 Bad Request"},
      {"not JSON", Reply(200, "application/json", "<html>"),
       "error decoding JSON response from token exchange: syntax error"},
  };
  auto p = Provider();
  for (const auto& c : cases) {
    // Replaces the previous case's reply. One provider serves the whole table, so a failed
    // exchange must leave it usable for the next.
    Answer("/token", c.reply);
    auto token = Exchange(*p);
    ASSERT_FALSE(token.ok()) << c.name;
    EXPECT_EQ(token.error().Message(), c.want) << c.name;
  }
  // The refusal is logged with its status and error code, never with the reply's body.
  EXPECT_TRUE(sink_->Contains({"Server returned error exchanging code for token", "status=400",
                               "error_code=invalid_grant"}));
  for (const auto& line : sink_->Lines()) EXPECT_EQ(line.find("leak"), std::string::npos) << line;
}

TEST_F(FlowTest, UserInfoFailureStillGivesTheToken) {
  Answer("/token", Reply(200, "application/json", R"({"access_token":"at-1"})"));
  Answer("/me", Reply(500, "application/json", R"({"error":"boom"})"));
  // The temporary provider lives until the end of this full expression, and the exchange has
  // finished by then.
  auto token = Exchange(*Provider());
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(token->access_token, "at-1");
  EXPECT_FALSE(token->user_info);
  // The token reply leaves out expires_in, and the result stays unset rather than becoming zero.
  EXPECT_FALSE(token->expires_in);
  EXPECT_TRUE(sink_->Contains({"Error getting user info during token exchange",
                               "error getting user info: 500 Internal Server Error"}));
}

TEST_F(FlowTest, RefreshKeepsTheOldRefreshTokenAndScopesWhenTheReplyHasNone) {
  Answer("/token", Reply(200, "application/json", R"({"access_token":"at-2","expires_in":30})"));
  auto token = Refresh(*Provider());
  ASSERT_TRUE(token.ok()) << token.error().Message();
  EXPECT_EQ(token->access_token, "at-2");
  EXPECT_EQ(token->refresh_token, "old-refresh");
  EXPECT_EQ(token->scopes, Scopes({"read", "write"}));
  // The user info block has only its grant trigger set here, so the last request received is the
  // refresh itself.
  EXPECT_EQ(Received().back().body, "grant_type=refresh_token&refresh_token=old-refresh");

  // This reply does carry a new refresh token and a narrower scope, and both replace what the
  // caller passed: "old-refresh" becomes "rt-new", and {"read", "write"} becomes {"read"}.
  Answer("/token", Reply(200, "application/json",
                         R"({"access_token":"at-3","refresh_token":"rt-new","scope":"read"})"));
  auto rotated = Refresh(*Provider());
  ASSERT_TRUE(rotated.ok());
  EXPECT_EQ(rotated->refresh_token, "rt-new");
  EXPECT_EQ(rotated->scopes, Scopes({"read"}));
}

TEST_F(FlowTest, RefreshFailuresTellARefusalFromOtherErrors) {
  auto p = Provider();
  Answer("/token", Reply(401, "application/json", R"({"error":"invalid_grant"})"));
  auto refused = Refresh(*p);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(kErrFailedToRefresh));
  EXPECT_EQ(refused.error().Message(),
            "failed to refresh token: server returned status: 401 Unauthorized");

  // A 200 reply with an empty access token counts as a failed refresh too, under the same error
  // kind as the 401.
  Answer("/token", Reply(200, "application/json", R"({"access_token":""})"));
  auto blank = Refresh(*p);
  ASSERT_FALSE(blank.ok());
  EXPECT_TRUE(blank.error().Is(kErrFailedToRefresh));

  // Calls RefreshToken directly because the Refresh helper passes a fixed, non-empty refresh
  // token.
  auto no_token =
      core::RunSync(p->RefreshToken(core::Context::Background(), "", std::nullopt, Services()));
  ASSERT_FALSE(no_token.ok());
  EXPECT_TRUE(no_token.error().Is(kErrMissingRefreshToken));
  // A missing refresh block is valid configuration. The provider builds, and the call then reports
  // that refreshing is disabled.
  auto disabled = Provider([](ProviderConfig& c) { c.oauth2->refresh_request.reset(); });
  auto off = Refresh(*disabled);
  ASSERT_FALSE(off.ok());
  EXPECT_TRUE(off.error().Is(kErrRefreshDisabled));

  // A server that is gone is a transport error, not a refusal.
  auto gone = Provider(
      [](ProviderConfig& c) { c.oauth2->refresh_request->endpoint = "http://127.0.0.1:1/token"; });
  auto unreachable = Refresh(*gone);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_FALSE(unreachable.error().Is(kErrFailedToRefresh));
}

TEST_F(FlowTest, CallsHonourTheCallersContext) {
  // A good reply is in place, so a call that ignored the stop request would succeed and fail the
  // test.
  Answer("/token", Reply(200, "application/json", R"({"access_token":"at"})"));
  std::stop_source stop;
  // The stop is requested before the call starts, which makes the outcome independent of timing.
  stop.request_stop();
  auto p = Provider();
  auto token = core::RunSync(
      p->ExchangeCodeForToken(core::Context::Background().WithStopToken(stop.get_token()), "c",
                              "https://cb.test/", {}, {}, Services()));
  ASSERT_FALSE(token.ok());
  EXPECT_TRUE(token.error().Is(core::kErrCanceled)) << token.error().Message();
}

TEST_F(FlowTest, IntrospectionUpdatesScopesAndExpiry) {
  Answer("/token", Reply(200, "application/json", R"({"access_token":"at-9","expires_in":5})"));
  Answer("/introspect/at-9",
         Reply(200, "application/json", R"({"scopes":["a","b"],"expires_in":1800})"));
  auto p = Provider([this](ProviderConfig& c) {
    // Without user info, introspection is the last request of the exchange, which the check on
    // Received().back() relies on.
    c.oauth2->user_info_request.reset();
    TriggeredRequestSettings t;
    t.endpoint = server_->URL("/introspect/{{access_token}}");
    t.method = "GET";
    // The two scopes arrive as an array, and the map joins them into the space-separated text "a
    // b", which is then read as two scopes.
    t.response_map = std::map<std::string, std::string>{{"expires_in", "$.expires_in"},
                                                        {"scope", "join('$.scopes', ' ')"}};
    t.triggers.on_token_grant = true;
    c.oauth2->token_introspection_request = t;
  });
  auto token = Exchange(*p);
  ASSERT_TRUE(token.ok()) << token.error().Message();
  // Introspection overrides the token reply: its 1800 seconds replace the 5 given there.
  EXPECT_EQ(token->expires_in, 1800);
  EXPECT_EQ(token->scopes, Scopes({"a", "b"}));
  EXPECT_EQ(Received().back().headers.Get("Authorization"), "Bearer at-9");
}

TEST_F(FlowTest, AnAccessTokenInTheIntrospectionPathStaysOutOfErrorsAndLogs) {
  auto p = Provider([](ProviderConfig& c) {
    TriggeredRequestSettings t;
    t.endpoint = "http://127.0.0.1:1/introspect/{{access_token}}";
    t.method = "GET";
    // Validation demands that an introspection block has a response map, but an empty one is
    // enough.
    t.response_map.emplace();
    t.triggers.on_token_grant = true;
    c.oauth2->token_introspection_request = t;
  });
  // This client logs into the sink as well, so its own messages about the failed URL are searched
  // along with the flow's.
  httpclient::Options options;
  options.logger = core::Logger(sink_);
  httpclient::Client logged(options);
  auto found = core::RunSync(
      p->GetTokenIntrospection(core::Context::Background(), "secret-token-123", {&logged, {}}));
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Message().find("secret-token-123"), std::string::npos)
      << found.error().Message();
  // Proves that the failure was logged, without which the loop below could pass on an empty log.
  EXPECT_TRUE(sink_->Contains("HTTP request failed"));
  for (const auto& line : sink_->Lines()) {
    EXPECT_EQ(line.find("secret-token-123"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace kestro::auth
