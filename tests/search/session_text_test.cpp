// The text side of session search without an index: what a transcript line contributes,
// the snippet window of a content hit, highlight ranges in UTF-16 units, the offset files and
// the JSON form of an answer.

#include "search/session_indexer.hpp"

#include "json/json.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillop::search {
namespace {

namespace fsys = std::filesystem;
using session_indexer::extract_text_content;
using session_indexer::find_highlights_in_str;
using session_indexer::make_session_snippet;

boost::json::value parse(std::string_view text) {
  auto parsed = json::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : boost::json::value();
}

TEST(SessionText, ExtractsTheSearchableTextOfALine) {
  struct Case {
    char const* line;
    char const* text;
  };
  Case const cases[] = {
      {R"({"content":"hello world"})", "hello world"},
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"},{"type":"tool_result","text":"c"}]})",
       "a b"},
      // A text that holds an array of blocks is read as the blocks, reminders kept.
      {R"({"content":"[{\"type\":\"text\",\"text\":\"<system-reminder>x</system-reminder> y\"}]"})",
       "<system-reminder>x</system-reminder> y"},
      {R"({"content":"<system-reminder>\nnote\n</system-reminder>\nthe words"})", "the words"},
      {R"({"content":"<system-reminder>only</system-reminder>"})", ""},
      {R"({"content":[{"type":"Text","text":"a"},{"type":"text","text":5},{"text":"b"}]})", ""},
      {R"({"content":5})", ""},
      {R"({"content":{"type":"text","text":"a"}})", ""},
      {R"({"content":null})", ""},
      {R"({"role":"user"})", ""},
      {R"(["content"])", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(extract_text_content(parse(c.line)), c.text) << c.line;
}

TEST(SessionText, CutsTheSnippetAroundTheFirstQueryWord) {
  struct Case {
    char const* content;
    char const* query;
    std::optional<std::string> snippet;
  };
  Case const cases[] = {
      {"We need to refactor the parser before Friday", "refactor",
       "...need to refactor the parser before..."},
      {"我们需要优化数据库索引的性能", "索引", "我们需要优化数据库索引的性能"},
      // The text before the first blank and after the last one always goes.
      {"say foo now", "foo", "...foo..."},
      {"foo bar baz", "foo", "foo bar..."},
      {"foo", "foo", "foo"},
      // Only the first piece of the query places the window.
      {"only bar here", "foo bar", std::nullopt},
      {"some text", "", std::nullopt},
      {"some text", "   ", std::nullopt},
      // 40 bytes on each side, then pulled in to the blanks.
      {"0123456789 0123456789 0123456789 0123456789 target 0123456789 0123456789 0123456789 0123456789",
       "target", "...0123456789 0123456789 0123456789 target 0123456789 0123456789 0123456789..."},
      // Lower-casing changes the length ("İ" becomes two characters): cut from the lowered text,
      // not pulled in to words.
      {"İx say foo now", "foo", "i̇x say foo now"},
      // Chinese punctuation breaks like a blank.
      {"前面的话。这里有关键词，后面", "关键词", "...这里有关键词，..."},
  };
  for (auto const& c : cases) EXPECT_EQ(make_session_snippet(c.content, c.query), c.snippet) << c.content;

  // Lengths that change both ways and cancel out (42 "İ" grow by a byte each, 21 Kelvin signs
  // shrink by two): the word's position in the lowered text is no position of the content,
  // so the snippet is cut from the lowered text, around the word.
  std::string content;
  for (int i = 0; i < 42; ++i) content += "İ";
  content += " foo is here and there is more text after it and then some more words ";
  for (int i = 0; i < 21; ++i) content += "\u212A";
  std::string lowered_head;
  for (int i = 0; i < 13; ++i) lowered_head += "i\u0307";
  EXPECT_EQ(make_session_snippet(content, "foo"), "..." + lowered_head + " foo is here and there is more text after it...");
}

TEST(SessionText, HighlightsEveryOccurrenceInUtf16Units) {
  using Ranges = std::vector<Highlight>;
  struct Case {
    char const* text;
    char const* lowered_query;
    Ranges ranges;
  };
  Case const cases[] = {
      {"...need to refactor the parser before...", "refactor", {{11, 19}}},
      {"我们需要优化数据库索引的性能", "索引", {{9, 11}}},
      {"Über Foo", "foo", {{5, 8}}},
      // A character beyond the Basic Multilingual Plane counts two units.
      {"😀 foo", "foo", {{3, 6}}},
      // Each piece of the query is looked for: a repeated piece lists its ranges twice.
      {"a b a", "a a", {{0, 1}, {0, 1}, {4, 5}, {4, 5}}},
      // Occurrences of one piece do not overlap; ranges of different pieces may.
      {"aaaa", "aa a", {{0, 2}, {0, 1}, {1, 2}, {2, 4}, {2, 3}, {3, 4}}},
      {"FOO foo", "foo", {{0, 3}, {4, 7}}},
      // "İ" lower-cases to three bytes for its two: what follows it is still found where it is.
      {"\xC4\xB0stanbul foo", "foo", {{9, 12}}},
      {"\xC4\xB0\xC4\xB0 foo \xC4\xB0", "foo i\xCC\x87", {{0, 1}, {1, 2}, {3, 6}, {7, 8}}},
      {"title", "\"title\"", {}},
      {"title", "title:foo", {}},
      {"nothing", "", {}},
  };
  for (auto const& c : cases) EXPECT_EQ(find_highlights_in_str(c.text, c.lowered_query), c.ranges) << c.text;
}

TEST(SessionText, ReadsAnOffsetFileByItsRule) {
  test_support::ScratchDir scratch;
  fsys::path const offsets = scratch.path() / std::string(session_indexer::kOffsetsDir);
  fsys::create_directories(offsets);
  struct Case {
    char const* content;
    std::uint64_t offset;
  };
  Case const cases[] = {
      {"160", 160},
      {" 42\n", 42},
      {"+7", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"-1", 0},
      {"++1", 0},
      {"1.5", 0},
      {"", 0},
      {"abc", 0},
  };
  for (auto const& c : cases) {
    test_support::write_file(offsets / "s.offset", c.content);
    EXPECT_EQ(session_indexer::read_session_offset(scratch.path(), "s"), c.offset) << c.content;
  }
  EXPECT_EQ(session_indexer::read_session_offset(scratch.path(), "missing"), 0u);

  session_indexer::write_session_offset(scratch.path(), "s", 130);
  EXPECT_EQ(test_support::read_file(offsets / "s.offset"), "130");
  session_indexer::drop_session_offset(scratch.path(), "s");
  EXPECT_FALSE(fsys::exists(offsets / "s.offset"));
  session_indexer::drop_session_offset(scratch.path(), "s");  // a missing file is no failure
}

TEST(SessionText, NeverJoinsAnUnsafeIdIntoAnOffsetPath) {
  test_support::ScratchDir scratch;
  fsys::path const index_dir = scratch.path() / "index";
  fsys::create_directories(index_dir / "offsets");
  // What "../x" would name from the offsets folder.
  test_support::write_file(index_dir / "x.offset", "9");
  for (std::string const id : {"", "/", "\\", "..", "../x", "a/b", "a\x01"}) {
    session_indexer::write_session_offset(index_dir, id, 5);
    EXPECT_EQ(session_indexer::read_session_offset(index_dir, id), 0u) << id;
    session_indexer::drop_session_offset(index_dir, id);
  }
  EXPECT_EQ(test_support::read_file(index_dir / "x.offset"), "9");
  EXPECT_TRUE(test_support::entries_of(index_dir / "offsets").empty());
}

TEST(SessionText, WritesEveryKeyOfAnAnswerInOrder) {
  SessionSearchResult result;
  SessionSearchHit title_hit;
  title_hit.session_id = "s1";
  title_hit.title = "Über Foo";
  title_hit.score = 1.5f;
  title_hit.match_type = "title";
  title_hit.title_highlights = {{5, 8}};
  title_hit.turn_count = 3;
  result.hits.push_back(title_hit);
  result.total_count = 4;
  result.query_time_ms = 0.25;
  auto const text = json::serialize(to_json(result), json::Layout::compact, json::KeyOrder::as_given);
  EXPECT_EQ(text,
            R"({"hits":[{"sessionId":"s1","title":"Über Foo","agentDir":"","score":1.5,"matchType":"title",)"
            R"("snippet":null,"snippetHighlights":[],"titleHighlights":[[5,8]],"matchedRole":null,)"
            R"("lastActiveAt":"","source":"","turnCount":3}],"totalCount":4,"queryTimeMs":0.25})");
}

}  // namespace
}  // namespace quillop::search
