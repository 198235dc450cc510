/*
 * Exercises the egress rules at three levels: the address classes, the policy's verdict on an
 * endpoint or a URL, and a client sending requests to a local test server. Host names come from a
 * table in the policy, which lets a test point a name at a link-local address without DNS. The
 * client tests count the server's connections as well as reading the errors, since a refusal has
 * to come before a connection is opened. Fetch runs a single request to its end, while the pooling
 * test puts two requests into one run.
 */
#include "httpclient/egress.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "httpclient/client.h"
#include "httpclient/test_server.h"

namespace kestro::httpclient {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;

// The time limit makes a request that hangs fail its test instead of stalling the whole run.
core::Context EgressContext() {
  return core::Context::Background().WithTimeout(std::chrono::seconds(60));
}

Request GetRequest(std::string url) { return Request{.url = std::move(url)}; }

core::Result<Response> Fetch(const Client& client, std::string url) {
  return core::RunSync(client.Do(EgressContext(), GetRequest(std::move(url))));
}

// A policy whose table maps the tests' names to addresses, as DNS might.
std::shared_ptr<EgressPolicy> TablePolicy(bool allow_private) {
  auto policy = std::make_shared<EgressPolicy>();
  policy->allow_private_networks = allow_private;
  policy->hosts["metadata.test"] = {make_address("169.254.169.254")};
  policy->hosts["internal.test"] = {make_address("127.0.0.1")};
  // The loopback address comes first and passes an open policy, so only judging the second address
  // as well can refuse this name.
  policy->hosts["mixed.test"] = {make_address("127.0.0.1"), make_address("fe80::1")};
  return policy;
}

// Redirects stay off unless a test asks for them, so that a refusal concerns the URL the test
// passed in.
Client CheckedClient(std::shared_ptr<const EgressPolicy> policy, bool follow = false) {
  Options o;
  o.egress = std::move(policy);
  o.follow_redirects = follow;
  return Client(std::move(o));
}

// ASSERT_FALSE leaves only this helper, so the calling test goes on after a failure here.
void ExpectRefused(const core::Result<Response>& res, std::string_view why) {
  ASSERT_FALSE(res.ok()) << "status " << res->status;
  EXPECT_TRUE(core::Is(res.error(), kErrEgressRefused)) << res.error().Message();
  // The text is searched for rather than compared whole, which leaves room for words the client
  // may put around the policy's error.
  EXPECT_NE(res.error().Message().find("address refused by the egress policy: " + std::string(why)),
            std::string::npos)
      << res.error().Message();
}

TEST(ClassifyAddress, RangesAndTheirEdges) {
  struct Case {
    const char* address;
    AddressClass want;
  };
  const Case cases[] = {
      {"0.0.0.0", AddressClass::kUnspecified},
      {"0.255.255.255", AddressClass::kUnspecified},
      {"1.0.0.0", AddressClass::kPublic},
      {"126.255.255.255", AddressClass::kPublic},
      {"127.0.0.1", AddressClass::kLoopback},
      {"127.255.255.255", AddressClass::kLoopback},
      {"128.0.0.0", AddressClass::kPublic},
      {"9.255.255.255", AddressClass::kPublic},
      {"10.0.0.0", AddressClass::kPrivate},
      {"10.255.255.255", AddressClass::kPrivate},
      {"11.0.0.0", AddressClass::kPublic},
      {"100.63.255.255", AddressClass::kPublic},
      {"100.64.0.0", AddressClass::kPrivate},
      {"100.127.255.255", AddressClass::kPrivate},
      {"100.128.0.0", AddressClass::kPublic},
      {"169.253.255.255", AddressClass::kPublic},
      {"169.254.0.0", AddressClass::kLinkLocal},
      {"169.254.169.254", AddressClass::kLinkLocal},
      {"169.255.0.0", AddressClass::kPublic},
      {"172.15.255.255", AddressClass::kPublic},
      {"172.16.0.0", AddressClass::kPrivate},
      {"172.31.255.255", AddressClass::kPrivate},
      {"172.32.0.0", AddressClass::kPublic},
      {"192.167.255.255", AddressClass::kPublic},
      {"192.168.0.0", AddressClass::kPrivate},
      {"192.168.255.255", AddressClass::kPrivate},
      {"192.169.0.0", AddressClass::kPublic},
      {"8.8.8.8", AddressClass::kPublic},
      {"::", AddressClass::kUnspecified},
      {"::1", AddressClass::kLoopback},
      {"::2", AddressClass::kPublic},
      {"fe80::1", AddressClass::kLinkLocal},
      {"febf:ffff::1", AddressClass::kLinkLocal},
      {"fec0::1", AddressClass::kPublic},
      {"fc00::1", AddressClass::kPrivate},
      {"fdff:ffff::1", AddressClass::kPrivate},
      {"fe00::1", AddressClass::kPublic},
      {"fbff::1", AddressClass::kPublic},
      {"2001:db8::1", AddressClass::kPublic},
      {"::ffff:169.254.169.254", AddressClass::kLinkLocal},
      {"::ffff:127.0.0.1", AddressClass::kLoopback},
      {"::ffff:10.1.2.3", AddressClass::kPrivate},
      {"::ffff:0.0.0.0", AddressClass::kUnspecified},
      {"::ffff:8.8.8.8", AddressClass::kPublic},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyAddress(make_address(c.address)), c.want) << c.address;
  }
}

