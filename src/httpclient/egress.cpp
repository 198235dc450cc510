/*
 * Sorts IP addresses into classes by their leading bits, then decides from the class, the policy's
 * settings and the engine's own listeners whether a connection may be made. Judge holds that
 * decision; Check turns its answer into an error, while JudgeURL and CheckURL reach it from a URL
 * by way of ResolveHost. AddOwnListener fills the listener state that Judge and Key read, so it
 * has to run before the policy is put to use. Judge unmaps both sides of its address comparisons,
 * so an IPv4 address and its IPv4-mapped IPv6 spelling get one answer.
 */
#include "httpclient/egress.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <utility>

#include "core/strings.h"

namespace kestro::httpclient {

namespace asio = boost::asio;
using IPAddress = asio::ip::address;
using tcp = asio::ip::tcp;

namespace {

// An IPv4-mapped IPv6 address as the IPv4 address it carries; any other address as it is.
IPAddress Unmapped(const IPAddress& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

bool InV4(std::uint32_t bits, std::uint32_t network, int prefix) {
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask separately.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (bits & mask) == network;
}

AddressClass ClassifyV4(const asio::ip::address_v4& a) {
  const std::uint32_t bits = a.to_uint();
  if (InV4(bits, 0x00000000, 8)) return AddressClass::kUnspecified;
  if (InV4(bits, 0x7F000000, 8)) return AddressClass::kLoopback;
  if (InV4(bits, 0xA9FE0000, 16)) return AddressClass::kLinkLocal;
  if (InV4(bits, 0x0A000000, 8) || InV4(bits, 0xAC100000, 12) || InV4(bits, 0xC0A80000, 16) ||
      InV4(bits, 0x64400000, 10)) {
    return AddressClass::kPrivate;
  }
  return AddressClass::kPublic;
}

// A host name as the table keys it.
std::string TableName(std::string_view host) {
  // Every trailing dot goes, so "Metadata.Test." finds the key "metadata.test".
  std::string out = core::Lower(host);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

std::string_view StripBrackets(std::string_view host) {
  // The size test keeps a lone "[" from being cut. The result is a view into the caller's text and
  // lives no longer than it.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

}  // namespace

AddressClass ClassifyAddress(const IPAddress& raw) {
  const IPAddress a = Unmapped(raw);
  if (a.is_v4()) return ClassifyV4(a.to_v4());
  const auto v6 = a.to_v6();
  const auto bytes = v6.to_bytes();
  if (v6.is_unspecified()) return AddressClass::kUnspecified;
  if (v6.is_loopback()) return AddressClass::kLoopback;
  // The prefix is ten bits long, so the top two bits of the second byte count: febf:: gives 0xBF &
  // 0xC0 = 0x80 and matches, fec0:: gives 0xC0 and does not.
  if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return AddressClass::kLinkLocal;
  // Seven bits decide here: clearing the lowest bit lets both 0xFC and 0xFD match.
  if ((bytes[0] & 0xFE) == 0xFC) return AddressClass::kPrivate;
  return AddressClass::kPublic;
}

std::string_view AddressClassName(AddressClass c) {
  switch (c) {
    case AddressClass::kLoopback:
      return "loopback address";
    case AddressClass::kPrivate:
      return "private address";
    case AddressClass::kLinkLocal:
      return "link-local address";
    case AddressClass::kUnspecified:
      return "unspecified address";
    case AddressClass::kPublic:
      break;
  }
  return "public address";
}

std::string_view EgressRefusalName(EgressRefusal r) {
  switch (r) {
    case EgressRefusal::kLinkLocal:
      return AddressClassName(AddressClass::kLinkLocal);
    case EgressRefusal::kUnspecified:
      return AddressClassName(AddressClass::kUnspecified);
    case EgressRefusal::kLoopback:
      return AddressClassName(AddressClass::kLoopback);
    case EgressRefusal::kPrivate:
      return AddressClassName(AddressClass::kPrivate);
    case EgressRefusal::kOwnAddress:
      break;
  }
  return "the engine's own address";
}

core::Error EgressRefused(EgressRefusal r) {
  return core::Error::WithDetail(kErrEgressRefused, EgressRefusalName(r));
}

core::Status EgressPolicy::Check(const tcp::endpoint& endpoint) const {
  if (auto refusal = Judge(endpoint)) return EgressRefused(*refusal);
  return core::Ok();
}

// The order decides both the outcome and the wording. Link-local and unspecified addresses go
// first, whatever the flag says. Own endpoints come before the flag is read, so the engine's port
// on loopback is refused even when private networks are allowed, and is named as the engine's own
// address when they are not.
std::optional<EgressRefusal> EgressPolicy::Judge(const tcp::endpoint& endpoint) const {
  const IPAddress a = Unmapped(endpoint.address());
  const AddressClass c = ClassifyAddress(a);
  if (c == AddressClass::kLinkLocal) return EgressRefusal::kLinkLocal;
  if (c == AddressClass::kUnspecified) return EgressRefusal::kUnspecified;
  for (const tcp::endpoint& own : own_listeners) {
    if (own.port() != endpoint.port()) continue;
    const IPAddress listener = Unmapped(own.address());
    bool same = listener == a;
    if (!same && listener.is_unspecified()) {
      same = c == AddressClass::kLoopback ||
             std::any_of(local_addresses.begin(), local_addresses.end(),
                         [&](const IPAddress& local) { return Unmapped(local) == a; });
    }
    if (same) return EgressRefusal::kOwnAddress;
  }
  if (!allow_private_networks) {
    if (c == AddressClass::kLoopback) return EgressRefusal::kLoopback;
    if (c == AddressClass::kPrivate) return EgressRefusal::kPrivate;
  }
  return std::nullopt;
}

void EgressPolicy::AddOwnListener(std::string_view host, int port) {
  // A port outside 1 to 65535 adds nothing. The test also keeps the cast below from wrapping,
  // which would turn 65537 into 1.
  if (port <= 0 || port > 65535) return;
  const auto p = static_cast<std::uint16_t>(port);
  host = StripBrackets(host);
  boost::system::error_code ec;
  std::vector<IPAddress> addresses;
  if (host.empty()) {
    addresses.push_back(asio::ip::address_v4::any());
  } else if (auto literal = asio::ip::make_address(host, ec); !ec) {
    addresses.push_back(literal);
  } else {
    // The resolver needs a context to be built on, but the synchronous call does not need it to
    // run.
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(std::string(host), std::to_string(port), ec);
    if (!ec) {
      for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
    }
  }
  for (const IPAddress& a : addresses) {
    own_listeners.emplace_back(a, p);
    // A list that is already filled, by an earlier wildcard or by hand, is kept as it is.
    if (a.is_unspecified() && local_addresses.empty()) local_addresses = LocalInterfaceAddresses();
  }
}

// The pointer leads into `hosts` and is good only while that entry stays unchanged.
const std::vector<IPAddress>* EgressPolicy::Listed(std::string_view host) const {
  if (hosts.empty()) return nullptr;
  auto it = hosts.find(TableName(StripBrackets(host)));
  return it == hosts.end() ? nullptr : &it->second;
}

std::string EgressPolicy::Key() const {
  std::string key = allow_private_networks ? "private" : "public";
  for (const auto& own : own_listeners) {
    key.append(" ")
        .append(own.address().to_string())
        .append(":")
        .append(std::to_string(own.port()));
  }
  if (!local_addresses.empty()) key.append(" local=" + std::to_string(local_addresses.size()));
  for (const auto& [name, addresses] : hosts) {
    key.append(" ").append(name).append("=");
    for (const auto& a : addresses) key.append(a.to_string()).append(",");
  }
  return key;
}

std::vector<IPAddress> LocalInterfaceAddresses() {
  std::vector<IPAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // getifaddrs may report an interface that has no address.
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      // The socket structure holds the address in network byte order, while address_v4 takes the
      // number in host order.
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr),
                bytes.begin());
      out.emplace_back(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  return out;
}

// `host` is taken by value because `bare` is a view into it that is still used after the lookup
// suspends. `policy` may be null, which skips the table; otherwise it must outlive the call.
core::Task<core::Result<std::vector<IPAddress>>> ResolveHost(const EgressPolicy* policy,
                                                             std::string host) {
  const std::string_view bare = StripBrackets(host);
  boost::system::error_code ec;
  // Only the full dotted form parses as an IPv4 literal, so "127.1" goes on to the table and then
  // to the system's resolver.
  if (auto literal = asio::ip::make_address(bare, ec); !ec) {
    co_return std::vector<IPAddress>{literal};
  }
  if (const auto* listed = policy != nullptr ? policy->Listed(bare) : nullptr) co_return *listed;
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // as_tuple hands the error back as a value; without it a failed lookup would throw. No service
  // is given, so only the addresses of the results are of use.
  auto [resolve_ec, results] =
      co_await resolver.async_resolve(std::string(bare), "", asio::as_tuple(asio::use_awaitable));
  if (resolve_ec)
    co_return core::Error("lookup " + std::string(bare) + ": " + resolve_ec.message());
  std::vector<IPAddress> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address());
  co_return out;
}

core::Task<std::optional<EgressRefusal>> JudgeURL(const EgressPolicy& policy,
                                                  const boost::urls::url_view& url) {
  if (!url.has_authority() || url.host().empty()) co_return std::nullopt;
  const std::uint16_t port =
      url.has_port() ? url.port_number() : (core::EqualFold(url.scheme(), "https") ? 443 : 80);
  auto addresses = co_await ResolveHost(&policy, std::string(url.host_address()));
  if (!addresses.ok()) co_return std::nullopt;
  for (const IPAddress& a : *addresses) {
    if (auto refusal = policy.Judge(tcp::endpoint(a, port))) co_return refusal;
  }
  co_return std::nullopt;
}

core::Task<core::Status> CheckURL(const core::Context& ctx, const EgressPolicy& policy,
                                  std::string_view url) {
  // `parsed` holds views into `url`, so the caller's text must stay alive until the task has
  // finished.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return core::Ok();
  // A context that has already ended stops the check before a lookup is started.
  if (auto st = ctx.Err(); !st.ok()) co_return st;
  if (auto refusal = co_await JudgeURL(policy, *parsed)) co_return EgressRefused(*refusal);
  co_return core::Ok();
}

}  // namespace kestro::httpclient
