/*
 * Builds scope lists from separated or JSON text, writes them back in either form, and merges or
 * subtracts lists. Order is kept throughout. Membership is an exact, case-sensitive comparison
 * found by a linear search, and both merging and subtracting rely on it.
 */
#include "auth/scopes.h"

#include <algorithm>
#include <boost/json.hpp>

#include "core/strings.h"

namespace kestro::auth {

Scopes Scopes::Split(std::string_view text, std::string_view sep) {
  Scopes out;
  if (text.empty()) return out;
  // An empty separator would be found at every position without moving start forward, so the loop
  // below would never end.
  if (sep.empty()) {
    out.items_.emplace_back(text);
    return out;
  }
  // With "," as separator, "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.items_.emplace_back(text.substr(start));
      return out;
    }
    out.items_.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

core::Result<Scopes> Scopes::FromJSON(std::string_view text) {
  if (text.empty()) return Scopes{};
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return core::Error("invalid scopes JSON: " + ec.message());
  const auto* arr = v.if_array();
  if (arr == nullptr) return core::Error("invalid scopes JSON: not an array");
  Scopes out;
  for (const auto& e : *arr) {
    const auto* s = e.if_string();
    if (s == nullptr) return core::Error("invalid scopes JSON: an element is not a string");
    out.items_.emplace_back(*s);
  }
  return out;
}

std::string Scopes::Join(std::string_view sep) const { return core::Join(items_, sep); }

std::string Scopes::ToJSON() const {
  boost::json::array arr;
  for (const auto& s : items_) arr.emplace_back(s);
  return boost::json::serialize(arr);
}

bool Scopes::Contains(std::string_view scope) const {
  return std::find(items_.begin(), items_.end(), scope) != items_.end();
}

Scopes& Scopes::UnionDistinct(const Scopes& others) {
  for (const auto& s : others.items_) {
    // The check sees scopes appended earlier in this loop, so a repeat within others is added
    // once.
    if (!Contains(s)) items_.push_back(s);
  }
  return *this;
}

Scopes& Scopes::Remove(const Scopes& others) {
  std::erase_if(items_, [&](const std::string& s) { return others.Contains(s); });
  return *this;
}

}  // namespace kestro::auth