TEST(EgressPolicy, ChecksClassesAndTheEnginesOwnEndpoints) {
  EgressPolicy open;
  open.own_listeners = {tcp::endpoint(make_address("10.0.0.5"), 9099)};
  // The copy keeps the listener, so `open` and `closed` differ in the flag alone and the key
  // comparison at the end tests just that.
  EgressPolicy closed = open;
  closed.allow_private_networks = false;
  EgressPolicy wildcard;
  wildcard.own_listeners = {tcp::endpoint(make_address("0.0.0.0"), 9099)};
  wildcard.local_addresses = {make_address("192.168.7.7")};

  struct Case {
    const EgressPolicy* policy;
    const char* address;
    int port;
    const char* refusal;  // nullptr: allowed
  };
  const Case cases[] = {
      {&open, "169.254.169.254", 80, "link-local address"},
      {&open, "::ffff:169.254.169.254", 80, "link-local address"},
      {&open, "fe80::1", 80, "link-local address"},
      {&open, "0.0.0.0", 9098, "unspecified address"},
      {&open, "::", 9098, "unspecified address"},
      {&open, "127.0.0.1", 9098, nullptr},
      {&open, "10.1.2.3", 80, nullptr},
      {&open, "fd00::1", 80, nullptr},
      {&open, "8.8.8.8", 443, nullptr},
      {&open, "10.0.0.5", 9099, "the engine's own address"},
      {&open, "::ffff:10.0.0.5", 9099, "the engine's own address"},
      {&open, "10.0.0.5", 9098, nullptr},
      {&open, "127.0.0.1", 9099, nullptr},  // the engine listens on one address only
      {&closed, "127.0.0.1", 9098, "loopback address"},
      {&closed, "::1", 9098, "loopback address"},
      {&closed, "192.168.1.1", 80, "private address"},
      {&closed, "100.64.0.1", 80, "private address"},
      {&closed, "::ffff:172.16.0.1", 80, "private address"},
      {&closed, "8.8.8.8", 443, nullptr},
      {&wildcard, "127.0.0.2", 9099, "the engine's own address"},
      {&wildcard, "::1", 9099, "the engine's own address"},
      {&wildcard, "192.168.7.7", 9099, "the engine's own address"},
      {&wildcard, "192.168.7.8", 9099, nullptr},
      {&wildcard, "127.0.0.1", 9098, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
    auto st = c.policy->Check(tcp::endpoint(make_address(c.address), c.port));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(core::Is(st.error(), kErrEgressRefused));
    // Check puts nothing around the sentinel's text and the refusal's name, so the whole message
    // can be compared.
    EXPECT_EQ(st.error().Message(),
              "address refused by the egress policy: " + std::string(c.refusal));
  }
  // Policies that judge differently never share kept-alive connections.
  EXPECT_NE(open.Key(), closed.Key());
  EXPECT_NE(open.Key(), wildcard.Key());
  // The flag is on in both and neither has listeners, so the host table alone must change the key.
  EXPECT_NE(TablePolicy(true)->Key(), EgressPolicy{}.Key());
}

TEST(EgressPolicy, OwnListenerFromTheConfiguredHost) {
  EgressPolicy policy;
  // The brackets have to come off before the text parses as an address. ::1 is not a wildcard, so
  // the interfaces are not read yet.
  policy.AddOwnListener("[::1]", 9099);
  policy.AddOwnListener("", 8080);
  policy.AddOwnListener("127.0.0.1", 0);  // no port: nothing to refuse
  ASSERT_EQ(policy.own_listeners.size(), 2u);
  EXPECT_FALSE(policy.Check(tcp::endpoint(make_address("::1"), 9099)).ok());
  // The listener on 9099 is bound to ::1 alone, and the wildcard covers only port 8080, so this
  // loopback address passes.
  EXPECT_TRUE(policy.Check(tcp::endpoint(make_address("127.0.0.1"), 9099)).ok());
  EXPECT_FALSE(policy.Check(tcp::endpoint(make_address("127.0.0.1"), 8080)).ok());
  // This needs a machine that reports at least one interface address; loopback is enough.
  EXPECT_FALSE(policy.local_addresses.empty());
}

TEST(EgressClient, RefusesBeforeConnectingAndAllowsWhatThePolicyAllows) {
  // The reply repeats the request's target, so a test can tell that its own request arrived.
  testing::TestServer server([](const testing::ReceivedRequest& req, testing::Connection& conn) {
    conn.Write(testing::Reply(200, "at:" + req.target));
  });
  const std::string port = std::to_string(server.port());
  Client open = CheckedClient(TablePolicy(true));
  Client closed = CheckedClient(TablePolicy(false));

  // A name that leads to the metadata service, and the address itself, never get a connection
  // attempt: the refusal comes first.
  ExpectRefused(Fetch(open, "http://metadata.test/latest/meta-data"), "link-local address");
  ExpectRefused(Fetch(open, "http://169.254.169.254/latest/meta-data"), "link-local address");
  ExpectRefused(Fetch(open, "http://[::ffff:a9fe:a9fe]/"), "link-local address");
  // Using the server's real port means that a request which got past the policy could reach the
  // server and show up in the count below.
  ExpectRefused(Fetch(open, "http://0.0.0.0:" + port + "/"), "unspecified address");
  // One refused address refuses the name, whatever its other addresses.
  ExpectRefused(Fetch(open, "http://mixed.test:" + port + "/"), "link-local address");
  // The same address spelled as one number, in hexadecimal or short: the system's resolver reads
  // these without asking DNS, and the check runs on what it read.
  ExpectRefused(Fetch(open, "http://2852039166/"), "link-local address");
  // 0xA9FEA9FE is the number 2852039166 from the line before, with the bytes 169, 254, 169 and
  // 254.
  ExpectRefused(Fetch(open, "http://0xa9fea9fe/"), "link-local address");
  ExpectRefused(Fetch(closed, "http://127.1:" + port + "/"), "loopback address");
  // This has to stand before the allowed requests, which do connect and raise the count.
  EXPECT_EQ(server.connections(), 0);

  // Loopback is allowed by default; the table's names match in any case and with a final dot.
  for (const std::string host : {"internal.test", "Internal.Test."}) {
    auto res = Fetch(open, "http://" + host + ":" + port + "/ok");
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->body, "at:/ok");
  }
  // The spelling refused above under the closed policy passes here: the verdict follows from the
  // address and the flag, not from how the host is written.
  auto shortened = Fetch(open, "http://127.1:" + port + "/short");
  ASSERT_TRUE(shortened.ok()) << shortened.error().Message();
  ExpectRefused(Fetch(closed, "http://internal.test:" + port + "/ok"), "loopback address");

  // The engine's own port on a wildcard listener.
  auto own = std::make_shared<EgressPolicy>();
  // `local_addresses` stays empty, as loopback matches a wildcard listener without it. Private
  // networks are allowed by default, so only the rule on own endpoints can refuse these requests.
  own->own_listeners = {tcp::endpoint(make_address("0.0.0.0"), server.port())};
  ExpectRefused(Fetch(CheckedClient(own), server.URL("/")), "the engine's own address");
  // A host name must meet the same rule, since the addresses it resolves to are what is judged.
  ExpectRefused(Fetch(CheckedClient(own), server.URL("/", "localhost")),
                "the engine's own address");
}

