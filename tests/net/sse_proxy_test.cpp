#include "net/sse_proxy.hpp"

#include "notification/completion.hpp"

#include <gtest/gtest.h>

namespace quillop::net {
namespace {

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
      {": keep-alive", std::nullopt},
      {"event: x", std::nullopt},
      {"id: 4\nretry: 10\ndata\nevent", std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(parse_sse_event(c.block), c.event) << c.block;
}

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
  auto blocks = cutter.feed("data: 1\n\ndata: 2\n\ndata: 3\n\n", [&] { return ++asked < 2; });
  EXPECT_EQ(blocks, std::vector<std::string>{"data: 1"});
  EXPECT_TRUE(cutter.buffer().empty());
}

TEST(SseCutting, AnUnfinishedEventPastTheCapIsDroppedAndTheNextOneKept) {
  SseCutter cutter;
  std::string const big(kSseFragmentCap, 'x');
  auto const always = [] { return true; };
  EXPECT_TRUE(cutter.feed("data: " + big.substr(0, kSseFragmentCap - 6), always).empty());
  EXPECT_EQ(cutter.drop_oversized(), 0u) << "exactly the cap is kept";
  EXPECT_TRUE(cutter.feed("y", always).empty());
  EXPECT_EQ(cutter.drop_oversized(), kSseFragmentCap + 1);
  EXPECT_EQ(cutter.feed("data: next\n\n", always), std::vector<std::string>{"data: next"});
}

TEST(SseCutting, InvalidUtf8IsReplacedNotDropped) {
  SseCutter cutter;
  auto blocks = cutter.feed("data: \xff\n\n", [] { return true; });
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], "data: \xEF\xBF\xBD");
}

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
