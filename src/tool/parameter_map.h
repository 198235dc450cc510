#pragma once

#include <boost/json.hpp>
#include <map>
#include <string>
#include <vector>

namespace kestro::tool {

// A map of texts whose values may hold placeholders written "{{" name "}}". Keys are kept sorted,
// which gives the query and form encodings their key order.
class ParameterMap {
 public:
  ParameterMap() = default;
  ParameterMap(std::initializer_list<std::pair<const std::string, std::string>> items)
      : items_(items) {}
  explicit ParameterMap(std::map<std::string, std::string> items) : items_(std::move(items)) {}

  std::map<std::string, std::string>& Items() { return items_; }
  const std::map<std::string, std::string>& Items() const { return items_; }
  std::string& operator[](const std::string& key) { return items_[key]; }
  bool Empty() const { return items_.empty(); }

  // JSON object text.
  std::string ToJSON() const;

  friend bool operator==(const ParameterMap&, const ParameterMap&) = default;

 private:
  std::map<std::string, std::string> items_;
};

void tag_invoke(boost::json::value_from_tag, boost::json::value& jv, const ParameterMap& m);
ParameterMap tag_invoke(boost::json::value_to_tag<ParameterMap>, const boost::json::value& jv);

}  // namespace kestro::tool