TEST(EgressClient, ChecksEveryRedirectAndNeverReusesAnUncheckedConnection) {
  testing::TestServer server([](const testing::ReceivedRequest& req, testing::Connection& conn) {
    if (req.target == "/to-metadata") {
      conn.Write(testing::Reply(302, "", {{"Location", "http://metadata.test/latest"}}));
      return;
    }
    if (req.target == "/to-literal") {
      conn.Write(testing::Reply(307, "", {{"Location", "http://169.254.169.254/"}}));
      return;
    }
    conn.Write(testing::Reply(200, "plain"));
  });
  // The policy has to allow loopback, or the first request to the test server would be refused and
  // its redirect never seen.
  Client follows = CheckedClient(TablePolicy(true), /*follow=*/true);
  ExpectRefused(Fetch(follows, server.URL("/to-metadata")), "link-local address");
  // A literal address in the Location header is taken as it is, without the table, and must be
  // judged all the same.
  ExpectRefused(Fetch(follows, server.URL("/to-literal")), "link-local address");

  // On one loop: a connection opened by an unchecked client stays in the pool, and a checked
  // client that would refuse the address opens none and takes none.
  Client unchecked;
  Client closed = CheckedClient(TablePolicy(false));
  // The redirect requests above have already connected to this server, so later counts are
  // measured from here.
  const int before = server.connections();
  // Both requests run inside one RunSync so that the connection left by the first can still be in
  // the pool when the second is made.
  core::RunSync([&]() -> core::Task<void> {
    auto first = co_await unchecked.Do(EgressContext(), GetRequest(server.URL("/")));
    EXPECT_TRUE(first.ok());
    auto second = co_await closed.Do(EgressContext(), GetRequest(server.URL("/")));
    ExpectRefused(second, "loopback address");
  });
  // The one new connection belongs to the unchecked client. A second one would mean that the
  // closed client had connected; taking the pooled one would leave the count alone but make
  // `second` succeed, which ExpectRefused catches.
  EXPECT_EQ(server.connections(), before + 1);
}

