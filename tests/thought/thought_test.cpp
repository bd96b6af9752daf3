// The pure pieces of a thought: the tags of a text, the list form of the front matter, the
// file text a thought is written as and read back from, and its month folder.
#include "thought/thought.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "time/uuid.hpp"

namespace quillop::thought {
namespace {

using Tags = std::vector<std::string>;

TEST(ParseTags, finds_tags_only_where_a_hash_may_open_one) {
  struct Case {
    std::string_view name;
    std::string text;
    Tags tags;
  };
  // A hash opens a tag at the start of the text, after white space or after certain punctuation,
  // and the tag runs to the first character that can't belong to one. In "#a!#b #c" the "!" ends
  // the tag a but does not let #b open, while the blank before #c does, giving a and c. In "#abcé"
  // the accented letter ends the tag, which keeps abc.
  std::vector<Case> const cases = {
      {"a hash after a tag character opens nothing", "#a#b", {"a"}},
      {"a hash inside a word opens nothing", "x#a", {}},
      {"full-width and ideographic punctuation open tags", "(#a，#b、#c", {"a", "b", "c"}},
      {"case is kept and compared exactly", "#Tag #tag #Tag", {"Tag", "tag"}},
      {"ideographs and kana are tag characters", "#日本語です", {"日本語です"}},
      {"an accented letter ends the tag", "#abcé", {"abc"}},
      {"a hash at the end gives nothing", "see #", {}},
      {"a hash before a blank gives nothing", "# heading", {}},
      {"hyphens, underscores and digits belong to the tag", "#big-plan_2 done", {"big-plan_2"}},
      {"ascii punctuation opens tags", "x,#a x:#b x;#c x[#d x{#e", {"a", "b", "c", "d", "e"}},
      {"full-width colon, semicolon, bracket and full stop open tags",
       "：#a；#b【#c。#d",
       {"a", "b", "c", "d"}},
      {"unicode white space opens a tag", "x\u3000#a x\u00a0#b", {"a", "b"}},
      {"other punctuation does not", "x.#a x!#b x)#c x/#d", {}},
      {"a line break opens a tag", "first\n#second", {"second"}},
      {"the order is of first appearance", "#b #a #b #c", {"b", "a", "c"}},
      {"a hash right after a tag's end character is scanned there", "#a!#b #c", {"a", "c"}},
      {"a hash after a hash opens nothing", "##a", {}},
  };
  // Whole vectors are compared, so order of first appearance and the removal of duplicates are
  // checked in every case.
  for (auto const& item : cases) EXPECT_EQ(parse_tags(item.text), item.tags) << item.name;
}

TEST(StringList, encodes_compact_json_with_standard_escapes) {
  EXPECT_EQ(encode_string_list({}), "[]");
  EXPECT_EQ(encode_string_list({"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(encode_string_list({"say \"hi\"", "back\\slash", "line\nbreak", "日本"}),
            R"(["say \"hi\"","back\\slash","line\nbreak","日本"])");
}

TEST(StringList, decodes_json_then_a_bracketed_list_then_nothing) {
  struct Case {
    std::string_view value;
    Tags list;
  };
  // A value that parses as a JSON list of strings is taken as such, so a comma inside a string
  // stays there. Otherwise the text between the brackets is cut at its commas, each piece loses
  // its blanks and surrounding quotes, and empty pieces are dropped: [a, "b",] gives a and b. [5,
  // true] is valid JSON but holds no strings, so it takes the second way and gives the texts 5 and
  // true. Without both brackets the list is empty.
  std::vector<Case> const cases = {
      {R"(["a","b"])", {"a", "b"}},
      {R"(  ["a" , "b"]  )", {"a", "b"}},
      {R"(["with, comma","q\"uote"])", {"with, comma", "q\"uote"}},
      {"[]", {}},
      {R"([a, "b",])", {"a", "b"}},
      {R"([ "a" ,, "" , b ])", {"a", "b"}},
      {R"([""a""])", {"a"}},
      {"[5, true]", {"5", "true"}},
      {"a, b", {}},
      {"", {}},
      {"[", {}},
      {"]", {}},
      {"[a", {}},
  };
  for (auto const& item : cases) EXPECT_EQ(decode_string_list(item.value), item.list) << item.value;
}

