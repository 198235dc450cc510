/*
 * Tests address parsing and a failed dial, neither of which needs a running server. The first test
 * takes ParseAddress through accepted and rejected forms; the second checks what Command returns
 * and keeps when it cannot connect.
 */
#include "redis/client.h"

#include <gtest/gtest.h>

#include "redis/testing.h"

namespace kestro::redis {
namespace {

TEST(ParseAddress, Forms) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:6380", "127.0.0.1", 6380}, {"redis.internal", "redis.internal", 6379},
      {":7000", "localhost", 7000},          {"", "localhost", 6379},
      {"[::1]:6390", "::1", 6390},           {"[::1]", "::1", 6379},
  };
  for (const auto& c : cases) {
    auto a = ParseAddress(c.in);
    ASSERT_TRUE(a.ok()) << c.in << ": " << a.error().Message();
    EXPECT_EQ(a->host, c.host) << c.in;
    EXPECT_EQ(a->port, c.port) << c.in;
  }
  // In order: an empty port, two ports outside 1 to 65535, a port that isn't a number, IPv6
  // without brackets, a missing bracket, and text other than a port after the bracket.
  for (const char* bad :
       {"host:", "host:0", "host:65536", "host:x1", "::1:6379", "[::1", "[::1]x"}) {
    EXPECT_FALSE(ParseAddress(bad).ok()) << bad;
  }
}

TEST(Client, UnreachableServerFailsWithoutKeepingAConnection) {
  // Nothing listens on a port that was just free.
  ClientOptions options;
  options.addr = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  options.password = "do-not-leak";
  Client client(options);
  auto r = client.Command({"PING"}, std::chrono::seconds(1));
  ASSERT_FALSE(r.ok());
  // "dial" shows that Connect failed before AUTH, the step that uses the password.
  EXPECT_NE(r.error().Message().find("dial"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("do-not-leak"), std::string::npos);
  EXPECT_EQ(client.IdleConnections(), 0u);
}

}  // namespace
}  // namespace kestro::redis
