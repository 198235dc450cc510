/*
 * Checks the parser against a table of streams, each fed whole and then byte by byte, and checks
 * separately that the last event ID persists across events. Each run gets a fresh parser, because
 * leftover state would leak into the next case.
 */
#include "httpclient/sse_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestro::httpclient {
namespace {

// The fields not named stay at their defaults, so comparing with this value also proves that no
// event name, id or retry was set.
SSEEvent Data(std::string data) { return SSEEvent{.data = std::move(data)}; }

struct Case {
  const char* name;
  std::string input;
  std::vector<SSEEvent> want;
};

TEST(SSEParser, ParsesStreams) {
  // Each data line adds its value plus a line feed, and the block's end removes one. So "data"
  // twice without a colon builds "\n\n" and yields "\n".
  const std::vector<Case> cases = {
      {"single data line", "data: hello\n\n", {Data("hello")}},
      {"lines of one event joined with line feeds",
       "data: a\ndata: b\ndata:\n\n",
       {Data("a\nb\n")}},
      {"every field",
       "event: update\nid: 7\nretry: 1500\ndata: {\"x\":1}\n\n",
       {SSEEvent{.event = "update", .data = "{\"x\":1}", .id = "7", .retry = 1500}}},
      {"two events", "data: 1\n\ndata: 2\n\n", {Data("1"), Data("2")}},
      {"comments ignored, comment-only block yields nothing",
       ": ping\n\ndata: x\n: inside\n\n",
       {Data("x")}},
      {"CRLF line endings", "data: a\r\ndata: b\r\n\r\n", {Data("a\nb")}},
      {"CR line endings", "data: a\rdata: b\r\r", {Data("a\nb")}},
      {"only one leading blank removed", "data:  two\ndata:none\n\n", {Data(" two\nnone")}},
      {"field name without colon", "data\ndata\n\n", {Data("\n")}},
      {"colon inside the value kept", "data: a:b: c\n\n", {Data("a:b: c")}},
      {"unknown field ignored", "foo: bar\ndata: x\n\n", {Data("x")}},
      {"unknown field alone yields nothing", "foo: bar\n\n", {}},
      {"event without data", "event: ping\n\n", {SSEEvent{.event = "ping"}}},
      {"invalid retry ignored", "retry: 5s\nretry: -1\ndata: x\n\n", {Data("x")}},
      {"unterminated last event dropped", "data: 1\n\ndata: 2\n", {Data("1")}},
      {"leading byte-order mark dropped",
       "\xEF\xBB\xBF"
       "data: x\n\n",
       {Data("x")}},
      {"byte-order mark only at the start", "data: \xEF\xBB\xBF\n\n", {Data("\xEF\xBB\xBF")}},
      {"blank lines between events", "\n\n\ndata: x\n\n\n", {Data("x")}},
  };
  for (const Case& c : cases) {
    SSEParser whole;
    EXPECT_EQ(whole.Feed(c.input), c.want) << c.name;

    // The same stream split into single bytes (a CR and its LF in separate pieces, a mark
    // split in three) must give the same events.
    SSEParser bytewise;
    std::vector<SSEEvent> got;
    // The view points at the loop's own copy of the character, which is gone after each round; the
    // parser has to copy whatever it keeps between calls.
    for (char ch : c.input) bytewise.Feed(std::string_view(&ch, 1), got);
    EXPECT_EQ(got, c.want) << c.name << " (byte by byte)";
  }
}

TEST(SSEParser, LastEventIDOutlivesItsEvent) {
  SSEParser parser;
  auto events = parser.Feed("id: 1\ndata: a\n\ndata: b\n\n");
  // An assertion that stops the test, since the lines below index both events.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "1");
  // The second block starts from an empty event, so the first one's id is not inherited; only the
  // parser's separate copy still holds "1".
  EXPECT_EQ(events[1].id, "");
  EXPECT_EQ(parser.LastEventID(), "1");
}

}  // namespace
}  // namespace kestro::httpclient
