/*
 * Checks case mapping at three levels: whole UTF-8 texts with full Unicode mappings, ASCII-only
 * mapping, and single code points. Since a full mapping can change the byte length, `LowerCased`
 * also has to translate ranges between the input and its lower-cased text, and both directions are
 * tested. One test changes the process-wide ICU locale and puts it back.
 */
#include "text/case_mapping.hpp"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <cstdio>
#include <string>

namespace {

using namespace quillop::text;

// One input with both expected mappings; `name` is printed when a case fails.
struct CaseMappingCase {
  char const* name;
  std::string input;
  std::string lower;
  std::string upper;
};

TEST(CaseMapping, uses_full_mappings_that_may_change_the_length) {
  CaseMappingCase const cases[] = {
      {"ASCII", "Hello, World", "hello, world", "HELLO, WORLD"},
      {"sharp s upper-cases to two letters", "stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},
      {"dotted capital I lower-cases to i and a combining dot", "\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},
      {"the fi ligature upper-cases to two letters", "\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},
      {"a final sigma lower-cases to the final form", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
      {"accented Latin", "\xC3\x80" "b\xC3\xA9", "\xC3\xA0" "b\xC3\xA9", "\xC3\x80" "B\xC3\x89"},
      {"astral letters (Deseret)", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},
      {"ill-formed bytes become U+FFFD", "a\xFF", "a\xEF\xBF\xBD", "A\xEF\xBF\xBD"},
      {"empty", "", "", ""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.lower) << c.name;
    EXPECT_EQ(to_upper(c.input), c.upper) << c.name;
  }
}

// "İ" lower-cases to three bytes for two, the Kelvin sign to one for three, capital sharp s to
// two for three: positions after them differ between the two texts.
TEST(LowerCased, maps_ranges_of_the_lower_cased_text_back_to_where_they_came_from) {
  struct Case {
    char const* name;
    std::string input;
    std::string lowered;
    std::size_t start, end;              // in the lower-cased text
    std::size_t source_start, source_end;  // in the input
  };
  std::string const dotted = "\xC4\xB0";      // İ
  std::string const kelvin = "\xE2\x84\xAA";  // K
  std::string const sharp = "\xE1\xBA\x9E";   // ẞ
  Case const cases[] = {
      {"ASCII keeps every position", "Foo Bar", "foo bar", 4, 7, 4, 7},
      {"same-length letters keep every position", "\xC3\x9C" "ber Foo", "\xC3\xBC" "ber foo", 6, 9, 6, 9},
      {"after a longer form", dotted + "stanbul foo", "i\xCC\x87stanbul foo", 11, 14, 10, 13},
      {"after two longer forms", dotted + dotted + " foo", "i\xCC\x87i\xCC\x87 foo", 7, 10, 5, 8},
      {"after a shorter form", kelvin + "x", "kx", 1, 2, 3, 4},
      {"after a shorter two-byte form", sharp + "x", "\xC3\x9Fx", 2, 3, 3, 4},
      {"a match of the form itself covers the character", "a" + dotted + "b", "ai\xCC\x87" "b", 1, 4, 1, 3},
      {"a match inside the form covers the character", "a" + dotted + "b", "ai\xCC\x87" "b", 1, 2, 1, 3},
      {"a match starting inside the form starts at the character", "a" + dotted + "b", "ai\xCC\x87" "b", 2, 5, 1, 4},
      {"a range before any change is kept", "ab" + dotted, "abi\xCC\x87", 0, 2, 0, 2},
      {"the end maps to the end", dotted, "i\xCC\x87", 0, 3, 0, 2},
      {"ill-formed input keeps the range as found", "\xFF" + dotted + "x", "\xEF\xBF\xBDi\xCC\x87x", 6, 7, 6, 7},
  };
  // A range that touches part of a changed character widens to the whole character: in "aİb" the
  // lowered range 1 to 2 gives 1 to 3 in the input, and 2 to 5 gives 1 to 4. For ill-formed input
  // the range comes back unchanged, so 6 to 7 is returned although that input has only four bytes.
  for (auto const& c : cases) {
    LowerCased const lowered(c.input);
    EXPECT_EQ(lowered.text(), c.lowered) << c.name;
    // The text that ranges refer to must equal what `to_lower` gives, or offsets found in one
    // would not fit the other.
    EXPECT_EQ(lowered.text(), to_lower(c.input)) << c.name;
    EXPECT_EQ(lowered.source_range(c.start, c.end), std::make_pair(c.source_start, c.source_end)) << c.name;
  }
}

TEST(LowerCased, maps_ranges_of_the_input_to_what_they_became) {
  struct Case {
    char const* name;
    std::string input;
    std::size_t source_start, source_end;  // in the input
    std::size_t start, end;                // in the lower-cased text
  };
  std::string const dotted = "\xC4\xB0";      // İ
  std::string const kelvin = "\xE2\x84\xAA";  // K
  Case const cases[] = {
      {"ASCII keeps every position", "Foo Bar", 4, 7, 4, 7},
      {"after a longer form", dotted + "stanbul foo", 10, 13, 11, 14},
      {"after a shorter form", kelvin + "x", 3, 4, 1, 2},
      {"the character itself covers its form", "a" + dotted + "b", 1, 3, 1, 4},
      {"inside the character covers its form", "a" + dotted + "b", 2, 3, 1, 4},
      {"a range before any change is kept", "ab" + dotted, 0, 2, 0, 2},
  };
  for (auto const& c : cases) {
    LowerCased const lowered(c.input);
    EXPECT_EQ(lowered.lowered_range(c.source_start, c.source_end), std::make_pair(c.start, c.end)) << c.name;
  }
}

TEST(CaseMapping, ignores_the_default_locale) {
  char previous[ULOC_FULLNAME_CAPACITY] = {};
  // The name is copied out before the default changes, so restoring it does not depend on storage
  // that ICU owns.
  std::snprintf(previous, sizeof previous, "%s", uloc_getDefault());
  // ICU functions do nothing when handed a failed status, so it has to start as U_ZERO_ERROR.
  UErrorCode status = U_ZERO_ERROR;
  uloc_setDefault("tr_TR", &status);
  ASSERT_TRUE(U_SUCCESS(status));
  // Turkish rules would give a dotted capital I and a dotless small i.
  EXPECT_EQ(to_upper("i"), "I");
  EXPECT_EQ(to_lower("I"), "i");
  // The default locale is shared by the whole process, so leaving Turkish in place would reach
  // later tests. The checks above use EXPECT, which carries on after a failure, so this line still
  // runs.
  uloc_setDefault(previous, &status);
}

// Only A to Z and a to z change. The accented letters keep their bytes even where Unicode has a
// counterpart.
TEST(CaseMapping, ascii_mapping_leaves_other_letters_alone) {
  EXPECT_EQ(to_ascii_lower("\xC3\x80" "BC-1"), "\xC3\x80" "bc-1");
  EXPECT_EQ(to_ascii_upper("nul\xC3\xA9"), "NUL\xC3\xA9");
}

TEST(CaseMapping, maps_single_code_points_one_to_one) {
  struct Case {
    char32_t input;
    char32_t lower;
    bool upper;
  };
  Case const cases[] = {
      {U'A', U'a', true},     {U'z', U'z', false},   {U'1', U'1', false},
      {U'\u00C4', U'\u00E4', true},  // Ä
      {U'\u0130', U'i', true},       // İ keeps one code point here
      {U'\u1E9E', U'\u00DF', true},  // capital sharp s
      {U'\u00DF', U'\u00DF', false}, {U'\u3042', U'\u3042', false},
  };
  for (auto const& c : cases) {
    // The code point is cast for the message so that a failure prints it as a number.
    EXPECT_EQ(to_lower_simple(c.input), c.lower) << static_cast<unsigned>(c.input);
    EXPECT_EQ(is_uppercase(c.input), c.upper) << static_cast<unsigned>(c.input);
  }
}

}  // namespace
