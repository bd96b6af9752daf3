/*
 * Checks conversions between UTF-8 byte offsets and UTF-16 unit offsets, and the snapping of a
 * byte offset to a character boundary. Most cases share one short text with a four-byte character
 * in the middle, where the two counts drift apart. Offsets past the end are clamped to the end.
 */
#include "text/utf16_offsets.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

namespace {

using namespace quillop::text;

// "a", U+1F600 (4 bytes, 2 units), "b": bytes a=0, emoji=1..4, b=5.
constexpr std::string_view astral = "a\xF0\x9F\x98\x80" "b";

TEST(Utf16Offsets, an_astral_character_counts_two_units) {
  EXPECT_EQ(utf16_length(astral), 4u);
  EXPECT_EQ(utf16_length(""), 0u);
  EXPECT_EQ(utf16_length("\xC3\x9C" "ber"), 4u);
}

// A character counts only once the offset has passed all of it: bytes 2 and 4 lie inside the emoji
// and give 1, while byte 5 gives 1 + 2 = 3.
TEST(Utf16Offsets, byte_offsets_convert_to_units_counting_whole_characters_before_them) {
  struct Case {
    std::size_t byte;
    std::size_t units;
  };
  Case const cases[] = {{0, 0}, {1, 1}, {2, 1}, {4, 1}, {5, 3}, {6, 4}, {100, 4}};
  for (auto const& c : cases) EXPECT_EQ(utf16_offset_from_byte(astral, c.byte), c.units) << "byte " << c.byte;
}

// Going there and back does not keep an offset inside a character: byte 2 becomes unit 1, which
// becomes byte 1.
TEST(Utf16Offsets, unit_offsets_convert_back_to_character_starts) {
  struct Case {
    std::size_t units;
    std::size_t byte;
  };
  // Unit 2 lies between the halves of the surrogate pair: the character's start.
  Case const cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 5}, {4, 6}, {99, 6}};
  for (auto const& c : cases) EXPECT_EQ(byte_offset_from_utf16(astral, c.units), c.byte) << "units " << c.units;
}

TEST(Utf16Offsets, a_two_byte_letter_counts_one_unit) {
  // "Über Foo": "Foo" is bytes 6 to 9 and units 5 to 8.
  constexpr std::string_view title = "\xC3\x9C" "ber Foo";
  EXPECT_EQ(utf16_offset_from_byte(title, 6), 5u);
  EXPECT_EQ(utf16_offset_from_byte(title, 9), 8u);
  EXPECT_EQ(byte_offset_from_utf16(title, 5), 6u);
}

// Byte 3 is inside the emoji, so it moves down to 1 or up to 5. An offset already on a boundary
// stays put.
TEST(Utf16Offsets, boundaries_move_out_of_a_character) {
  EXPECT_EQ(floor_char_boundary(astral, 3), 1u);
  EXPECT_EQ(ceil_char_boundary(astral, 3), 5u);
  EXPECT_EQ(floor_char_boundary(astral, 1), 1u);
  EXPECT_EQ(ceil_char_boundary(astral, 1), 1u);
  EXPECT_EQ(ceil_char_boundary(astral, 5), 5u);
  EXPECT_EQ(floor_char_boundary(astral, 99), 6u);
  EXPECT_EQ(ceil_char_boundary(astral, 99), 6u);
}

// The two bytes E2 82 act as one character of one unit, so the boundary above byte 2 is 3, where
// "y" begins.
TEST(Utf16Offsets, ill_formed_bytes_count_as_one_unit_per_subpart) {
  // "x", the truncated three-byte lead E2 82, "y".
  constexpr std::string_view broken = "x\xE2\x82y";
  EXPECT_EQ(utf16_length(broken), 3u);
  EXPECT_EQ(utf16_offset_from_byte(broken, 3), 2u);
  EXPECT_EQ(ceil_char_boundary(broken, 2), 3u);
}

}  // namespace
