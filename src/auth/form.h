#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The application/x-www-form-urlencoded format of request bodies, query strings and replies.
namespace kestro::auth {

// Keys in ascending order; spaces as "+", everything but unreserved characters percent-encoded.
std::string FormEncode(const std::map<std::string, std::string>& values);

// Every key and value of a query string in order, decoded ("+" is a space). Malformed escapes
// are kept as they are.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text);

}  // namespace kestro::auth