// The values are chosen to expose mistakes: the second image name has quotes that need escaping,
// the two times differ by 500 ms so a mix-up would show, and the content has no blanks at its
// ends, which reading back would remove.
Thought sample() {
  Thought thought;
  thought.id = "0a1b2c3d-0000-4000-8000-000000000001";
  thought.content = "Plan the #work week";
  thought.tags = {"work"};
  thought.images = {"img/a.png", "b \"c\".png"};
  thought.converted_task_ids = {"t-1", "t-2"};
  thought.created_at = 1700000000000;
  thought.updated_at = 1700000000500;
  return thought;
}

TEST(SerializeThought, writes_the_line_form) {
  auto thought = sample();
  EXPECT_EQ(serialize_thought(thought),
            "---\n"
            "id: 0a1b2c3d-0000-4000-8000-000000000001\n"
            "createdAt: 1700000000000\n"
            "updatedAt: 1700000000500\n"
            "tags: [\"work\"]\n"
            "images: [\"img/a.png\",\"b \\\"c\\\".png\"]\n"
            "convertedTaskIds: [\"t-1\",\"t-2\"]\n"
            "---\n"
            "\n"
            "Plan the #work week\n");
  // The archived line appears only when the flag is true, as the last key before the closing
  // delimiter.
  thought.archived = true;
  // Content that already ends in a line break gets no second one.
  thought.content = "ends in a break\n";
  thought.tags.clear();
  EXPECT_EQ(
      serialize_thought(thought),
      "---\nid: 0a1b2c3d-0000-4000-8000-000000000001\ncreatedAt: 1700000000000\nupdatedAt: "
      "1700000000500\n"
      "tags: []\nimages: [\"img/a.png\",\"b \\\"c\\\".png\"]\nconvertedTaskIds: [\"t-1\",\"t-2\"]\n"
      "archived: true\n---\n\nends in a break\n");
  thought.content.clear();
  // Even empty content gets its line: the three breaks end the delimiter, form the blank line and
  // close the empty content.
  EXPECT_TRUE(serialize_thought(thought).ends_with("---\n\n\n"));
}

TEST(ParseThoughtFile, reads_back_what_serialize_writes) {
  auto const thought = sample();
  auto parsed = parse_thought_file(serialize_thought(thought));
  ASSERT_TRUE(parsed) << parsed.error();
  // Equality holds because the sample's content has nothing to trim at either end; content with
  // blanks or breaks at its edges would not come back unchanged.
  EXPECT_EQ(*parsed, thought);
}

TEST(ParseThoughtFile, reads_crlf_lines_and_frees_the_content_of_its_leading_empty_line) {
  auto parsed = parse_thought_file(
      "---\r\nid: x\r\ncreatedAt: 5\r\nupdatedAt: 7\r\ntags: [\"a\"]\r\narchived: "
      "true\r\n---\r\n\r\nline one\r\nline "
      "two\r\n");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->id, "x");
  EXPECT_EQ(parsed->created_at, 5);
  EXPECT_EQ(parsed->updated_at, 7);
  EXPECT_EQ(parsed->tags, Tags{"a"});
  EXPECT_TRUE(parsed->archived);
  // Only the edges are trimmed. The blank line before the content and the last line break go,
  // while the \r\n between the two lines stays as it was.
  EXPECT_EQ(parsed->content, "line one\r\nline two");
}

