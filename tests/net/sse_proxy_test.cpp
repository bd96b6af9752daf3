/*
 * Checks how a server-sent event stream becomes blocks and then events. SseCutter gathers chunks
 * in a buffer and hands on a block once a blank line ends it, parse_sse_event turns a block into a
 * type and its data, and the last test looks in such data for a completion record. The caller
 * supplies a callback that says whether the connection is still active. An event longer than
 * kSseFragmentCap is skipped to its end and only its length is reported.
 */
#include "net/sse_proxy.hpp"

#include "notification/completion.hpp"

#include <gtest/gtest.h>

namespace quillop::net {
namespace {

// Data loses one space after the colon, so "data:  b" gives " b", and the lines join with a
// newline, an empty last one included. The type is trimmed at both ends and its last line wins. A
// missing type becomes "message", while "event:" with nothing after it stays empty. Without a
// "data:" line there is no event, and a bare "data" without a colon does not count as one.
TEST(SseEventParsing, ReadsTypeAndDataLinesAsTheStreamFormatSays) {
  struct Case {
    char const* block;
    std::optional<SseEvent> event;
  };
  std::vector<Case> const cases = {
      {"event: chat:message-complete\ndata: {\"a\":1}",
       SseEvent{"chat:message-complete", "{\"a\":1}"}},
      {"data: a\ndata:  b\ndata:", SseEvent{"message", "a\n b\n"}},
      {"event: x\r\ndata: y", SseEvent{"x", "y"}},
      {"event: first\nevent:  second \ndata: z", SseEvent{"second", "z"}},
      {"event:\ndata: z", SseEvent{"", "z"}},
      {"event:plain\ndata: z", SseEvent{"plain", "z"}},
      {"event: wide\xc2\xa0\ndata: z", SseEvent{"wide", "z"}},  // U+00A0 is white space too
      {"event:\tx\r\ndata: z", SseEvent{"x", "z"}},
      {": keep-alive", std::nullopt},
      {"event: x", std::nullopt},
      {"id: 4\nretry: 10\ndata\nevent", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(parse_sse_event(c.block), c.event) << c.block;
}

// The earliest separator wins, whichever kind it is. In "data: a\r\n\ndata: b" the first one is
// the bare "\n\n", so that block keeps its "\r"; with "\r\n\r\n" the whole four bytes go.
TEST(SseCutting, CutsAtTheFirstSeparatorOfEitherKind) {
  auto const always = [] { return true; };
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> blocks;
    std::string rest;
  };
  std::vector<Case> const cases = {
      {{"data: 1\n\ndata: 2\n\n"}, {"data: 1", "data: 2"}, ""},      // two in one chunk
      {{"data: lo", "ng ev", "ent\n\n"}, {"data: long event"}, ""},  // one over three chunks
      {{"data: a\r\n\r\ndata: b\n\n"}, {"data: a", "data: b"}, ""},  // CRLF, then LF
      {{": keep-alive\n\n"}, {": keep-alive"}, ""},
      {{"data: unfinished\n"}, {}, "data: unfinished\n"},
      // Separators split between pieces are found once their last byte arrives.
      {{"data: a\n", "\ndata: b\r\n\r", "\n"}, {"data: a", "data: b"}, ""},
      {{"data: a\r", "\n\r", "\n"}, {"data: a"}, ""},
      {{"data: a\r\n", "\ndata: b\r\n\r\n"}, {"data: a\r", "data: b"}, ""},
      {{"da", "ta: a", "\n", "\n", "data: b"}, {"data: a"}, "data: b"},
  };
  for (auto const& c : cases) {
    SseCutter cutter;
    std::vector<std::string> blocks;
    for (auto const& chunk : c.chunks)
      for (auto& block : cutter.feed(chunk, always)) blocks.push_back(std::move(block));
    EXPECT_EQ(blocks, c.blocks) << c.chunks.front();
    EXPECT_EQ(cutter.buffer(), c.rest);
  }
}

TEST(SseCutting, DropsTheRestOnceTheConnectionIsNoLongerActive) {
  SseCutter cutter;
  int asked = 0;
  // The callback answers true once and false from then on, so one block gets out; the second and
  // third are discarded and cannot surface in a later feed.
  auto blocks = cutter.feed("data: 1\n\ndata: 2\n\ndata: 3\n\n", [&] { return ++asked < 2; });
  EXPECT_EQ(blocks, std::vector<std::string>{"data: 1"});
  EXPECT_TRUE(cutter.buffer().empty());
}

// An event longer than the cap is dropped whole, however its pieces fall: none of it is
// handed on, its whole length is reported once its end comes, and the next event is intact.
TEST(SseCutting, AnEventPastTheCapIsDroppedWholeAndTheNextOneKept) {
  auto const always = [] { return true; };
  // This text alone fills the cap, so "data: " in front of it makes an event six bytes too long,
  // and "tail" after it makes that ten.
  std::string const x(kSseFragmentCap, 'x');
  std::string const line(1024 * 1024, 'y');
  std::vector<std::string> lines_of_an_event;  // 20 data lines of 1 MiB, as a sidecar may send
  for (int i = 0; i < 20; ++i) lines_of_an_event.push_back("data: " + line + (i == 19 ? "\n\n" : "\n"));
  lines_of_an_event.push_back("data: next\n\n");
  struct Case {
    char const* name;
    std::vector<std::string> pieces;
    // The 10 in the cases is the length of "data: next". Dropped lengths leave out the separator:
    // twenty lines of line.size() + 7 bytes and one more newline, less the two that end the event,
    // give 20 * (line.size() + 7) - 1.
    std::vector<std::size_t> block_sizes;  // of the blocks handed on
    std::vector<std::size_t> dropped;
  };
  std::vector<Case> const cases = {
      {"exactly the cap is kept", {x.substr(6), "data: ", "\n\n"}, {kSseFragmentCap}, {}},
      {"cut by the cap, the rest skipped", {"data: " + x, "tail", "\n\ndata: next\n\n"}, {10}, {kSseFragmentCap + 10}},
      {"whole in one piece", {"data: " + x + "\n\ndata: next\n\n"}, {10}, {kSseFragmentCap + 6}},
      {"its separator split over pieces", {"data: " + x, "\r\n\r", "\ndata: next\n\n"}, {10}, {kSseFragmentCap + 6}},
      {"megabyte lines", lines_of_an_event, {10}, {20 * (line.size() + 7) - 1}},
      {"two in a row", {"data: " + x, "\n\n", "data: " + x, "\n\ndata: next\n\n"}, {10},
       {kSseFragmentCap + 6, kSseFragmentCap + 6}},
  };
  for (auto const& c : cases) {
    SseCutter cutter;
    std::vector<std::size_t> sizes;
    std::vector<std::size_t> dropped;
    for (auto const& piece : c.pieces) {
      cutter.feed_each(
          piece, always, [&](std::string_view block) { sizes.push_back(block.size()); },
          [&](std::size_t length) { dropped.push_back(length); });
      // The bound on the buffer is asserted after this call, piece by piece, so an event still
      // without its end may not pile up.
      cutter.drop_oversized();
      EXPECT_LE(cutter.buffer().size(), kSseFragmentCap) << c.name;
    }
    EXPECT_EQ(sizes, c.block_sizes) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
    EXPECT_FALSE(cutter.skipping()) << c.name;
  }
}

TEST(SseCutting, InvalidUtf8IsReplacedNotDropped) {
  SseCutter cutter;
  // The byte 0xff cannot occur in UTF-8; it becomes U+FFFD, which takes three bytes.
  auto blocks = cutter.feed("data: \xff\n\n", [] { return true; });
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], "data: \xEF\xBF\xBD");
}

// A payload object is searched instead of the root, not before it: with "payload" present but
// lacking the record, a record at the root is not found. A null record counts as none.
TEST(CompletionRecord, IsReadFromThePayloadOrTheRoot) {
  struct Case {
    char const* data;
    bool found;
  };
  std::vector<Case> const cases = {
      {R"({"completionTerminal":{"sessionId":"s","status":"complete"}})", true},
      {R"({"payload":{"completionTerminal":{"sessionId":"s"}}})", true},
      {R"({"payload":{"other":1},"completionTerminal":{"sessionId":"s"}})", false},
      {R"({"completionTerminal":null})", false},
      {"not json", false},
      {R"([1,2])", false},
  };
  for (auto const& c : cases)
    EXPECT_EQ(notification::completion_terminal_from_sse_data(c.data).has_value(), c.found)
        << c.data;
  auto record =
      notification::completion_terminal_from_sse_data(R"({"completionTerminal":{"turnId":"t1"}})");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("turnId").as_string(), "t1");
}

}  // namespace
}  // namespace quillop::net
