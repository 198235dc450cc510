#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::httpclient {

// One server-sent event: the fields of one block of lines ended by an empty line.
struct SSEEvent {
  std::string event{};                  // the "event" field; empty when the block named none
  std::string data{};                   // every "data" line of the block, joined with "\n"
  std::string id{};                     // the block's "id" field; empty when the block named none
  std::optional<std::int64_t> retry{};  // the block's "retry" field when it was a whole number

  bool operator==(const SSEEvent&) const = default;
};

// An incremental parser of a server-sent-events stream. Bytes may be fed in pieces of any size,
// split anywhere (even between the CR and LF of one line ending); complete events come out as
// soon as their closing empty line arrives. Lines end with LF, CR or CRLF; comment lines (those
// starting with ":") and unknown fields are ignored; a block without any known field (only
// comments, for example keep-alive pings) yields no event. An event still open when the stream
// ends is incomplete and is dropped, so callers simply stop feeding.
class SSEParser {
 public:
  // Parses `bytes` and appends every event they complete to `out`.
  void Feed(std::string_view bytes, std::vector<SSEEvent>& out);
  // Same as above, returning the completed events.
  std::vector<SSEEvent> Feed(std::string_view bytes);

  // The "id" of the latest event that carried one (what a reconnecting client sends back as
  // "Last-Event-ID").
  const std::string& LastEventID() const { return last_event_id_; }

 private:
  void ProcessLine(std::string_view line, std::vector<SSEEvent>& out);

  std::string line_;        // the unterminated line so far
  bool after_cr_ = false;   // the previous byte ended a line with CR: skip one LF
  bool at_start_ = true;    // nothing fed yet: a leading byte-order mark is dropped
  std::string bom_prefix_;  // bytes of a possible byte-order mark seen so far
  SSEEvent pending_;        // fields of the open block
  bool has_data_ = false;   // the open block had a "data" line
  bool has_field_ = false;  // the open block had any known field
  std::string last_event_id_;
};

}  // namespace kestro::httpclient
