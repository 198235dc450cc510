/*
 * Runs permission checks against a local HTTP server to pin how a coordinator's reply becomes an
 * answer: 200 permits, 403 refuses, and the other statuses tried, like a failed connection, give
 * an error instead of a refusal. One test varies the status and then reads the recorded request;
 * the other calls a port whose server is gone.
 */
#include "identity/permission.h"

#include <gtest/gtest.h>

#include <atomic>

#include "httpclient/test_server.h"

namespace kestro::identity {
namespace {

using httpclient::testing::Connection;
using httpclient::testing::ReceivedRequest;
using httpclient::testing::Reply;
using httpclient::testing::TestServer;

TEST(CoordinatorPermissionManager, StatusDecides) {
  std::atomic<int> status{200};
  TestServer server([&](const ReceivedRequest&, Connection& c) {
    // The body is the same in each case, so only the status can change the answer.
    c.Write(Reply(status.load(), R"({"ignored":true})"));
  });
  cloud::CloudOptions options;
  options.coordinator_url = server.URL("/api/v1");
  CoordinatorPermissionManager permissions(std::make_shared<cloud::Coordinator>(options));

  struct Case {
    int status;
    std::optional<bool> permitted;  // empty: an error
    std::string error;
  };
  const Case cases[] = {
      {200, true, ""},
      {403, false, ""},
      {404, std::nullopt, "permissions check failed with unexpected status: 404 Not Found"},
      {500, std::nullopt,
       "permissions check failed with unexpected status: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    // The handler reads this when it replies, so it must be set before the check starts.
    status = c.status;
    auto permitted = core::RunSync(
        permissions.CheckPermission(core::Context::Background(), "kes_key", kOperationUpdate));
    if (c.permitted.has_value()) {
      ASSERT_TRUE(permitted.ok()) << c.status << ": " << permitted.error().Message();
      EXPECT_EQ(*permitted, *c.permitted) << c.status;
    } else {
      ASSERT_FALSE(permitted.ok()) << c.status;
      EXPECT_EQ(permitted.error().Message(), c.error);
    }
  }
  // The first request belongs to the 200 case: the operation travels in the query, the credential
  // as a bearer token.
  auto requests = server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/auth/check_permission?op=update");
  EXPECT_EQ(requests[0].headers.Get("Authorization"), "Bearer kes_key");
}

TEST(CoordinatorPermissionManager, TransportFailureIsAnError) {
  int port;
  {
    // Lends only its port number: the server is destroyed at the end of this scope, before the
    // check runs.
    TestServer gone([](const ReceivedRequest&, Connection&) {});
    port = gone.port();
  }
  cloud::CloudOptions options;
  options.coordinator_url = "http://127.0.0.1:" + std::to_string(port);
  CoordinatorPermissionManager permissions(std::make_shared<cloud::Coordinator>(options));
  auto permitted = core::RunSync(
      permissions.CheckPermission(core::Context::Background(), "token", kOperationRead));
  ASSERT_FALSE(permitted.ok());
  EXPECT_TRUE(permitted.error().Message().starts_with("failed to perform permissions check: "))
      << permitted.error().Message();
}

}  // namespace
}  // namespace kestro::identity
