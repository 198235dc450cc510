#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kestro::auth {

// An ordered list of OAuth2 scopes; duplicates are possible only where a caller put them.
class Scopes {
 public:
  Scopes() = default;
  explicit Scopes(std::vector<std::string> items) : items_(std::move(items)) {}

  // The text split at every `sep` (empty pieces kept); an empty text gives no scopes.
  static Scopes Split(std::string_view text, std::string_view sep);
  // A JSON array of strings; an empty text gives no scopes.
  static core::Result<Scopes> FromJSON(std::string_view text);

  std::string Join(std::string_view sep) const;
  std::string ToJSON() const;
  // Appends each scope of `others` not yet present, keeping order.
  Scopes& UnionDistinct(const Scopes& others);
  // Drops every scope equal to one of `others`, keeping order.
  Scopes& Remove(const Scopes& others);

  const std::vector<std::string>& ToStringArray() const { return items_; }
  std::size_t Len() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  bool Contains(std::string_view scope) const;

  friend bool operator==(const Scopes&, const Scopes&) = default;

 private:
  std::vector<std::string> items_;
};

}  // namespace kestro::auth