TEST(ParseThoughtFile, reads_each_key_by_its_rules) {
  struct Case {
    std::string_view name;
    std::string front;  // the front matter's lines
    std::string body;
    // Each case checks just the field its rule is about, so the other fields may be left at
    // whatever the front matter gives.
    std::function<void(Thought const&)> check;
  };
  // The two times are treated differently: an absent or invalid updatedAt falls back to createdAt,
  // but createdAt has no fallback. In "  id :  a:b  " the first colon splits key from value and
  // both are trimmed, so the id is a:b. From the content, whole leading line breaks are removed
  // but not the indentation of the first line with text.
  std::vector<Case> const cases = {
      {"no updatedAt takes createdAt", "id: x\ncreatedAt: 42\n", "",
       [](Thought const& t) { EXPECT_EQ(t.updated_at, 42); }},
      {"an invalid updatedAt takes createdAt", "id: x\ncreatedAt: 42\nupdatedAt: soon\n", "",
       [](Thought const& t) { EXPECT_EQ(t.updated_at, 42); }},
      {"signs are read", "id: x\ncreatedAt: +42\nupdatedAt: -3\n", "",
       [](Thought const& t) {
         EXPECT_EQ(t.created_at, 42);
         EXPECT_EQ(t.updated_at, -3);
       }},
      {"the last of a repeated key wins", "id: a\nid: b\ncreatedAt: 1\ncreatedAt: 2\n", "",
       [](Thought const& t) {
         EXPECT_EQ(t.id, "b");
         EXPECT_EQ(t.created_at, 2);
       }},
      {"keys and values are trimmed, the value split at its first colon",
       "  id :  a:b  \ncreatedAt:1\n", "", [](Thought const& t) { EXPECT_EQ(t.id, "a:b"); }},
      {"an empty id is an id", "id:\ncreatedAt: 1\n", "",
       [](Thought const& t) { EXPECT_EQ(t.id, ""); }},
      {"keys are case-sensitive and unknown ones ignored",
       "id: x\ncreatedAt: 1\nTags: [\"no\"]\ncolour: red\n", "",
       [](Thought const& t) { EXPECT_TRUE(t.tags.empty()); }},
      {"archived only when exactly true", "id: x\ncreatedAt: 1\narchived: True\n", "",
       [](Thought const& t) { EXPECT_FALSE(t.archived); }},
      {"lines without a colon and empty lines are skipped", "\nid: x\njunk line\n\ncreatedAt: 1\n",
       "", [](Thought const& t) { EXPECT_EQ(t.id, "x"); }},
      {"a bracketed list that is not JSON", "id: x\ncreatedAt: 1\ntags: [a, \"b\"]\n", "",
       [](Thought const& t) {
         EXPECT_EQ(t.tags, (Tags{"a", "b"}));
       }},
      {"a list without brackets gives none", "id: x\ncreatedAt: 1\ntags: a, b\n", "",
       [](Thought const& t) { EXPECT_TRUE(t.tags.empty()); }},
      {"tags are the file's, not the content's", "id: x\ncreatedAt: 1\ntags: [\"kept\"]\n",
       "\n#other\n", [](Thought const& t) { EXPECT_EQ(t.tags, Tags{"kept"}); }},
      {"leading line breaks and trailing white space leave the content", "id: x\ncreatedAt: 1\n",
       "\n\r\n\n  indented\n\ntext \t\u3000\n\n",
       [](Thought const& t) { EXPECT_EQ(t.content, "  indented\n\ntext"); }},
  };
  for (auto const& item : cases) {
    // The delimiters are added here, so every front text must end in a line break or the closing
    // --- would not stand on its own line.
    auto parsed = parse_thought_file("---\n" + item.front + "---\n" + item.body);
    // Must be an ASSERT, as the check below dereferences the result.
    ASSERT_TRUE(parsed) << item.name << ": " << parsed.error();
    item.check(*parsed);
  }
}

TEST(ParseThoughtFile, names_why_a_file_is_refused) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // The opening --- must be the very first line and the closing one must be exact: a leading empty
  // line or a blank after the dashes leaves no front matter. A number has to be read whole, so
  // 1700000000000x and +-1 are refused, as is 99999999999999999999, which is beyond 64 bits. With
  // a repeated createdAt the last one counts even when it is invalid: "later" discards the 1
  // before it.
  std::vector<Case> const cases = {
      {"", "missing frontmatter"},
      {"---", "missing frontmatter"},
      {"id: x\n", "missing frontmatter"},
      {"---\nid: x\ncreatedAt: 1\n", "missing frontmatter"},
      {"---\nid: x\ncreatedAt: 1\n--- \n", "missing frontmatter"},
      {"\n---\nid: x\ncreatedAt: 1\n---\n", "missing frontmatter"},
      {"---\ncreatedAt: 1\n---\n", "missing id"},
      {"---\nid: x\n---\nbody", "missing createdAt"},
      {"---\nid: x\ncreatedAt: 1700000000000x\n---\n", "missing createdAt"},
      {"---\nid: x\ncreatedAt: 99999999999999999999\n---\n", "missing createdAt"},
      {"---\nid: x\ncreatedAt: +-1\n---\n", "missing createdAt"},
      {"---\nid: x\ncreatedAt: 1\ncreatedAt: later\n---\n", "missing createdAt"},
  };
  for (auto const& item : cases) {
    auto parsed = parse_thought_file(item.text);
    ASSERT_FALSE(parsed) << item.text;
    EXPECT_EQ(parsed.error(), item.reason) << item.text;
  }
}

