/*
 * Tests UTF-8 validation, lossy decoding, decoding of the first character and character counting
 * against the same rule: an ill-formed stretch splits into maximal subparts, and each subpart
 * stands for one U+FFFD. The functions have to agree on where a subpart ends, or offsets and
 * counts taken from one would not fit the others.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using quillop::text::count_chars;
using quillop::text::decode_first_char;
using quillop::text::decode_utf8_lossy;
using quillop::text::is_valid_utf8;
using quillop::text::valid_utf8_prefix_length;

// U+FFFD, the replacement character, in its UTF-8 form.
constexpr std::string_view fffd = "\xEF\xBF\xBD";

// Spells out the expected number of replacements; zero gives an empty string.
std::string replaced(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += fffd;
  return out;
}

struct LossyCase {
  char const* name;
  std::string input;
  std::string expected;
};

// A subpart runs as long as the bytes could still begin a valid sequence. F0 90 80 could, so it is
// one; C0 can begin nothing, so C0 AF is two; ED may not be followed by A0, so ED A0 80 is three.
TEST(Utf8, lossy_decoding_replaces_each_maximal_ill_formed_subpart_once) {
  LossyCase const cases[] = {
      {"valid text is unchanged", "h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"empty", "", ""},
      {"a truncated four-byte sequence is one subpart", "Hello \xF0\x90\x80World", "Hello " + replaced(1) + "World"},
      {"a truncated sequence at the end", "ab\xF0\x9F\x98", "ab" + replaced(1)},
      {"a lone continuation byte", "a\x80z", "a" + replaced(1) + "z"},
      {"an overlong two-byte form is two subparts", "\xC0\xAF", replaced(2)},
      {"an overlong three-byte form is three subparts", "\xE0\x80\xAF", replaced(3)},
      {"an encoded surrogate is three subparts", "\xED\xA0\x80", replaced(3)},
      {"a value above U+10FFFF is four subparts", "\xF4\x90\x80\x80", replaced(4)},
      {"bytes that never occur", "\xFE\xFF", replaced(2)},
      {"the standard mixed example",
       "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + replaced(3) + "b" + replaced(1) + "c" + replaced(2) + "d"},
      {"a lead byte followed by ASCII keeps the ASCII", "\xE2\x82x", replaced(1) + "x"},
      {"U+10FFFF and U+FFFF are valid", "\xF4\x8F\xBF\xBF\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF\xEF\xBF\xBF"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << c.name;
    // Text is valid exactly when lossy decoding leaves it unchanged, so no separate flag is
    // needed.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
  }
}

// A sequence cut off at the end is not part of the prefix: in "ab\xC3" it ends at 2.
TEST(Utf8, the_valid_prefix_stops_at_the_first_ill_formed_byte) {
  EXPECT_EQ(valid_utf8_prefix_length("ab\xC3"), 2u);
  EXPECT_EQ(valid_utf8_prefix_length("\xC3\xA9\xFFz"), 2u);
  EXPECT_EQ(valid_utf8_prefix_length("plain"), 5u);
  EXPECT_EQ(valid_utf8_prefix_length(""), 0u);
}

// ASCII is stepped over 8 bytes at a time: a fault or a sequence at any offset around those
// steps is still met where it lies.
TEST(Utf8, a_fault_or_a_sequence_anywhere_in_ascii_is_found_where_it_lies) {
  // Lengths up to 26 reach beyond three steps of 8, so every position within a step and in the
  // remaining tail is tried.
  for (std::size_t length = 1; length <= 26; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      std::string text(length, 'a');
      text[at] = '\xFF';
      EXPECT_EQ(valid_utf8_prefix_length(text), at) << length << " at " << at;
      EXPECT_FALSE(is_valid_utf8(text)) << length << " at " << at;
      // `at` is less than `length`, so at least one "b" follows the three-byte character.
      std::string sequence = std::string(at, 'a') + "\xE4\xB8\xAD" + std::string(length - at, 'b');
      EXPECT_TRUE(is_valid_utf8(sequence)) << length << " at " << at;
      // Drops one "b" to make room for the "z", keeping the total length. With length 2 and
      // position 1 the bytes become a, E4, B8, z, AD, and the valid prefix is 1.
      sequence.pop_back();
      sequence.insert(at + 2, "z");  // the sequence cut after its second byte
      EXPECT_EQ(valid_utf8_prefix_length(sequence), at) << length << " at " << at;
    }
  }
}

TEST(Utf8, decodes_the_first_character_with_its_length) {
  auto const emoji = decode_first_char("\xF0\x9F\x98\x80rest");
  EXPECT_TRUE(emoji.valid);
  EXPECT_EQ(emoji.code_point, U'\U0001F600');
  EXPECT_EQ(emoji.length, 4u);

  // The length covers the whole subpart, so a caller that steps by it passes both bytes with one
  // replacement.
  auto const truncated = decode_first_char("\xE2\x82");
  EXPECT_FALSE(truncated.valid);
  EXPECT_EQ(truncated.code_point, U'\uFFFD');
  EXPECT_EQ(truncated.length, 2u);
}

TEST(Utf8, counts_scalar_values_not_bytes) {
  EXPECT_EQ(count_chars(""), 0u);
  EXPECT_EQ(count_chars("a\xF0\x9F\x98\x80\xC3\xA9"), 3u);
  // As after lossy decoding: one character per ill-formed subpart.
  EXPECT_EQ(count_chars("\xE2\x82"), 1u);
  // C0 and AF are separate subparts, hence two.
  EXPECT_EQ(count_chars("\xC0\xAF"), 2u);
}

}  // namespace