TEST(CheckURL, ResolvesAndChecksTheURLsHost) {
  auto policy = TablePolicy(false);
  // A public address serves as the listener, so the flag plays no part in its two rows. They
  // differ only in scheme: https defaults to port 443 and matches the listener, http defaults to
  // 80 and passes.
  policy->own_listeners = {tcp::endpoint(make_address("8.8.8.8"), 443)};
  struct Case {
    const char* url;
    const char* refusal;  // nullptr: allowed
  };
  const Case cases[] = {
      {"http://metadata.test/", "link-local address"},
      {"https://METADATA.test./x", "link-local address"},
      {"http://2852039166/", "link-local address"},
      {"http://[fe80::1]:8080/", "link-local address"},
      {"http://internal.test:9000/", "loopback address"},
      {"http://127.1/", "loopback address"},
      {"https://8.8.8.8/", "the engine's own address"},
      {"http://8.8.8.8/", nullptr},
      {"not a url", nullptr},  // not for this check to judge
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // No server is involved: CheckURL only resolves and judges, so the public addresses in the
    // table are not contacted.
    auto st = core::RunSync(CheckURL(EgressContext(), *policy, c.url));
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().Message();
      continue;
    }
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(core::Is(st.error(), kErrEgressRefused));
    // The wording must be the same as Check gives for an endpoint, with no mention of the URL.
    EXPECT_EQ(st.error().Message(),
              "address refused by the egress policy: " + std::string(c.refusal));
  }
}

}  // namespace
}  // namespace kestro::httpclient
