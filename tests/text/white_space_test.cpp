/*
 * Checks trimming, blank tests and splitting, all based on the Unicode White_Space property and
 * not on ASCII blanks alone. Characters that merely look empty, such as the zero width space
 * U+200B, count as content throughout, and so do ill-formed bytes.
 */
#include "text/white_space.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <string_view>

namespace {

using namespace quillop::text;

// One input with the expected result of trimming both sides, only the start and only the end.
struct TrimCase {
  char const* name;
  std::string_view input;
  std::string_view both;
  std::string_view start;
  std::string_view end;
};

// Trimming from the end has to step back over whole characters, because white space such as U+2028
// takes three bytes and an accented letter must not lose its last byte. In " \xFF \x80" the stray
// byte at the end stops the trim, so the space before it stays.
TEST(WhiteSpace, trims_by_the_unicode_white_space_property) {
  TrimCase const cases[] = {
      {"ASCII blanks", " \t\r\n x y \n", "x y", "x y \n", " \t\r\n x y"},
      {"ideographic space, no-break space and line separator",
       "\xE3\x80\x80\xC2\xA0x\xE2\x80\xA8", "x", "x\xE2\x80\xA8", "\xE3\x80\x80\xC2\xA0x"},
      {"next line and narrow no-break space", "\xC2\x85x\xE2\x80\xAF", "x", "x\xE2\x80\xAF", "\xC2\x85x"},
      {"zero width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"a byte-order mark is not white space", "\xEF\xBB\xBFx ", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx ",
       "\xEF\xBB\xBFx"},
      {"only white space", " \xE3\x80\x80 ", "", "", ""},
      {"empty", "", "", "", ""},
      {"a multi-byte letter at the end stays", " \xC3\xA9", "\xC3\xA9", "\xC3\xA9", " \xC3\xA9"},
      {"an astral letter at the end stays", "x\xF0\x9F\x98\x80 ", "x\xF0\x9F\x98\x80", "x\xF0\x9F\x98\x80 ",
       "x\xF0\x9F\x98\x80"},
      {"ill-formed bytes stop the trim", " \xFF \x80", "\xFF \x80", "\xFF \x80", " \xFF \x80"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(trim(c.input), c.both) << c.name;
    EXPECT_EQ(trim_start(c.input), c.start) << c.name;
    EXPECT_EQ(trim_end(c.input), c.end) << c.name;
  }
}

// Blank agrees with trimming: a text is blank when nothing would be left of it, which a zero width
// space prevents.
TEST(WhiteSpace, blank_means_empty_or_only_white_space) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \xE3\x80\x80\n"));
  EXPECT_FALSE(is_blank(" \xE2\x80\x8B "));
  EXPECT_FALSE(is_blank(" a "));
}

// U+000B, the vertical tab, and U+2029, the paragraph separator, count; U+200B and U+180E do not.
TEST(WhiteSpace, classifies_single_code_points) {
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_TRUE(is_white_space(U'\u00A0'));
  EXPECT_TRUE(is_white_space(U'\u2029'));
  EXPECT_TRUE(is_white_space(U'\u000B'));
  EXPECT_FALSE(is_white_space(U'\u200B'));
  EXPECT_FALSE(is_white_space(U'\u180E'));
  EXPECT_FALSE(is_white_space(U'x'));
}

// A run of white space separates once, and blanks at either end add no empty pieces: "  foo  bar "
// gives two pieces, and a blank text gives none. Quotes have no special meaning, so a quoted
// phrase is split as well.
TEST(WhiteSpace, splits_into_the_pieces_between_white_space) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> pieces;
  };
  Case const cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"a", {"a"}},
      {"  foo  bar ", {"foo", "bar"}},
      {"\"foo\xE3\x80\x80" "bar\"", {"\"foo", "bar\""}},  // U+3000 splits
      {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},      // U+200B does not
      {"x\xFFy z", {"x\xFFy", "z"}},                      // an invalid byte stays in its piece
  };
  for (auto const& c : cases) EXPECT_EQ(split_white_space(c.text), c.pieces) << c.text;
}

}  // namespace
