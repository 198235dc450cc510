#include "storage/config.h"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <charconv>

namespace kestro::storage {
namespace {

// Only unreserved characters stay as they are; everything else is percent-encoded.
std::string Escape(std::string_view s) {
  return boost::urls::encode(s, boost::urls::unreserved_chars);
}

}  // namespace

std::string PostgresSettings::ConnectionString() const {
  std::string h = host;
  // An IPv6 literal goes between brackets; any other host is encoded like the other parts.
  if (h.find(':') != std::string::npos && h.find_first_of("[]/@?#") == std::string::npos) {
    h = "[" + h + "]";
  } else {
    h = Escape(h);
  }
  return "postgres://" + Escape(user) + ":" + Escape(password) + "@" + h + ":" +
         std::to_string(port) + "/" + Escape(db) + "?sslmode=" + Escape(sslmode);
}

core::Result<PostgresSettings> PostgresSettings::FromURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return core::Error("invalid postgres url: " + parsed.error().message());
  const auto& u = *parsed;
  if (u.scheme() != "postgres" && u.scheme() != "postgresql") {
    return core::Error("invalid postgres url: unexpected scheme \"" + std::string(u.scheme()) +
                       "\"");
  }
  PostgresSettings s;
  s.user = u.user();
  s.password = u.password();
  s.host = u.host_address();
  if (u.host_type() == boost::urls::host_type::ipv6) {
    s.host = std::string(u.encoded_host_address());
    if (s.host.size() >= 2 && s.host.front() == '[') s.host = s.host.substr(1, s.host.size() - 2);
  }
  if (u.has_port()) {
    s.port = u.port_number();
  }
  std::string path = u.path();
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  s.db = path;
  for (auto param : u.params()) {
    if (param.key == "sslmode") s.sslmode = param.value;
  }
  if (s.sslmode.empty()) s.sslmode = "prefer";
  return s;
}

core::Result<std::optional<Configurer>> Config::GetValidConfig() const {
  int present = (in_memory ? 1 : 0) + (sqlite ? 1 : 0) + (postgres ? 1 : 0);
  if (present > 1) return core::Error(kErrMultipleStorageConfigured);
  if (postgres) return std::optional<Configurer>(*postgres);
  if (sqlite) return std::optional<Configurer>(*sqlite);
  if (in_memory) return std::optional<Configurer>(*in_memory);
  return std::optional<Configurer>();
}

bool Config::HasValidConfig() const { return in_memory || sqlite || postgres; }

}  // namespace kestro::storage
