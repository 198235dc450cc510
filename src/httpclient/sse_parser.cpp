/*
 * Turns raw stream bytes into events in two stages: Feed cuts the bytes into lines, and
 * ProcessLine folds each line into the open block until an empty line ends it. Whatever a call
 * leaves unfinished, such as a partial line or a half-filled event, stays in members for the next
 * call. The pieces of a stream must therefore go to the same parser in order.
 */
#include "httpclient/sse_parser.h"

#include <charconv>

namespace kestro::httpclient {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::vector<SSEEvent> SSEParser::Feed(std::string_view bytes) {
  std::vector<SSEEvent> out;
  Feed(bytes, out);
  return out;
}

void SSEParser::Feed(std::string_view bytes, std::vector<SSEEvent>& out) {
  // The stream may begin with a UTF-8 byte-order mark, possibly split across feeds.
  while (at_start_ && !bytes.empty()) {
    bom_prefix_.push_back(bytes.front());
    bytes.remove_prefix(1);
    if (bom_prefix_ == kByteOrderMark) {
      at_start_ = false;
      bom_prefix_.clear();
    } else if (!kByteOrderMark.starts_with(bom_prefix_)) {
      // The held bytes turned out to be ordinary text and are replayed. The flag must be off
      // first, or the nested call would collect them again without end.
      at_start_ = false;
      std::string head = std::move(bom_prefix_);
      bom_prefix_.clear();
      Feed(head, out);
    }
  }
  if (at_start_) return;

  for (std::size_t i = 0; i < bytes.size();) {
    // In "a\r\n" the CR already ended the line. Without this skip the LF would count as an empty
    // line and close the block early.
    if (after_cr_) {
      after_cr_ = false;
      if (bytes[i] == '\n') {
        ++i;
        continue;
      }
    }
    std::size_t end = bytes.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      line_.append(bytes.substr(i));
      return;
    }
    line_.append(bytes.substr(i, end - i));
    after_cr_ = bytes[end] == '\r';
    ProcessLine(line_, out);
    line_.clear();
    i = end + 1;
  }
}

void SSEParser::ProcessLine(std::string_view line, std::vector<SSEEvent>& out) {
  if (line.empty()) {
    if (has_field_) {
      // Lines "a" and "b" are stored as "a\nb\n" and go out as "a\nb". The guard matters for a
      // block without data, where there is no character to remove.
      if (has_data_) pending_.data.pop_back();  // the line feed after the last data line
      out.push_back(std::move(pending_));
    }
    pending_ = SSEEvent{};
    has_data_ = false;
    has_field_ = false;
    return;
  }
  if (line.front() == ':') return;  // a comment

  std::string_view field = line;
  std::string_view value;
  if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }

  if (field == "data") {
    pending_.data.append(value);
    pending_.data.push_back('\n');
    has_data_ = true;
    has_field_ = true;
  } else if (field == "event") {
    pending_.event = std::string(value);
    has_field_ = true;
  } else if (field == "id") {
    // An id holding NUL could never be sent back in a header, so it is ignored.
    if (value.find('\0') != std::string_view::npos) return;
    pending_.id = std::string(value);
    last_event_id_ = pending_.id;
    has_field_ = true;
  } else if (field == "retry") {
    std::int64_t ms = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
    // For "5s" the conversion succeeds with 5 but stops at the "s", so only the end pointer check
    // refuses it.
    if (value.empty() || ec != std::errc() || ptr != value.data() + value.size() || ms < 0) {
      return;
    }
    pending_.retry = ms;
    has_field_ = true;
  }
}

}  // namespace kestro::httpclient
