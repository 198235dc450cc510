#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

#include "core/json_text.h"
#include "core/result.h"

namespace kestro::tool {

// The engine's JSON writer (plain decimal numbers), under the names the tool records use.
using core::AppendJSON;
using core::AppendJSONString;
using core::SerializeJSON;

// Writes one JSON object straight to text, member by member, for the records on the hot path.
// Keys are written as given and must need no escaping.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Starts a member; the caller writes its value next.
  std::string& Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
    return out_;
  }
  void String(std::string_view key, std::string_view value) { AppendJSONString(Key(key), value); }
  void Bool(std::string_view key, bool value) { Key(key).append(value ? "true" : "false"); }
  void Value(std::string_view key, const boost::json::value& value) { AppendJSON(Key(key), value); }
  void Close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Parses one JSON text; the error carries the decoder's message.
core::Result<boost::json::value> ParseJSON(std::string_view text, boost::json::storage_ptr sp = {});

}  // namespace kestro::tool
