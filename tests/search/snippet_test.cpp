/*
 * Checks which part of a text make_snippet shows for a query, through one table of inputs and
 * exact results. The rows cover the plain beginning when nothing matches, the window around a
 * match, and cuts and offsets in multi-byte text.
 */
#include "search/snippet.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillop::search {
namespace {

struct Case {
  char const* name;
  std::string text;
  std::string query;
  // Without a match this counts characters: 4 keeps "héll", which is 5 bytes. Around a match, half
  // of it is taken in bytes on each side, and the end takes in one character more: "needle" at
  // byte 3 with 10 gives 3 + 6 + 5 = 14, so 15.
  std::size_t max;
  std::string expected;
};

TEST(MakeSnippet, Table) {
  std::string const ascii500 = std::string(500, 'a') + "needle" + std::string(200, 'b');
  std::string const long_han = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "字";
    return s;
  }();
  std::string dotted_run;  // 60 × "İ", which lower-case to 180 bytes for their 120
  for (int i = 0; i < 60; ++i) dotted_run += "\xC4\xB0";
  Case const cases[] = {
      {"empty query: first max characters", "héllo world", "", 4, "héll"},
      {"empty text", "", "x", 10, ""},
      {"no match: first max characters, no ellipsis", "abcdef", "zz", 3, "abc"},
      {"short text whole", "find the needle here", "needle", 180, "find the needle here"},
      {"match deep in ascii: 90 before, match, 91 after",
       ascii500, "needle", 180, "\u2026" + std::string(90, 'a') + "needle" + std::string(91, 'b') + "\u2026"},
      {"match near the start: no leading ellipsis", "ab needle " + std::string(100, 'c'), "needle", 10,
       "ab needle ccccc\u2026"},
      {"case-insensitive through lower-casing", "Say NEEDLE now", "needle", 4, "\u2026y NEEDLE no\u2026"},
      {"cuts never split a character", long_han, "字", 10,
       // match at 0: z = 3 + 5 = 8, inside the third character; one character more.
       "字字字\u2026"},
      {"the window stays around the match after longer lower-case forms", dotted_run + "needle" + std::string(20, 'z'),
       "needle", 10, "\u2026\xC4\xB0\xC4\xB0\xC4\xB0needlezzzzzz\u2026"},
  };
  for (auto const& c : cases) EXPECT_EQ(make_snippet(c.text, c.query, c.max), c.expected) << c.name;
}

}  // namespace
}  // namespace quillop::search
