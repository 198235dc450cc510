#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url_view.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/task.h"

// Which addresses the engine may connect to on behalf of a caller who named the URL (a tenant's
// worker, auth provider or model endpoint). The check runs on the addresses a name resolves to,
// right before connecting, so that every spelling of an address (a single number, hexadecimal,
// a short form, a trailing dot, a name in someone's DNS) meets the same rule.
namespace kestro::httpclient {

// A connection refused by the policy; the detail names the kind of address.
inline constexpr core::Sentinel kErrEgressRefused{"address refused by the egress policy"};

// What an address is, as far as the policy cares.
enum class AddressClass {
  kPublic,
  kLoopback,     // 127.0.0.0/8, ::1
  kPrivate,      // 10/8, 172.16/12, 192.168/16, 100.64/10 (carrier-grade NAT), fc00::/7
  kLinkLocal,    // 169.254/16 (cloud metadata services live there), fe80::/10
  kUnspecified,  // 0.0.0.0/8, :: (connecting there reaches this host)
};

// IPv4-mapped IPv6 addresses (::ffff:a.b.c.d) are classed as the IPv4 address they carry.
AddressClass ClassifyAddress(const boost::asio::ip::address& address);

// "link-local address", as errors word the class.
std::string_view AddressClassName(AddressClass c);

// Why the policy refuses an address.
enum class EgressRefusal { kLinkLocal, kUnspecified, kOwnAddress, kLoopback, kPrivate };

// "link-local address", "the engine's own address", as errors word the refusal.
std::string_view EgressRefusalName(EgressRefusal r);

// The error of a refusal: kErrEgressRefused with the refusal's name.
core::Error EgressRefused(EgressRefusal r);

// Names resolved from a table rather than by the system (tests map names to any address without
// DNS). Keys are lower-case host names without a trailing dot.
using HostTable = std::map<std::string, std::vector<boost::asio::ip::address>, std::less<>>;

// The rule for the addresses of caller-supplied URLs. Link-local and unspecified addresses and
// the engine's own listening endpoints are always refused; loopback and private ranges only when
// `allow_private_networks` is off. Requests for URLs of the configuration file carry no policy.
struct EgressPolicy {
  bool allow_private_networks = true;
  // The endpoints the engine's API server listens on. An unspecified address stands for every
  // local address (`local_addresses`, loopback always included) on that port.
  std::vector<boost::asio::ip::tcp::endpoint> own_listeners;
  // The host's own interface addresses (LocalInterfaceAddresses), for wildcard listeners.
  std::vector<boost::asio::ip::address> local_addresses;
  // Consulted before the system's resolver.
  HostTable hosts;

  // Why a connection to `endpoint` is refused; none when it is allowed.
  std::optional<EgressRefusal> Judge(const boost::asio::ip::tcp::endpoint& endpoint) const;
  // Success when a connection to `endpoint` is allowed; otherwise kErrEgressRefused with the
  // refusal's name.
  core::Status Check(const boost::asio::ip::tcp::endpoint& endpoint) const;

  // Adds the API server's listening address: `host` as configured (empty, "0.0.0.0" and "::"
  // are wildcards; "localhost" is loopback; other names are resolved now, which may block: call
  // it while the engine starts). Wildcards also fill `local_addresses` once.
  void AddOwnListener(std::string_view host, int port);

  // The table's addresses of `host` (any case, a trailing dot allowed); nullptr when the table
  // does not name it.
  const std::vector<boost::asio::ip::address>* Listed(std::string_view host) const;

  // A text that differs between policies that judge some address differently: kept-alive
  // connections are shared only between requests under the same policy.
  std::string Key() const;
};

// The addresses of the local interfaces (loopback included); empty when they cannot be read.
std::vector<boost::asio::ip::address> LocalInterfaceAddresses();

// Resolves `host` (an IP literal, with or without IPv6 brackets, is taken as it is): from the
// policy's table when it names the host, otherwise through the system's resolver, awaited on
// the caller's loop. Errors are lookup failures.
core::Task<core::Result<std::vector<boost::asio::ip::address>>> ResolveHost(
    const EgressPolicy* policy, std::string host);

// Why the policy refuses `url` when it is given, before it is stored or tried: its host is
// resolved and every address is judged with the URL's port (the scheme's default when it names
// none). None when all are allowed, and for a URL without a host or whose host does not resolve
// (that is not a refusal: it fails later, when it is called).
core::Task<std::optional<EgressRefusal>> JudgeURL(const EgressPolicy& policy,
                                                  const boost::urls::url_view& url);

// JudgeURL as a status: a refusal is kErrEgressRefused with the refusal's name, as Check words
// it; a URL that does not parse is not a refusal.
core::Task<core::Status> CheckURL(const core::Context& ctx, const EgressPolicy& policy,
                                  std::string_view url);

}  // namespace kestro::httpclient
