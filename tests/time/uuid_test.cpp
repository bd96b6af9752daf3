/*
 * Checks UUID creation, parsing and printing. Name-based ids are compared with known results,
 * random ids by their text form and distinctness, and from_random_bytes with fixed input so that
 * the bits it sets can be seen. Parsing is checked by reading both accepted forms and by the error
 * given for other text.
 */
#include "time/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using quillop::time::is_hyphenated_uuid;
using quillop::time::Uuid;
using quillop::time::UuidError;

// 8-4-4-4-12 lower-case hex digits, version digit 4, variant digit 8 to b.
bool has_v4_text_form(std::string const& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool const hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    char const c = text[i];
    // Refuses both a missing hyphen at its place and a hyphen elsewhere, since the two sides must
    // be equal.
    if (hyphen_place != (c == '-')) return false;
    if (!hyphen_place && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// A version 5 id is a hash of the namespace and the name, so the same pair gives the same id on
// each run. The last name holds a two-byte UTF-8 character, which is hashed as its bytes.
TEST(Uuid, name_based_ids_match_the_published_vectors) {
  struct Case {
    Uuid name_space;
    char const* name;
    char const* expected;
  };
  Case const cases[] = {
      {Uuid::namespace_dns(), "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {Uuid::namespace_dns(), "", "4ebd0208-8328-5d69-8c44-ec50939c0967"},
      {Uuid::namespace_url(), "https://example.com/", "dd2c1780-811a-5296-81c5-178a0ef488bc"},
      {Uuid::namespace_dns(), "qp1:ABCD-\xC3\xA9", "cc40d239-a8b2-517e-a440-b2d03902800a"},
  };
  for (auto const& c : cases) {
    Uuid const id = Uuid::name_based_v5(c.name_space, c.name);
    EXPECT_EQ(id.to_string(), c.expected) << c.name;
    EXPECT_EQ(id.version(), 5);
  }
}

TEST(Uuid, random_ids_are_version_four_in_lower_case_text) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid const id = Uuid::random_v4();
    std::string const text = id.to_string();
    EXPECT_TRUE(has_v4_text_form(text)) << text;
    EXPECT_EQ(id.version(), 4);
    EXPECT_EQ(id.to_simple_string().size(), 32u);
    EXPECT_EQ(Uuid::parse(text), id);
    seen.insert(text);
  }
  // With 122 random bits, a repeat among 64 ids would point to a broken generator and not to
  // chance.
  EXPECT_EQ(seen.size(), 64u);
}

// The high four bits of byte 6 become 4 and the top two bits of byte 8 become binary 10. So 0xcd
// turns into 0x4d in byte 6, and in byte 8 0x01 turns into 0x81 and 0xff into 0xbf.
TEST(Uuid, random_bytes_keep_every_bit_but_the_version_and_the_variant) {
  struct Case {
    Uuid::Bytes random;
    char const* text;
  };
  std::vector<Case> const cases = {
      {Uuid::Bytes{}, "00000000-0000-4000-8000-000000000000"},
      {Uuid::Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                   0xff, 0xff, 0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {Uuid::Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89,
                   0xab, 0xcd, 0xef},
       "01234567-89ab-4def-8123-456789abcdef"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    Uuid const id = Uuid::from_random_bytes(c.random);
    EXPECT_EQ(id.to_string(), c.text);
    EXPECT_EQ(id.version(), 4);
    EXPECT_TRUE(has_v4_text_form(id.to_string()));
  }
}

TEST(Uuid, reads_the_hyphenated_and_simple_forms_in_either_case) {
  auto const upper = Uuid::parse("886313E1-3B8A-5372-9B90-0C9AEE199E5D");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->to_string(), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
  EXPECT_EQ(upper->to_simple_string(), "886313e13b8a53729b900c9aee199e5d");
  EXPECT_EQ(Uuid::parse("886313e13b8a53729b900c9aee199e5d"), upper);
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
}

// Length is judged before characters: the braced text has both faults and reports invalid_length.
// At 36 characters the hyphens must stand in their places, and at 32 a hyphen is an invalid
// character.
TEST(Uuid, refuses_other_text) {
  struct Case {
    char const* text;
    UuidError error;
  };
  Case const cases[] = {
      {"", UuidError::invalid_length},
      {"886313e1-3b8a-5372-9b90-0c9aee199e5", UuidError::invalid_length},
      {"{886313e1-3b8a-5372-9b90-0c9aee199e5d}", UuidError::invalid_length},
      {"886313e1-3b8a-5372-9b90-0c9aee199e5g", UuidError::invalid_character},
      {"886313e13-b8a-5372-9b90-0c9aee199e5d", UuidError::invalid_character},
      {"886313e1-3b8a-5372-9b90_0c9aee199e5d", UuidError::invalid_character},
      {"886313e1-3b8a-5372-9b90-0c9aee199e-d", UuidError::invalid_character},
      {"886313e13b8a53729b900c9aee199e5-", UuidError::invalid_character},
  };
  for (auto const& c : cases) {
    auto const parsed = Uuid::parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
  // This check takes upper case but not the 32-digit form, which parse does accept.
  EXPECT_TRUE(is_hyphenated_uuid("886313E1-3B8A-5372-9B90-0C9AEE199E5D"));
  EXPECT_FALSE(is_hyphenated_uuid("886313e13b8a53729b900c9aee199e5d"));
}

}  // namespace
