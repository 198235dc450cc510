#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace kestro::models {

// A JSON object kept as its members' raw texts, in their order. Chat records pass through the
// engine with members it never reads, and numbers must reach the provider exactly as the caller
// wrote them: a member is decoded only when read and re-encoded only when set.
class RawObject {
 public:
  struct Member {
    std::string key;
    std::string raw;  // the member's JSON text, exactly as received or as set
  };

  RawObject() = default;

  // Splits a JSON object text into its members. Anything else (or invalid JSON) fails with the
  // decoder's message.
  static core::Result<RawObject> Parse(std::string_view text);
  // The members of a decoded object (numbers re-encoded in their shortest exact form).
  static RawObject FromValue(const boost::json::object& object);

  const std::vector<Member>& Members() const { return members_; }
  bool Has(std::string_view key) const { return Raw(key) != nullptr; }
  // The raw text under `key`, or nullptr when absent.
  const std::string* Raw(std::string_view key) const;
  // The decoded member; absent or null give nullopt.
  std::optional<boost::json::value> Value(std::string_view key) const;
  // The member as text when it is a JSON string; nullopt otherwise.
  std::optional<std::string> String(std::string_view key) const;
  std::optional<bool> Bool(std::string_view key) const;
  std::optional<double> Number(std::string_view key) const;

  // Replaces the member in place, or appends it.
  void SetRaw(std::string_view key, std::string raw);
  void Set(std::string_view key, const boost::json::value& value);
  void SetString(std::string_view key, std::string_view value);
  void Erase(std::string_view key);

  void AppendTo(std::string& out) const;
  std::string Serialize() const;
  boost::json::object ToValue() const;

 private:
  std::vector<Member> members_;
};

// The raw texts of a JSON array's elements, in order; anything else fails.
core::Result<std::vector<std::string>> SplitArray(std::string_view text);

}  // namespace kestro::models
