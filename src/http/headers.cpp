/*
 * Looks parameters up by scanning the pairs in insertion order; the returned views point into the
 * stored strings, so they must not be used after Add or Clear.
 */
#include "http/headers.h"

namespace kestro::http {

std::optional<std::string_view> Params::Find(std::string_view name) const {
  for (const auto& [n, v] : pairs_) {
    if (n == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view Params::Get(std::string_view name) const {
  return Find(name).value_or(std::string_view());
}

std::vector<std::string_view> Params::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [n, v] : pairs_) {
    if (n == name) out.emplace_back(v);
  }
  return out;
}

}  // namespace kestro::http