TEST(ParseThoughtFile, ends_the_front_matter_at_its_first_lf_delimiter_before_any_crlf_one) {
  // An LF delimiter anywhere wins over an earlier CRLF one.
  auto parsed = parse_thought_file("---\r\nid: x\r\ncreatedAt: 1\r\n---\r\nbody\n---\nmore\n");
  ASSERT_TRUE(parsed) << parsed.error();
  // The CRLF --- and the line "body" fall inside the front matter here and are skipped, as neither
  // has a colon. Had the first CRLF delimiter won, the content would have begun with "body".
  EXPECT_EQ(parsed->content, "more");
}

TEST(MonthFolder, is_the_utc_month_of_created_at) {
  // The second argument is a fallback time, used when the first has no month that can be written;
  // here it is 0 and plays no part.
  EXPECT_EQ(month_folder_name(1700000000000, 0), "2023-11");
  // Zero is an ordinary time, the start of 1970, and does not trigger the fallback.
  EXPECT_EQ(month_folder_name(0, 1700000000000), "1970-01");
  // One millisecond before 1970 belongs to December 1969, so the division into days has to round
  // down; rounding toward zero would give 1970-01.
  EXPECT_EQ(month_folder_name(-1, 1700000000000), "1969-12");
  EXPECT_EQ(month_folder_name(951782400000, 0), "2000-02");  // 2000-02-29T00:00:00Z
  EXPECT_EQ(month_folder_name(951868799999, 0), "2000-02");  // its last millisecond
  // This and the next line are the ends of the range that is named: the first millisecond of year
  // 1 and the last of year 9999, which keeps the year at four digits.
  EXPECT_EQ(month_folder_name(-62135596800000, 0), "0001-01");
  EXPECT_EQ(month_folder_name(253402300799999, 0), "9999-12");
  // Times outside those years take the month of the fallback, 1700000000000, which is 2023-11. The
  // extreme values also show that the conversion does not overflow on the way.
  EXPECT_EQ(month_folder_name(INT64_MAX, 1700000000000), "2023-11");
  EXPECT_EQ(month_folder_name(INT64_MIN, 1700000000000), "2023-11");
}

TEST(MakeThought, stamps_both_times_and_parses_the_tags_of_the_unchanged_content) {
  auto thought = Thought::make("  #one and #two  ", {"x.png"}, 1234);
  EXPECT_TRUE(time::is_hyphenated_uuid(thought.id));
  // Parsing and printing the id again gives the lower-case form, so equality means it was made in
  // that form. Ids serve as file names, where a difference in case can matter.
  EXPECT_EQ(thought.id, time::Uuid::parse(thought.id)->to_string()) << "lower-case form";
  EXPECT_EQ(time::Uuid::parse(thought.id)->version(), 4);
  // The blanks at both ends are kept; trimming happens only when a file is read.
  EXPECT_EQ(thought.content, "  #one and #two  ");
  EXPECT_EQ(thought.tags, (Tags{"one", "two"}));
  EXPECT_EQ(thought.images, Tags{"x.png"});
  EXPECT_TRUE(thought.converted_task_ids.empty());
  EXPECT_EQ(thought.created_at, 1234);
  EXPECT_EQ(thought.updated_at, 1234);
  EXPECT_FALSE(thought.archived);
  // Two calls with the same arguments must differ in their ids, which therefore don't depend on
  // content or time.
  EXPECT_NE(Thought::make("", {}, 0).id, Thought::make("", {}, 0).id);
}

TEST(ThoughtJson, writes_keys_in_order_and_archived_only_when_true) {
  auto thought = sample();
  // Direct text output follows a fixed key order, with the times in the middle and
  // convertedTaskIds last, and leaves archived out while it is false.
  EXPECT_EQ(
      json::to_text(thought),
      R"({"id":"0a1b2c3d-0000-4000-8000-000000000001","content":"Plan the #work week","tags":["work"],)"
      R"("images":["img/a.png","b \"c\".png"],"createdAt":1700000000000,"updatedAt":1700000000500,)"
      R"("convertedTaskIds":["t-1","t-2"]})");
  thought.archived = true;
  EXPECT_TRUE(
      json::to_text(thought).ends_with(R"("convertedTaskIds":["t-1","t-2"],"archived":true})"));
  // An in-memory value is written with its keys sorted.
  EXPECT_EQ(json::serialize(json::to_value(thought)).substr(0, 30),
            R"({"archived":true,"content":"Pl)");
}

}  // namespace
}  // namespace quillop::thought
