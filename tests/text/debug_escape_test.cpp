#include "text/debug_escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quillop::text;

TEST(DebugEscape, quotes_a_character_with_escapes_for_what_does_not_print) {
  // The last two cases are plain numbers because no character literal can name a surrogate or a
  // value above U+10FFFF; they too are shown as hex escapes. A combining mark on its own is
  // escaped, as are private-use and unassigned code points.
  struct Case {
    char32_t code_point;
    std::string expected;
  };
  Case const cases[] = {
      {U'.', "'.'"},
      {U'/', "'/'"},
      {U' ', "' '"},
      {U'\'', "'\\''"},
      {U'"', "'\"'"},
      {U'\\', "'\\\\'"},
      {U'\t', "'\\t'"},
      {U'\n', "'\\n'"},
      {U'\r', "'\\r'"},
      {U'\0', "'\\0'"},
      {U'\x1b', "'\\u{1b}'"},
      {U'\x7f', "'\\u{7f}'"},
      {U'\u00e9', "'\xC3\xA9'"},
      {U'\u00a0', "'\\u{a0}'"},
      {U'\u3000', "'\\u{3000}'"},
      {U'\u200b', "'\\u{200b}'"},
      {U'\u2028', "'\\u{2028}'"},
      {U'\ufeff', "'\\u{feff}'"},
      {U'\u0301', "'\\u{301}'"},
      {U'\ue000', "'\\u{e000}'"},
      {U'\u0378', "'\\u{378}'"},
      {U'\U0001F600', "'\xF0\x9F\x98\x80'"},
      {U'\u4e2d', "'\xE4\xB8\xAD'"},
      {0xD800, "'\\u{d800}'"},
      {0x110000, "'\\u{110000}'"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(quote_char_debug(c.code_point), c.expected) << static_cast<unsigned>(c.code_point);
  }
}

// Only the quote that delimits the form is escaped, so the single quote stays bare here while the
// character form escapes it.
TEST(DebugEscape, quotes_a_text_escaping_the_double_quote_but_not_the_single) {
  EXPECT_EQ(quote_debug("tab-1"), "\"tab-1\"");
  EXPECT_EQ(quote_debug("a\"b'c\\d\n"), "\"a\\\"b'c\\\\d\\n\"");
  EXPECT_EQ(quote_debug(""), "\"\"");
  EXPECT_EQ(quote_debug("x\xE2\x80\x8Bz"), "\"x\\u{200b}z\"");
  EXPECT_EQ(quote_debug("\xC3\xA9t\xC3\xA9"), "\"\xC3\xA9t\xC3\xA9\"");
  // An ill-formed byte shows as the replacement character, never raw.
  EXPECT_EQ(quote_debug("a\xFF"), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
